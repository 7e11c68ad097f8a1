// Claim, release and enable, across processes in one prefix: the claim lock
// is the named event every scale service object shares.
#include "support/calllog.h"
#include "wire/names.h"
#include "support/childproc.h"
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    return plat::PumpUntil([&] { return (f.so().CheckHealth(1) == OPOS_E_OFFLINE) == offline; }, 10000);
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
            ASSERT_TRUE(plat::PumpUntil(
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



// Runs call on a thread of its own and waits (pumping) for it; nothing if
// it did not return within ms. A call that hangs is left to its thread, so
// that the fault shows as a failure rather than a hung test.
std::optional<long> CallWithin(std::function<long()> call, DWORD ms) {
    struct Shared {
        std::atomic<bool> done{false};
        long rc = 0;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call] {
        shared->rc = call();
        shared->done = true;
    }).detach();
    if (!plat::PumpUntil([&] { return shared->done.load(); }, ms)) return std::nullopt;
    return shared->rc;
}

TEST(Claim, NotOpenAnswersClosedAtOnce) {
    SimScaleFixture f;
    for (bool opened : {false, true}) {
        for (long timeout : {0L, 2000L, -1L}) {
            SCOPED_TRACE(std::string(opened ? "after Close" : "never opened") + ", Claim(" + std::to_string(timeout) +
                         ")");
            auto so = std::make_unique<ScaleClient>();
            ASSERT_HRESULT_SUCCEEDED(so->Create());
            auto* co = new TestControlObject();
            if (opened) {
                ASSERT_EQ(0, so->Open(f.key().name(), co->GetIDispatch()));
                ASSERT_EQ(0, so->Close());
            }
            CallLog log;
            ScaleClient* client = so.get();
            const std::optional<long> rc = CallWithin([client, timeout] { return client->Claim(timeout); }, 10000);
            if (!rc) {
                ADD_FAILURE() << "Claim did not return";
                so.release();  // still in use by the thread inside Claim
                continue;
            }
            EXPECT_EQ(OPOS_E_CLOSED, *rc);
            EXPECT_EQ(OPOS_E_CLOSED, so->GetNumber(PIDX_ResultCode));
            EXPECT_EQ(0, so->GetNumber(PIDX_Claimed));
            EXPECT_EQ("", log.Sequence());
            so->Reset();
            co->ExternalRelease();
        }
    }
}

// Holds the guard that every service object takes for a moment to take the
// claim, from a thread of its own, and lets go after ms.
class GuardHolder {
public:
    explicit GuardHolder(DWORD ms) : m_held(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = std::thread([this, ms] {
            plat::unique_handle guard(::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kClaimGuardName));
            if (!guard || ::WaitForSingleObject(guard.get(), 5000) != WAIT_OBJECT_0) return;
            ::SetEvent(m_held.get());
            ::Sleep(ms);
            ::ReleaseMutex(guard.get());
        });
    }
    ~GuardHolder() { m_thread.join(); }
    bool WaitHeld() { return ::WaitForSingleObject(m_held.get(), 5000) == WAIT_OBJECT_0; }

private:
    plat::unique_handle m_held;
    std::thread m_thread;
};

TEST(Claim, WaitsForTheGuardNoLongerThanItsLimit) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    for (long timeout : {0L, 200L}) {
        SCOPED_TRACE("Claim(" + std::to_string(timeout) + ")");
        // The lock is free, but the guard comes only well after the limit.
        GuardHolder guard(800);
        ASSERT_TRUE(guard.WaitHeld());
        EXPECT_EQ(OPOS_E_TIMEOUT, f.so().Claim(timeout));
        EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    }
    EXPECT_EQ(0, f.so().Claim(0)) << "the guard free again";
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

TEST(Release, WhileEnabledDropsTheQueuedEvents) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    f.so().SetNumber(PIDX_PowerNotify, OPOS_PN_DISABLED);
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.sim().SetWeight(9);
    long weight = 0;
    ASSERT_EQ(0, f.so().ReadWeight(&weight, 1000));  // DataEventEnabled off: the event waits
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 1; }, 5000));
    EXPECT_EQ(0, f.so().Release());
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ(OPOS_PS_UNKNOWN, f.so().GetNumber(PIDX_PowerState));
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_TRUE(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 0; }, 5000)) << "queue emptied";
    // Claimed again, nothing of the earlier session arrives.
    ASSERT_EQ(0, f.so().Claim(0));
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    plat::PumpFor(400);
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
        plat::PumpFor(300);
        EXPECT_EQ(0u, f.co().m_calls.size());
    }
}

TEST(DeviceEnabled, AnyOtherValueEnablesEvenWhileOfflineAndReportsPowerOff) {
    SimScaleFixture f;
    f.co().Allow({"SOStatusUpdate"});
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
