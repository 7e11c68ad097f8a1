// Reading weights: the reading rules of synchronous reads, counted on the
// simulated control's log, and asynchronous reads with their events.
#include "support/calllog.h"
#include "support/localscale.h"
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
// Allocations without exceptions fail on this thread (0: on none), so that
// the records the weighing thread makes can be made to fail.
std::atomic<DWORD> g_failAllocationsOn{0};
}  // namespace

// This replaces the nothrow form of new for the whole test program, so on the chosen thread it
// fails each such allocation, not just those for event records. Ordinary new, which reports
// failure by an exception, is not affected.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Zero is tested first so that normal running does not ask for the thread id. Returning null
    // is how this form of new reports failure; a size of 0 is raised to 1 below because malloc(0)
    // may return null, which would look like a failure.
    if (g_failAllocationsOn != 0 && ::GetCurrentThreadId() == g_failAllocationsOn) return nullptr;
    return std::malloc(size ? size : 1);
}

namespace {

using simclient::Op;
using simclient::Repeat;

// No row expects 555, so finding it after a read means that the read left ResultCodeExtended
// alone.
constexpr long kKnownExtended = 555;
// No row expects this as a weight either, so finding it afterwards means that the variable was not
// written.
constexpr long kUntouched = -4242;

ScaleData Rec(uint16_t flags, int32_t value) { return ScaleData{simclient::kDefaultRecordType, flags, value}; }

// ResultCodeExtended set to a known number by a failed zero request, so that
// "unchanged" can be told from "cleared".
void SetKnownExtended(SimScaleFixture& f) {
    // The failure is tied to the zero request and happens once, so it is used up before the read
    // under test starts. The assertions leave only this helper, not the calling test; the caller
    // would notice through its own check of the extended code.
    ASSERT_TRUE(f.sim().Inject(Op::IOCtl, -1, kKnownExtended, Repeat::Once, POS_IOCTL_ZERO));
    ASSERT_EQ(OPOS_E_FAILURE, f.so().ZeroScale());
    ASSERT_EQ(kKnownExtended, f.so().GetNumber(PIDX_ResultCodeExtended));
}

TEST(SyncRead, ReadingRules) {
    struct Case {
        const char* what;
        std::vector<ScaleData> script;  // returned first
        ScaleData after;                // returned once the script is used up
        long timeout;
        bool kilogram, varn;
        long failRead;  // PosRead byte count to inject once, 0 for none
        long rc, extended, weight;  // extended -1: unchanged; weight kUntouched: not written
        std::size_t reads;
    } cases[] = {
        {"pound weight", {}, Rec(0, 25), 1000, false, false, 0, 0, 0, 250, 1},
        {"kilogram weight", {}, Rec(0, 25), 1000, true, false, 0, 0, 0, 25, 1},
        // the serial control's pound readings, in thousandths
        {"0.005 lb", {}, Rec(SCALE_FLAG_THOUSANDTHS, 5), 1000, false, false, 0, 0, 0, 5, 1},
        {"1.235 lb", {}, Rec(SCALE_FLAG_THOUSANDTHS, 1235), 1000, false, false, 0, 0, 0, 1235, 1},
        {"negative pound weight", {}, Rec(0, -5), 1000, false, false, 0, 0, 0, -50, 1},
        {"negative kilogram weight", {}, Rec(0, -5), 1000, true, false, 0, 0, 0, -5, 1},
        {"settles on the third read", {Rec(0, 0), Rec(0x0001, 3)}, Rec(0, 7), 1000, false, false, 0, 0, 0, 70, 3},
        {"a CAS scale not ready, then a weight", {Rec(SCALE_FLAG_NOT_READY, 0)}, Rec(0, 7), 1000, true, false, 0, 0,
         0, 7, 2},
        {"over capacity", {}, Rec(0x0004, 0), 1000, false, false, 0, OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT,
         kUntouched, 1},
        {"zeroing", {}, Rec(0x0008, 0), 1000, false, false, 0, OPOS_E_FAILURE, 2, kUntouched, 1},
        {"zeroing after a wait", {Rec(0, 0)}, Rec(0x0008, 0), 1000, false, false, 0, OPOS_E_FAILURE, 2, kUntouched,
         2},
        {"never settles, timeout 1000", {}, Rec(0, 0), 1000, false, false, 0, OPOS_E_TIMEOUT, -1, kUntouched, 6},
        {"never settles, timeout 1", {}, Rec(0, 0), 1, false, false, 0, OPOS_E_TIMEOUT, -1, kUntouched, 2},
        {"never settles, timeout 0", {}, Rec(0, 0), 0, false, false, 0, OPOS_E_TIMEOUT, -1, kUntouched, 1},
        {"other flags only, timeout 0", {}, Rec(0x0002, 5), 0, false, false, 0, OPOS_E_TIMEOUT, -1, kUntouched, 1},
        {"compatible, no weight", {}, Rec(0, 0), 0, false, true, 0, 0, 0, 0, 1},
        {"compatible, no weight after a wait", {}, Rec(0, 0), 400, false, true, 0, 0, 0, 0, 3},
        {"compatible, other flags, timeout 0", {}, Rec(0x0001, 5), 0, false, true, 0, OPOS_E_TIMEOUT, 1, kUntouched,
         1},
        {"compatible, other flags, timeout 400", {}, Rec(0x0001, 5), 400, false, true, 0, OPOS_E_FAILURE, 1,
         kUntouched, 3},
        {"read of 7 bytes", {}, Rec(0, 25), 1000, false, false, 7, OPOS_E_FAILURE, -1, kUntouched, 1},
        {"read of 9 bytes", {}, Rec(0, 25), 1000, false, false, 9, OPOS_E_FAILURE, -1, kUntouched, 1},
        {"failed read", {}, Rec(0, 25), -1, false, false, -1, OPOS_E_FAILURE, -1, kUntouched, 1},
        {"illegal timeout", {}, Rec(0, 25), -2, false, false, 0, OPOS_E_ILLEGAL, -1, kUntouched, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimScaleFixture f;
        if (c.kilogram) f.key().Set("weightMode", "1");
        if (c.varn) f.key().Set("VarnCompatible", "TRUE");
        ASSERT_TRUE(f.OpenClaimEnable());
        SetKnownExtended(f);
        ASSERT_TRUE(f.sim().SetRecord(c.after.Flags, c.after.Value, c.after.Type));
        if (!c.script.empty()) {
            ASSERT_TRUE(f.sim().PushScript(c.script));
        }
        if (c.failRead) {
            ASSERT_TRUE(f.sim().Inject(Op::Read, c.failRead, 0, Repeat::Once));
        }
        CallLog log;
        long weight = kUntouched;
        EXPECT_EQ(c.rc, f.so().ReadWeight(&weight, c.timeout));
        EXPECT_EQ(c.rc, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.extended == -1 ? kKnownExtended : c.extended, f.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(c.weight, weight);
        EXPECT_EQ(c.reads, log.Count("PosRead"));
        EXPECT_EQ(0u, log.Count("PosErrno"));
        for (const auto& e : log.Calls("PosRead")) EXPECT_EQ(8, e.length);
    }
}

TEST(SyncRead, OfflineComesBeforeTheTimeoutTest) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    long weight = kUntouched;
    // This shows first that -2 is refused while the scale is online. Only then does the offline
    // answer to the same call prove which of the two tests comes first.
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().ReadWeight(&weight, -2)) << "online, -2";
    ASSERT_TRUE(f.sim().SetOnline(false));
    // The simulated scale is offline at once, but the service takes a while to notice. CheckHealth
    // is repeated until it says so, because a read made earlier could still be answered as if
    // online.
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == OPOS_E_OFFLINE; }, 10000));
    EXPECT_EQ(OPOS_E_OFFLINE, f.so().ReadWeight(&weight, -2)) << "offline, -2";
    EXPECT_EQ(OPOS_E_OFFLINE, f.so().ReadWeight(&weight, 0));
    f.sim().SetOnline(true);
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == 0; }, 10000));
}

TEST(SyncRead, PreconditionsInOrder) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    long weight = kUntouched;
    // At this point the device is neither claimed nor enabled, so two answers would be possible.
    // This one shows that the claim is tested before the enable.
    EXPECT_EQ(OPOS_E_NOTCLAIMED, f.so().ReadWeight(&weight, 0));
    ASSERT_EQ(0, f.so().Claim(0));
    EXPECT_EQ(OPOS_E_DISABLED, f.so().ReadWeight(&weight, 0));
    EXPECT_EQ(kUntouched, weight);
}

// A read's Timeout is wall time from the call, and the call returns near it
// whatever the device does: 112 once the time and a short grace have passed,
// even while a device call is still under way (whatever that call brings is
// dropped). The bounds are loose; the benchmark prints the figures.
TEST(SyncRead, EndsNearItsTimeoutOnASlowDevice) {
    struct Case {
        const char* what;
        const char* upos;
        unsigned delayMs;
        Repeat repeat;
        long timeout;
        ULONGLONG bound;  // ms; the read without a deadline takes far longer
    } cases[] = {
        // six polls of 600 ms each, 200 ms apart, were 4.6 s
        {"every read takes 600 ms", "1.7", 600, Repeat::UntilCleared, 1000, 2500},
        // the watcher's read holds the device for 5 s
        {"the device is busy with a read of 5 s", "1.13", 5000, Repeat::UntilCleared, 500, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        localscale::LocalScale s;
        s.key().Set("UposVersion", c.upos);
        s.co().AllowAny();
        ASSERT_TRUE(s.sim().SetRecord(SCALE_FLAG_MOTION, 0, 1));
        ASSERT_EQ(0, s.Open());
        ASSERT_EQ(0, s.so().Claim(1000));
        const bool watching = std::string(c.upos) == "1.13";
        if (watching) s.so().SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
        s.so().SetNumber(PIDX_DeviceEnabled, 1);
        ASSERT_EQ(1, s.so().GetNumber(PIDX_DeviceEnabled));
        ASSERT_TRUE(s.sim().SetDelay("PosRead", c.delayMs, c.repeat));
        auto delayHits = [&] {
            simclient::DeviceStatus st;
            if (!s.sim().Status(&st)) return 0u;
            for (const auto& d : st.delays)
                if (d.call == "PosRead") return d.hits;
            return 0u;
        };
        // The watcher's next poll is inside its slow read.
        if (watching) {
            ASSERT_TRUE(plat::PumpUntil([&] { return delayHits() >= 1; }, 5000));
        }
        long weight = kUntouched;
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_EQ(OPOS_E_TIMEOUT, s.so().ReadWeight(&weight, c.timeout));
        const ULONGLONG took = ::GetTickCount64() - start;
        EXPECT_LT(took, c.bound) << "ReadWeight(" << c.timeout << ") took " << took << " ms";
        EXPECT_EQ(kUntouched, weight);
        ASSERT_TRUE(s.sim().ClearDelays());
        // Once the watcher's slow call is over (it is logged as it ends), a
        // read reads what the scale shows now.
        CallLog log;
        if (watching) {
            ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 1; }, 10000));
        }
        ASSERT_TRUE(s.sim().SetWeight(321));
        EXPECT_EQ(0, s.so().ReadWeight(&weight, 1000));
        EXPECT_EQ(3210, weight);
    }
}

// --- asynchronous reads ------------------------------------------------------------

class AsyncRead : public testing::Test {
protected:
    // DataEventEnabled is left alone, and some tests depend on that: with it off, a finished read
    // leaves its event waiting in the queue. Tests that want delivery switch it on themselves.
    void SetUp() override {
        f.co().Allow({"SOData"});  // the reads' data events
        ASSERT_TRUE(f.OpenClaimEnable());
        f.so().SetNumber(PIDXScal_AsyncMode, 1);
        ASSERT_EQ(1, f.so().GetNumber(PIDXScal_AsyncMode));
    }
    SimScaleFixture f;
};

TEST_F(AsyncRead, DeliversTheWeightAsADataEvent) {
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    f.sim().SetWeight(246);
    long weight = kUntouched;
    // The 0 says only that the request was accepted. The weight comes later with the event, and
    // the caller's variable stays as it was.
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(kUntouched, weight);
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    // The simulated weight is in tenths of a pound, so 246 arrives as 2460, the same scaling as in
    // a synchronous read.
    EXPECT_EQ(2460, f.co().CallsOf("SOData")[0].args[0]);
    EXPECT_EQ(0u, f.co().Count("SOError"));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled)) << "AutoDisable is off";
}

TEST_F(AsyncRead, ErrorEvents) {
    f.co().Allow({"SOError"});
    struct Case {
        const char* what;
        std::vector<ScaleData> script;
        ScaleData after;
        long timeout;
        bool zeroingReadFirst;  // a synchronous read that leaves ResultCodeExtended 2 comes first
        long code, extended;
    } cases[] = {
        // records as the serial control sends them (Value 0 beside the state bits)
        {"over capacity", {}, Rec(0x0004, 0), 1000, false, OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT},
        {"zeroing", {Rec(0, 0)}, Rec(0x0008, 0), 1000, false, OPOS_E_FAILURE, 0},
        {"no weight in time", {}, Rec(0x0001, 0), 400, false, OPOS_E_TIMEOUT, 0},
        {"single shot, over capacity", {}, Rec(0x0004, 0), 0, false, OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT},
        {"single shot, zeroing", {}, Rec(0x0008, 0), 0, false, OPOS_E_FAILURE, 0},
        {"single shot, in motion", {}, Rec(0x0001, 0), 0, false, OPOS_E_TIMEOUT, 0},
        {"single shot, stable zero", {}, Rec(0, 0), 0, false, OPOS_E_TIMEOUT, 0},
        // the event's codes are the read's own, whatever an earlier read left
        {"single shot, stable zero after a zeroing read", {}, Rec(0, 0), 0, true, OPOS_E_TIMEOUT, 0},
        {"no weight in time after a zeroing read", {}, Rec(0x0001, 0), 400, true, OPOS_E_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.co().m_calls.clear();
        if (c.zeroingReadFirst) {
            f.so().SetNumber(PIDXScal_AsyncMode, 0);
            ASSERT_TRUE(f.sim().SetRecord(0x0008, 0, simclient::kDefaultRecordType));
            long w = kUntouched;
            ASSERT_EQ(OPOS_E_FAILURE, f.so().ReadWeight(&w, 0));
            ASSERT_EQ(SCAL_EXT_ZEROING, f.so().GetNumber(PIDX_ResultCodeExtended));
            f.so().SetNumber(PIDXScal_AsyncMode, 1);
        }
        ASSERT_TRUE(f.sim().SetRecord(c.after.Flags, c.after.Value, c.after.Type));
        ASSERT_TRUE(f.sim().ClearScript());
        if (!c.script.empty()) {
            ASSERT_TRUE(f.sim().PushScript(c.script));
        }
        CallLog log;
        long state = -1, resultCode = -1, extended = -1;
        f.co().m_onCall = [&](const TestControlObject::Call& call) {
            if (call.name != "SOError") return;
            state = f.so().GetNumber(PIDX_State);
            resultCode = f.so().GetNumber(PIDX_ResultCode);
            extended = f.so().GetNumber(PIDX_ResultCodeExtended);
        };
        // DataEventEnabled off holds the error event in the queue.
        f.so().SetNumber(PIDX_DataEventEnabled, 0);
        long weight = kUntouched;
        ASSERT_EQ(0, f.so().ReadWeight(&weight, c.timeout));
        EXPECT_EQ(kUntouched, weight);
        EXPECT_TRUE(plat::PumpUntil(
            [&] {
                return f.so().GetNumber(PIDX_State) == OPOS_S_ERROR && f.so().GetNumber(PIDX_ResultCode) == 0 &&
                       f.so().GetNumber(PIDX_ResultCodeExtended) == 0;
            },
            10000))
            << "State 4 with the result codes cleared before delivery";
        EXPECT_EQ(0u, f.co().Count("SOError"));
        f.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(f.WaitForCalls("SOError", 1));
        const auto call = f.co().CallsOf("SOError")[0];
        EXPECT_EQ(c.code, call.args[0]);
        EXPECT_EQ(c.extended, call.args[1]);
        EXPECT_EQ(OPOS_EL_INPUT, call.args[2]);
        EXPECT_EQ(OPOS_S_ERROR, state) << "during SOError";
        EXPECT_EQ(c.code, resultCode) << "during SOError";
        EXPECT_EQ(c.extended, extended) << "during SOError";
        EXPECT_EQ(0u, f.co().Count("SOData"));
        EXPECT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_State) == OPOS_S_IDLE; }, 5000))
            << "idle after the error response";
        if (c.timeout == 0) {
            EXPECT_EQ(1u, log.Count("PosRead")) << "a single-shot read";
        }
        f.co().m_onCall = nullptr;
    }
}

TEST_F(AsyncRead, ASecondReadWhileOneIsPendingIsIllegal) {
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    CallLog log;
    long weight = kUntouched;
    // A read without a time limit stays pending until a weight comes, so it cannot end by itself
    // before the second request is made.
    ASSERT_EQ(0, f.so().ReadWeight(&weight, -1));
    // The first is being served: the thread polls.
    ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 1; }, 5000));
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().ReadWeight(&weight, 1000));
    f.sim().SetWeight(12);
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    EXPECT_EQ(120, f.co().CallsOf("SOData")[0].args[0]);
    // If the refused request had been queued all the same, the settled weight would end it quickly
    // and a second data event would arrive within this time.
    plat::PumpFor(300);
    EXPECT_EQ(1u, f.co().Count("SOData")) << "the refused request was never queued";
}

TEST_F(AsyncRead, AWaitingDataEventRefusesAnAsyncReadButNotASyncOne) {
    f.sim().SetWeight(12);
    long weight = kUntouched;
    ASSERT_EQ(0, f.so().ReadWeight(&weight, 1000));
    // DataEventEnabled is off, so the finished read leaves its event in the queue and DataCount
    // becomes 1. From here the request itself is over, and only the undelivered event stands in
    // the way of another asynchronous read.
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 1; }, 5000));
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().ReadWeight(&weight, 1000));
    f.so().SetNumber(PIDXScal_AsyncMode, 0);
    // A synchronous read hands its weight straight to the caller and needs no place in the event
    // queue, so the waiting event does not block it. Nor does it use that event up: the event is
    // still delivered below.
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(120, weight);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
}

TEST_F(AsyncRead, AutoDisableDisablesAfterTheDataEvent) {
    f.so().SetNumber(PIDX_AutoDisable, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    f.sim().SetWeight(8);
    long weight = kUntouched;
    ASSERT_EQ(0, f.so().ReadWeight(&weight, 1000));
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    EXPECT_EQ(80, f.co().CallsOf("SOData")[0].args[0]);
    // This asks only that the device ends up disabled. The exact moment is tested in AsyncOutcome,
    // where DeviceEnabled is already 0 once the event is queued and before it is delivered.
    EXPECT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DeviceEnabled) == 0; }, 5000));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_Claimed));
}

// A read that ClearInput ended reports nothing, whatever becomes of it
// afterwards, and a new read is accepted at once.
TEST_F(AsyncRead, ClearInputEndsThePendingRead) {
    // The rows cover both ways an ended read could still report: by a weight that arrives after
    // the clear, and by its own time running out. Without a limit and without a weight, only the
    // refusal of the next read could give it away.
    struct Case {
        const char* what;
        long timeout;
        bool weightAfterClear;
    } cases[] = {
        {"a weight arrives after the clear", 3000, true},
        {"the read runs out of time after the clear", 400, false},
        {"a read without a limit, a weight after the clear", -1, true},
        {"a read without a limit, the scale never settles", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.co().m_calls.clear();
        f.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(f.sim().SetRecord(0, 0, simclient::kDefaultRecordType));  // never settles
        CallLog log;
        long weight = kUntouched;
        ASSERT_EQ(0, f.so().ReadWeight(&weight, c.timeout));
        // Two reads show that the thread is polling, so the clear meets a read in progress and not
        // a request still waiting to be picked up.
        ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 2; }, 5000)) << "the read is under way";
        EXPECT_EQ(0, f.so().ClearInput());
        if (c.weightAfterClear) f.sim().SetWeight(31);
        // Longer than the ended read would have taken to report.
        plat::PumpFor(c.timeout > 0 && c.timeout < 1000 ? c.timeout + 800 : 800);
        // The 400 ms row has been watched for 1200 ms, well past its time limit; the others for
        // 800 ms, enough for several polls to find the weight. The list of calls is empty, so
        // neither a data nor an error event got out.
        EXPECT_TRUE(f.co().m_calls.empty()) << "nothing of the ended read: " << f.co().m_calls.size() << " calls";
        EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
        // This weight differs from the 31 set after the clear. An event of 310 would belong to the
        // ended read, one of 170 to the new one.
        f.sim().SetWeight(17);
        EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000)) << "a new read after the clear";
        ASSERT_TRUE(f.WaitForCalls("SOData", 1));
        plat::PumpFor(300);
        ASSERT_EQ(1u, f.co().Count("SOData"));
        EXPECT_EQ(170, f.co().CallsOf("SOData")[0].args[0]);
        EXPECT_EQ(0u, f.co().Count("SOError"));
    }
}

// Release ends a pending read before the device is given back: no read of
// the device after the release request, nothing reported, and after the
// next claim a new read is accepted.
TEST_F(AsyncRead, ReleaseEndsThePendingRead) {
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_TRUE(f.sim().SetRecord(0, 0, simclient::kDefaultRecordType));  // never settles
    CallLog log;
    long weight = kUntouched;
    // Without a time limit, the pending read can be ended only by a weight or from outside. The
    // scale never settles, so it is the release that has to end it.
    ASSERT_EQ(0, f.so().ReadWeight(&weight, -1));
    ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 2; }, 5000)) << "the read is under way";
    EXPECT_EQ(0, f.so().Release());
    plat::PumpFor(800);
    const std::string sequence = log.Sequence();
    // The search for PosRead below starts at this position, so the polls before the release are
    // ignored. The position is asserted first, since a missing release request would leave nothing
    // to measure from.
    const std::size_t release = sequence.find("PosIOCtl:304");
    ASSERT_NE(std::string::npos, release) << sequence;
    EXPECT_EQ(std::string::npos, sequence.find("PosRead", release)) << "read after the release: " << sequence;
    EXPECT_TRUE(f.co().m_calls.empty());

    // The device must be claimed and enabled again before a read is accepted. AsyncMode is not set
    // again: it outlives the release, as the data event below shows.
    ASSERT_EQ(0, f.so().Claim(1000));
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000)) << "a new read after the next claim";
    f.sim().SetWeight(23);
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    plat::PumpFor(300);
    ASSERT_EQ(1u, f.co().Count("SOData"));
    EXPECT_EQ(230, f.co().CallsOf("SOData")[0].args[0]);
}

TEST_F(AsyncRead, OfflineComesBeforeTheTimeoutTest) {
    long weight = kUntouched;
    // The same order of tests as for synchronous reads, now with AsyncMode on: an illegal timeout
    // is refused by the call itself and is not turned into an error event.
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().ReadWeight(&weight, -2));
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == OPOS_E_OFFLINE; }, 10000));
    EXPECT_EQ(OPOS_E_OFFLINE, f.so().ReadWeight(&weight, -2));
    f.sim().SetOnline(true);
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == 0; }, 10000));
}

// --- Close during a read, with an object of this process ---------------------------

// A service object created in this process rather than through COM, so that
// CScaleEvent::LiveCount() counts its records.
void UseInProcessScale(SimScaleFixture& f) {
    // The reference that Create returns is passed on without a Release here, so the client takes
    // it over. The cast asks nothing of the object and is right only as long as the pointer from
    // Create is the object's IDispatch.
    IUnknown* unknown = nullptr;
    ASSERT_HRESULT_SUCCEEDED(CScale::Create(&unknown));
    f.so().Attach(static_cast<IDispatch*>(unknown), true);
}

TEST(AsyncQueue, BusyWhenTheQueueMutexCannotBeHad) {
    SimScaleFixture f;
    f.co().Allow({"SOData"});
    // The plain pointer is kept to reach the request queue inside the service. It does not own the
    // object and is valid only while the client stays attached.
    CScale* scale = new CScale();
    f.so().Attach(scale->GetIDispatch(), true);  // the client holds the one reference
    ASSERT_TRUE(f.OpenClaimEnable());
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    f.sim().SetWeight(6);
    // Another thread holds the request-queue mutex until told to let go.
    const plat::unique_handle held(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const plat::unique_handle letGo(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The thread signals only once it has the mutex and then keeps it until told otherwise. The
    // wait is limited to 30 seconds, so the mutex is given up in the end even if the signal is
    // never set.
    std::thread holder([&] {
        plat::mutex_guard g = plat::acquire_mutex(scale->Weighing().QueueMutexForTest());
        ::SetEvent(held.get());
        ::WaitForSingleObject(letGo.get(), 30000);
    });
    // Without this wait ReadWeight could reach the mutex before the other thread does, and the
    // request would simply be accepted.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(held.get(), 10000));
    long weight = kUntouched;
    EXPECT_EQ(OPOS_E_BUSY, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(OPOS_E_BUSY, f.so().GetNumber(PIDX_ResultCode));
    EXPECT_TRUE(scale->Weighing().QueueEmpty(false)) << "nothing queued";
    ::SetEvent(letGo.get());
    // Once the thread has ended, its guard has given the mutex back, so the next request cannot be
    // refused as busy because of it.
    holder.join();
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000)) << "queued once the mutex is free";
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    // The weight of 6 arrives as 60, from the second request. The refused one left nothing behind,
    // as the empty queue showed while the mutex was still held.
    EXPECT_EQ(60, f.co().CallsOf("SOData")[0].args[0]);
}

// Waits, without pumping, until the weighing thread has posted a record to
// the event window: the posted command is then in this thread's queue.
bool WaitForHandOver(HWND window) {
    const ULONGLONG end = ::GetTickCount64() + 10000;
    while (::GetTickCount64() < end) {
        MSG msg;
        // PM_NOREMOVE leaves the command where it is. The caller can then look at the service
        // between the hand-over and the moment the window handles it; removing or dispatching the
        // message here would end that interval.
        if (::PeekMessageW(&msg, window, WM_COMMAND, WM_COMMAND, PM_NOREMOVE) && msg.wParam == ADD_EVENT_TO_QUEUE)
            return true;
        ::Sleep(1);
    }
    return false;
}

// Waits, without pumping, until the weighing thread has ended more than
// passes passes: whatever the pass under way did, it has done.
bool WaitForPassEnd(const CScale& scale, long passes) {
    // The number must have been taken while the pass of interest was running. With 3 passes ended
    // at that time, the wait is over when the count reaches 4.
    const ULONGLONG end = ::GetTickCount64() + 10000;
    while (::GetTickCount64() < end) {
        if (scale.Weighing().PassesEnded() > passes) return true;
        ::Sleep(1);
    }
    return false;
}

// An in-process service object, open, claimed, enabled and in asynchronous
// mode; null (with a failure) when it could not be made ready.
CScale* ReadyAsyncScale(SimScaleFixture& f, bool autoDisable) {
    // The pointer returned is borrowed: the client in the fixture owns the object, also when
    // opening fails and null is returned. DataEventEnabled is not set, so events wait in the queue
    // until the test switches it on.
    CScale* scale = new CScale();
    f.so().Attach(scale->GetIDispatch(), true);  // the client holds the one reference
    if (!f.OpenClaimEnable()) return nullptr;
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.so().SetNumber(PIDX_AutoDisable, autoDisable ? 1 : 0);
    return scale;
}

// The tests take an empty request queue as the sign that the weighing thread has finished with the
// read. It says nothing about whether an event came of it.
bool RequestDone(CScale& scale) {
    return scale.Weighing().QueueEmpty();
}

// The Control Object reads ResultCode right after the method that set it.
// An asynchronous read ending in between must not change it: its outcome
// reaches the application by its event, and the state that goes with it
// changes when the window on this thread takes the record.
TEST(AsyncOutcome, LeavesTheResultOfTheLastMethodAlone) {
    struct Case {
        const char* what;
        uint16_t flags;
        int32_t value;
        bool autoDisable;
        const char* event;
        // The state once the window has taken the record but before the event is delivered. An
        // error shows at once as the error state; a weight leaves the service idle.
        long stateWhenQueued;
    } cases[] = {
        {"a weight", 0, 12, false, "SOData", OPOS_S_IDLE},
        {"a weight with AutoDisable", 0, 12, true, "SOData", OPOS_S_IDLE},
        {"overweight", SCALE_FLAG_OVERWEIGHT, 9, false, "SOError", OPOS_S_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimScaleFixture f;
        f.co().Allow({"SOData", "SOError"});
        CScale* scale = ReadyAsyncScale(f, c.autoDisable);
        ASSERT_NE(nullptr, scale);
        ASSERT_TRUE(f.sim().SetRecord(0, 0, simclient::kDefaultRecordType));  // not settled yet
        CallLog log;
        long weight = kUntouched;
        // The read has no time limit and the scale has not settled, so the test decides when it
        // ends: by the record it sets further down.
        ASSERT_EQ(0, f.so().ReadWeight(&weight, -1));
        ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 1; }, 5000));
        // The pass serving the request is under way: it is the next to end.
        const long passes = scale->Weighing().PassesEnded();
        // A refused write puts a distinctive result code in place. It stands for the last method
        // called by the application, and the end of the asynchronous read must not overwrite it.
        f.so().SetNumber(PIDX_BinaryConversion, 5);  // refused
        ASSERT_EQ(OPOS_E_ILLEGAL, f.so().GetNumber(PIDX_ResultCode));
        ASSERT_TRUE(f.sim().SetRecord(c.flags, c.value, simclient::kDefaultRecordType));
        ASSERT_TRUE(WaitForHandOver(scale->Events().WindowHandle())) << "the read never ended";
        // Whatever the weighing thread does after the hand-over it has done
        // once its pass has ended; the window has not taken the record yet.
        ASSERT_TRUE(WaitForPassEnd(*scale, passes)) << "the pass never ended";
        // The weighing thread is finished, but the window on this thread has not run. All three
        // properties must still show the time before the outcome, also in the rows that later go
        // to the error state or disable the device.
        EXPECT_EQ(OPOS_E_ILLEGAL, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
        EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled));

        localscale::Fence();  // the window takes the record
        EXPECT_EQ(c.stateWhenQueued, f.so().GetNumber(PIDX_State)) << "queued";
        // With AutoDisable the device is disabled when the record is queued, although
        // DataEventEnabled is still off and the application has not yet seen the data event.
        EXPECT_EQ(c.autoDisable ? 0 : 1, f.so().GetNumber(PIDX_DeviceEnabled)) << "queued";
        f.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(f.WaitForCalls(c.event, 1));
        EXPECT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_State) == OPOS_S_IDLE; }, 5000));
    }
}

// A record the weighing thread cannot make (no memory) changes nothing: no
// State 4 and no disabled device without the event that would explain it,
// and the next read works.
TEST(AsyncOutcome, NoStateChangeWithoutItsEvent) {
    // Each row picks an outcome that would normally change a property: the timeout would set the
    // error state, and the weight would disable the device through AutoDisable.
    struct Case {
        const char* what;
        int32_t value;
        long timeout;
        bool autoDisable;
    } cases[] = {
        {"no weight in time", 0, 0, false},
        {"a weight with AutoDisable", 12, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimScaleFixture f;
        f.co().Allow({"SOData"});
        CScale* scale = ReadyAsyncScale(f, c.autoDisable);
        ASSERT_NE(nullptr, scale);
        f.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(f.sim().SetRecord(0, c.value, simclient::kDefaultRecordType));
        // Set just before the request and only for the weighing thread. The calling thread can
        // still allocate, so the request itself is accepted and the shortage strikes where the
        // outcome is recorded.
        g_failAllocationsOn = scale->Weighing().Thread()->id();
        long weight = kUntouched;
        // The results are stored and checked only after the allocations work again. An assertion
        // that failed earlier would leave the test with the switch still set, and later tests
        // would fail for no visible reason.
        const long rc = f.so().ReadWeight(&weight, c.timeout);
        const bool done = plat::PumpUntil([&] { return RequestDone(*scale); }, 10000);
        // If a record had been posted after all, the window takes it here, and the changes it
        // causes would show in the checks below.
        localscale::Fence();
        plat::PumpFor(600);
        g_failAllocationsOn = 0;
        ASSERT_EQ(0, rc);
        ASSERT_TRUE(done) << "the request never ended";
        EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
        EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled));
        EXPECT_TRUE(f.co().m_calls.empty());

        // The device must still be enabled for this read to be accepted, which matters most in the
        // AutoDisable row. The weight of 4 arrives as 40.
        f.sim().SetWeight(4);
        EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
        ASSERT_TRUE(f.WaitForCalls("SOData", 1));
        EXPECT_EQ(40, f.co().CallsOf("SOData")[0].args[0]);
    }
}

TEST(CloseDuringRead, EndsTheReadAndEveryRecord) {
    struct Case {
        const char* what;
        bool pendingRead;   // an asynchronous read that never settles
        bool waitingEvent;  // an undelivered data event
    } cases[] = {{"read pending", true, false}, {"data event waiting", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count covers the whole process. Records left by an earlier test would spoil the
        // checks below, so the test begins only from 0.
        ASSERT_EQ(0, CScaleEvent::LiveCount());
        SimScaleFixture f;
        f.co().Allow({"SOData"});
        // Only an object in this process adds to this counter, so the usual way of creating the
        // service through COM would make the checks on it meaningless.
        UseInProcessScale(f);
        ASSERT_TRUE(f.OpenClaimEnable());
        f.so().SetNumber(PIDXScal_AsyncMode, 1);
        long weight = kUntouched;
        // DataEventEnabled has not been set, so the finished read leaves one record waiting, which
        // Close must then delete without delivering it.
        if (c.waitingEvent) {
            f.sim().SetWeight(4);
            ASSERT_EQ(0, f.so().ReadWeight(&weight, 1000));
            ASSERT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 1; }, 5000));
            EXPECT_EQ(1, CScaleEvent::LiveCount());
        }
        CallLog log;
        if (c.pendingRead) {
            f.sim().SetRecord(0, 0, simclient::kDefaultRecordType);  // never settles
            ASSERT_EQ(0, f.so().ReadWeight(&weight, -1));
            ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 2; }, 5000)) << "the thread polls";
        }
        // The pending read has no time limit and the scale never settles, so Close has to end it
        // actively. The limit of 30 seconds is generous and serves to tell an ended read from one
        // that was waited for.
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_EQ(0, f.so().Close());
        const ULONGLONG took = ::GetTickCount64() - start;
        EXPECT_LT(took, 30000u) << "Close waited for the read to run out";
        EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
        EXPECT_EQ(0, CScaleEvent::LiveCount()) << "every record deleted";
        // The weighing thread has ended rather than been left behind.
        const std::size_t reads = log.Count("PosRead");
        // Several poll intervals pass here. A weighing thread still alive after Close would add
        // reads to the log in that time.
        plat::PumpFor(600);
        EXPECT_EQ(reads, log.Count("PosRead")) << "no read after Close";
        EXPECT_EQ(0u, f.co().Count("SOError")) << "a stopping service reports nothing";
        EXPECT_EQ(0u, f.co().Count("SOData"));
        // A new open on the same object works, with no input or request of
        // the last open left (AsyncMode stays as it was set).
        ASSERT_TRUE(f.OpenClaimEnable());
        EXPECT_EQ(1, f.so().GetNumber(PIDXScal_AsyncMode));
        f.so().SetNumber(PIDX_DataEventEnabled, 1);
        // A different weight from the 4 of the first open: an event of 40 would be a leftover of
        // that open, while 50 belongs to the new read.
        f.sim().SetWeight(5);
        EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000)) << "an asynchronous read after the reopen";
        ASSERT_TRUE(f.WaitForCalls("SOData", 1));
        EXPECT_EQ(50, f.co().CallsOf("SOData")[0].args[0]);
        // Switching back to synchronous mode shows that the reopened service serves both kinds of
        // read. The weight is changed to 3 so that the 30 cannot come from the read before.
        f.so().SetNumber(PIDXScal_AsyncMode, 0);
        f.sim().SetWeight(3);
        EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
        EXPECT_EQ(30, weight);
        EXPECT_EQ(0, f.so().Close());
        // Gives up the client's hold on the service object, after which the count is taken once
        // more. Every row thus ends with no records, as the check at the start of the next one
        // requires.
        f.so().Reset();
        EXPECT_EQ(0, CScaleEvent::LiveCount());
    }
}

}  // namespace
