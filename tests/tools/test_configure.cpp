// scaletool configure and list: what reaches the registry, what is refused
// and how.
#include "support/testutil.h"
#include "platform/owners.h"
#include "toolrun.h"
#include <gtest/gtest.h>
#include <cstring>

namespace {

// A refused value: status 1, one line on stderr that names the value, and
// nothing written.
void ExpectRefused(const ToolResult& r, const std::string& names) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 1u);
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(names), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

struct ValueCase {
    const char* option;
    const char* input;
    const char* value;   // registry value name
    const char* stored;  // null: refused
    const char* message; // part of the refusal
};

const ValueCase kValueCases[] = {
    {"--slot", "1f", "slotNumber", "1f", nullptr},
    {"--slot", "0x1F", "slotNumber", "1f", nullptr},
    {"--slot", "ff", "slotNumber", "ff", nullptr},
    {"--slot", "000000007", "slotNumber", "7", nullptr},  // nine characters: the most the service object reads
    {"--slot", "0000000007", "slotNumber", nullptr, "slotNumber '0000000007' is too long"},
    {"--slot", "100", "slotNumber", nullptr, "slotNumber '100' is out of range"},
    {"--slot", "g1", "slotNumber", nullptr, "slotNumber 'g1' is not a hexadecimal number"},
    {"--slot", "-1", "slotNumber", nullptr, "slotNumber '-1' is not a hexadecimal number"},
    {"--slot", "0x", "slotNumber", nullptr, "slotNumber '0x' is not a hexadecimal number"},
    {"--slot", "", "slotNumber", nullptr, "slotNumber '' is not a hexadecimal number"},
    {"--port", "2", "portNumber", "2", nullptr},
    {"--port", "1 2", "portNumber", nullptr, "portNumber '1 2' is not a hexadecimal number"},
    {"--port", "fffffffff", "portNumber", nullptr, "portNumber 'fffffffff' is out of range"},
    {"--device", "0", "deviceNumber", "0", nullptr},
    {"--device", "1ff", "deviceNumber", nullptr, "deviceNumber '1ff' is out of range"},
    {"--weight-mode", "kg", "weightMode", "1", nullptr},
    {"--weight-mode", "lb", "weightMode", "0", nullptr},
    {"--weight-mode", "KG", "weightMode", "1", nullptr},
    {"--weight-mode", "gram", "weightMode", nullptr, "weightMode 'gram' must be kg or lb"},
    {"--zero-scale", "1", "ZeroScale", "1", nullptr},
    {"--zero-scale", "0", "ZeroScale", "0", nullptr},
    {"--zero-scale", "yes", "ZeroScale", nullptr, "ZeroScale 'yes' must be 0 or 1"},
    // The switches take 0/1 and true/false alike, each stored as the service object reads it.
    {"--zero-scale", "false", "ZeroScale", "0", nullptr},
    {"--zero-scale", "TRUE", "ZeroScale", "1", nullptr},
    {"--remote-display", "true", "RemoteDisplayAttached", "true", nullptr},
    // The service object recognises only "true" and "TRUE": other spellings are stored in lower case.
    {"--remote-display", "True", "RemoteDisplayAttached", "true", nullptr},
    {"--remote-display", "1", "RemoteDisplayAttached", "true", nullptr},
    {"--remote-display", "0", "RemoteDisplayAttached", "false", nullptr},
    {"--remote-display", "2", "RemoteDisplayAttached", nullptr, "RemoteDisplayAttached '2' must be true or false"},
    {"--varn-compatible", "false", "VarnCompatible", "false", nullptr},
    {"--varn-compatible", "on", "VarnCompatible", nullptr, "VarnCompatible 'on' must be true or false"},
    // The level: exactly the three texts the service object opens at.
    {"--upos", "1.14", "UposVersion", "1.14", nullptr},
    {"--upos", "1.13", "UposVersion", "1.13", nullptr},
    {"--upos", "1.7", "UposVersion", "1.7", nullptr},
    {"--upos", "1.8", "UposVersion", nullptr, "UposVersion '1.8' must be 1.14, 1.13 or 1.7"},
    {"--upos", "1.13.0", "UposVersion", nullptr, "UposVersion '1.13.0' must be 1.14, 1.13 or 1.7"},
    {"--upos", "113", "UposVersion", nullptr, "UposVersion '113' must be 1.14, 1.13 or 1.7"},
    {"--upos", " 1.13", "UposVersion", nullptr, "UposVersion ' 1.13' must be 1.14, 1.13 or 1.7"},
    {"--upos", "", "UposVersion", nullptr, "UposVersion '' must be 1.14, 1.13 or 1.7"},
    // A checkout scale's currency decimals and minimum weight.
    {"--price-decimals", "3", "PriceDecimals", "3", nullptr},
    {"--price-decimals", "0", "PriceDecimals", "0", nullptr},
    {"--price-decimals", "5", "PriceDecimals", nullptr, "PriceDecimals '5' must be 0 to 4"},
    {"--price-decimals", "2.0", "PriceDecimals", nullptr, "PriceDecimals '2.0' must be 0 to 4"},
    {"--minimum-weight", "40", "MinimumWeight", "40", nullptr},
    {"--minimum-weight", "0.040", "MinimumWeight", nullptr, "MinimumWeight '0.040' must be a whole number"},
    {"--minimum-weight", "1234567890", "MinimumWeight", nullptr, "MinimumWeight '1234567890' must be a whole number"},
};

TEST(ScaleToolConfigure, ValuesAreStoredOrRefusedByName) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.input + "'");
        ScaleKey key("ToolCfg");  // an empty entry; the tool fills it
        ToolResult r = RunTool({"configure", key.name(), c.option, c.input});
        std::string text;
        if (c.stored) {
            EXPECT_EQ(r.status, 0u) << r.err;
            EXPECT_EQ(r.err, "");
            ASSERT_TRUE(ReadEntryValue(key.name(), c.value, &text));
            EXPECT_EQ(text, c.stored);
            // Every entry names the service object and carries a full address.
            ASSERT_TRUE(ReadEntryValue(key.name(), "", &text));
            EXPECT_EQ(text, "VARNOPOS.SCALE.SO");
            for (const char* a : {"slotNumber", "portNumber", "deviceNumber"})
                EXPECT_TRUE(ReadEntryValue(key.name(), a, &text)) << a;
        } else {
            ExpectRefused(r, c.message);
            EXPECT_FALSE(ReadEntryValue(key.name(), c.value, &text)) << "written: " << text;
        }
    }
}

TEST(ScaleToolConfigure, UpdateChangesOnlyTheGivenValues) {
    ScaleKey key("ToolCfg");
    ToolResult r = RunTool({"configure", key.name(), "--slot", "a", "--port", "b", "--device", "c", "--weight-mode", "kg",
                            "--upos", "1.13"});
    ASSERT_EQ(r.status, 0u) << r.err;
    r = RunTool({"configure", key.name(), "--port", "3"});
    ASSERT_EQ(r.status, 0u) << r.err;
    struct { const char* value; const char* text; } expected[] = {
        {"slotNumber", "a"}, {"portNumber", "3"}, {"deviceNumber", "c"}, {"weightMode", "1"}, {"UposVersion", "1.13"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.value);
        std::string text;
        ASSERT_TRUE(ReadEntryValue(key.name(), e.value, &text));
        EXPECT_EQ(text, e.text);
    }
}

TEST(ScaleToolConfigure, RemoveDeletesTheEntryAndReportsAMissingOne) {
    ScaleKey key("ToolCfg");
    ASSERT_EQ(RunTool({"configure", key.name(), "--slot", "1"}).status, 0u);
    ToolResult r = RunTool({"configure", key.name(), "--remove"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_FALSE(EntryExists(key.name()));
    r = RunTool({"configure", key.name(), "--remove"});
    EXPECT_EQ(r.status, 109u);
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("no scale named '" + key.name() + "'"), std::string::npos) << r.err;
}

struct UsageCase {
    std::vector<std::string> args;
    const char* message;
};

TEST(ScaleToolConfigure, UsageErrorsGiveOneLineAndStatusOne) {
    const UsageCase cases[] = {
        {{"configure"}, "the device name is missing"},
        {{"configure", "A\\B", "--slot", "1"}, "contains a backslash"},
        {{"configure", "X", "--remove", "--slot", "1"}, "--remove cannot be combined with --slot"},
        {{"configure", "X", "--remove", "--upos", "1.13"}, "--remove cannot be combined with --upos"},
        {{"configure", "X", "--slot"}, "option --slot needs a value"},
        {{"configure", "X", "--bogus", "1"}, "unknown option --bogus"},
        {{"configure", "X", "Y"}, "unexpected argument 'Y'"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const UsageCase& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        ExpectRefused(RunTool(c.args), c.message);
    }
    EXPECT_FALSE(EntryExists("X"));
}

TEST(ScaleToolList, ShowsEntriesWithTheirValuesAndProblems) {
    ScaleKey good("ToolList");
    ScaleKey broken("ToolList");
    ScaleKey unregistered("ToolList");
    ASSERT_EQ(RunTool({"configure", good.name(), "--slot", "1f", "--port", "2", "--device", "0", "--weight-mode", "lb"}).status, 0u);
    // configure warns at once about a service object that COM cannot find.
    ToolResult c = RunTool({"configure", unregistered.name(), "--service-object", "NOSUCH.SCALE.SO"});
    ASSERT_EQ(c.status, 0u) << c.err;
    EXPECT_NE(c.out.find("  warning: the service object NOSUCH.SCALE.SO is not registered"), std::string::npos) << c.out;
    ScaleKey live("ToolList");
    ScaleKey odd("ToolList");
    ASSERT_EQ(RunTool({"configure", live.name(), "--upos", "1.13"}).status, 0u);
    ASSERT_EQ(RunTool({"configure", odd.name()}).status, 0u);
    odd.Set("UposVersion", "1.9");  // written by hand: the service object opens it at 1.7
    broken.Set(nullptr, "VARNOPOS.SCALE.SO");
    broken.Set("slotNumber", "1");
    broken.Set("deviceNumber", "0");  // portNumber missing
    ToolResult r = RunTool({"list"});
    ASSERT_EQ(r.status, 0u) << r.err;
    std::vector<std::string> lines = r.OutLines();
    auto block = [&](const std::string& name) {
        std::string b;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != name) continue;
            for (std::size_t j = i + 1; j < lines.size() && lines[j].compare(0, 2, "  ") == 0; ++j) b += lines[j] + "\n";
        }
        return b;
    };
    std::string g = block(good.name()), bad = block(broken.name());
    const char* goodLines[] = {"  service object: VARNOPOS.SCALE.SO\n", "  slotNumber: 1f\n", "  portNumber: 2\n",
                               "  deviceNumber: 0\n", "  weightMode: 0 (pound)\n"};
    for (const char* l : goodLines) {
        SCOPED_TRACE(l);
        EXPECT_NE(g.find(l), std::string::npos) << r.out;
    }
    EXPECT_EQ(g.find("problem"), std::string::npos) << g;
    EXPECT_EQ(g.find("warning"), std::string::npos) << g;
    EXPECT_NE(bad.find("  problem: portNumber missing"), std::string::npos) << r.out;
    // Each entry shows its level and where it comes from.
    const struct {
        std::string block;
        const char* line;
    } levels[] = {
        {g, "  level: UnifiedPOS 1.7 (no UposVersion value)\n"},
        {block(live.name()), "  UposVersion: 1.13\n"},
        {block(live.name()), "  level: UnifiedPOS 1.13 (UposVersion 1.13)\n"},
        {block(odd.name()), "  level: UnifiedPOS 1.7 (UposVersion '1.9' is not 1.14, 1.13 or 1.7, so the service "
                            "object opens the entry at 1.7)\n"},
        {block(odd.name()), "  problem: UposVersion '1.9' is not 1.14, 1.13 or 1.7"},
    };
    for (const auto& l : levels) {
        SCOPED_TRACE(l.line);
        EXPECT_NE(l.block.find(l.line), std::string::npos) << l.block;
    }
    EXPECT_EQ(block(live.name()).find("problem"), std::string::npos) << r.out;
    EXPECT_NE(block(unregistered.name()).find("  warning: the service object NOSUCH.SCALE.SO is not registered"),
              std::string::npos)
        << r.out;
}

// The serial entry of an address (the device access control's key), read
// and written the way an installer or a technician with regedit would.
class SerialKey {
public:
    explicit SerialKey(const char* subkey) : m_path(std::string("SOFTWARE\\VarnOpos\\DeviceControl\\Devices\\") + subkey) {
        Remove();
    }
    ~SerialKey() { Remove(); }
    SerialKey(const SerialKey&) = delete;
    SerialKey& operator=(const SerialKey&) = delete;

    // The value as list would describe it: text as it stands, a DWORD in
    // decimal; "(missing)" when absent.
    std::string Get(const char* name) const {
        plat::unique_hkey key;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return "(no key)";
        char buf[64] = {};
        DWORD size = sizeof buf - 1, type = 0;
        const LONG rc = ::RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        if (rc != ERROR_SUCCESS) return "(missing)";
        if (type == REG_DWORD) {
            DWORD d;
            std::memcpy(&d, buf, sizeof d);
            return std::to_string(d);
        }
        return buf;
    }
    void SetText(const char* name, const char* text) {
        With([&](HKEY key) {
            ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1));
        });
    }
    void SetDword(const char* name, DWORD v) {
        With([&](HKEY key) { ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v); });
    }

private:
    template <class F>
    void With(F f) {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            plat::unique_hkey key;
            if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, key.put(),
                                  nullptr) != ERROR_SUCCESS)
                continue;
            f(key.get());
        }
    }
    void Remove() {
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), view, 0);
    }
    std::string m_path;
};

// The serial settings as stored: ComPort, Protocol, BaudRate, Framing, ReplyTimeoutMs.
struct Line {
    const char* comPort;
    const char* protocol;
    const char* baud;
    const char* framing;
    const char* replyTimeout;
};

struct SerialCase {
    const char* what;
    std::vector<std::string> before;  // options of a first configure (none: the entry has only its address)
    std::vector<std::string> options;
    Line stored;             // after the second configure
    const char* refused;     // part of the refusal; then nothing changes
    const char* zeroScale;   // ZeroScale afterwards; null: not written
};

const std::vector<std::string> kStx4800 = {"--serial", "COM5", "--protocol", "stx", "--baud", "4800", "--framing", "8N1",
                                           "--reply-timeout", "500"};

const SerialCase kSerialCases[] = {
    {"--serial alone keeps the line settings", kStx4800, {"--serial", "COM6"}, {"COM6", "stx", "4800", "8N1", "500"}},
    {"--reply-timeout alone", kStx4800, {"--reply-timeout", "700"}, {"COM5", "stx", "4800", "8N1", "700"}},
    {"--baud alone", kStx4800, {"--baud", "19200"}, {"COM5", "stx", "19200", "8N1", "500"}},
    {"--framing alone", kStx4800, {"--framing", "7O1"}, {"COM5", "stx", "4800", "7O1", "500"}},
    {"--protocol alone keeps the line settings", kStx4800, {"--protocol", "ecr"}, {"COM5", "ecr", "4800", "8N1", "500"}},
    {"other options leave the serial entry alone", kStx4800, {"--weight-mode", "lb"}, {"COM5", "stx", "4800", "8N1", "500"}},
    {"a new serial entry gets the usual line settings", {}, {"--serial", "com7"}, {"COM7", "ecr", "9600", "7E1", "300"}},
    {"a new stx entry", {}, {"--serial", "COM7", "--protocol", "stx"}, {"COM7", "stx", "9600", "7E1", "300"}},
    {"a new scanner-scale: its line, ZeroScale 0", {}, {"--serial", "COM7", "--protocol", "scanner"},
     {"COM7", "scanner", "9600", "7O1", "300"}, nullptr, "0"},
    {"a scanner-scale told it may zero", {}, {"--serial", "COM7", "--protocol", "scanner", "--zero-scale", "1"},
     {"COM7", "scanner", "9600", "7O1", "300"}, nullptr, "1"},
    {"a new cas entry: ZeroScale 0", {}, {"--serial", "COM7", "--protocol", "cas"}, {"COM7", "cas", "9600", "8N1", "300"},
     nullptr, "0"},
    {"a cas scale told it may zero", {}, {"--serial", "COM7", "--protocol", "cas", "--zero-scale", "1"},
     {"COM7", "cas", "9600", "8N1", "300"}, nullptr, "1"},
    {"a new continuous entry: ZeroScale 0", {}, {"--serial", "COM7", "--protocol", "continuous", "--baud", "4800"},
     {"COM7", "continuous", "4800", "8N1", "300"}, nullptr, "0"},
    {"a new entry's given framing over the usual one", {}, {"--serial", "COM7", "--protocol", "cas", "--framing", "7E1"},
     {"COM7", "cas", "9600", "7E1", "300"}, nullptr, "0"},
    {"--protocol scanner on an existing entry keeps its line", kStx4800, {"--protocol", "scanner"},
     {"COM5", "scanner", "4800", "8N1", "500"}, nullptr, "0"},
    {"line options need a serial device", {}, {"--reply-timeout", "500"},
     {"(no key)", "(no key)", "(no key)", "(no key)", "(no key)"}, "--reply-timeout needs --serial COMn"},
    {"a bad value is refused and nothing changes", kStx4800, {"--serial", "COM6", "--framing", "9X1"},
     {"COM5", "stx", "4800", "8N1", "500"}, "framing"},
    {"baud 110 is refused", kStx4800, {"--baud", "110"}, {"COM5", "stx", "4800", "8N1", "500"}, "110"},
    {"an unknown protocol is refused", kStx4800, {"--protocol", "toledo"}, {"COM5", "stx", "4800", "8N1", "500"}, "toledo"},
};

TEST(ScaleToolConfigure, SerialOptionsChangeOnlyWhatTheyName) {
    for (const SerialCase& c : kSerialCases) {
        SCOPED_TRACE(c.what);
        ScaleKey key("ToolSer");
        SerialKey serial("e1-01-00");
        std::vector<std::string> args = {"configure", key.name(), "--slot", "e1", "--port", "1", "--device", "0"};
        args.insert(args.end(), c.before.begin(), c.before.end());
        ToolResult r = RunTool(args);
        ASSERT_EQ(r.status, 0u) << r.err;
        args = {"configure", key.name()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        r = RunTool(args);
        if (c.refused) {
            EXPECT_EQ(r.status, 1u);
            EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0u) << r.err;
        }
        const Line& want = c.stored;
        EXPECT_EQ(serial.Get("ComPort"), want.comPort);
        EXPECT_EQ(serial.Get("Protocol"), want.protocol);
        EXPECT_EQ(serial.Get("BaudRate"), want.baud);
        EXPECT_EQ(serial.Get("Framing"), want.framing);
        EXPECT_EQ(serial.Get("ReplyTimeoutMs"), want.replyTimeout);
        std::string zero;
        const bool hasZero = ReadEntryValue(key.name(), "ZeroScale", &zero);
        if (c.zeroScale) EXPECT_EQ(zero, c.zeroScale);
        else EXPECT_FALSE(hasZero) << zero;
        RunTool({"configure", key.name(), "--remove"});
    }
}

// A serial entry the control refuses at open: list and info say so with the
// error number the control gives (929), whatever made it unusable.
struct RefusedCase {
    const char* what;
    void (*spoil)(SerialKey&);
    const char* problem;
};

const RefusedCase kRefusedCases[] = {
    {"a baud rate stored as text", [](SerialKey& k) { k.SetText("BaudRate", "4800"); },
     "BaudRate is stored as REG_SZ, not REG_DWORD"},
    {"a reply timeout stored as text", [](SerialKey& k) { k.SetText("ReplyTimeoutMs", "500"); },
     "ReplyTimeoutMs is stored as REG_SZ, not REG_DWORD"},
    {"a protocol stored as a number", [](SerialKey& k) { k.SetDword("Protocol", 1); },
     "Protocol is stored as REG_DWORD, not REG_SZ"},
    {"a framing that is not one", [](SerialKey& k) { k.SetText("Framing", "7E"); }, "'7E'"},
    {"a protocol nobody knows", [](SerialKey& k) { k.SetText("Protocol", "toledo"); }, "toledo"},
};

TEST(ScaleToolList, ShowsARefusedSerialValueAsAProblemWithItsErrorNumber) {
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.what);
        ScaleKey key("ToolSer");
        SerialKey serial("e2-01-00");
        ToolResult r = RunTool({"configure", key.name(), "--slot", "e2", "--port", "1", "--device", "0", "--serial", "COM5"});
        ASSERT_EQ(r.status, 0u) << r.err;
        // (The prefix has no COM5: that is a problem of its own, but not a refused setting.)
        EXPECT_EQ(r.out.find("problem: the serial settings are refused"), std::string::npos) << r.out;
        c.spoil(serial);
        r = RunTool({"list"});
        ASSERT_EQ(r.status, 0u) << r.err;
        const std::size_t at = r.out.find(key.name());
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string block = r.out.substr(at, r.out.find("\n" + std::string("ToolSer"), at + 1) - at);
        EXPECT_NE(block.find("  problem: the serial settings are refused (error 929): "), std::string::npos) << block;
        EXPECT_NE(block.find(c.problem), std::string::npos) << block;
        RunTool({"configure", key.name(), "--remove"});
    }
}

TEST(ScaleToolHelp, EveryCommandHasHelp) {
    for (const char* c : {"configure", "list", "info", "read", "watch", "health", "zero", "stats", "log"}) {
        SCOPED_TRACE(c);
        ToolResult r = RunTool({c, "--help"});
        EXPECT_EQ(r.status, 0u);
        EXPECT_NE(r.out.find(std::string("usage: scaletool ") + c), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    ToolResult r = RunTool({"--help"});
    EXPECT_EQ(r.status, 0u);
    EXPECT_NE(r.out.find("usage: scaletool COMMAND"), std::string::npos);
    // The version of the build and the tool's bitness.
    r = RunTool({"--version"});
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.OutLines(), std::vector<std::string>{std::string("scaletool ") + VARNOPOS_VERSION_TEXT + " (" +
                                                     std::to_string(sizeof(void*) * 8) + "-bit)"});
}

}  // namespace
