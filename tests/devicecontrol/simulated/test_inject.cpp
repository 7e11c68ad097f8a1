// Injected failures and delays: once or until cleared, for each call that can
// fail or be made slow.
#include "devicecontrol/controltest.h"
#include <thread>

using namespace controltest;
using simclient::Op;
using simclient::Repeat;

namespace {
// Checks that failures and delays set on a scale through simclient show up in the control's calls,
// and that they end when they should. A table of calls drives the first two tests, which reset the
// scale, open a device, inject, make the call and then expect normal behaviour again. The device
// has to be opened before the injection, or its own initialize and open calls would use it up.
// Later tests cover separate request codes, the log, and delays, including one served on a second
// thread.
class Inject : public SimTest {};

// One row is a call together with the outcome to inject and the outcome without injection. request
// matters only for IOCtl rows and is 0 elsewhere.
struct Case {
    const char* name;
    Op op;
    long request;
    long result;  // injected
    long error;   // injected
    // Makes the call on a freshly opened device (the initialize and open
    // cases make their own calls on a second list).
    std::function<long(OpenDevice&)> call;
    long normal;  // what the call returns without the injection (-1: any non-negative)
};

// An injected result need not look like a failure: one open returns 77 with no error, a read
// returns 4 instead of 8, and request 6102 succeeds although no display is attached.
const Case kCases[] = {
    {"initialize", Op::Initialize, 0, -3, 42,
     [](OpenDevice& d) { return d.control.Initialize(d.init); }, -1},
    {"open", Op::Open, 0, -7, 317, [](OpenDevice& d) { return d.control.Open(d.open); }, -1},
    {"open with a success-looking result", Op::Open, 0, 77, 0,
     [](OpenDevice& d) { return d.control.Open(d.open); }, -1},
    {"read short", Op::Read, 0, 4, 55, [](OpenDevice& d) {
         ScaleData r;
         return d.control.Read(d.handle, &r);
     }, 8},
    {"close", Op::Close, 0, -2, 66, [](OpenDevice& d) {
         // Opens a handle of its own for every call, so the row can be repeated without closing
         // the handle the test holds.
         const long h = d.control.Open(d.open);
         return d.control.Close(h);
     }, 0},
    {"acquire", Op::IOCtl, 301, -1, 313, [](OpenDevice& d) {
         const long r = d.control.IOCtl(d.handle, 301);
         // Released only after a real acquire, so that a repeated call is not refused as already
         // acquired. An injected -1 skips this.
         if (r == 0) d.control.IOCtl(d.handle, 304);
         return r;
     }, 0},
    {"zero", Op::IOCtl, 6101, -1, 999, [](OpenDevice& d) { return d.control.IOCtl(d.handle, 6101); }, 0},
    {"display accepted without a display", Op::IOCtl, 6102, 0, 0,
     [](OpenDevice& d) { return d.control.IOCtl(d.handle, 6102); }, -1 /* refused normally: see below */},
};

void expect_normal(const Case& k, long r) {
    // This row needs its own branch ahead of the others: its normal result is a refusal of -1, but
    // -1 in the normal field means any non-negative value.
    if (k.op == Op::IOCtl && k.request == 6102) {
        EXPECT_EQ(r, -1) << "without a display the request is refused";
    } else if (k.normal == -1) {
        EXPECT_GE(r, 0);
    } else {
        EXPECT_EQ(r, k.normal);
    }
}

TEST_F(Inject, OnceFiresOnlyOnTheNextCall) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // Clears what the previous row left behind, so each row starts from the same state.
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        OpenDevice d(kScaleA);
        ASSERT_GT(d.handle, 0);
        ASSERT_TRUE(simclient::Scale(kScaleA).Inject(k.op, k.result, k.error, Repeat::Once, k.request));
        EXPECT_EQ(k.call(d), k.result);
        // Rows that inject error 0 leave the error number unchecked.
        if (k.error) {
            EXPECT_EQ(d.control.Errno(), k.error);
        }
        expect_normal(k, k.call(d));
        simclient::DeviceStatus s;
        ASSERT_TRUE(simclient::Scale(kScaleA).Status(&s));
        // A failure set for one call is removed once it has fired, not kept with a hit count.
        EXPECT_TRUE(s.failures.empty());
    }
}

TEST_F(Inject, UntilClearedFiresEveryTimeUntilCleared) {
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        OpenDevice d(kScaleA);
        ASSERT_GT(d.handle, 0);
        simclient::Scale s(kScaleA);
        ASSERT_TRUE(s.Inject(k.op, k.result, k.error, Repeat::UntilCleared, k.request));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(k.call(d), k.result) << "call " << i;
        simclient::DeviceStatus st;
        ASSERT_TRUE(s.Status(&st));
        ASSERT_EQ(st.failures.size(), 1u);
        // Exactly the three calls of the loop are counted, and the entry stays listed until it is
        // cleared by operation and request code.
        EXPECT_EQ(st.failures[0].hits, 3u);
        EXPECT_EQ(st.failures[0].error, k.error);
        ASSERT_TRUE(s.ClearFailure(k.op, k.request));
        expect_normal(k, k.call(d));
    }
}

TEST_F(Inject, IoctlFailuresArePerRequestCode) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    simclient::Scale s(kScaleA);
    // With a display attached, 6102 can fail only through the injection, so its success after
    // ClearFailures shows that the injection is gone.
    ASSERT_TRUE(s.SetDisplayAttached(true));
    ASSERT_TRUE(s.Inject(Op::IOCtl, -1, 111, Repeat::UntilCleared, 6101));
    ASSERT_TRUE(s.Inject(Op::IOCtl, -1, 222, Repeat::UntilCleared, 6102));
    EXPECT_EQ(d.control.IOCtl(d.handle, 6101), -1);
    EXPECT_EQ(d.control.Errno(), 111);
    EXPECT_EQ(d.control.IOCtl(d.handle, 6102), -1);
    EXPECT_EQ(d.control.Errno(), 222);
    EXPECT_EQ(d.control.IOCtl(d.handle, 301), 0) << "other codes are untouched";
    ASSERT_TRUE(s.ClearFailures());
    EXPECT_EQ(d.control.IOCtl(d.handle, 6102), 0);
    EXPECT_FALSE(s.Inject(Op::IOCtl, -1, 1, Repeat::Once, 0)) << "an ioctl failure needs its request code";
}

TEST_F(Inject, FailedCallsAreLoggedWithTheirErrorNumber) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    ASSERT_TRUE(simclient::Scale(kScaleA).Inject(Op::IOCtl, -5, 4321, Repeat::Once, 301));
    d.control.IOCtl(d.handle, 301);
    d.control.Errno();
    d.control.IOCtl(d.handle, 301);
    auto log = Log();
    std::vector<simclient::LogEntry> calls;
    // Keeps only the two kinds of call under test, so entries from opening the device do not shift
    // the indexes below.
    for (auto& e : log)
        if (e.op == "PosIOCtl" || e.op == "PosErrno") calls.push_back(e);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "PosIOCtl");
    EXPECT_EQ(calls[0].request, 301);
    EXPECT_EQ(calls[0].result, -5);
    EXPECT_EQ(calls[0].error, 4321);
    EXPECT_EQ(calls[1].op, "PosErrno");
    EXPECT_EQ(calls[1].result, 4321);
    EXPECT_EQ(calls[2].result, 0);
    // The successful acquire is logged with error 0, so an entry carries its own call's error and
    // not the 4321 left by the earlier one.
    EXPECT_EQ(calls[2].error, 0);
}

// A delayed call waits before it is done, holding no lock of the simulator:
// what the scale is told meanwhile is what the call then sees.
TEST_F(Inject, DelayedCallWaitsBeforeItIsDone) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    simclient::Scale s(kScaleA);
    // The call name is accepted in lower case. Two seconds leave time to notice that the delay has
    // begun and to change the weight before the read goes on.
    ASSERT_TRUE(s.SetDelay("posread", 2000, Repeat::Once));
    ScaleData r = {};
    long n = -1;
    std::thread reader([&] { n = d.control.Read(d.handle, &r); });
    // A once delay leaves the status when a call takes it, not when the wait is over. An empty
    // list therefore means the reader is already waiting, and only then is the weight changed.
    auto applied = [&] {
        simclient::DeviceStatus st;
        return s.Status(&st) && st.delays.empty();
    };
    EXPECT_TRUE(WaitFor(applied)) << "the once delay was not taken";
    EXPECT_TRUE(s.SetWeight(4321)) << "the panel is not kept waiting by a delayed call";
    // The thread writes n and r by reference, so both may be read only after the join.
    reader.join();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(r.Value, 4321) << "the read was done before its delay ended";
}

TEST_F(Inject, DelaysAreOncePerCallNameOrUntilCleared) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetDelay("PosIOCtl", 50, Repeat::UntilCleared));
    ASSERT_TRUE(s.SetDelay("PosClose", 50, Repeat::Once));
    EXPECT_FALSE(s.SetDelay("PosEventMessage", 50, Repeat::Once)) << "not one of the nine names";
    // These three calls are the hits expected for PosIOCtl below; the read that follows has no
    // delay and adds to neither count.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.control.IOCtl(d.handle, 6101), 0);
    ScaleData r;
    EXPECT_EQ(d.control.Read(d.handle, &r), 8);
    simclient::DeviceStatus st;
    ASSERT_TRUE(s.Status(&st));
    ASSERT_EQ(st.delays.size(), 2u);
    // PosClose comes first although it was set second, so the indexes do not follow the order of
    // the SetDelay calls.
    EXPECT_EQ(st.delays[0].call, "PosClose");
    EXPECT_EQ(st.delays[0].hits, 0u) << "no PosClose made yet";
    EXPECT_EQ(st.delays[1].call, "PosIOCtl");
    EXPECT_EQ(st.delays[1].hits, 3u);
    EXPECT_EQ(st.delays[1].repeat, Repeat::UntilCleared);
    simclient::DeviceStatus other;
    ASSERT_TRUE(simclient::Scale(kScaleB).Status(&other));
    EXPECT_TRUE(other.delays.empty()) << "a delay belongs to its scale";

    // Setting a delay again for the same name replaces the old one, and 0 removes it. One entry is
    // left, the unused PosClose, which ClearDelays then drops.
    ASSERT_TRUE(s.SetDelay("PosIOCtl", 0, Repeat::UntilCleared));
    ASSERT_TRUE(s.Status(&st));
    ASSERT_EQ(st.delays.size(), 1u) << "0 ms clears";
    ASSERT_TRUE(s.ClearDelays());
    ASSERT_TRUE(s.Status(&st));
    EXPECT_TRUE(st.delays.empty());
}
}  // namespace
