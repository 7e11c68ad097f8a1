// The habits of the 1.7 level (src/parts/habits.h): each one as an entry at
// 1.7 shows it and as an entry at 1.13 shows it, kept or dropped as the
// profile says. These are the tests that pin the 1.7 behaviours a later
// application would see as faults; a behaviour pinned here is pinned nowhere
// else.
#include "support/calllog.h"
#include "support/localscale.h"
#include <gtest/gtest.h>
#include <functional>
#include <set>

namespace {

using localscale::Fence;
using localscale::LocalScale;
using localscale::GoOffline;
using localscale::ComeOnline;
using simclient::Op;
using simclient::Repeat;

constexpr DWORD kWait = 10000;
// Long enough for a wrongly woken event thread to post and the window to
// deliver, and for several polls.
constexpr DWORD kQuietMs = 700;

const char* const kLevels[] = {"1.7", "1.13"};

UposLevel LevelOf(const std::string& upos) { return upos == "1.13" ? UposLevel::Upos1_13 : UposLevel::Upos1_7; }

// The event thread has looked at the queue and gone back to sleep.
bool WakeUpReset(LocalScale& s) {
    return plat::PumpUntil(
        [&] { return ::WaitForSingleObject(s.scale().Events().EventsWaitingEventForTest(), 0) == WAIT_TIMEOUT; },
        kWait);
}

struct HabitCase {
    Habit habit;
    // Runs on a fresh scale of the level's entry; on: the level has the habit.
    std::function<void(LocalScale& s, bool on)> check;
};

const HabitCase kCases[] = {
    {Habit::StatusDeliveryEndsDataEvents,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOStatusUpdate"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         s.Queue({new CStatusEvent(2001)});
         ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
         Fence();
         EXPECT_EQ(on ? 0 : 1, s.so().GetNumber(PIDX_DataEventEnabled)) << "after the status event";
     }},
    {Habit::InputDeliveryReenablesForStatus,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOData", "SOStatusUpdate"});
         ASSERT_TRUE(s.OpenClaimEnable());
         std::vector<long> during;
         s.co().m_onCall = [&](const TestControlObject::Call&) {
             during.push_back(s.so().GetNumber(PIDX_DataEventEnabled));
         };
         s.so().COFreezeEvents(true);
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         s.Queue({new CDataEvent(1), new CStatusEvent(2001)});
         s.so().COFreezeEvents(false);
         ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1)) << "the status event behind the data event";
         Fence();
         EXPECT_EQ("SOData(1) SOStatusUpdate(2001) ", Describe(s.co().m_calls));
         ASSERT_EQ(2u, during.size());
         EXPECT_EQ(on ? 1 : 0, during[0]) << "during SOData";
         EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled)) << "afterwards";
     }},
    {Habit::FreezeBehindInputHoldsNothing,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOStatusUpdate"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.Queue({new CDataEvent(1)});
         // The delivery the record asked for is over (a request posted
         // before the freeze is still handled, at every level).
         ASSERT_TRUE(WakeUpReset(s)) << "nothing deliverable with DataEventEnabled off";
         // DataEventEnabled off and input at the head.
         s.so().SetNumber(PIDX_FreezeEvents, 1);
         EXPECT_EQ(1, s.so().GetNumber(PIDX_FreezeEvents));
         s.Queue({new CStatusEvent(2004)});
         plat::PumpFor(kQuietMs);
         EXPECT_EQ(on ? 1u : 0u, s.co().Count("SOStatusUpdate")) << "while FreezeEvents reads 1";
         s.so().SetNumber(PIDX_FreezeEvents, 0);
         ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
         Fence();
         EXPECT_EQ(std::vector<long>{DATAEVENT}, s.QueueKinds());
     }},
    {Habit::DataEventsSetWhileFrozenWait,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOData"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.Queue({new CDataEvent(5)});
         ASSERT_TRUE(WakeUpReset(s)) << "nothing deliverable with DataEventEnabled off";
         s.so().SetNumber(PIDX_FreezeEvents, 1);
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         EXPECT_EQ(1, s.so().GetNumber(PIDX_DataEventEnabled));
         s.so().SetNumber(PIDX_FreezeEvents, 0);
         plat::PumpFor(kQuietMs);
         EXPECT_EQ(on ? 0u : 1u, s.co().Count("SOData")) << "once the freeze is lifted";
         if (on) {
             // Until something else wakes the event thread.
             s.so().SetNumber(PIDX_DataEventEnabled, 1);
             ASSERT_TRUE(s.WaitForCalls("SOData", 1));
         }
     }},
    {Habit::AsyncReadRefusedByLastDataCount,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOData"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.so().SetNumber(PIDXScal_AsyncMode, 1);
         ASSERT_TRUE(s.sim().SetWeight(12));
         long w = 0;
         ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
         ASSERT_TRUE(plat::PumpUntil([&] { return s.so().GetNumber(PIDX_DataCount) == 1; }, kWait));
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         ASSERT_TRUE(s.WaitForCalls("SOData", 1));
         Fence();
         // The data event the DataCount counted has been delivered.
         EXPECT_EQ(on ? OPOS_E_ILLEGAL : OPOS_SUCCESS, s.so().ReadWeight(&w, 1000));
         if (!on) {
             s.so().SetNumber(PIDX_DataEventEnabled, 1);
             ASSERT_TRUE(s.WaitForCalls("SOData", 2));
         }
         EXPECT_EQ(0, s.so().GetNumber(PIDX_DataCount));
         EXPECT_EQ(0, s.so().ReadWeight(&w, 1000)) << "once DataCount was read again";
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         ASSERT_TRUE(s.WaitForCalls("SOData", on ? 2 : 3));
     }},
    {Habit::ReleaseAndCloseRefusedOffline,
     [](LocalScale& s, bool on) {
         s.co().AllowAny();
         ASSERT_TRUE(s.OpenClaimEnable());
         GoOffline(s);
         CallLog log;
         EXPECT_EQ(on ? OPOS_E_OFFLINE : OPOS_SUCCESS, s.so().Release());
         EXPECT_EQ(on ? 1 : 0, s.so().GetNumber(PIDX_Claimed));
         EXPECT_EQ(on ? 1 : 0, s.so().GetNumber(PIDX_DeviceEnabled));
         if (on) {
             EXPECT_EQ("", log.Sequence()) << "nothing released";
         }
         EXPECT_EQ(on ? OPOS_E_OFFLINE : OPOS_SUCCESS, s.so().Close());
         EXPECT_EQ(on ? OPOS_S_IDLE : OPOS_S_CLOSED, s.so().GetNumber(PIDX_State));
         if (!on) return;
         EXPECT_EQ("", log.Sequence()) << "no device call";
         // Once the device is back both work.
         ComeOnline(s);
         EXPECT_EQ(0, s.so().Release());
         EXPECT_EQ(0, s.so().GetNumber(PIDX_Claimed));
         EXPECT_EQ(0, s.so().GetNumber(PIDX_DeviceEnabled));
         EXPECT_EQ(0, s.so().Close());
         EXPECT_EQ(OPOS_S_CLOSED, s.so().GetNumber(PIDX_State));
         EXPECT_EQ(L"", s.so().GetString(PIDX_CheckHealthText));
     }},
    {Habit::ClaimRefusedOffline,
     [](LocalScale& s, bool on) {
         s.co().AllowAny();
         ASSERT_EQ(0, s.Open());
         GoOffline(s);
         CallLog log;
         if (on) {
             EXPECT_EQ(OPOS_E_ILLEGAL, s.so().Claim(0));
             EXPECT_EQ(OPOS_E_ILLEGAL, s.so().Claim(-1)) << "no wait while offline";
             EXPECT_EQ("", log.Sequence());
             EXPECT_EQ(0, s.so().GetNumber(PIDX_Claimed));
         }
         ComeOnline(s);
         EXPECT_EQ(0, s.so().Claim(0));
     }},
    {Habit::AsyncFailedReadReportsTimeout,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOError"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.so().SetNumber(PIDXScal_AsyncMode, 1);
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         ASSERT_TRUE(s.sim().Inject(Op::Read, 7, 0, Repeat::Once));
         long w = 0;
         ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
         ASSERT_TRUE(s.WaitForCalls("SOError", 1));
         const auto call = s.co().CallsOf("SOError")[0];
         EXPECT_EQ(on ? OPOS_E_TIMEOUT : OPOS_E_FAILURE, call.args[0]);
         EXPECT_EQ(0, call.args[1]);
         EXPECT_EQ(OPOS_EL_INPUT, call.args[2]);
     }},
    {Habit::ErrorResponseIgnored,
     [](LocalScale& s, bool on) {
         ASSERT_TRUE(on) << "no level answers a retry";
         s.co().Allow({"SOError"});
         ASSERT_TRUE(s.OpenClaimEnable());
         s.so().SetNumber(PIDXScal_AsyncMode, 1);
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         s.co().m_lErrorResponse = OPOS_ER_RETRY;
         long w = 0;
         ASSERT_EQ(0, s.so().ReadWeight(&w, 0));  // no weight: an error event
         ASSERT_TRUE(s.WaitForCalls("SOError", 1));
         CallLog log;
         plat::PumpFor(kQuietMs);
         EXPECT_EQ(OPOS_ER_RETRY, s.scale().ErrorResponse()) << "recorded";
         EXPECT_EQ(0u, log.Count("PosRead")) << "nothing read again";
         EXPECT_EQ(1u, s.co().m_calls.size()) << Describe(s.co().m_calls);
         EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
     }},
    {Habit::ReleasedNoticeKeepsClaim,
     [](LocalScale& s, bool on) {
         ASSERT_TRUE(on) << "no level gives the claim up on its own";
         ASSERT_TRUE(s.OpenClaimEnable(true));
         s.co().Allow({"none"});
         const auto a = s.address();
         const uint32_t words[] = {0, 0xFF, static_cast<uint32_t>(localscale::DeviceWord(a.slot, a.port, a.device, 0)),
                                   0xFFFFFFFFu, 0x12345601};
         for (uint32_t word : words) {
             SCOPED_TRACE("wParam " + std::to_string(word));
             ASSERT_TRUE(::PostMessageW(s.window(), POSM_SYS_DEVICE_RELEASED, word, 0x77));
             Fence();
             EXPECT_EQ(1, s.so().GetNumber(PIDX_Claimed));
             EXPECT_EQ(1, s.so().GetNumber(PIDX_DeviceEnabled));
             EXPECT_EQ(1, s.scale().Device().Online());
             EXPECT_EQ(2001, s.so().GetNumber(PIDX_PowerState));
             EXPECT_EQ(0u, s.QueueSize());
         }
         // The simulator's own release notice, from its watcher thread.
         const uint32_t seq = simclient::LastLogSeq();
         ASSERT_TRUE(s.sim().NotifyReleased());
         ASSERT_TRUE(plat::PumpUntil(
             [&] {
                 std::vector<simclient::LogEntry> log;
                 simclient::ReadLog(&log, seq);
                 for (const auto& e : log)
                     if (e.op == "Notify" && e.request == POSM_SYS_DEVICE_RELEASED &&
                         e.pointer == reinterpret_cast<uintptr_t>(s.window()))
                         return true;
                 return false;
             },
             kWait));
         Fence();
         EXPECT_EQ(1, s.so().GetNumber(PIDX_Claimed));
         EXPECT_EQ(1, s.so().GetNumber(PIDX_DeviceEnabled));
         EXPECT_EQ(1, s.scale().Device().Online());
         EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
     }},
    {Habit::FailedReadLeavesExtended,
     [](LocalScale& s, bool on) {
         s.co().Allow({"SOError"});
         ASSERT_TRUE(s.OpenClaimEnable());
         // A synchronous read whose PosRead fails with the serial scale's
         // "no reply" (920).
         ASSERT_TRUE(s.sim().Inject(Op::Read, 0, 920, Repeat::Once));
         s.so().SetNumber(PIDX_ResultCode, 0);
         CallLog log;
         long w = -1;
         EXPECT_EQ(OPOS_E_FAILURE, s.so().ReadWeight(&w, 1000));
         EXPECT_EQ(-1, w);
         EXPECT_EQ(on ? 0u : 1u, log.Count("PosErrno"));
         EXPECT_EQ(on ? 0 : 920, s.so().GetNumber(PIDX_ResultCodeExtended));
         // The same failure in an asynchronous read: its error event.
         s.so().SetNumber(PIDXScal_AsyncMode, 1);
         s.so().SetNumber(PIDX_DataEventEnabled, 1);
         ASSERT_TRUE(s.sim().Inject(Op::Read, 0, 922, Repeat::Once));
         ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
         ASSERT_TRUE(s.WaitForCalls("SOError", 1));
         const auto call = s.co().CallsOf("SOError")[0];
         EXPECT_EQ(OPOS_E_TIMEOUT, call.args[0]) << "the 112 habit holds at both levels";
         EXPECT_EQ(on ? 0 : 922, call.args[1]);
     }},
    {Habit::HealthCheckReportsWhatItKnows,
     [](LocalScale& s, bool on) {
         ASSERT_TRUE(s.OpenClaimEnable());
         // The scale stopped answering, and no offline notice came yet.
         ASSERT_TRUE(s.sim().Inject(Op::Read, 0, 920, Repeat::UntilCleared));
         for (long level : {2L, 3L}) {
             SCOPED_TRACE("level " + std::to_string(level));
             const std::string name = level == 2 ? "External" : "Interactive";
             CallLog log;
             const long rc = s.so().CheckHealth(level);
             if (on) {
                 EXPECT_EQ(OPOS_SUCCESS, rc);
                 EXPECT_EQ(name + " HCheck Successful", plat::narrow(s.so().GetString(PIDX_CheckHealthText).c_str()));
                 EXPECT_EQ(0u, log.Count("PosRead"));
             } else {
                 EXPECT_EQ(OPOS_E_FAILURE, rc);
                 EXPECT_EQ(920, s.so().GetNumber(PIDX_ResultCodeExtended));
                 EXPECT_EQ(name + " HCheck: the scale did not answer (no reply within the reply timeout)",
                           plat::narrow(s.so().GetString(PIDX_CheckHealthText).c_str()));
                 EXPECT_EQ(1u, log.Count("PosRead"));
             }
         }
         // Internal is the same at both levels: what the service knows.
         EXPECT_EQ(OPOS_SUCCESS, s.so().CheckHealth(1));
         EXPECT_EQ(L"Internal HCheck Successful", s.so().GetString(PIDX_CheckHealthText));
         ASSERT_TRUE(s.sim().ClearFailures());
         if (!on) {
             ASSERT_TRUE(s.sim().SetWeight(1250));
             EXPECT_EQ(OPOS_SUCCESS, s.so().CheckHealth(2));
             EXPECT_EQ(L"External HCheck: the scale answered, 12.500 lb stable", s.so().GetString(PIDX_CheckHealthText));
         }
     }},
};

const char* NameOf(Habit h) {
    switch (h) {
    case Habit::StatusDeliveryEndsDataEvents: return "a status delivery ends data events";
    case Habit::InputDeliveryReenablesForStatus: return "an input delivery re-enables data events for a status event";
    case Habit::FreezeBehindInputHoldsNothing: return "FreezeEvents behind input holds nothing";
    case Habit::DataEventsSetWhileFrozenWait: return "data events enabled while frozen wait";
    case Habit::AsyncReadRefusedByLastDataCount: return "the last DataCount refuses an asynchronous read";
    case Habit::ReleaseAndCloseRefusedOffline: return "Release and Close refused while offline";
    case Habit::ClaimRefusedOffline: return "Claim refused while offline";
    case Habit::AsyncFailedReadReportsTimeout: return "a failed asynchronous read reports 112";
    case Habit::ErrorResponseIgnored: return "the error response changes nothing";
    case Habit::ReleasedNoticeKeepsClaim: return "the released notice keeps the claim";
    case Habit::FailedReadLeavesExtended: return "a failed read leaves ResultCodeExtended";
    case Habit::HealthCheckReportsWhatItKnows: return "CheckHealth reports what the service knows";
    case Habit::Count: break;
    }
    return "?";
}

TEST(Habits, EachHoldsAtEachLevelAsTheProfileSays) {
    std::set<Habit> covered;
    for (const HabitCase& c : kCases) {
        covered.insert(c.habit);
        for (const char* upos : kLevels) {
            const bool on = HabitOn(LevelOf(upos), c.habit);
            SCOPED_TRACE(std::string(NameOf(c.habit)) + " at " + upos + (on ? " (kept)" : " (dropped)"));
            LocalScale s;
            s.key().Set("UposVersion", upos);
            c.check(s, on);
        }
    }
    for (int h = 0; h < static_cast<int>(Habit::Count); ++h)
        EXPECT_EQ(1u, covered.count(static_cast<Habit>(h))) << NameOf(static_cast<Habit>(h)) << " has no case";
}

// DataEventEnabled as each callback sees it and after the last delivery, at
// each level: at 1.7 the two delivery habits move it, at 1.13 only a data or
// error event turns it off.
TEST(Habits, DataEventEnabledAfterEachKindOfDelivery) {
    struct Case {
        const char* name;
        long dataEventEnabled;
        std::function<std::vector<CScaleEvent*>()> records;  // in hand-over order
        std::vector<std::string> calls;                       // expected callbacks
        std::vector<long> during17, during113;                // DataEventEnabled inside each
        long after17, after113;
    };
    const Case cases[] = {
        {"data alone", 1, [] { return std::vector<CScaleEvent*>{new CDataEvent(1)}; }, {"SOData"}, {0}, {0}, 0, 0},
        {"data then status", 1,
         [] { return std::vector<CScaleEvent*>{new CDataEvent(1), new CStatusEvent(2001)}; },
         {"SOData", "SOStatusUpdate"}, {1, 0}, {0, 0}, 0, 0},
        {"error alone", 1, [] { return std::vector<CScaleEvent*>{new CErrorEvent(111, 0, 2)}; }, {"SOError"}, {0},
         {0}, 0, 0},
        {"error then status", 1,
         [] { return std::vector<CScaleEvent*>{new CErrorEvent(111, 0, 2), new CStatusEvent(2004)}; },
         {"SOError", "SOStatusUpdate"}, {1, 0}, {0, 0}, 0, 0},
        {"status alone", 1, [] { return std::vector<CScaleEvent*>{new CStatusEvent(2001)}; }, {"SOStatusUpdate"}, {0},
         {1}, 0, 1},
        {"status then status", 1,
         [] { return std::vector<CScaleEvent*>{new CStatusEvent(2001), new CStatusEvent(2004)}; },
         {"SOStatusUpdate", "SOStatusUpdate"}, {1, 0}, {1, 1}, 0, 1},
        {"status then data", 1,
         [] { return std::vector<CScaleEvent*>{new CStatusEvent(2001), new CDataEvent(3)}; },
         {"SOStatusUpdate", "SOData"}, {1, 0}, {1, 0}, 0, 0},
        {"status then status, DataEventEnabled off", 0,
         [] { return std::vector<CScaleEvent*>{new CStatusEvent(2001), new CStatusEvent(2004)}; },
         {"SOStatusUpdate", "SOStatusUpdate"}, {0, 0}, {0, 0}, 0, 0},
        {"direct I/O", 1, [] { return std::vector<CScaleEvent*>{new CDirectIOEvent(9, 10, L"dio")}; },
         {"SODirectIO"}, {1}, {1}, 1, 1},
    };
    for (const char* upos : kLevels) {
        const bool level17 = LevelOf(upos) == UposLevel::Upos1_7;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + upos);
            LocalScale s;
            s.key().Set("UposVersion", upos);
            s.co().Allow({"SOData", "SODirectIO", "SOError", "SOStatusUpdate"});
            ASSERT_TRUE(s.OpenClaimEnable());
            std::vector<long> during;
            s.co().m_onCall = [&](const TestControlObject::Call&) {
                during.push_back(s.so().GetNumber(PIDX_DataEventEnabled));
            };
            s.so().COFreezeEvents(true);
            s.so().SetNumber(PIDX_DataEventEnabled, c.dataEventEnabled);
            for (CScaleEvent* r : c.records()) s.scale().DoQueueEvents(std::unique_ptr<CScaleEvent>(r));
            Fence();
            s.so().COFreezeEvents(false);
            ASSERT_TRUE(plat::PumpUntil([&] { return s.co().m_calls.size() >= c.calls.size(); }, kWait))
                << Describe(s.co().m_calls);
            Fence();
            ASSERT_EQ(c.calls.size(), s.co().m_calls.size()) << Describe(s.co().m_calls);
            for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(c.calls[i], s.co().m_calls[i].name) << i;
            EXPECT_EQ(level17 ? c.during17 : c.during113, during);
            EXPECT_EQ(level17 ? c.after17 : c.after113, s.so().GetNumber(PIDX_DataEventEnabled));
            EXPECT_EQ(0u, s.QueueSize());
        }
    }
}

}  // namespace
