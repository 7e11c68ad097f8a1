// Live weight at the 1.13 level: the weight-status events as the simulated
// scale moves through its states, their order beside the power events,
// ScaleLiveWeight while each is delivered, StatusNotify's rules, the end of
// watching at Release, the application's reads while the scale is watched,
// ZeroValid, and ReadWeight below zero. What each record means as a weight
// state is the read rule's (tests/weighing/test_readrule.cpp).
#include "support/calllog.h"
#include "support/localscale.h"
#include <gtest/gtest.h>
#include <set>

namespace {

using localscale::LocalScale;
using simclient::Op;
using simclient::Repeat;

// Long enough for several polls of the watcher (200 ms apart).
constexpr DWORD kQuietMs = 700;

// One entry is stored for each SOStatusUpdate, in order of arrival, so a test can use the index as
// the event's place in the sequence: entry 0 is the state sent at enable, entry 1 the first change
// after it.
struct Delivered {
    long status;
    long liveWeight;  // ScaleLiveWeight read inside the callback
};

// A 1.13 scale whose Control Object notes ScaleLiveWeight during each
// status callback.
class LiveScale {
public:
    // The version is written to the key before the object is created and opened, since the tests
    // depend on it for the whole life of the service. The callback captures this, so a LiveScale
    // must stay where it was built and not be copied or moved.
    explicit LiveScale(const char* upos = "1.13") {
        s.key().Set("UposVersion", upos);
        s.Create();
        s.co().Allow({"SOStatusUpdate", "SOData", "SOError"});
        // The property is read inside the callback, not afterwards: by the time a test looks, a
        // later event may already have changed ScaleLiveWeight, and the pairing of status and
        // weight would be lost.
        s.co().m_onCall = [this](const TestControlObject::Call& c) {
            if (c.name == "SOStatusUpdate")
                delivered.push_back({c.args[0], s.so().GetNumber(PIDXScal_ScaleLiveWeight)});
        };
    }
    // Open, claim, StatusNotify as given, enable.
    bool Start(long statusNotify = SCAL_SN_ENABLED, bool powerNotify = false) {
        // Returns false at the first step that fails. Only the result of the last write,
        // DeviceEnabled, is looked at, so a StatusNotify write that a 1.7 service refuses does not
        // make Start fail. The 1.7 test relies on this.
        if (s.Open() != 0) return false;
        if (s.so().Claim(1000) != 0) return false;
        // StatusNotify must be written before DeviceEnabled, because the tests expect the first
        // weight status as a consequence of enabling.
        s.so().SetNumber(PIDXScal_StatusNotify, statusNotify);
        if (powerNotify) s.so().SetNumber(PIDX_PowerNotify, 1);
        s.so().SetNumber(PIDX_DeviceEnabled, 1);
        return s.so().GetNumber(PIDX_ResultCode) == 0;
    }
    // The number n is the total since construction, not a number of further events. With one event
    // already delivered, WaitForEvents(1) returns at once and WaitForEvents(2) waits for the next.
    // It also returns true when more than n have come, so tests that need an exact number check
    // the size afterwards.
    bool WaitForEvents(std::size_t n, DWORD ms = 5000) {
        return plat::PumpUntil([&] { return delivered.size() >= n; }, ms);
    }
    // The condition is false throughout, so this pumps messages for the full time. It gives an
    // unwanted event the chance to arrive before a test states that there was none, and gives the
    // watcher time to see a record before the next one replaces it.
    void Quiet(DWORD ms = kQuietMs) { plat::PumpUntil([] { return false; }, ms); }

    LocalScale s;
    std::vector<Delivered> delivered;
};

TEST(LiveWeight, EachStateOfTheScaleIsReportedOnceInOrder) {
    LiveScale live;
    // The record is set before Start because the state found at enable is the first event. Set
    // later, it could arrive as a second event and shift the indexes below by one.
    ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
    ASSERT_TRUE(live.Start());
    // The state at enable comes at once: 125 tenths of a pound.
    ASSERT_TRUE(live.WaitForEvents(1));
    EXPECT_EQ(SCAL_SUE_STABLE_WEIGHT, live.delivered[0].status);
    EXPECT_EQ(1250, live.delivered[0].liveWeight);
    EXPECT_EQ(1250, live.s.so().GetNumber(PIDXScal_ScaleLiveWeight));

    // Each step must differ from the one before it in status or in live weight, because an
    // unchanged state sends nothing and the wait would time out. Two stable weights in a row are
    // still two events when the weight differs: 125 gives 1250 and then 200 gives 2000. Keep this
    // in mind when adding or reordering steps.
    struct Step {
        const char* what;
        uint16_t flags;
        int32_t value;
        bool failRead;  // reads fail (online) instead of returning the record
        long status;
        long liveWeight;
    } steps[] = {
        {"settling", SCALE_FLAG_MOTION, 0, false, SCAL_SUE_WEIGHT_UNSTABLE, 0},
        {"empty", 0, 0, false, SCAL_SUE_WEIGHT_ZERO, 0},
        {"overloaded", SCALE_FLAG_OVERWEIGHT, 0, false, SCAL_SUE_WEIGHT_OVERWEIGHT, 0},
        {"zeroing", SCALE_FLAG_ZEROING, 0, false, SCAL_SUE_NOT_READY, 0},
        {"below zero", SCALE_FLAG_UNDER_ZERO, 0, false, SCAL_SUE_WEIGHT_UNDER_ZERO, 0},
        {"the melon again", 0, 125, false, SCAL_SUE_STABLE_WEIGHT, 1250},
        {"another stable weight", 0, 200, false, SCAL_SUE_STABLE_WEIGHT, 2000},
        {"settled below zero", 0, -5, false, SCAL_SUE_WEIGHT_UNDER_ZERO, 0},
        {"settling again", SCALE_FLAG_MOTION, 0, false, SCAL_SUE_WEIGHT_UNSTABLE, 0},
        {"reads fail", 0, 0, true, SCAL_SUE_NOT_READY, 0},
        {"overweight beats zeroing", SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_ZEROING, 0, false,
         SCAL_SUE_WEIGHT_OVERWEIGHT, 0},
        {"under zero beats motion", SCALE_FLAG_MOTION | SCALE_FLAG_UNDER_ZERO, 0, false,
         SCAL_SUE_WEIGHT_UNDER_ZERO, 0},
        {"weighed again", 0, 200, false, SCAL_SUE_STABLE_WEIGHT, 2000},
    };
    // The number of events seen before the step, and so also the index of the event the step
    // should cause. It starts at 1 for the event sent at enable.
    std::size_t n = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The injected read failure lasts until it is cleared. Without this line the step after
        // "reads fail" would set a record that no poll could read.
        live.s.sim().ClearFailures();
        // The failing step makes each read return 7 bytes, one short of a whole record, while the
        // scale stays online. This has to be reported as not ready without a power event.
        if (step.failRead)
            ASSERT_TRUE(live.s.sim().Inject(Op::Read, 7, 0, Repeat::UntilCleared));
        else
            ASSERT_TRUE(live.s.sim().SetRecord(step.flags, step.value, 1));
        ASSERT_TRUE(live.WaitForEvents(n + 1)) << live.delivered.size() << " events";
        EXPECT_EQ(step.status, live.delivered[n].status);
        EXPECT_EQ(step.liveWeight, live.delivered[n].liveWeight) << "ScaleLiveWeight during the delivery";
        // Taking the real size rather than n + 1 keeps the following steps aligned if a surplus
        // event slipped in. The surplus is not forgiven: the count at the end of the test finds
        // it.
        n = live.delivered.size();
    }
    live.s.sim().ClearFailures();
    // Nothing changes: nothing more is reported.
    live.Quiet();
    // Thirteen steps and the event at enable make 14. More would mean that a state was reported
    // twice, for instance at each poll.
    EXPECT_EQ(1 + sizeof(steps) / sizeof(steps[0]), live.delivered.size());
}

// Failed reads of the watched scale, as CallLog sees them.
std::size_t FailedReads(const CallLog& log) {
    std::size_t n = 0;
    for (const auto& e : log.Calls("PosRead"))
        if (e.result != static_cast<long>(sizeof(ScaleData))) ++n;
    return n;
}

// The power event comes before the NOT_READY the device's going brings:
// when the device goes offline at once, and when it goes as our serial
// control takes it, offline with the third failed read in a row.
TEST(LiveWeight, GoingOfflineSendsThePowerEventBeforeNotReady) {
    for (std::size_t failedFirst : {0u, 3u}) {
        SCOPED_TRACE(std::to_string(failedFirst) + " failed reads before the offline notice");
        LiveScale live;
        ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
        ASSERT_TRUE(live.Start(SCAL_SN_ENABLED, true));
        ASSERT_TRUE(live.WaitForEvents(1));
        CallLog log;
        if (failedFirst) {
            ASSERT_TRUE(live.s.sim().Inject(Op::Read, 0, 0, Repeat::UntilCleared));
            ASSERT_TRUE(plat::PumpUntil([&] { return FailedReads(log) >= failedFirst; }, 5000));
        }
        ASSERT_TRUE(live.s.sim().SetOnline(false));
        ASSERT_TRUE(live.WaitForEvents(3));
        live.Quiet();
        live.s.sim().ClearFailures();
        ASSERT_TRUE(live.s.sim().SetOnline(true));
        ASSERT_TRUE(live.WaitForEvents(5));
        live.Quiet();
        const long expected[] = {SCAL_SUE_STABLE_WEIGHT, OPOS_SUE_POWER_OFF_OFFLINE, SCAL_SUE_NOT_READY,
                                 OPOS_SUE_POWER_ONLINE, SCAL_SUE_STABLE_WEIGHT};
        ASSERT_EQ(5u, live.delivered.size());
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            EXPECT_EQ(expected[i], live.delivered[i].status);
        }
        EXPECT_EQ(1250, live.delivered[4].liveWeight);
    }
}

// A device control that never counts the device offline: failed reads still
// report NOT_READY, once there were more of them in a row than any control
// takes to go offline (ours: three).
TEST(LiveWeight, FailingReadsOfADeviceThatStaysOnlineReportNotReady) {
    LiveScale live;
    ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
    ASSERT_TRUE(live.Start());
    ASSERT_TRUE(live.WaitForEvents(1));
    CallLog log;
    ASSERT_TRUE(live.s.sim().Inject(Op::Read, 0, 0, Repeat::UntilCleared));
    ASSERT_TRUE(live.WaitForEvents(2));
    const std::size_t failed = FailedReads(log);
    live.s.sim().ClearFailures();
    EXPECT_EQ(SCAL_SUE_NOT_READY, live.delivered[1].status);
    EXPECT_GE(failed, 4u) << "NOT_READY after " << failed << " failed reads";
    ASSERT_TRUE(live.WaitForEvents(3));
    EXPECT_EQ(SCAL_SUE_STABLE_WEIGHT, live.delivered[2].status);
}

// Weight-status events keep the rules of the power events: held by
// FreezeEvents, kept by ClearInput, not held by DataEventEnabled (0 here).
TEST(LiveWeight, FreezeEventsHoldsThemAndClearInputKeepsThem) {
    LiveScale live;
    ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
    ASSERT_TRUE(live.Start());
    ASSERT_TRUE(live.WaitForEvents(1));
    live.s.so().SetNumber(PIDX_FreezeEvents, 1);
    // The quiet time after this record is needed. The watcher polls every 200 ms, so 700 ms lets
    // it see the motion before the next record replaces it. Without the pause only the zero might
    // be noticed, and the three events expected below would be two.
    live.s.sim().SetRecord(SCALE_FLAG_MOTION, 0, 1);
    live.Quiet();
    live.s.sim().SetRecord(0, 0, 1);
    live.Quiet();
    EXPECT_EQ(1u, live.delivered.size()) << "held while frozen";
    EXPECT_EQ(1250, live.s.so().GetNumber(PIDXScal_ScaleLiveWeight)) << "it follows the delivered events";
    // ClearInput succeeds while two status events are being held. Both must still come out, in
    // their order, once FreezeEvents is set back to 0.
    EXPECT_EQ(0, live.s.so().ClearInput());
    live.s.so().SetNumber(PIDX_FreezeEvents, 0);
    ASSERT_TRUE(live.WaitForEvents(3));
    live.Quiet();
    // Three in all: the one at enable and the two that were held. More would mean that an event
    // was sent again when the freeze ended.
    ASSERT_EQ(3u, live.delivered.size());
    EXPECT_EQ(SCAL_SUE_WEIGHT_UNSTABLE, live.delivered[1].status);
    EXPECT_EQ(SCAL_SUE_WEIGHT_ZERO, live.delivered[2].status);
    EXPECT_EQ(0, live.s.so().GetNumber(PIDXScal_ScaleLiveWeight));
}

TEST(LiveWeight, WatchingFollowsStatusNotifyAndDeviceEnabled) {
    // Watching needs three things together: a service at 1.13, StatusNotify enabled and the device
    // enabled. Each row after the first takes away just one of them.
    struct Case {
        const char* what;
        const char* upos;
        long statusNotify;
        bool enable;
        bool watches;
    } cases[] = {
        {"1.13, StatusNotify 2, enabled", "1.13", SCAL_SN_ENABLED, true, true},
        {"1.13, StatusNotify 1, enabled", "1.13", SCAL_SN_DISABLED, true, false},
        {"1.13, StatusNotify 2, disabled", "1.13", SCAL_SN_ENABLED, false, false},
        // 1.7 has no StatusNotify: the write is refused and nothing watches
        {"1.7, StatusNotify 2, enabled", "1.7", SCAL_SN_ENABLED, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiveScale live(c.upos);
        ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
        // The steps are written out here rather than left to Start, because one row must stop
        // before the device is enabled.
        ASSERT_EQ(0, live.s.Open());
        ASSERT_EQ(0, live.s.so().Claim(1000));
        live.s.so().SetNumber(PIDXScal_StatusNotify, c.statusNotify);
        if (c.enable) live.s.so().SetNumber(PIDX_DeviceEnabled, 1);
        // This first pause lets the stable weight of the enable be delivered before the record
        // changes. A watching scale thus gives exactly two events, stable and then unstable.
        live.Quiet();
        live.s.sim().SetRecord(SCALE_FLAG_MOTION, 0, 1);
        live.Quiet();
        EXPECT_EQ(c.watches ? 2u : 0u, live.delivered.size());
        // The poll count shows more than the missing events do: a service that read the device and
        // threw the result away would pass the check above but fail this one.
        EXPECT_EQ(c.watches, live.s.scale().Watcher().PollCount() > 0) << "device reads while not watching";
        // a 1.7 service has no watching thread at all
        EXPECT_EQ(std::string(c.upos) == "1.13", live.s.scale().Watcher().Thread() != nullptr);
    }
}

TEST(LiveWeight, DisableEndsTheWatchAndEnableStartsItWithTheCurrentState) {
    // StatusNotify keeps its value over the whole test, so switching DeviceEnabled alone has to
    // stop the watch and start it again.
    LiveScale live;
    ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
    ASSERT_TRUE(live.Start());
    ASSERT_TRUE(live.WaitForEvents(1));
    live.s.so().SetNumber(PIDX_DeviceEnabled, 0);
    // Disabling makes no device call, so a poll that passed its test of the
    // watch just before may still be reading: let it end, then count.
    live.Quiet();
    const long polls = live.s.scale().Watcher().PollCount();
    // The scale changes while nobody watches. This change must cause neither a read nor an event
    // now, but it decides what the next enable reports.
    live.s.sim().SetRecord(0, 0, 1);
    live.Quiet();
    EXPECT_EQ(1u, live.delivered.size()) << "no event while disabled";
    EXPECT_EQ(polls, live.s.scale().Watcher().PollCount()) << "no read while disabled";
    // enabled again: the state now, even though nothing changed since
    live.s.so().SetNumber(PIDX_DeviceEnabled, 1);
    ASSERT_TRUE(live.WaitForEvents(2));
    EXPECT_EQ(SCAL_SUE_WEIGHT_ZERO, live.delivered[1].status);
    // enabling again while enabled sends nothing new
    live.s.so().SetNumber(PIDX_DeviceEnabled, 1);
    live.Quiet();
    EXPECT_EQ(2u, live.delivered.size());
}

TEST(LiveWeight, NoDeviceReadFollowsTheReleaseRequest) {
    for (const char* how : {"Release", "Close"}) {
        SCOPED_TRACE(how);
        LiveScale live;
        ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
        ASSERT_TRUE(live.Start());
        ASSERT_TRUE(live.WaitForEvents(1));
        // A slow release request: a poll that comes meanwhile waits for the
        // device, and would read as soon as the request is done.
        ASSERT_TRUE(live.s.sim().SetDelay("PosIOCtl", 400, Repeat::UntilCleared));
        // The log is begun once the watch is running and the delay is in place, so the reads it
        // holds are those of the watch around the release and not those of opening or enabling.
        CallLog log;
        live.Quiet(500);  // the watch reads meanwhile
        if (std::string(how) == "Release")
            EXPECT_EQ(0, live.s.so().Release());
        else
            EXPECT_EQ(0, live.s.so().Close());
        // Longer than the 400 ms delay, with room for a further poll interval, so that a read
        // wrongly let through after the release has time to appear in the log.
        live.Quiet(600);
        live.s.sim().ClearDelays();
        const std::vector<simclient::LogEntry> calls = log.Calls();
        // The flag splits the log at the release request. It is set before the entry itself is
        // judged, so that everything from the request onward is held to the rule that no PosRead
        // may occur.
        bool released = false;
        int readsBefore = 0;
        for (const auto& e : calls) {
            if (e.op == "PosIOCtl" && e.request == POS_IOCTL_RELEASE) released = true;
            if (released)
                EXPECT_NE("PosRead", e.op) << log.Sequence();
            else if (e.op == "PosRead")
                ++readsBefore;
        }
        EXPECT_TRUE(released) << log.Sequence();
        // Without reads before the release, their absence after it would prove nothing, because
        // the watch might not have been running at all.
        EXPECT_GT(readsBefore, 0) << log.Sequence();
    }
}

TEST(LiveWeight, ALevel17EntryNeverSendsAWeightStatusEvent) {
    LiveScale live("1.7");
    ASSERT_TRUE(live.s.sim().SetRecord(0, 125, 1));
    // Start asks for weight events as well as power events. The two power events expected below
    // therefore show that the request for weight events has no effect at this level.
    ASSERT_TRUE(live.Start(SCAL_SN_ENABLED, true));
    live.s.sim().SetRecord(SCALE_FLAG_MOTION, 0, 1);
    live.Quiet();
    live.s.sim().SetOnline(false);
    live.Quiet();
    live.s.sim().SetOnline(true);
    live.Quiet();
    std::vector<long> statuses;
    for (const Delivered& d : live.delivered) statuses.push_back(d.status);
    EXPECT_EQ((std::vector<long>{OPOS_SUE_POWER_OFF_OFFLINE, OPOS_SUE_POWER_ONLINE}), statuses);
}

// A 1.13 session as a POS application runs it: live weight on, and the
// application's own reads, asynchronous and synchronous, while the scale is
// watched. The weight-status events leave DataEventEnabled as the
// application set it, so the pending read's data event arrives; the
// watcher's polls and the reads' polls take turns on the device.
TEST(LiveWeightSession, TheApplicationsReadsWhileTheScaleIsWatched) {
    LiveScale live;
    live.s.key().Set("weightMode", "1");
    ASSERT_TRUE(live.s.sim().SetRecord(SCALE_FLAG_MOTION, 0, 1));
    ASSERT_TRUE(live.Start());
    ASSERT_TRUE(live.WaitForEvents(1));
    std::vector<std::pair<std::string, long>> seen;  // each callback, DataEventEnabled inside it
    live.s.co().m_onCall = [&](const TestControlObject::Call& c) {
        if (c.name == "SOStatusUpdate")
            live.delivered.push_back({c.args[0], live.s.so().GetNumber(PIDXScal_ScaleLiveWeight)});
        seen.push_back({c.name, live.s.so().GetNumber(PIDX_DataEventEnabled)});
    };
    live.s.so().SetNumber(PIDXScal_AsyncMode, 1);
    live.s.so().SetNumber(PIDX_DataEventEnabled, 1);
    CallLog log;
    long weight = -77;
    ASSERT_EQ(0, live.s.so().ReadWeight(&weight, 5000));
    live.Quiet(500);  // both poll the moving load
    ASSERT_TRUE(live.s.sim().SetRecord(0, 0, 1));
    ASSERT_TRUE(live.WaitForEvents(2));
    EXPECT_EQ(1, live.s.so().GetNumber(PIDX_DataEventEnabled)) << "after a weight-status event";
    ASSERT_TRUE(live.s.sim().SetRecord(0, 1250, 1));
    ASSERT_TRUE(live.s.WaitForCalls("SOData", 1)) << "the pending read's data event";
    EXPECT_EQ(1250, live.s.co().CallsOf("SOData")[0].args[0]);
    ASSERT_TRUE(live.WaitForEvents(3));
    live.Quiet();
    ASSERT_EQ(3u, live.delivered.size());
    EXPECT_EQ(SCAL_SUE_WEIGHT_UNSTABLE, live.delivered[0].status);
    EXPECT_EQ(SCAL_SUE_WEIGHT_ZERO, live.delivered[1].status);
    EXPECT_EQ(SCAL_SUE_STABLE_WEIGHT, live.delivered[2].status);
    EXPECT_EQ(1250, live.delivered[2].liveWeight);
    EXPECT_EQ(0, live.s.so().GetNumber(PIDX_DataEventEnabled)) << "after the data event";
    EXPECT_EQ(0u, live.s.co().Count("SOError"));
    for (const auto& call : seen) {
        if (call.first == "SOData") break;
        EXPECT_EQ(1, call.second) << "DataEventEnabled during " << call.first << " before the data event";
    }
    std::set<uint32_t> readers;
    for (const auto& e : log.Calls("PosRead")) readers.insert(e.tid);
    EXPECT_GE(readers.size(), 2u) << "the watcher's and the read's polls";

    // A synchronous read between the watcher's polls.
    live.s.so().SetNumber(PIDXScal_AsyncMode, 0);
    EXPECT_EQ(0, live.s.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(1250, weight);
    live.Quiet();
    EXPECT_EQ(3u, live.delivered.size()) << "nothing changed";
}

// --- ReadWeight at 1.13 ----------------------------------------------------

TEST(LiveWeightReads, ZeroValidMakesASettledZeroAWeight) {
    // With ZeroValid set, a settled zero ends the read at once, even with timeout 0. Without it,
    // and at 1.7, zero counts as no weight yet and the read runs out of time. A synchronous read
    // says so in its result, an asynchronous one returns success and sends the timeout as an error
    // event.
    struct Case {
        const char* what;
        const char* upos;
        long zeroValid;
        bool async;
        long timeout;
        long rc;      // synchronous: the result; asynchronous: 0 and then the event
        bool weight0; // the read gives weight 0 (a data event with 0 when asynchronous)
    } cases[] = {
        {"sync, ZeroValid 1", "1.13", 1, false, 1000, OPOS_SUCCESS, true},
        {"sync, ZeroValid 1, timeout 0", "1.13", 1, false, 0, OPOS_SUCCESS, true},
        {"sync, ZeroValid 0", "1.13", 0, false, 400, OPOS_E_TIMEOUT, false},
        {"async, ZeroValid 1", "1.13", 1, true, 1000, OPOS_SUCCESS, true},
        {"async, ZeroValid 1, timeout 0", "1.13", 1, true, 0, OPOS_SUCCESS, true},
        {"async, ZeroValid 0", "1.13", 0, true, 400, OPOS_SUCCESS, false},
        {"sync at 1.7 (no ZeroValid)", "1.7", 1, false, 400, OPOS_E_TIMEOUT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalScale s;
        s.key().Set("UposVersion", c.upos);
        s.co().Allow({"SOData", "SOError"});
        ASSERT_TRUE(s.sim().SetRecord(0, 0, 1));
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().SetNumber(PIDXScal_ZeroValid, c.zeroValid);
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        s.so().SetNumber(PIDXScal_AsyncMode, c.async ? 1 : 0);
        // A marker that no row expects as a weight. It tells a weight of 0 that was written from a
        // variable that was left alone.
        long weight = -77;
        EXPECT_EQ(c.rc, s.so().ReadWeight(&weight, c.timeout));
        if (!c.async) {
            EXPECT_EQ(c.weight0 ? 0 : -77, weight);
            continue;
        }
        EXPECT_EQ(-77, weight) << "an asynchronous read writes no weight";
        // Waiting for either event makes a wrong kind of event fail at once in the checks below,
        // with its count, instead of as a bare timeout after five seconds.
        ASSERT_TRUE(plat::PumpUntil([&] { return s.co().Count("SOData") + s.co().Count("SOError") > 0; }, 5000));
        if (c.weight0) {
            ASSERT_EQ(1u, s.co().Count("SOData"));
            EXPECT_EQ(0, s.co().CallsOf("SOData")[0].args[0]);
        } else {
            ASSERT_EQ(1u, s.co().Count("SOError"));
            EXPECT_EQ(OPOS_E_TIMEOUT, s.co().CallsOf("SOError")[0].args[0]);
        }
    }
}

TEST(LiveWeightReads, BelowZeroAnswers202At113And112At17) {
    struct Case {
        const char* what;
        const char* upos;
        uint16_t flags;
        int32_t value;
        bool async;
        long rc, extended;  // synchronous result, or the error event's codes
    } cases[] = {
        {"1.13 under-zero bit", "1.13", SCALE_FLAG_UNDER_ZERO, 0, false, OPOS_E_EXTENDED, OPOS_ESCAL_UNDER_ZERO},
        {"1.13 settled negative", "1.13", 0, -5, false, OPOS_E_EXTENDED, OPOS_ESCAL_UNDER_ZERO},
        {"1.13 asynchronous", "1.13", SCALE_FLAG_UNDER_ZERO, 0, true, OPOS_E_EXTENDED, OPOS_ESCAL_UNDER_ZERO},
        {"1.13 overweight stays 201", "1.13", SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_UNDER_ZERO, 0, false,
         OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT},
        {"1.7 under-zero bit", "1.7", SCALE_FLAG_UNDER_ZERO, 0, false, OPOS_E_TIMEOUT, -1},
        {"1.7 asynchronous", "1.7", SCALE_FLAG_UNDER_ZERO, 0, true, OPOS_E_TIMEOUT, 0},
        {"1.7 settled negative is a weight", "1.7", 0, -5, false, OPOS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalScale s;
        s.key().Set("UposVersion", c.upos);
        s.co().Allow({"SOData", "SOError"});
        ASSERT_TRUE(s.sim().SetRecord(c.flags, c.value, 1));
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        s.so().SetNumber(PIDXScal_AsyncMode, c.async ? 1 : 0);
        long weight = -77;
        const long rc = s.so().ReadWeight(&weight, 400);
        if (c.async) {
            EXPECT_EQ(OPOS_SUCCESS, rc);
            ASSERT_TRUE(plat::PumpUntil([&] { return s.co().Count("SOError") > 0; }, 5000));
            EXPECT_EQ(c.rc, s.co().CallsOf("SOError")[0].args[0]);
            EXPECT_EQ(c.extended, s.co().CallsOf("SOError")[0].args[1]);
            continue;
        }
        EXPECT_EQ(c.rc, rc);
        if (c.extended >= 0) {
            EXPECT_EQ(c.extended, s.so().GetNumber(PIDX_ResultCodeExtended));
        }
        if (c.rc == OPOS_SUCCESS) {
            EXPECT_EQ(-50, weight) << "-0.05 lb in thousandths";
        }
    }
}

}  // namespace
