// scaletool configure and list: what reaches the registry, what is refused
// and how.
#include "support/testutil.h"
#include "toolrun.h"
#include <gtest/gtest.h>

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
    // The level: exactly the two texts the service object opens at.
    {"--upos", "1.13", "UposVersion", "1.13", nullptr},
    {"--upos", "1.7", "UposVersion", "1.7", nullptr},
    {"--upos", "1.8", "UposVersion", nullptr, "UposVersion '1.8' must be 1.13 or 1.7"},
    {"--upos", "1.13.0", "UposVersion", nullptr, "UposVersion '1.13.0' must be 1.13 or 1.7"},
    {"--upos", "113", "UposVersion", nullptr, "UposVersion '113' must be 1.13 or 1.7"},
    {"--upos", " 1.13", "UposVersion", nullptr, "UposVersion ' 1.13' must be 1.13 or 1.7"},
    {"--upos", "", "UposVersion", nullptr, "UposVersion '' must be 1.13 or 1.7"},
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
        {block(odd.name()), "  level: UnifiedPOS 1.7 (UposVersion '1.9' is neither 1.13 nor 1.7, so the service "
                            "object opens the entry at 1.7)\n"},
        {block(odd.name()), "  problem: UposVersion '1.9' is neither 1.13 nor 1.7"},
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

TEST(ScaleToolHelp, EveryCommandHasHelp) {
    for (const char* c : {"configure", "list", "info", "read", "watch", "health", "zero"}) {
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
