// Health check, direct I/O, clear input and the Control Object's freeze.
#include "support/localscale.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

using localscale::Fence;
using localscale::LocalScale;
using localscale::GoOffline;

constexpr DWORD kWait = 10000;
constexpr DWORD kQuietMs = 600;

// --- CheckHealth ---------------------------------------------------------------

TEST(CheckHealth, LevelsOnAReadyScale) {
    struct Case {
        long level, rc;
        const wchar_t* text;
    } cases[] = {
        {4, OPOS_E_ILLEGAL, L"[Error]"},
        {1, OPOS_SUCCESS, L"Internal HCheck Successful"},
        {0, OPOS_E_ILLEGAL, L"Internal HCheck Successful"},
        {2, OPOS_SUCCESS, L"External HCheck Successful"},
        {-1, OPOS_E_ILLEGAL, L"External HCheck Successful"},
        {3, OPOS_SUCCESS, L"Interactive HCheck Successful"},
        {4, OPOS_E_ILLEGAL, L"Interactive HCheck Successful"},
        {CHECKHEALTH_PROBE_LEVEL, OPOS_E_ILLEGAL, L"Interactive HCheck Successful"},
    };
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    for (const Case& c : cases) {
        SCOPED_TRACE("Level " + std::to_string(c.level));
        EXPECT_EQ(c.rc, s.so().CheckHealth(c.level));
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(std::wstring(c.text), s.so().GetString(PIDX_CheckHealthText));
    }
}

TEST(CheckHealth, OfflineIsNotRespondingInEveryState) {
    enum class State { Open, Claimed, Enabled };
    struct Case {
        const char* name;
        State state;
    } states[] = {{"open, not claimed", State::Open}, {"claimed, disabled", State::Claimed},
                  {"enabled", State::Enabled}};
    for (const Case& st : states) {
        for (long level : {1L, 4L, 0L}) {
            SCOPED_TRACE(std::string(st.name) + ", Level " + std::to_string(level));
            LocalScale s;
            ASSERT_EQ(0, s.Open());
            if (st.state != State::Open) {
                ASSERT_EQ(0, s.so().Claim(1000));
            }
            if (st.state == State::Enabled) {
                s.so().SetNumber(PIDX_DeviceEnabled, 1);
                ASSERT_EQ(0, s.so().CheckHealth(1));
            }
            GoOffline(s);
            EXPECT_EQ(OPOS_E_OFFLINE, s.so().CheckHealth(level));
            EXPECT_EQ(OPOS_E_OFFLINE, s.so().GetNumber(PIDX_ResultCode));
            EXPECT_EQ(L"HCheck Not Responding", s.so().GetString(PIDX_CheckHealthText));
        }
    }
}

TEST(CheckHealth, NotReadyCodesLeaveTheText) {
    LocalScale s;
    ASSERT_EQ(0, s.Open());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().CheckHealth(1)) << "nobody holds the claim";
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().CheckHealth(4));
    ASSERT_EQ(0, s.so().Claim(1000));
    EXPECT_EQ(OPOS_E_DISABLED, s.so().CheckHealth(1));
    EXPECT_EQ(OPOS_E_DISABLED, s.so().CheckHealth(4));
    EXPECT_EQ(L"[Error]", s.so().GetString(PIDX_CheckHealthText));
}

TEST(CheckHealth, ClaimedByAnotherProcessGives102) {
    LocalScale s;
    ASSERT_EQ(0, s.Open());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().CheckHealth(1));
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().ClearInput());
    {
        ScaleChild other(s.key().name(), 3000);
        ASSERT_TRUE(other.WaitClaimed()) << "scalechild could not claim";
        EXPECT_EQ(OPOS_E_CLAIMED, s.so().CheckHealth(1));
        EXPECT_EQ(OPOS_E_CLAIMED, s.so().CheckHealth(3));
        EXPECT_EQ(OPOS_E_CLAIMED, s.so().ClearInput());
        EXPECT_EQ(OPOS_E_CLAIMED, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(L"[Error]", s.so().GetString(PIDX_CheckHealthText));
    }
    // The other process has released and gone.
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().CheckHealth(1));
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().ClearInput());
}

// The trace switches are read when the object is made; this sets them for
// one object and removes them again.
class TraceToFile {
public:
    TraceToFile() {
        char dir[MAX_PATH];
        ::GetTempPathA(MAX_PATH, dir);
        m_path = std::string(dir) + "common_trace_" + std::to_string(::GetCurrentProcessId()) + ".log";
        ::DeleteFileA(m_path.c_str());
        _putenv(("VARN_OPOS_LOG_FILE=" + m_path).c_str());
        _putenv("VARN_OPOS_TRACE=on");
    }
    ~TraceToFile() {
        _putenv("VARN_OPOS_TRACE=");
        _putenv("VARN_OPOS_LOG_FILE=");
        ::DeleteFileA(m_path.c_str());
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_path);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string m_path;
};

TEST(CheckHealth, SpecialLevelIsRefusedWithoutATraceLine) {
    TraceToFile trace;
    std::vector<std::string> lines;
    {
        LocalScale s;
        s.Create();
        EXPECT_EQ(OPOS_E_CLOSED, s.so().CheckHealth(CHECKHEALTH_PROBE_LEVEL)) << "closed";
        ASSERT_EQ(0, s.Open());
        EXPECT_EQ(OPOS_E_ILLEGAL, s.so().CheckHealth(CHECKHEALTH_PROBE_LEVEL)) << "not claimed";
        EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().CheckHealth(1));
        ASSERT_EQ(0, s.so().Claim(1000));
        s.so().SetNumber(PIDX_DeviceEnabled, 1);
        ASSERT_EQ(0, s.so().CheckHealth(2));
        EXPECT_EQ(OPOS_E_ILLEGAL, s.so().CheckHealth(CHECKHEALTH_PROBE_LEVEL)) << "enabled";
        EXPECT_EQ(L"External HCheck Successful", s.so().GetString(PIDX_CheckHealthText));
        GoOffline(s);
        EXPECT_EQ(OPOS_E_ILLEGAL, s.so().CheckHealth(CHECKHEALTH_PROBE_LEVEL)) << "offline";
        EXPECT_EQ(L"External HCheck Successful", s.so().GetString(PIDX_CheckHealthText));
    }
    lines = trace.Lines();
    ASSERT_FALSE(lines.empty()) << "the trace file was not written";
    int entered = 0, returning = 0;
    for (const std::string& l : lines) {
        EXPECT_EQ(std::string::npos, l.find("999999995")) << l;
        if (l.find(": CheckHealth entered (Level=") != std::string::npos) ++entered;
        if (l.find(": CheckHealth returning, rc=") != std::string::npos) ++returning;
    }
    EXPECT_EQ(2, entered) << "levels 1 and 2 only";
    EXPECT_EQ(2, returning);
}

// --- DirectIO ---------------------------------------------------------------------

TEST(DirectIO, CommandOneOnlyInEveryStateWithTheDataUntouched) {
    enum class State { Closed, Open, Claimed, Enabled, Offline };
    const std::pair<const char*, State> states[] = {{"closed", State::Closed},   {"open", State::Open},
                                                    {"claimed", State::Claimed}, {"enabled", State::Enabled},
                                                    {"offline", State::Offline}};
    const std::pair<long, long> commands[] = {{1, OPOS_SUCCESS}, {2, OPOS_E_ILLEGAL}, {0, OPOS_E_ILLEGAL},
                                              {-1, OPOS_E_ILLEGAL}, {0x7FFFFFFF, OPOS_E_ILLEGAL}};
    for (const auto& st : states) {
        SCOPED_TRACE(st.first);
        LocalScale s;
        s.Create();
        if (st.second != State::Closed) {
            ASSERT_EQ(0, s.Open());
        }
        if (st.second >= State::Claimed) {
            ASSERT_EQ(0, s.so().Claim(1000));
        }
        if (st.second >= State::Enabled) s.so().SetNumber(PIDX_DeviceEnabled, 1);
        if (st.second == State::Offline) GoOffline(s);
        for (const auto& cmd : commands) {
            SCOPED_TRACE("Command " + std::to_string(cmd.first));
            long data = 1234;
            BSTR text = ::SysAllocString(L"keep");
            const BSTR before = text;
            // A service that is not open answers "closed" to all but command 1.
            const long rc = st.second == State::Closed && cmd.first != 1 ? OPOS_E_CLOSED : cmd.second;
            EXPECT_EQ(rc, s.so().DirectIO(cmd.first, &data, &text));
            EXPECT_EQ(rc, s.so().GetNumber(PIDX_ResultCode));
            EXPECT_EQ(1234, data);
            EXPECT_EQ(before, text);
            EXPECT_STREQ(L"keep", text);
            ::SysFreeString(text);
        }
    }
}

// --- ClearInput -------------------------------------------------------------------

TEST(ClearInput, RemovesDataAndErrorEventsButKeepsStatusEvents) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable(true));
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    EXPECT_EQ(0, s.so().COFreezeEvents(true));

    long w = 0;
    ASSERT_EQ(0, s.so().ReadWeight(&w, 0));  // no weight: an error event
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));
    s.sim().SetWeight(40);
    ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 2; }, kWait));
    s.sim().SetOnline(false);
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 3; }, kWait));
    s.sim().SetOnline(true);
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 4; }, kWait));
    EXPECT_EQ(1, s.so().GetNumber(PIDX_DataCount));
    EXPECT_EQ(OPOS_S_ERROR, s.so().GetNumber(PIDX_State));

    EXPECT_EQ(0, s.so().ClearInput());
    EXPECT_EQ(0, s.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
    Fence();
    EXPECT_EQ((std::vector<long>{STATUSEVENT, STATUSEVENT}), s.QueueKinds());
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataCount));

    s.co().Allow({"SOStatusUpdate"});
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    EXPECT_EQ(0, s.so().COFreezeEvents(false));
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 2));
    Fence();
    plat::PumpFor(kQuietMs);
    EXPECT_EQ("SOStatusUpdate(2004) SOStatusUpdate(2001) ", Describe(s.co().m_calls));

    // A new asynchronous read is accepted again.
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
    s.co().Allow({"SOData"});
    ASSERT_TRUE(s.WaitForCalls("SOData", 1));
    EXPECT_EQ(400, s.co().CallsOf("SOData")[0].args[0]);
}

TEST(ClearInput, DoesNotLookAtEnabledOrOnline) {
    LocalScale s;
    ASSERT_EQ(0, s.Open());
    ASSERT_EQ(0, s.so().Claim(1000));
    EXPECT_EQ(0, s.so().ClearInput()) << "disabled";
    GoOffline(s);
    EXPECT_EQ(0, s.so().ClearInput()) << "offline";
    EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
}

// --- a service that is not open ------------------------------------------------------

// Every method of a service that is not open (never opened, or closed again)
// answers 101 at once and changes nothing. DirectIO(1) answers 0 in any
// state; GetOpenResult and the property reads answer as always.
TEST(NotOpen, EveryMethodAnswersClosedAndChangesNothing) {
    constexpr long kUntouched = -4242;
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened and closed" : "never opened");
        LocalScale s;
        s.Create();
        if (opened) {
            ASSERT_EQ(0, s.Open());
            ASSERT_EQ(0, s.so().Close());
        }
        ScaleClient& so = s.so();
        CScale& scale = s.scale();
        const std::wstring healthText = so.GetString(PIDX_CheckHealthText);
        long weight = kUntouched;
        const std::pair<const char*, std::function<long()>> methods[] = {
            {"Release", [&] { return so.Release(); }},
            {"CheckHealth(1)", [&] { return so.CheckHealth(1); }},
            {"CheckHealth(4)", [&] { return so.CheckHealth(4); }},
            {"CheckHealth(999999995)", [&] { return so.CheckHealth(CHECKHEALTH_PROBE_LEVEL); }},
            {"DirectIO(2)", [&] {
                 long data = 5;
                 BSTR text = nullptr;
                 return so.DirectIO(2, &data, &text);
             }},
            {"ClearInput", [&] { return so.ClearInput(); }},
            {"ReadWeight(0)", [&] { return so.ReadWeight(&weight, 0); }},
            {"ReadWeight(-2)", [&] { return so.ReadWeight(&weight, -2); }},
            {"DisplayText", [&] { return so.DisplayText(L""); }},
            {"ZeroScale", [&] { return so.ZeroScale(); }},
            {"Close", [&] { return so.Close(); }},
        };
        for (const auto& m : methods) {
            SCOPED_TRACE(m.first);
            so.SetNumber(PIDX_ResultCode, 0);
            EXPECT_EQ(OPOS_E_CLOSED, m.second());
            EXPECT_EQ(OPOS_E_CLOSED, so.GetNumber(PIDX_ResultCode));
        }
        EXPECT_EQ(kUntouched, weight);
        EXPECT_EQ(healthText, so.GetString(PIDX_CheckHealthText));

        // The setters record 101 and leave their property as it was.
        const std::pair<long, long> setters[] = {{PIDX_DataEventEnabled, 1}, {PIDX_DeviceEnabled, 1},
                                                 {PIDX_FreezeEvents, 1},     {PIDX_AutoDisable, 1},
                                                 {PIDX_BinaryConversion, 1}, {PIDX_PowerNotify, 1},
                                                 {PIDXScal_AsyncMode, 1},    {PIDXScal_TareWeight, 5}};
        for (const auto& setter : setters) {
            SCOPED_TRACE("SetPropertyNumber(" + std::to_string(setter.first) + ")");
            const long before = so.GetNumber(setter.first);
            so.SetNumber(PIDX_ResultCode, 0);
            so.SetNumber(setter.first, setter.second);
            EXPECT_EQ(OPOS_E_CLOSED, so.GetNumber(PIDX_ResultCode));
            EXPECT_EQ(before, so.GetNumber(setter.first));
        }
        EXPECT_EQ(0, scale.StoredTareWeight());
        so.SetNumber(PIDX_ResultCode, 0);
        CY price;
        price.int64 = 500;
        so.SetUnitPrice(price);
        EXPECT_EQ(OPOS_E_CLOSED, so.GetNumber(PIDX_ResultCode)) << "SetUnitPrice";
        EXPECT_EQ(0, scale.StoredUnitPrice().int64) << "SetUnitPrice";

        // COFreezeEvents never records its answer; it freezes nothing here.
        so.SetNumber(PIDX_ResultCode, 0);
        EXPECT_EQ(OPOS_E_CLOSED, so.COFreezeEvents(true));
        EXPECT_EQ(0, so.GetNumber(PIDX_ResultCode)) << "COFreezeEvents";
        EXPECT_EQ(0, scale.StoredCOFreezeEvents());

        // A device notice through PosEventMessage changes nothing.
        const long subtype = scale.Device().Subtype();
        so.PosEventMessage(POSM_SYS_DEVICE_ONLINE,
                           localscale::DeviceWord(scale.Device().Slot(), scale.Device().Port(), scale.Device().DeviceNumber(),
                                                  subtype == 2 ? 3 : 2),
                           0);
        EXPECT_EQ(subtype, scale.Device().Subtype()) << "PosEventMessage";

        long data = 5;
        BSTR text = nullptr;
        EXPECT_EQ(0, so.DirectIO(1, &data, &text)) << "DirectIO(1)";
        EXPECT_EQ(0, so.GetOpenResult());
        EXPECT_EQ(OPOS_S_CLOSED, so.GetNumber(PIDX_State));
    }
}

// --- COFreezeEvents ------------------------------------------------------------------

TEST(COFreezeEvents, HoldsDeliveryAndLeavesResultCode) {
    LocalScale s;
    s.co().Allow({"SOData", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    EXPECT_EQ(0, s.so().GetNumber(PIDX_FreezeEvents));
    s.so().SetNumber(PIDX_ResultCode, 114);
    EXPECT_EQ(0, s.so().COFreezeEvents(true));
    EXPECT_EQ(114, s.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(0, s.so().COFreezeEvents(true)) << "twice";

    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    s.sim().SetWeight(9);
    long w = 0;
    ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));
    s.sim().SetOnline(false);
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 2; }, kWait));
    plat::PumpFor(kQuietMs);
    EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
    EXPECT_EQ(0, s.so().GetNumber(PIDX_FreezeEvents)) << "the property is not the Control Object's freeze";

    s.so().SetNumber(PIDX_ResultCode, 113);
    EXPECT_EQ(0, s.so().COFreezeEvents(false));
    EXPECT_EQ(113, s.so().GetNumber(PIDX_ResultCode));
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ("SOData(90) SOStatusUpdate(2004) ", Describe(s.co().m_calls));
}

}  // namespace
