// Event delivery: the event window and its queue, the firing of queued
// records to the Control Object, the event thread and its freezes, the
// DataEventEnabled and FreezeEvents setters as delivery sees them,
// PosEventMessage, and the window's answer to hostile input.
//
// Every test runs a service object of this process (support/localscale.h),
// so that the queue and the count of live event records can be looked at;
// records reach the window through the real hand-over (DoQueueEvents, async
// ReadWeight, device notifications).
#include "support/localscale.h"
#include <gtest/gtest.h>
#include <memory>
#include <atomic>
#include <functional>
#include <map>

namespace {

using localscale::Fence;
using localscale::LocalScale;

constexpr DWORD kWait = 10000;

// Long enough for a wrongly woken event thread to post and the window to
// deliver.
constexpr DWORD kQuietMs = 600;

std::vector<long> Kinds(std::initializer_list<long> k) { return std::vector<long>(k); }

// --- the window and its queue ------------------------------------------------

TEST(EventWindow, IsTheWindowGivenToTheControl) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    ASSERT_NE(nullptr, s.window());
    EXPECT_EQ(s.window(), s.WindowFromLog());
    EXPECT_TRUE(::IsWindow(s.window()));
    EXPECT_EQ(::GetCurrentThreadId(), ::GetWindowThreadProcessId(s.window(), nullptr));
    EXPECT_FALSE(::IsWindowVisible(s.window()));
}

TEST(EventQueue, ErrorRecordsGoToTheHead) {
    LocalScale s;
    s.co().Allow({"SOData", "SOError", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().COFreezeEvents(true);
    s.so().SetNumber(PIDX_DataEventEnabled, 1);

    s.Queue({new CDataEvent(1), new CDataEvent(2)});
    EXPECT_EQ(Kinds({DATAEVENT, DATAEVENT}), s.QueueKinds());
    s.Queue({new CErrorEvent(111, 0, OPOS_EL_INPUT)});
    EXPECT_EQ(Kinds({ERROREVENT, DATAEVENT, DATAEVENT}), s.QueueKinds());
    EXPECT_EQ(Kinds({111, 1, 2}), s.QueueParams());
    s.Queue({new CErrorEvent(112, 0, OPOS_EL_INPUT)});
    EXPECT_EQ(Kinds({112, 111, 1, 2}), s.QueueParams());
    s.Queue({new CStatusEvent(2001)});
    EXPECT_EQ(Kinds({112, 111, 1, 2, 2001}), s.QueueParams()) << "status records keep arrival order";

    // The application turns DataEventEnabled back on after each input event.
    s.co().m_onCall = [&](const TestControlObject::Call& c) {
        if (c.name == "SOData" || c.name == "SOError") s.so().SetNumber(PIDX_DataEventEnabled, 1);
    };
    s.so().COFreezeEvents(false);
    ASSERT_TRUE(plat::PumpUntil([&] { return s.co().m_calls.size() >= 5; }, kWait)) << Describe(s.co().m_calls);
    const auto& c = s.co().m_calls;
    const std::vector<std::pair<std::string, long>> expected = {
        {"SOError", 112}, {"SOError", 111}, {"SOData", 1}, {"SOData", 2}, {"SOStatusUpdate", 2001}};
    ASSERT_EQ(expected.size(), c.size()) << Describe(c);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("delivery " + std::to_string(i));
        EXPECT_EQ(expected[i].first, c[i].name);
        EXPECT_EQ(expected[i].second, c[i].args[0]);
    }
}

TEST(EventQueue, AsyncReadsQueueTheirRecordsAndStatusPassesThem) {
    LocalScale s;
    s.co().Allow({"SOData", "SOError", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    s.so().SetNumber(PIDXScal_AsyncMode, 1);

    // No weight within a zero timeout: an error record (112, 0, 2).
    long untouched = 55;
    ASSERT_EQ(0, s.so().ReadWeight(&untouched, 0));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));
    EXPECT_EQ(Kinds({ERROREVENT}), s.QueueKinds());
    EXPECT_EQ(OPOS_S_ERROR, s.so().GetNumber(PIDX_State));

    // A weight: a data record behind it.
    s.sim().SetWeight(50);
    ASSERT_EQ(0, s.so().ReadWeight(&untouched, 1000));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 2; }, kWait));
    EXPECT_EQ(Kinds({ERROREVENT, DATAEVENT}), s.QueueKinds());
    EXPECT_EQ(55, untouched);
    EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);

    // Going offline queues a status record, delivered past both.
    s.sim().SetOnline(false);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(2004, s.co().CallsOf("SOStatusUpdate")[0].args[0]);
    EXPECT_EQ(Kinds({ERROREVENT, DATAEVENT}), s.QueueKinds());
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));

    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_TRUE(s.WaitForCalls("SOError", 1));
    const auto e = s.co().CallsOf("SOError")[0];
    EXPECT_EQ(112, e.args[0]);
    EXPECT_EQ(0, e.args[1]);
    EXPECT_EQ(OPOS_EL_INPUT, e.args[2]);
    EXPECT_EQ(OPOS_ER_CLEAR, e.args[3]) << "the response offered to the Control Object";
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));
    EXPECT_EQ(0u, s.co().Count("SOData"));

    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_TRUE(s.WaitForCalls("SOData", 1));
    EXPECT_EQ(500, s.co().CallsOf("SOData")[0].args[0]);
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));
    EXPECT_EQ(0u, s.QueueSize());
}

TEST(EventQueue, ClearInputRemovesInputAndKeepsStatusRecords) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().COFreezeEvents(true);
    s.Queue({new CStatusEvent(2001), new CDataEvent(7), new CErrorEvent(111, 0, 2), new CStatusEvent(2004)});
    ASSERT_EQ(Kinds({ERROREVENT, STATUSEVENT, DATAEVENT, STATUSEVENT}), s.QueueKinds());

    EXPECT_EQ(0, s.so().ClearInput());
    EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
    Fence();
    EXPECT_EQ(Kinds({2001, 2004}), s.QueueParams());
    EXPECT_EQ(2, CScaleEvent::LiveCount());

    s.co().Allow({"SOStatusUpdate"});
    s.so().COFreezeEvents(false);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 2));
    EXPECT_EQ(2001, s.co().m_calls[0].args[0]);
    EXPECT_EQ(2004, s.co().m_calls[1].args[0]);
    Fence();
    EXPECT_EQ(2u, s.co().m_calls.size()) << Describe(s.co().m_calls);
}

// Release and Close both remove every queued record, status events too,
// and deliver nothing afterwards.
TEST(EventQueue, ReleaseAndCloseRemoveEveryRecord) {
    struct Case {
        const char* name;
        bool close;  // else Release
        long async;
    } cases[] = {
        {"Release", false, 0},
        {"Close", true, 0},
        {"Close, AsyncMode 1", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().SetNumber(PIDXScal_AsyncMode, c.async);
        s.so().COFreezeEvents(true);
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        s.Queue({new CStatusEvent(2004), new CDataEvent(7), new CErrorEvent(111, 0, 2)});
        ASSERT_EQ(3u, s.QueueSize());
        s.co().Allow({"none"});

        if (c.close) {
            EXPECT_EQ(0, s.so().Close());
            EXPECT_EQ(0, CScaleEvent::LiveCount()) << "right after Close";
            EXPECT_EQ(nullptr, s.events());
        } else {
            EXPECT_EQ(0, s.so().Release());
            Fence();
            EXPECT_EQ(0u, s.QueueSize());
            EXPECT_EQ(1, s.events()->QueueEmpty() ? 1 : 0);
            EXPECT_EQ(0, CScaleEvent::LiveCount());

            // Not claimed: a record handed over now is dropped, not queued.
            s.Queue({new CStatusEvent(2001)});
            EXPECT_EQ(0u, s.QueueSize());
            EXPECT_EQ(0, CScaleEvent::LiveCount());
            s.so().COFreezeEvents(false);
        }
        plat::PumpFor(kQuietMs);
        EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
    }
}

TEST(EventQueue, RecordsStillTravellingAtCloseAreReclaimed) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    // Handed over but not yet taken by the window: nothing pumps before Close.
    s.scale().DoQueueEvents(std::make_unique<CDataEvent>(1));
    s.scale().DoQueueEvents(std::make_unique<CStatusEvent>(2001));
    s.scale().DoQueueEvents(std::make_unique<CErrorEvent>(112, 0, 2));
    EXPECT_EQ(3, CScaleEvent::LiveCount());
    s.co().Allow({"none"});

    EXPECT_EQ(0, s.so().Close());
    EXPECT_EQ(0, CScaleEvent::LiveCount());
    plat::PumpFor(kQuietMs);
    EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
}

// Waits, without pumping, until the event thread has asked for a delivery:
// its FIRE_EVENT_TO_CO is then waiting in this thread's message queue.
bool WaitForDeliveryRequest(LocalScale& s) {
    const ULONGLONG end = ::GetTickCount64() + kWait;
    while (!s.events()->DeliveryRequested() && ::GetTickCount64() < end) ::Sleep(1);
    return s.events()->DeliveryRequested();
}

TEST(EventQueue, NoInputIsDeliveredAfterClearInputEvenWithADeliveryRequested) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().COFreezeEvents(true);
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    s.Queue({new CDataEvent(1), new CErrorEvent(111, 0, 2), new CStatusEvent(2001)});
    s.co().Allow({"SOStatusUpdate"});
    s.so().COFreezeEvents(false);
    ASSERT_TRUE(WaitForDeliveryRequest(s));
    EXPECT_EQ(0, s.so().ClearInput());
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    Fence();
    plat::PumpFor(kQuietMs);
    EXPECT_EQ("SOStatusUpdate(2001) ", Describe(s.co().m_calls));
    EXPECT_EQ(0u, s.QueueSize());
}

// A delivery the event thread asked for before Release or Close delivers
// nothing when its command comes after them.
TEST(EventQueue, NothingIsDeliveredAfterReleaseOrCloseEvenWithADeliveryRequested) {
    struct Case {
        const char* name;
        bool close;  // else Release
    } cases[] = {{"Release", false}, {"Close", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().COFreezeEvents(true);
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        s.Queue({new CStatusEvent(2004), new CDataEvent(1)});
        s.co().Allow({"none"});
        s.so().COFreezeEvents(false);
        ASSERT_TRUE(WaitForDeliveryRequest(s));
        if (c.close) {
            EXPECT_EQ(0, s.so().Close());
            EXPECT_EQ(0, CScaleEvent::LiveCount()) << "right after Close";
        } else {
            EXPECT_EQ(0, s.so().Release());
        }
        Fence();
        plat::PumpFor(kQuietMs);
        EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
        EXPECT_EQ(0u, s.QueueSize());
        EXPECT_EQ(0, CScaleEvent::LiveCount());
    }
}

TEST(EventQueue, ClearInputAlsoRemovesRecordsStillTravelling) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    // Handed over before ClearInput, taken by the window after it.
    s.scale().DoQueueEvents(std::make_unique<CDataEvent>(1));
    s.scale().DoQueueEvents(std::make_unique<CStatusEvent>(2001));
    s.co().Allow({"SOStatusUpdate"});
    EXPECT_EQ(0, s.so().ClearInput());
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    Fence();
    plat::PumpFor(kQuietMs);
    EXPECT_EQ("SOStatusUpdate(2001) ", Describe(s.co().m_calls));
}

TEST(EventQueue, WithoutAWindowTheRecordIsDropped) {
    LocalScale s;
    s.Create();
    s.scale().DoQueueEvents(std::make_unique<CDataEvent>(1));  // closed: no window
    EXPECT_EQ(0, CScaleEvent::LiveCount());
}

// --- delivery ------------------------------------------------------------------

TEST(Delivery, StatusEventsPassDataEventsWhileDataEventEnabledIsOff) {
    LocalScale s;
    s.co().Allow({"SOData", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    s.sim().SetWeight(77);
    long w = 0;
    ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));

    s.sim().SetOnline(false);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(2004, s.co().m_calls.back().args[0]);
    s.sim().SetOnline(true);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 2));
    EXPECT_EQ(2001, s.co().m_calls.back().args[0]);
    EXPECT_EQ(0u, s.co().Count("SOData"));
    EXPECT_EQ(Kinds({DATAEVENT}), s.QueueKinds());
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));

    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_TRUE(s.WaitForCalls("SOData", 1));
    EXPECT_EQ(770, s.co().CallsOf("SOData")[0].args[0]);
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));
}

TEST(Delivery, DirectIOEventPassesItsArguments) {
    LocalScale s;
    s.co().Allow({"SODirectIO"});
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    s.Queue({new CDirectIOEvent(9, 10, L"dio")});
    ASSERT_TRUE(s.WaitForCalls("SODirectIO", 1));
    const auto c = s.co().CallsOf("SODirectIO")[0];
    EXPECT_EQ(9, c.args[0]);
    EXPECT_EQ(10, c.args[1]);
    EXPECT_EQ(L"dio", c.text);
}

TEST(Delivery, NothingDeliverableLeavesTheQueueAndStopsTheWakeUps) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.co().Allow({"none"});
    s.Queue({new CDataEvent(1), new CErrorEvent(111, 0, 2)});
    // The record woke the event thread; with DataEventEnabled off nothing
    // goes out, and the delivery puts the thread back to sleep.
    EXPECT_TRUE(plat::PumpUntil(
        [&] { return ::WaitForSingleObject(s.scale().Events().EventsWaitingEventForTest(), 0) == WAIT_TIMEOUT; },
        kWait));
    EXPECT_EQ(Kinds({ERROREVENT, DATAEVENT}), s.QueueKinds());
    EXPECT_TRUE(s.co().m_calls.empty());
}

// A delivery request the window's message queue does not take (full) is
// posted again after a pause, never in a tight loop, and the queued records
// wait for it.
std::atomic<long> g_postTries{0};
std::atomic<bool> g_refusePosts{false};
BOOL WINAPI RefusingPost(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ++g_postTries;
    if (!g_refusePosts) return ::PostMessageW(hwnd, msg, wParam, lParam);
    ::SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
}

TEST(Delivery, ARefusedDeliveryRequestIsPostedAgainAfterAPause) {
    struct Restore {
        ~Restore() { CEventThread::s_pfnPostDeliveryRequest = &::PostMessageW; }
    } restore;
    LocalScale s;
    s.co().Allow({"SOData", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    g_refusePosts = true;
    g_postTries = 0;
    CEventThread::s_pfnPostDeliveryRequest = &RefusingPost;
    s.Queue({new CStatusEvent(2001), new CDataEvent(7)});
    plat::PumpFor(1000);
    const long tries = g_postTries;
    EXPECT_GE(tries, 2) << "the refused request was not posted again";
    // A pause of tens of milliseconds allows a few dozen tries in a second;
    // a loop without one makes thousands.
    EXPECT_LE(tries, 200) << tries << " tries in a second: the event thread spins";
    EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
    EXPECT_EQ(2u, s.QueueSize()) << "the records wait in the queue";

    g_refusePosts = false;
    ASSERT_TRUE(plat::PumpUntil([&] { return s.co().m_calls.size() >= 2; }, kWait)) << Describe(s.co().m_calls);
    const auto& c = s.co().m_calls;
    ASSERT_EQ(2u, c.size()) << Describe(c);
    EXPECT_EQ("SOStatusUpdate", c[0].name);
    EXPECT_EQ(2001, c[0].args[0]);
    EXPECT_EQ("SOData", c[1].name);
    EXPECT_EQ(7, c[1].args[0]) << "status and data delivered once the queue takes the request";
}

// A record whose hand-over the window's message queue refuses (full) is
// kept, not lost: the next hand-over posts it again ahead of its own record,
// or the window takes it as it takes a record posted before it. A ClearInput
// removes kept input as it removes queued input, and Close deletes what is
// still kept.
TEST(Delivery, ARecordWhoseHandOverIsRefusedIsKeptAndHandedOverAgain) {
    struct Restore {
        ~Restore() {
            CInFlightRecords::s_pfnPostRecord = &::PostMessageW;
            g_refusePosts = false;
        }
    } restore;
    struct Case {
        const char* name;
        bool refuseFirst, refuseSecond, clearBetween;
        bool secondIsStatus;
        std::vector<long> queued;  // param1 of the queued records, head first
    } cases[] = {
        {"first refused, second taken", true, false, false, false, {7, 8}},
        {"first taken, second refused", false, true, false, false, {7, 8}},
        {"both refused, a third taken", true, true, false, false, {7, 8, 9}},
        {"refused input, then ClearInput", true, false, true, true, {2001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().COFreezeEvents(true);  // everything stays queued
        CInFlightRecords::s_pfnPostRecord = &RefusingPost;
        g_refusePosts = c.refuseFirst;
        s.scale().DoQueueEvents(std::make_unique<CDataEvent>(7));
        if (c.clearBetween) {
            g_refusePosts = false;
            EXPECT_EQ(0, s.so().ClearInput());
        }
        g_refusePosts = c.refuseSecond;
        s.scale().DoQueueEvents(c.secondIsStatus ? std::unique_ptr<CScaleEvent>(new CStatusEvent(2001))
                                                 : std::unique_ptr<CScaleEvent>(new CDataEvent(8)));
        g_refusePosts = false;
        if (c.refuseFirst && c.refuseSecond) s.scale().DoQueueEvents(std::make_unique<CDataEvent>(9));
        Fence();
        EXPECT_EQ(c.queued, s.QueueParams());
        EXPECT_EQ(static_cast<long>(c.queued.size()), CScaleEvent::LiveCount()) << "a refused record was lost";
    }
    EXPECT_EQ(0, CScaleEvent::LiveCount());

    // Kept when the service closes: deleted with it.
    {
        LocalScale s;
        ASSERT_TRUE(s.OpenClaimEnable());
        CInFlightRecords::s_pfnPostRecord = &RefusingPost;
        g_refusePosts = true;
        s.scale().DoQueueEvents(std::make_unique<CDataEvent>(7));
        EXPECT_EQ(1, CScaleEvent::LiveCount());
        EXPECT_EQ(0, s.so().Close());
    }
    EXPECT_EQ(0, CScaleEvent::LiveCount());
}

TEST(Delivery, ErrorResponseIsRecorded) {
    struct Case {
        long answer;  // -1 leaves the offered response
        long recorded;
    } cases[] = {{11, 11}, {-1, 12}, {13, 13}, {7, 12}, {11, 11}, {0, 12}};
    LocalScale s;
    s.co().Allow({"SOError"});
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.answer));
        s.co().m_lErrorResponse = c.answer;
        long w = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&w, 0));  // no weight: an error event
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(s.WaitForCalls("SOError", ++n));
        Fence();
        EXPECT_EQ(OPOS_ER_CLEAR, s.co().CallsOf("SOError").back().args[3]) << "offered";
        EXPECT_EQ(c.recorded, s.scale().ErrorResponse());
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(s.scale().ErrorResponseEventForTest(), 0));
        EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
    }
}

TEST(Delivery, ErrorEventShowsItsCodesAndStateDuringTheCallback) {
    struct Case {
        const char* name;
        uint16_t flags;
        long timeout;
        long code, extended;
    } cases[] = {
        {"no weight", 0, 0, 112, 0},
        {"overweight", SCALE_FLAG_OVERWEIGHT, 1000, 114, 201},
        {"zeroing", SCALE_FLAG_ZEROING, 1000, 111, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        s.co().Allow({"SOError"});
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().SetNumber(PIDXScal_AsyncMode, 1);
        s.sim().SetRecord(c.flags, 0, simclient::kDefaultRecordType);
        long state = -1, rc = -1, ext = -1;
        s.co().m_onCall = [&](const TestControlObject::Call&) {
            state = s.so().GetNumber(PIDX_State);
            rc = s.so().GetNumber(PIDX_ResultCode);
            ext = s.so().GetNumber(PIDX_ResultCodeExtended);
        };
        long w = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&w, c.timeout));
        ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));
        EXPECT_EQ(OPOS_S_ERROR, s.so().GetNumber(PIDX_State)) << "queued";
        EXPECT_EQ(0, s.so().GetNumber(PIDX_ResultCodeExtended)) << "queued";
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(s.WaitForCalls("SOError", 1));
        const auto e = s.co().CallsOf("SOError")[0];
        EXPECT_EQ(c.code, e.args[0]);
        EXPECT_EQ(c.extended, e.args[1]);
        EXPECT_EQ(OPOS_EL_INPUT, e.args[2]);
        EXPECT_EQ(OPOS_S_ERROR, state) << "during SOError";
        EXPECT_EQ(c.code, rc) << "during SOError";
        EXPECT_EQ(c.extended, ext) << "during SOError";
        EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State)) << "after";
        EXPECT_EQ(c.code, s.so().GetNumber(PIDX_ResultCode)) << "after";
        EXPECT_EQ(c.extended, s.so().GetNumber(PIDX_ResultCodeExtended)) << "after";
    }
}

TEST(Delivery, OneAtATimeOnTheOpeningThread) {
    LocalScale s;
    s.co().Allow({"SOData", "SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    int depth = 0, deepest = 0;
    std::vector<DWORD> threads;
    s.co().m_onCall = [&](const TestControlObject::Call& call) {
        const DWORD thread = call.thread;
        ++depth;
        deepest = depth > deepest ? depth : deepest;
        threads.push_back(thread);
        // Call back into the service object and pump everything while more
        // events are waiting: none of them may come in nested.
        s.so().GetNumber(PIDX_DataCount);
        s.so().CheckHealth(1);
        plat::PumpFor(300);
        --depth;
    };
    s.so().COFreezeEvents(true);
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    s.Queue({new CDataEvent(1), new CStatusEvent(2001), new CStatusEvent(2004), new CDataEvent(2)});
    s.so().COFreezeEvents(false);
    // D1 (DataEventEnabled back on, a status record is next), S1, S2, D2.
    ASSERT_TRUE(plat::PumpUntil([&] { return s.co().m_calls.size() >= 4; }, kWait)) << Describe(s.co().m_calls);
    // And a notification from the device subsystem's thread.
    s.sim().SetOnline(false);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 3));
    EXPECT_EQ("SOData(1) SOStatusUpdate(2001) SOStatusUpdate(2004) SOData(2) SOStatusUpdate(2004) ",
              Describe(s.co().m_calls));
    EXPECT_EQ(1, deepest);
    ASSERT_EQ(5u, threads.size());
    for (DWORD t : threads) EXPECT_EQ(::GetCurrentThreadId(), t);
}

// --- freezing --------------------------------------------------------------------

TEST(Freeze, FreezeEventsHoldsDeliveryUntilLifted) {
    for (long freeze : {1L, -1L, 5L}) {
        SCOPED_TRACE("FreezeEvents " + std::to_string(freeze));
        LocalScale s;
        s.co().Allow({"SOData", "SOStatusUpdate"});
        ASSERT_TRUE(s.OpenClaimEnable(true));
        s.so().SetNumber(PIDX_FreezeEvents, freeze);
        EXPECT_EQ(0, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(freeze, s.so().GetNumber(PIDX_FreezeEvents));
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        EXPECT_EQ(1, s.so().GetNumber(PIDX_DataEventEnabled));
        s.so().SetNumber(PIDXScal_AsyncMode, 1);
        s.sim().SetWeight(12);
        long w = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
        ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 1; }, kWait));
        s.sim().SetOnline(false);  // a status event is held too
        ASSERT_TRUE(plat::PumpUntil([&] { return s.QueueSize() == 2; }, kWait));
        plat::PumpFor(kQuietMs);
        EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);

        s.so().SetNumber(PIDX_FreezeEvents, 0);
        ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
        EXPECT_EQ(Describe(s.co().m_calls), "SOData(120) SOStatusUpdate(2004) ");
    }
}

TEST(Freeze, BothFreezesMustBeLifted) {
    for (bool coFirst : {true, false}) {
        SCOPED_TRACE(coFirst ? "COFreezeEvents lifted first" : "FreezeEvents lifted first");
        LocalScale s;
        s.co().Allow({"SOStatusUpdate"});
        ASSERT_TRUE(s.OpenClaimEnable());
        s.so().SetNumber(PIDX_FreezeEvents, 1);
        EXPECT_EQ(0, s.so().COFreezeEvents(true));
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        s.Queue({new CStatusEvent(2001)});
        if (coFirst)
            s.so().COFreezeEvents(false);
        else
            s.so().SetNumber(PIDX_FreezeEvents, 0);
        plat::PumpFor(kQuietMs);
        EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
        if (coFirst)
            s.so().SetNumber(PIDX_FreezeEvents, 0);
        else
            s.so().COFreezeEvents(false);
        ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    }
}

// --- PosEventMessage ----------------------------------------------------------------

struct Caps {
    long subtype, zero, display;
};
bool operator==(const Caps& a, const Caps& b) {
    return a.subtype == b.subtype && a.zero == b.zero && a.display == b.display;
}
std::ostream& operator<<(std::ostream& o, const Caps& c) {
    return o << "{subtype " << c.subtype << ", CapZeroScale " << c.zero << ", CapDisplay " << c.display << "}";
}
Caps Read(LocalScale& s) {
    return {s.scale().Device().Subtype(), s.so().GetNumber(PIDXScal_CapZeroScale),
            s.so().GetNumber(PIDXScal_CapDisplay)};
}

TEST(PosEventMessage, DeviceOneTurnsZeroingOffAndTheDisplayOn) {
    LocalScale s(1);
    ASSERT_TRUE(s.OpenClaimEnable());
    const auto a = s.address();
    using localscale::DeviceWord;
    struct Step {
        const char* name;
        long msg;
        long wParam;
        Caps after;
    } steps[] = {
        {"offline message", 0x420C, DeviceWord(a.slot, a.port, 1, 7), {0, 1, 0}},
        {"released message", 0x4213, DeviceWord(a.slot, a.port, 1, 7), {0, 1, 0}},
        {"other slot", 0x420D, DeviceWord(a.slot + 1, a.port, 1, 7), {0, 1, 0}},
        {"other port", 0x420D, DeviceWord(a.slot, a.port + 1, 1, 7), {0, 1, 0}},
        {"other device", 0x420D, DeviceWord(a.slot, a.port, 2, 7), {0, 1, 0}},
        {"this device, subtype 7", 0x420D, DeviceWord(a.slot, a.port, 1, 7), {7, 0, 1}},
    };
    EXPECT_EQ((Caps{0, 1, 0}), Read(s));
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        s.so().PosEventMessage(st.msg, st.wParam, 0x1234);
        EXPECT_EQ(st.after, Read(s));
    }
    // The same subtype again changes nothing, even where the capabilities
    // were changed meanwhile; a new one applies the rule again.
    s.scale().SetCapabilitiesForTest(1, 0);
    s.so().PosEventMessage(0x420D, DeviceWord(a.slot, a.port, 1, 7), 0);
    EXPECT_EQ((Caps{7, 1, 0}), Read(s)) << "same subtype";
    s.so().PosEventMessage(0x420D, DeviceWord(a.slot, a.port, 1, 2), 0);
    EXPECT_EQ((Caps{2, 0, 1}), Read(s)) << "new subtype";
}

TEST(PosEventMessage, DeviceTwoTurnsZeroingOn) {
    LocalScale s(2);
    s.key().Set("ZeroScale", "0");
    ASSERT_TRUE(s.OpenClaimEnable());
    EXPECT_EQ((Caps{0, 0, 0}), Read(s));
    const auto a = s.address();
    s.so().PosEventMessage(0x420D, localscale::DeviceWord(a.slot, a.port, 2, 3), 0);
    EXPECT_EQ((Caps{3, 1, 0}), Read(s));
}

TEST(PosEventMessage, OtherDeviceNumbersOnlyKeepTheSubtype) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    const auto a = s.address();
    s.so().PosEventMessage(0x420D, localscale::DeviceWord(a.slot, a.port, a.device, 2), 0);
    EXPECT_EQ((Caps{2, 1, 0}), Read(s));
}

TEST(PosEventMessage, TheSimulatorsOnlineNoticeCarriesTheSubtype) {
    LocalScale s(1);
    ASSERT_TRUE(s.OpenClaimEnable());
    s.sim().SetSubtype(4);
    ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Subtype() == 4; }, kWait));
    EXPECT_EQ((Caps{4, 0, 1}), Read(s));
}

// --- hostile input ----------------------------------------------------------------------

TEST(EventWindow, ForgedAddEventIsIgnored) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    s.co().Allow({"none"});
    // A real record the service object never handed over.
    CDataEvent* stranger = new CDataEvent(99);
    const LPARAM forged[] = {0x12345678, static_cast<LPARAM>(0xFFFFFFFFu), 1, 0,
                             reinterpret_cast<LPARAM>(stranger), reinterpret_cast<LPARAM>(&forged)};
    for (LPARAM l : forged) {
        SCOPED_TRACE("lParam " + std::to_string(static_cast<unsigned long>(l)));
        ASSERT_TRUE(::PostMessageW(s.window(), WM_COMMAND, ADD_EVENT_TO_QUEUE, l));
        Fence();
        EXPECT_EQ(0u, s.QueueSize());
    }
    EXPECT_EQ(1, CScaleEvent::LiveCount()) << "the stranger is neither queued nor deleted";
    EXPECT_EQ(99, stranger->m_lParam1);
    delete stranger;
    plat::PumpFor(kQuietMs);
    EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
}

TEST(EventWindow, ReplayedAddEventIsIgnored) {
    LocalScale s;
    s.co().Allow({"SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    CScaleEvent* record = new CStatusEvent(2001);
    const LPARAM address = reinterpret_cast<LPARAM>(record);
    s.Queue({record});
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    // The record is gone; its address posted again must not be touched.
    ASSERT_TRUE(::PostMessageW(s.window(), WM_COMMAND, ADD_EVENT_TO_QUEUE, address));
    Fence();
    EXPECT_EQ(0u, s.QueueSize());
    plat::PumpFor(kQuietMs);
    EXPECT_EQ(1u, s.co().m_calls.size()) << Describe(s.co().m_calls);
}

TEST(EventWindow, StrayFireEventDeliversNothing) {
    struct Case {
        const char* name;
        bool coFreeze;
        long dataEventEnabled;
    } cases[] = {
        {"while the Control Object freezes events", true, 1},
        {"while DataEventEnabled is off", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        s.co().Allow({"SOData"});
        ASSERT_TRUE(s.OpenClaimEnable());
        if (c.coFreeze) s.so().COFreezeEvents(true);
        s.so().SetNumber(PIDX_DataEventEnabled, c.dataEventEnabled);
        s.Queue({new CDataEvent(5)});
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(::PostMessageW(s.window(), WM_COMMAND, FIRE_EVENT_TO_CO, 1));
        Fence();
        plat::PumpFor(kQuietMs);
        EXPECT_EQ(0u, s.co().Count("SOData"));
        EXPECT_EQ(Kinds({DATAEVENT}), s.QueueKinds());

        if (c.coFreeze) s.so().COFreezeEvents(false);
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        ASSERT_TRUE(s.WaitForCalls("SOData", 1));
        plat::PumpFor(kQuietMs);
        EXPECT_EQ(1u, s.co().m_calls.size()) << Describe(s.co().m_calls);
    }
}

TEST(EventWindow, StrayFireEventCannotOverrideDataEventEnabled) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.co().Allow({"none"});
    s.so().COFreezeEvents(true);
    s.Queue({new CDataEvent(5)});  // DataEventEnabled is off
    s.so().COFreezeEvents(false);  // the event thread asks for a delivery
    // Wait, without pumping, until it has asked: its command then waits in
    // this thread's queue, and a command sent by someone else meanwhile is
    // handled before it.
    const ULONGLONG end = ::GetTickCount64() + kWait;
    while (!s.events()->DeliveryRequested() && ::GetTickCount64() < end) ::Sleep(1);
    ASSERT_TRUE(s.events()->DeliveryRequested());
    ::SendMessageW(s.window(), WM_COMMAND, FIRE_EVENT_TO_CO, 1);
    Fence();
    plat::PumpFor(kQuietMs);
    EXPECT_EQ(0u, s.co().Count("SOData"));
    EXPECT_EQ(Kinds({DATAEVENT}), s.QueueKinds());
}

TEST(EventWindow, OtherCommandNumbersChangeNothing) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().COFreezeEvents(true);
    s.Queue({new CDataEvent(5), new CStatusEvent(2001)});
    const WPARAM others[] = {0x1FF37, 0x1FF38, 0x1FF36, 0xFF34, 0xFF39, 0x10000 | CLEAR_INPUT};
    for (WPARAM w : others) {
        SCOPED_TRACE("wParam " + std::to_string(static_cast<unsigned long>(w)));
        ASSERT_TRUE(::PostMessageW(s.window(), WM_COMMAND, w, 0));
        Fence();
        EXPECT_EQ(Kinds({DATAEVENT, STATUSEVENT}), s.QueueKinds());
    }
    // Nor does a request to close the window.
    ::PostMessageW(s.window(), WM_CLOSE, 0, 0);
    Fence();
    EXPECT_TRUE(::IsWindow(s.window()));
}

// --- callbacks that close or fail ----------------------------------------------------

TEST(Callback, CloseFromInsideACallback) {
    for (const char* name : {"SOData", "SOError", "SOStatusUpdate"}) {
        SCOPED_TRACE(name);
        LocalScale s;
        s.co().Allow({"SOData", "SOError", "SOStatusUpdate"});
        ASSERT_TRUE(s.OpenClaimEnable(true));
        long rc = -1;
        int closes = 0;
        s.co().m_onCall = [&](const TestControlObject::Call& c) {
            if (c.name == name && (c.name != "SOStatusUpdate" || c.args[0] == 2001)) {
                ++closes;
                rc = s.so().Close();
            }
        };
        s.so().SetNumber(PIDX_DataEventEnabled, 1);
        if (std::string(name) == "SOStatusUpdate") {
            s.sim().SetOnline(false);
            ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
            s.sim().SetOnline(true);
        } else {
            // More behind it, which must never come.
            s.so().COFreezeEvents(true);
            s.Queue({std::string(name) == "SOData" ? static_cast<CScaleEvent*>(new CDataEvent(1))
                                                   : new CErrorEvent(111, 0, 2),
                     new CStatusEvent(2001), new CStatusEvent(2004)});
            s.so().COFreezeEvents(false);
        }
        ASSERT_TRUE(plat::PumpUntil([&] { return closes == 1; }, kWait));
        EXPECT_EQ(0, rc);
        const std::size_t calls = s.co().m_calls.size();
        Fence();
        plat::PumpFor(kQuietMs);
        EXPECT_EQ(calls, s.co().m_calls.size()) << Describe(s.co().m_calls);
        EXPECT_EQ(OPOS_S_CLOSED, s.so().GetNumber(PIDX_State));
        EXPECT_EQ(nullptr, s.events());
        EXPECT_EQ(0, CScaleEvent::LiveCount());
        // Open again: the object is usable after such a close.
        s.co().m_onCall = nullptr;
        ASSERT_TRUE(s.OpenClaimEnable());
    }
}

// A Control Object whose callbacks all fail with one HRESULT, after
// recording the call.
class FailingControlObject : public IDispatch {
public:
    explicit FailingControlObject(HRESULT hr) : m_hr(hr) {}
    std::vector<std::string> m_calls;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const wchar_t* const kNames[] = {L"SOData", L"SODirectIO", L"SOError", L"SOStatusUpdate"};
        for (UINT i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            for (int k = 0; k < 4; ++k)
                if (wcscmp(names[i], kNames[k]) == 0) ids[i] = k + 1;
            if (ids[i] == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO* ei,
                                     UINT*) override {
        static const char* const kNames[] = {"", "SOData", "SODirectIO", "SOError", "SOStatusUpdate"};
        m_calls.push_back(id >= 1 && id <= 4 ? kNames[id] : "?");
        if (m_hr == DISP_E_EXCEPTION && ei) {
            ei->bstrSource = ::SysAllocString(L"FailingControlObject");
            ei->bstrDescription = ::SysAllocString(L"callback failed");
            ei->scode = E_FAIL;
        }
        return m_hr;
    }
    ULONG refs() const { return m_refs; }

private:
    HRESULT m_hr;
    ULONG m_refs = 1;
};

TEST(Callback, AFailingCallbackDoesNotBlockLaterDeliveries) {
    for (HRESULT hr : {E_FAIL, DISP_E_EXCEPTION, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH}) {
        SCOPED_TRACE("HRESULT " + std::to_string(static_cast<unsigned long>(hr)));
        FailingControlObject co(hr);
        {
            LocalScale s(0, &co);
            ASSERT_TRUE(s.OpenClaimEnable());
            s.so().SetNumber(PIDX_DataEventEnabled, 1);
            s.Queue({new CErrorEvent(111, 0, 2), new CStatusEvent(2004)});
            ASSERT_TRUE(plat::PumpUntil([&] { return co.m_calls.size() >= 2; }, kWait));
            EXPECT_EQ(OPOS_S_IDLE, s.so().GetNumber(PIDX_State));
            EXPECT_EQ(OPOS_ER_CLEAR, s.scale().ErrorResponse());
            EXPECT_EQ(0, CScaleEvent::LiveCount());

            s.so().SetNumber(PIDX_DataEventEnabled, 1);
            s.Queue({new CDataEvent(1), new CStatusEvent(2001), new CDataEvent(2)});
            ASSERT_TRUE(plat::PumpUntil([&] { return co.m_calls.size() >= 5; }, kWait));
            const std::vector<std::string> expected = {"SOError", "SOStatusUpdate", "SOData", "SOStatusUpdate",
                                                       "SOData"};
            EXPECT_EQ(expected, co.m_calls);
            Fence();
            EXPECT_EQ(0, CScaleEvent::LiveCount());
        }
        EXPECT_EQ(1u, co.refs()) << "the service object holds no reference on the Control Object";
    }
}

}  // namespace
