// scaletool read, info, health and watch against the simulated scale, and
// the failures a technician meets: unknown device, claimed by another
// application, offline, malformed numbers. Each failure is one line on
// stderr with a non-zero status, never a hang.
#include "controlobject.h"
#include "simulated/simclient.h"
#include "support/testutil.h"
#include "platform/owners.h"
#include "toolrun.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>

namespace {

constexpr uint16_t kUnstable = 0x0001, kUnderZero = 0x0002, kOverweight = 0x0004, kZeroing = 0x0008;

// A device entry with a simulated scale of its own address (slots c0 and up,
// apart from the other test programs' ranges).
class ToolScale {
public:
    explicit ToolScale(bool kilogram = true) : m_sim(next_address()), m_key("ToolScale") {
        m_sim.Reset();
        m_key.Set(nullptr, "VARNOPOS.SCALE.SO");
        m_key.SetAddress(m_sim.address().slot, m_sim.address().port, m_sim.address().device);
        m_key.Set("weightMode", kilogram ? "1" : "0");
    }
    ~ToolScale() { m_sim.Reset(); }
    const std::string& name() const { return m_key.name(); }
    simclient::Scale& sim() { return m_sim; }
    // The entry's UnifiedPOS level ("1.13", "1.7").
    void SetLevel(const char* level) { m_key.Set("UposVersion", level); }

private:
    static simclient::DeviceAddress next_address() {
        static std::atomic<unsigned> serial{0};
        unsigned n = serial++;
        simclient::DeviceAddress a;
        a.slot = static_cast<uint8_t>(0xc0 + ::GetCurrentProcessId() % 0x30);
        a.port = static_cast<uint8_t>(1 + n / 200);
        a.device = static_cast<uint8_t>(n % 200);
        return a;
    }
    simclient::Scale m_sim;
    ScaleKey m_key;
};

// The file name of this test program, as the holder record names it.
std::string ProgramName() {
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    std::size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A failure: the status, exactly one line on stderr holding text, nothing on stdout.
void ExpectOneLineFailure(const ToolResult& r, DWORD status, const std::string& text) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, status) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Success: status 0, exactly text on stdout, nothing on stderr; otherwise
// the one-line failure holding text.
void ExpectOutcome(const ToolResult& r, DWORD status, const std::string& text) {
    if (status != 0) return ExpectOneLineFailure(r, status, text);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
}

struct ReadCase {
    const char* name;
    bool kilogram;
    uint16_t flags;
    int32_t value;
    const char* timeout;
    DWORD status;
    const char* text;  // stdout for success, the stderr line otherwise
};

const ReadCase kReadCases[] = {
    {"kilogram weight", true, 0, 1250, "1000", 0, "1.250 kg\n"},
    {"pound weight is scaled by ten", false, 0, 246, "1000", 0, "2.460 lb\n"},
    {"small kilogram weight", true, 0, 5, "1000", 0, "0.005 kg\n"},
    {"overweight", true, kOverweight, 16000, "1000", 114, "OPOS_E_EXTENDED (114): overweight (201)"},
    {"no weight", true, 0, 0, "400", 112, "OPOS_E_TIMEOUT (112): no stable weight within 400 ms"},
    {"never settles", true, kUnstable, 1200, "600", 112, "OPOS_E_TIMEOUT (112): no stable weight within 600 ms"},
    {"zeroing", true, kZeroing, 0, "1000", 111, "OPOS_E_FAILURE (111): the scale is zeroing"},
};

void RunReadCases(bool async) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(std::string(c.name) + (async ? " (async)" : " (sync)"));
        ToolScale scale(c.kilogram);
        ASSERT_TRUE(scale.sim().SetRecord(c.flags, c.value, simclient::kDefaultRecordType));
        std::vector<std::string> args = {"read", scale.name(), "--timeout", c.timeout};
        if (async) args.push_back("--async");
        ToolResult r = RunTool(args);
        ExpectOutcome(r, c.status, c.text);
    }
}

TEST(ScaleToolRead, SynchronousReadsShowWeightOrReason) { RunReadCases(false); }
TEST(ScaleToolRead, AsynchronousReadsShowWeightOrReason) { RunReadCases(true); }

TEST(ScaleToolRead, CountReadsEachWeightInTurn) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        ToolScale scale;
        // Three settled records in turn; the last one stays.
        ASSERT_TRUE(scale.sim().PushScript({{1, 0, 100}, {1, 0, 200}}));
        ASSERT_TRUE(scale.sim().SetWeight(300));
        std::vector<std::string> args = {"read", scale.name(), "--count", "3"};
        if (async) args.push_back("--async");
        ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.out, "0.100 kg\n0.200 kg\n0.300 kg\n");
    }
}

TEST(ScaleToolRead, UnstableWeightIsReadOnceItSettles) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().PushScript({{1, kUnstable, 1100}, {1, kUnstable, 1300}, {1, kUnstable, 1240}}));
    ASSERT_TRUE(scale.sim().SetWeight(1250));
    ToolResult r = RunTool({"read", scale.name(), "--timeout", "3000"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "1.250 kg\n");
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scale's name
    bool offline;
    DWORD status;
    const char* text;
};

TEST(ScaleToolFailures, EachGivesOneLineAndTheResultAsStatus) {
    const FailureCase cases[] = {
        {"unknown device", {"read", "NoSuchScale_ToolTest"}, false, 109, "no scale named 'NoSuchScale_ToolTest'"},
        {"offline at open (read)", {"read", "@"}, true, 108, "OPOS_E_OFFLINE (108): the scale is offline"},
        {"malformed timeout", {"read", "@", "--timeout", "12x"}, false, 1, "--timeout '12x' is not a whole number"},
        {"timeout below -1", {"read", "@", "--timeout", "-2"}, false, 1, "--timeout -2 is out of range"},
        {"count zero", {"read", "@", "--count", "0"}, false, 1, "--count 0 is out of range"},
        {"malformed claim timeout", {"read", "@", "--claim-timeout", "soon"}, false, 1, "--claim-timeout 'soon'"},
        {"health level 4", {"health", "@", "--level", "4"}, false, 1, "--level 4 is out of range"},
        {"missing device name", {"read"}, false, 1, "the device name is missing"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ToolScale scale;
        ASSERT_TRUE(scale.sim().SetWeight(1000));
        if (c.offline) {
            ASSERT_TRUE(scale.sim().SetOnline(false, false));
        }
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "@") a = scale.name();
        ExpectOneLineFailure(RunTool(args), c.status, c.text);
    }
}

// A read the device failed says why and what to check, at either level: from
// the device's number in ResultCodeExtended at 1.13, from the call log at
// 1.7 (whose extended code and asynchronous 112 say nothing of it).
TEST(ScaleToolFailures, AFailedDeviceReadSaysWhyAndWhatToCheck) {
    const struct {
        const char* level;
        bool async;
        long deviceError;
        DWORD status;
        const char* text;
    } cases[] = {
        {"1.7", false, 920, 111, "OPOS_E_FAILURE (111): the scale does not answer: check the cable and the COM port"},
        {"1.13", false, 920, 111, "OPOS_E_FAILURE (111): the scale does not answer: check the cable and the COM port"},
        {"1.7", true, 920, 112, "OPOS_E_TIMEOUT (112): the scale does not answer: check the cable and the COM port"},
        {"1.13", true, 922, 112, "OPOS_E_TIMEOUT (112): errors on the line: check the baud rate and the framing"},
        {"1.13", false, 923, 111, "the scale weighs in other units than the entry: check the weight mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.level) + (c.async ? " async " : " sync ") + std::to_string(c.deviceError));
        ToolScale scale;
        scale.SetLevel(c.level);
        ASSERT_TRUE(scale.sim().SetWeight(1000));
        ASSERT_TRUE(scale.sim().Inject(simclient::Op::Read, 0, c.deviceError, simclient::Repeat::UntilCleared));
        std::vector<std::string> args = {"read", scale.name(), "--timeout", "1000"};
        if (c.async) args.push_back("--async");
        ExpectOneLineFailure(RunTool(args), c.status, c.text);
    }
}

TEST(ScaleToolFailures, IncompleteEntryIsReportedAsConfiguration) {
    ScaleKey key("ToolScale");
    key.Set(nullptr, "VARNOPOS.SCALE.SO");
    key.Set("slotNumber", "1");  // no port and device numbers
    ExpectOneLineFailure(RunTool({"read", key.name()}), 109, "OpenResult 403");
}

TEST(ScaleToolFailures, UnregisteredServiceObjectIsNoService) {
    ScaleKey key("ToolScale");
    key.Set(nullptr, "NoSuch.ServiceObject.ToolTest");
    key.SetAddress(1, 2, 3);
    ExpectOneLineFailure(RunTool({"read", key.name()}), 104, "'NoSuch.ServiceObject.ToolTest' is not registered");
}

// The test program holds the claim through scaletool's own Control Object,
// as another POS application would; the tool must then give up within its
// claim timeout with one line.
TEST(ScaleToolFailures, ClaimedByAnotherApplication) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(1000));
    scaletool::ControlObject holder;
    std::string why;
    ASSERT_EQ(holder.Open(scale.name(), &why), 0) << why;
    ASSERT_EQ(holder.Claim(1000), 0);
    // The holder record names this test program as the holder.
    const std::string holderName = " (" + ProgramName() + ", process " + std::to_string(::GetCurrentProcessId()) + ")";
    const struct {
        const char* command;
        const char* out;  // what the command still shows of the open scale; null: nothing
    } commands[] = {{"read", nullptr},
                    {"info", "  (open only: OPOS_E_CLAIMED (102)"},
                    {"health", "CheckHealthText: "},
                    {"watch", nullptr},
                    {"zero", nullptr}};
    for (const auto& c : commands) {
        SCOPED_TRACE(c.command);
        ToolResult r = RunTool({c.command, scale.name(), "--claim-timeout", "300"});
        DWORD status = r.status;
        EXPECT_EQ(status, 102u);
        ASSERT_GE(r.ErrLines().size(), 1u);
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("OPOS_E_CLAIMED (102): the scale is claimed by another application" + holderName +
                             "; Claim waited 300 ms"),
                  std::string::npos)
            << r.err;
        if (c.out)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(holder.Release(), 0);
    // Released: the same read now succeeds.
    ToolResult r = RunTool({"read", scale.name(), "--claim-timeout", "300"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "1.000 kg\n");
    EXPECT_EQ(holder.Close(), 0);
    EXPECT_TRUE(holder.Faults().empty());
}

TEST(ScaleToolInfo, ListsEveryPropertyWithItsMeaning) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(1000));
    ToolResult r = RunTool({"info", scale.name()});
    ASSERT_EQ(r.status, 0u) << r.err;
    const char* expected[] = {
        "  Claimed: 1 (true)\n",
        "  DeviceEnabled: 1 (true)\n",
        "  State: 2 (OPOS_S_IDLE)\n",
        "  ServiceObjectVersion: 1007600 (1.7.600)\n",
        "  WeightUnit: 2 (kilogram)\n",
        "  MaximumWeight: 15000 (15.000 kg)\n",
        // Values that would look like faults are explained.
        "  PowerState: 2000 (not reported: PowerNotify is off)\n",
        "  CheckHealthText: \"[Error]\" (no health check run yet)\n",
        "  CapZeroScale: 1 (true)\n",
        "  ServiceObjectDescription: \"Orvo Scale Service Object\"\n",
    };
    for (const char* e : expected) {
        SCOPED_TRACE(e);
        EXPECT_NE(r.out.find(e), std::string::npos) << r.out;
    }
    // The scale is given back: another session can claim it at once.
    ToolResult again = RunTool({"read", scale.name(), "--claim-timeout", "0"});
    EXPECT_EQ(again.status, 0u) << again.err;
}

// info shows the level, and the later properties only where the reported
// version has them, as a Control Object asks nothing beyond it.
TEST(ScaleToolInfo, ShowsTheLevelAndOnlyItsProperties) {
    const struct {
        const char* level;  // UposVersion; null: none
        std::vector<const char*> shown;
        std::vector<const char*> absent;
    } cases[] = {
        {nullptr,
         {"  level: UnifiedPOS 1.7 (no UposVersion value; the service object reports 1.7.600)\n",
          "  ServiceObjectVersion: 1007600 (1.7.600)\n"},
         {"StatusNotify", "ScaleLiveWeight", "ZeroValid", "CapStatusUpdate", "CapStatisticsReporting"}},
        {"1.13",
         {"  level: UnifiedPOS 1.13 (UposVersion 1.13; the service object reports 1.13.0)\n",
          "  ServiceObjectVersion: 1013000 (1.13.0)\n",
          "  CapStatusUpdate: 1 (status events report the weight state (live weight))\n",
          "  StatusNotify: 1 (SCAL_SN_DISABLED: no weight-status events)\n",
          "  ScaleLiveWeight: 0 (0.000 kg: no stable weight reported)\n",
          "  ZeroValid: 0 (ReadWeight waits for a weight above zero)\n",
          "  CapStatisticsReporting: 1 (statistics are reported)\n",
          "  CapUpdateStatistics: 1 (statistics can be reset and updated)\n",
          "  CapCompareFirmwareVersion: 0 (no firmware to compare)\n", "  CapUpdateFirmware: 0 (no firmware to update)\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "no level");
        ToolScale scale;
        if (c.level) scale.SetLevel(c.level);
        ASSERT_TRUE(scale.sim().SetWeight(1000));
        ToolResult r = RunTool({"info", scale.name()});
        ASSERT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.err, "");
        for (const char* e : c.shown) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
        for (const char* e : c.absent)
            EXPECT_EQ(r.out.find(std::string("  ") + e + ":"), std::string::npos) << e << "\n" << r.out;
    }
}

TEST(ScaleToolHealth, ReportsTheCheckAndItsText) {
    const struct {
        const char* level;
        const char* text;
    } cases[] = {{"1", "Internal HCheck Successful"}, {"2", "External HCheck Successful"}, {"3", "Interactive HCheck Successful"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ToolScale scale;
        ToolResult r = RunTool({"health", scale.name(), "--level", c.level});
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_NE(r.out.find(std::string("CheckHealthText: ") + c.text + "\n"), std::string::npos) << r.out;
    }
}

// A watch that runs until the test signals its stop event.
class StoppableWatch {
public:
    explicit StoppableWatch(const char* tag)
        : m_name(std::string("ScaleToolTestStop") + tag + "_" + std::to_string(::GetCurrentProcessId())),
          m_stop(::CreateEventA(nullptr, TRUE, FALSE, m_name.c_str())) {}
    bool Start(const std::string& scale) {
        return m_stop && m_watch.Start({"watch", scale, "--seconds", "120", "--stop-event", m_name});
    }
    bool WaitForOutput(const std::string& text) { return m_watch.WaitForOutput(text, 20000); }
    std::string Out() { return m_watch.Out(); }
    // Signals the stop and waits for the end.
    ToolResult Stop() {
        ::SetEvent(m_stop.get());
        return m_watch.Finish(30000);
    }

private:
    std::string m_name;
    plat::unique_handle m_stop;
    ToolProcess m_watch;
};

// An offline scale cannot be opened; info and health still show it, watch
// waits for it until its time is up.
TEST(ScaleToolOffline, InfoHealthAndWatchShowTheOfflineScale) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* out;
        const char* err;
    } cases[] = {
        {"info", {"info", "@"}, "  offline: the service object cannot be opened until the scale is back online\n",
         "OPOS_E_OFFLINE (108): the scale is offline"},
        {"health", {"health", "@"}, "CheckHealth(1): OPOS_E_OFFLINE (108)\nCheckHealthText: HCheck Not Responding\n",
         "OPOS_E_OFFLINE (108): the scale is offline"},
        {"watch", {"watch", "@", "--seconds", "2"}, "; waiting for it to come online\n", "stopped before it came online"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolScale scale;
        ASSERT_TRUE(scale.sim().SetWeight(1000));
        ASSERT_TRUE(scale.sim().SetOnline(false, false));
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "@") a = scale.name();
        ToolResult r = RunTool(args);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.status, 108u) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(ScaleToolWatch, WaitsForAScaleThatIsOfflineAtTheStart) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(1500));
    ASSERT_TRUE(scale.sim().SetOnline(false, false));
    StoppableWatch watch("Offline");
    ASSERT_TRUE(watch.Start(scale.name()));
    EXPECT_TRUE(watch.WaitForOutput("waiting for it to come online")) << watch.Out();
    ASSERT_TRUE(scale.sim().SetOnline(true, false));
    EXPECT_TRUE(watch.WaitForOutput("the scale is online")) << watch.Out();
    EXPECT_TRUE(watch.WaitForOutput("data: 1.500 kg")) << watch.Out();
    ToolResult r = watch.Stop();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
}

// Stopped while the scale is offline, the service object refuses Release
// and Close with 108: the tool says so and does not report a failure.
TEST(ScaleToolWatch, StoppedWhileOfflineLeavesTheDeviceToTheServiceObject) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(700));
    StoppableWatch watch("Gone");
    ASSERT_TRUE(watch.Start(scale.name()));
    EXPECT_TRUE(watch.WaitForOutput("data: 0.700 kg")) << watch.Out();
    ASSERT_TRUE(scale.sim().SetOnline(false));
    EXPECT_TRUE(watch.WaitForOutput("status: 2004")) << watch.Out();
    ToolResult r = watch.Stop();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0u) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("left to the service object's clean-up"), std::string::npos) << r.err;
}

TEST(ScaleToolZero, ZeroesOrSaysWhyNot) {
    const struct {
        const char* name;
        const char* zeroScale;  // the entry's ZeroScale value
        DWORD status;
        const char* text;  // stdout on success, the stderr line otherwise
    } cases[] = {
        {"allowed", "1", 0, "zeroed\n"},
        {"not allowed", "0", 106, "OPOS_E_ILLEGAL (106): zeroing is not allowed for this scale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolScale scale;
        ASSERT_TRUE(scale.sim().SetWeight(0));
        ASSERT_EQ(RunTool({"configure", scale.name(), "--zero-scale", c.zeroScale}).status, 0u);
        ToolResult r = RunTool({"zero", scale.name()});
        ExpectOutcome(r, c.status, c.text);
    }
}

TEST(ScaleToolWatch, ShowsDataErrorAndPowerEventsAsTheyHappen) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(1250));
    StoppableWatch watch("Events");
    ASSERT_TRUE(watch.Start(scale.name()));
    struct Step {
        const char* name;
        bool (*act)(simclient::Scale&);
        const char* shows;
    };
    const Step steps[] = {
        {"first weight", [](simclient::Scale&) { return true; }, "data: 1.250 kg"},
        {"new weight", [](simclient::Scale& s) { return s.SetWeight(2460); }, "data: 2.460 kg"},
        {"overweight", [](simclient::Scale& s) { return s.SetRecord(kOverweight, 16000, 1); },
         "error: OPOS_E_EXTENDED (114), extended 201 (overweight), locus OPOS_EL_INPUT (2), response OPOS_ER_CLEAR (12)"},
        {"offline", [](simclient::Scale& s) { return s.SetWeight(800) && s.SetOnline(false); },
         "status: 2004 (OPOS_SUE_POWER_OFF_OFFLINE"},
        {"online", [](simclient::Scale& s) { return s.SetOnline(true); }, "status: 2001 (OPOS_SUE_POWER_ONLINE"},
        {"weight after coming back", [](simclient::Scale&) { return true; }, "data: 0.800 kg"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.act(scale.sim()));
        EXPECT_TRUE(watch.WaitForOutput(s.shows)) << watch.Out();
    }
    // Asked to stop, the watch releases and closes the scale and ends.
    ToolResult r = watch.Stop();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.out.find(" 2 status events\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(ScaleToolWatch, EndsAfterItsSecondsAndReleasesTheScale) {
    ToolScale scale;
    ASSERT_TRUE(scale.sim().SetWeight(500));
    ToolResult r = RunTool({"watch", scale.name(), "--seconds", "2"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.out.find("data: 0.500 kg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" status events\n"), std::string::npos) << r.out;
    // The claim is free again.
    ToolResult again = RunTool({"read", scale.name(), "--claim-timeout", "0"});
    EXPECT_EQ(again.status, 0u) << again.err;
}

// The lines of a watch's output that report a weight state, without their
// time stamps, in the order printed.
std::vector<std::string> WeightStateLines(const std::string& out) {
    static const char* const kWords[] = {"stable ", "unstable", "zero", "over capacity", "not ready", "under zero"};
    std::vector<std::string> states;
    for (const std::string& line : SplitLines(out)) {
        std::size_t stamp = line.find("] ");
        if (line.empty() || line[0] != '[' || stamp == std::string::npos) continue;
        const std::string text = line.substr(stamp + 2);
        for (const char* w : kWords)
            if (text.compare(0, std::strlen(w), w) == 0 && (text == w || w[std::strlen(w) - 1] == ' ')) {
                states.push_back(text);
                break;
            }
    }
    return states;
}

// At 1.13 the watch prints each weight state once, in order, as the scale
// goes through them: the first at once on enable, then one per change,
// with the stable weight the service object reported during delivery.
TEST(ScaleToolWatch, PrintsEachWeightStateOnceAtLevel113) {
    ToolScale scale;
    scale.SetLevel("1.13");
    ASSERT_TRUE(scale.sim().SetWeight(1250));
    StoppableWatch watch("Live");
    ASSERT_TRUE(watch.Start(scale.name()));
    struct Step {
        const char* name;
        uint16_t flags;
        int32_t value;
        const char* shows;
    };
    const Step steps[] = {
        {"stable on enable", 0, 1250, "stable 1.250 kg"},
        {"settling", kUnstable, 1400, "unstable"},
        {"emptied", 0, 0, "zero"},
        {"above capacity", kOverweight, 16000, "over capacity"},
        {"zeroing", kZeroing, 0, "not ready"},
        {"below zero", kUnderZero, -20, "under zero"},
        {"a new stable weight", 0, 2460, "stable 2.460 kg"},
    };
    std::vector<std::string> expected;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(scale.sim().SetRecord(s.flags, s.value, simclient::kDefaultRecordType));
        expected.push_back(s.shows);
        ASSERT_TRUE(watch.WaitForOutput(std::string("] ") + s.shows + "\n")) << watch.Out();
    }
    // Nothing changes for a while: no state is repeated.
    PumpMessagesFor(800);
    ToolResult r = watch.Stop();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("live weight"), std::string::npos) << r.out;
    EXPECT_EQ(WeightStateLines(r.out), expected) << r.out;
    // Live weight replaces the reads: no data event was asked for.
    EXPECT_NE(r.out.find("0 data, 0 error and 7 status events (7 of them weight states)\n"), std::string::npos) << r.out;
}

// A 1.7 entry never gets a weight state: the watch reads as before.
TEST(ScaleToolWatch, Level17WatchesByReading) {
    ToolScale scale;
    scale.SetLevel("1.7");
    ASSERT_TRUE(scale.sim().SetWeight(900));
    StoppableWatch watch("Old");
    ASSERT_TRUE(watch.Start(scale.name()));
    EXPECT_TRUE(watch.WaitForOutput("data: 0.900 kg")) << watch.Out();
    ASSERT_TRUE(scale.sim().SetRecord(kUnstable, 1000, simclient::kDefaultRecordType));
    PumpMessagesFor(800);
    ToolResult r = watch.Stop();
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(WeightStateLines(r.out), std::vector<std::string>{}) << r.out;
    EXPECT_NE(r.out.find(", reading);"), std::string::npos) << r.out;
}

}  // namespace
