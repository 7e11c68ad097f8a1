// Claim, release and enable, across processes in one prefix: the claim lock
// is the named event every scale service object shares.
#include "support/calllog.h"
#include "support/childproc.h"
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>

namespace {

using simclient::Op;
using simclient::Repeat;

// Sets an event from a helper thread after a moment, while the test thread
// is blocked inside a call.
class LateSignal {
public:
    LateSignal(HANDLE event, DWORD ms) : m_thread([=] { ::Sleep(ms); ::SetEvent(event); }) {}
    ~LateSignal() { m_thread.join(); }

private:
    std::thread m_thread;
};

bool WaitOffline(SimScaleFixture& f, bool offline) {
    // The notification arrives as a posted message to the event window.
    return PumpUntil([&] { return (f.so().CheckHealth(1) == OPOS_E_OFFLINE) == offline; }, 10000);
}

TEST(ClaimAcrossProcesses, ZeroTimeoutWhileAnotherHoldsFailsAtOnce) {
    SimScaleFixture f;
    ScaleChild other(f.key().name(), 0);
    ASSERT_TRUE(other.WaitClaimed());
    ASSERT_EQ(0, f.Open());
    CallLog log;
    {
        // Claim(0) only tests the lock: one that waited would get the scale
        // once the other lets go.
        LateSignal release(other.releaseEvent(), 200);
        EXPECT_EQ(OPOS_E_TIMEOUT, f.so().Claim(0));
    }
    EXPECT_EQ(OPOS_E_TIMEOUT, f.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0u, log.CountIoctl(POS_IOCTL_ACQUIRE)) << "no acquire request while the lock is held";
    EXPECT_EQ(0, other.ReleaseAndWait());
}

TEST(ClaimAcrossProcesses, ALimitedWaitRunsOut) {
    SimScaleFixture f;
    ScaleChild other(f.key().name(), 0);
    ASSERT_TRUE(other.WaitClaimed());
    ASSERT_EQ(0, f.Open());
    CallLog log;
    EXPECT_EQ(OPOS_E_TIMEOUT, f.so().Claim(300));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0u, log.CountIoctl(POS_IOCTL_ACQUIRE));
    EXPECT_EQ(0, other.ReleaseAndWait());
    EXPECT_EQ(0, f.so().Claim(0)) << "free once the other let go";
}

TEST(ClaimAcrossProcesses, WaitingClaimSucceedsOnceTheOtherReleases) {
    for (long timeout : {-1L, 5000L}) {
        SCOPED_TRACE("Claim(" + std::to_string(timeout) + ")");
        SimScaleFixture f;
        ScaleChild other(f.key().name(), 0);
        ASSERT_TRUE(other.WaitClaimed());
        ASSERT_EQ(0, f.Open());
        {
            LateSignal release(other.releaseEvent(), 500);
            EXPECT_EQ(0, f.so().Claim(timeout));
        }
        EXPECT_EQ(1, f.so().GetNumber(PIDX_Claimed));
        EXPECT_EQ(0, other.ReleaseAndWait());
        simclient::DeviceStatus s;
        ASSERT_TRUE(f.sim().Status(&s));
        EXPECT_TRUE(s.acquired);
        EXPECT_EQ(::GetCurrentProcessId(), s.holderPid);
        EXPECT_EQ(0, f.so().Close());
    }
}

TEST(ClaimAcrossProcesses, CheckReadyCallersTellClaimedElsewhereFromNotClaimed) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    auto readWeight = [&] {
        long w = 0;
        return f.so().ReadWeight(&w, 0);
    };
    struct Caller {
        const char* name;
        std::function<long()> call;
    } callers[] = {{"CheckHealth", [&] { return f.so().CheckHealth(1); }},
                   {"ClearInput", [&] { return f.so().ClearInput(); }},
                   {"ReadWeight", readWeight}};
    {
        ScaleChild other(f.key().name(), 0);
        ASSERT_TRUE(other.WaitClaimed());
        for (const Caller& c : callers) EXPECT_EQ(OPOS_E_CLAIMED, c.call()) << c.name << " while another holds";
        EXPECT_EQ(0, other.ReleaseAndWait());
    }
    for (const Caller& c : callers) EXPECT_EQ(OPOS_E_NOTCLAIMED, c.call()) << c.name << " while the lock is free";
}

TEST(ClaimAcrossProcesses, ARaceOfClaimsNeverYieldsTwoHolders) {
    SimScaleFixture f;
    constexpr int kRounds = 3, kChildren = 4;
    CallLog log;
    std::map<DWORD, bool> children;  // every child's pid
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<ScaleChild>> kids;
        for (int i = 0; i < kChildren; ++i) {
            kids.emplace_back(new ScaleChild(f.key().name(), 60000));
            ASSERT_TRUE(kids.back()->started());
            children[kids.back()->pid()] = true;
        }
        std::vector<bool> done(kChildren, false);
        for (int served = 0; served < kChildren; ++served) {
            int holder = -1;
            ASSERT_TRUE(PumpUntil(
                [&] {
                    for (int i = 0; i < kChildren; ++i)
                        if (!done[i] && kids[i]->Claimed()) holder = i;
                    return holder >= 0;
                },
                60000))
                << "some child claims";
            for (int i = 0; i < kChildren; ++i) {
                EXPECT_FALSE(kids[i]->Failed()) << "child " << i;
                if (i != holder && !done[i]) {
                    EXPECT_FALSE(kids[i]->Claimed()) << "two holders: " << i << " and " << holder;
                }
            }
            simclient::DeviceStatus s;
            ASSERT_TRUE(f.sim().Status(&s));
            EXPECT_TRUE(s.acquired);
            EXPECT_EQ(kids[holder]->pid(), s.holderPid) << "the device is acquired by the claiming child";
            EXPECT_EQ(0, kids[holder]->ReleaseAndWait(60000));
            done[holder] = true;
        }
    }
    // Independently, from the log: a successful acquire only while nobody
    // holds the device; the holder gives it back by a release or a close.
    DWORD holder = 0;
    int acquired = 0;
    for (const auto& e : log.Calls("", 0)) {
        if (!children.count(e.pid)) continue;
        if (e.op == "PosIOCtl" && e.request == POS_IOCTL_ACQUIRE && e.result == 0) {
            EXPECT_EQ(0u, holder) << "pid " << e.pid << " acquired while " << holder << " held the device (seq " << e.seq
                                  << ")";
            holder = e.pid;
            ++acquired;
        } else if (e.pid == holder &&
                   ((e.op == "PosIOCtl" && e.request == POS_IOCTL_RELEASE && e.result == 0) || e.op == "PosClose")) {
            holder = 0;
        }
    }
    EXPECT_EQ(kRounds * kChildren, acquired);
}

// --- Claim within one process ----------------------------------------------------

TEST(Claim, TwoServiceObjectsOfOneProcessShareTheLock) {
    SimScaleFixture a;
    ASSERT_EQ(0, a.Open());
    ScaleClient b;
    ASSERT_HRESULT_SUCCEEDED(b.Create());
    auto* co = new TestControlObject();
    ASSERT_EQ(0, b.Open(a.key().name(), co->GetIDispatch()));
    ASSERT_EQ(0, a.so().Claim(0));
    EXPECT_EQ(OPOS_E_TIMEOUT, b.Claim(0));
    EXPECT_EQ(OPOS_E_CLAIMED, b.CheckHealth(1));
    EXPECT_EQ(0, a.so().Release());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, b.CheckHealth(1));
    EXPECT_EQ(0, b.Claim(0));
    EXPECT_EQ(0, a.so().Close()) << "closing the other object leaves the claim with b";
    EXPECT_EQ(1, b.GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, b.Close());
    b.Reset();
    co->ExternalRelease();
    // Every object closed: the next open starts with a free lock.
    ASSERT_EQ(0, a.Open());
    EXPECT_EQ(0, a.so().Claim(0));
}



TEST(Claim, BelowForeverIsIllegal) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    CallLog log;
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().Claim(-2));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ("", log.Sequence());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, f.so().CheckHealth(1)) << "the lock stays free";
}

TEST(Claim, WhileOfflineIsIllegal) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(WaitOffline(f, true));
    CallLog log;
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().Claim(0));
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().Claim(-1)) << "no wait while offline";
    EXPECT_EQ("", log.Sequence());
    f.sim().SetOnline(true);
    ASSERT_TRUE(WaitOffline(f, false));
    EXPECT_EQ(0, f.so().Claim(0));
}

TEST(Claim, ASecondClaimSendsNoRequest) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    ASSERT_EQ(0, f.so().Claim(0));
    CallLog log;
    EXPECT_EQ(0, f.so().Claim(0));
    EXPECT_EQ(0, f.so().Claim(-1));
    EXPECT_EQ("", log.Sequence());
}

TEST(Claim, AcquireFailures) {
    struct Case {
        long error;
        long rc, extended, claimed;
    } cases[] = {{POS_ERR_TIMEOUT, OPOS_E_ILLEGAL, POS_ERR_TIMEOUT, 0},
                 {POS_ERR_ALREADY_ACQUIRED, 0, 0, 1},
                 {4711, OPOS_E_ILLEGAL, 4711, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("acquire error " + std::to_string(c.error));
        SimScaleFixture f;
        ASSERT_EQ(0, f.Open());
        ASSERT_TRUE(f.sim().Inject(Op::IOCtl, -1, c.error, Repeat::Once, POS_IOCTL_ACQUIRE));
        EXPECT_EQ(c.rc, f.so().Claim(1000));
        EXPECT_EQ(c.extended, f.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(c.claimed, f.so().GetNumber(PIDX_Claimed));
        if (!c.claimed) {
            EXPECT_EQ(OPOS_E_NOTCLAIMED, f.so().CheckHealth(1)) << "the lock stays free";
            EXPECT_EQ(0, f.so().Claim(0)) << "a later claim succeeds";
        }
    }
}

// --- Release ------------------------------------------------------------------------

TEST(Release, WhileOfflineKeepsTheClaim) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(WaitOffline(f, true));
    CallLog log;
    EXPECT_EQ(OPOS_E_OFFLINE, f.so().Release());
    EXPECT_EQ(1, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ("", log.Sequence());
    ASSERT_TRUE(f.sim().SetOnline(true));
    ASSERT_TRUE(WaitOffline(f, false));
    EXPECT_EQ(0, f.so().Release());
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ(OPOS_PS_UNKNOWN, f.so().GetNumber(PIDX_PowerState));
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
}

TEST(Release, WhileEnabledDropsTheQueuedEvents) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    f.so().SetNumber(PIDX_PowerNotify, OPOS_PN_DISABLED);
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.sim().SetWeight(9);
    long weight = 0;
    ASSERT_EQ(0, f.so().ReadWeight(&weight, 1000));  // DataEventEnabled off: the event waits
    ASSERT_TRUE(PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 1; }, 5000));
    EXPECT_EQ(0, f.so().Release());
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ(OPOS_PS_UNKNOWN, f.so().GetNumber(PIDX_PowerState));
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_TRUE(PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 0; }, 5000)) << "queue emptied";
    // Claimed again, nothing of the earlier session arrives.
    ASSERT_EQ(0, f.so().Claim(0));
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    PumpFor(400);
    EXPECT_EQ(0u, f.co().Count("SOData"));
}

TEST(Release, NotClaimedIsIllegal) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    CallLog log;
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().Release());
    EXPECT_EQ("", log.Sequence());
}

// --- DeviceEnabled ------------------------------------------------------------------

TEST(DeviceEnabled, PowerStateFollowsPowerNotify) {
    struct Case {
        long notify;
        long enabledState;  // PowerState after enabling
    } cases[] = {{OPOS_PN_ENABLED, OPOS_PS_ONLINE}, {OPOS_PN_DISABLED, OPOS_PS_UNKNOWN}};
    for (const Case& c : cases) {
        SCOPED_TRACE("PowerNotify " + std::to_string(c.notify));
        SimScaleFixture f;
        f.co().Allow({"SOData", "SOError"});  // no status event on enable or disable
        ASSERT_EQ(0, f.Open());
        ASSERT_EQ(0, f.so().Claim(0));
        f.so().SetNumber(PIDX_PowerNotify, c.notify);
        ASSERT_EQ(0, f.so().GetNumber(PIDX_ResultCode));
        f.so().SetNumber(PIDX_DeviceEnabled, 1);
        EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled));
        EXPECT_EQ(c.enabledState, f.so().GetNumber(PIDX_PowerState));
        f.so().SetNumber(PIDX_DeviceEnabled, 0);
        EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
        EXPECT_EQ(OPOS_PS_UNKNOWN, f.so().GetNumber(PIDX_PowerState));
        PumpFor(300);
        EXPECT_EQ(0u, f.co().m_calls.size());
    }
}

TEST(DeviceEnabled, AnyOtherValueEnablesEvenWhileOfflineAndReportsPowerOff) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    ASSERT_EQ(0, f.so().Claim(0));
    f.so().SetNumber(PIDX_PowerNotify, OPOS_PN_ENABLED);
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(WaitOffline(f, true));
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    EXPECT_EQ(OPOS_E_OFFLINE, f.so().GetNumber(PIDX_ResultCode)) << "1 while offline";
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    f.so().SetNumber(PIDX_DeviceEnabled, 2);
    EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_DeviceEnabled)) << "stored as 1";
    EXPECT_EQ(OPOS_PS_OFF_OFFLINE, f.so().GetNumber(PIDX_PowerState));
    ASSERT_TRUE(f.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(OPOS_SUE_POWER_OFF_OFFLINE, f.co().CallsOf("SOStatusUpdate")[0].args[0]);
    EXPECT_EQ(::GetCurrentThreadId(), f.co().CallsOf("SOStatusUpdate")[0].thread);
    f.sim().SetOnline(true);
    ASSERT_TRUE(WaitOffline(f, false));
}

TEST(DeviceEnabled, NotClaimedIsRefused) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    for (long value : {1L, 0L, 2L}) {
        f.so().SetNumber(PIDX_DeviceEnabled, value);
        EXPECT_EQ(OPOS_E_NOTCLAIMED, f.so().GetNumber(PIDX_ResultCode)) << value;
        EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled)) << value;
        EXPECT_EQ(OPOS_PS_UNKNOWN, f.so().GetNumber(PIDX_PowerState)) << value;
    }
}

}  // namespace
