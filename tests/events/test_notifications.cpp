// Device status notifications: the offline, online and released messages the
// device subsystem posts to the event window, from this process (the
// simulator's watcher, or the test itself) and from another process (the
// simulator's panel), and during Claim's wait for the claim lock.
#include "support/localscale.h"
#include <gtest/gtest.h>
#include <thread>

namespace {

using localscale::Fence;
using localscale::LocalScale;

constexpr DWORD kWait = 10000;

enum class Setup { Enabled, ClaimedDisabled };

// One row of the power table. The expected state depends on both the message and the setup: 2004
// or 2001 appears only with PowerNotify 1 and the device enabled, and 2000 stays in the other
// rows.
struct PowerCase {
    const char* name;
    bool online;       // the message: online (after an offline one) or offline
    long powerNotify;
    Setup setup;
    long powerState;   // PowerState afterwards
    bool statusEvent;  // one status event with the power state
};

// Brings the scale to the case's state; for an online case takes it offline
// first and forgets that step's events.
void Prepare(LocalScale& s, const PowerCase& c) {
    ASSERT_TRUE(s.OpenClaimEnable(c.powerNotify == 1));
    if (c.setup == Setup::ClaimedDisabled) s.so().SetNumber(PIDX_DeviceEnabled, 0);
    if (c.online) {
        s.sim().SetOnline(false);
        ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Online() == 0; }, kWait));
        if (c.statusEvent) {
            ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
        }
        Fence();
        s.co().m_calls.clear();
    }
}

TEST(Notifications, PowerStateAndStatusEventsForThisDevice) {
    const PowerCase cases[] = {
        {"offline, PowerNotify 1, enabled", false, 1, Setup::Enabled, 2004, true},
        {"offline, PowerNotify 1, disabled", false, 1, Setup::ClaimedDisabled, 2000, false},
        {"offline, PowerNotify 0, enabled", false, 0, Setup::Enabled, 2000, false},
        {"offline, PowerNotify 0, disabled", false, 0, Setup::ClaimedDisabled, 2000, false},
        {"online, PowerNotify 1, enabled", true, 1, Setup::Enabled, 2001, true},
        {"online, PowerNotify 1, disabled", true, 1, Setup::ClaimedDisabled, 2000, false},
        {"online, PowerNotify 0, enabled", true, 0, Setup::Enabled, 2000, false},
    };
    for (const PowerCase& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        s.co().Allow({"SOStatusUpdate"});
        Prepare(s, c);
        if (HasFatalFailure()) return;
        s.co().Allow({"SOStatusUpdate"});

        s.sim().SetOnline(c.online);
        ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Online() == (c.online ? 1 : 0); }, kWait));
        if (c.statusEvent) {
            ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
        }
        Fence();
        // Nothing more is queued or on its way.
        EXPECT_EQ(0u, s.QueueSize());
        EXPECT_EQ(c.statusEvent ? 1u : 0u, s.co().m_calls.size()) << Describe(s.co().m_calls);
        if (c.statusEvent && !s.co().m_calls.empty()) {
            EXPECT_EQ(c.powerState, s.co().m_calls[0].args[0]);
        }
        EXPECT_EQ(c.powerState, s.so().GetNumber(PIDX_PowerState));
        EXPECT_EQ(c.online ? 1 : 0, s.scale().Device().Online());
    }
}

// DataEventEnabled is off after the open and is never switched on here, yet the status event must
// be delivered, and on the thread that runs the test.
TEST(Notifications, StatusEventArrivesWithDataEventEnabledOff) {
    LocalScale s;
    s.co().Allow({"SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    EXPECT_EQ(0, s.so().GetNumber(PIDX_DataEventEnabled));
    s.sim().SetOnline(false);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(2004, s.co().m_calls[0].args[0]);
    EXPECT_EQ(::GetCurrentThreadId(), s.co().m_calls[0].thread);
    EXPECT_EQ(OPOS_E_OFFLINE, s.so().CheckHealth(1));
}

TEST(Notifications, OtherDevicesChangeNothing) {
    struct Case {
        const char* name;
        // Offsets added to the scale's own address. The sum is masked to one byte, so port 255
        // with offset 1 becomes 0; as no row is all zeros, the result differs from the real
        // address in at least one part.
        int dSlot, dPort, dDevice;
    } targets[] = {{"other slot", 1, 0, 0}, {"other port", 0, 1, 0}, {"other device", 0, 0, 1}, {"all others", 3, 5, 7}};
    for (bool online : {false, true}) {
        for (const Case& t : targets) {
            SCOPED_TRACE(std::string(online ? "online, " : "offline, ") + t.name);
            LocalScale s;
            s.co().Allow({"SOStatusUpdate"});
            ASSERT_TRUE(s.OpenClaimEnable(true));
            if (online) {
                // Offline for real first, so that a wrong online would show.
                s.sim().SetOnline(false);
                ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
                Fence();
                s.co().m_calls.clear();
            }
            const long state = s.so().GetNumber(PIDX_PowerState);
            s.co().Allow({"none"});
            const auto a = s.address();
            // The address alone must rule the message out, so each target is tried with both
            // subtypes.
            for (unsigned subtype : {0u, 2u}) {
                s.PostDevice(online ? POSM_SYS_DEVICE_ONLINE : POSM_SYS_DEVICE_OFFLINE, (a.slot + t.dSlot) & 0xFF,
                             (a.port + t.dPort) & 0xFF, (a.device + t.dDevice) & 0xFF, subtype);
            }
            Fence();
            // The expected value is the opposite of the message sent: an online scale gets offline
            // messages and must stay 1, an offline one gets online messages and must stay 0.
            EXPECT_EQ(online ? 0 : 1, s.scale().Device().Online());
            EXPECT_EQ(state, s.so().GetNumber(PIDX_PowerState));
            EXPECT_EQ(0u, s.QueueSize());
            EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
        }
    }
}

TEST(Notifications, RepeatedMessagesAreHandledEachTime) {
    LocalScale s;
    s.co().Allow({"SOStatusUpdate"});
    ASSERT_TRUE(s.OpenClaimEnable(true));
    s.PostDevice(POSM_SYS_DEVICE_OFFLINE);
    s.PostDevice(POSM_SYS_DEVICE_OFFLINE);
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 2));
    s.PostDevice(POSM_SYS_DEVICE_ONLINE);
    s.PostDevice(POSM_SYS_DEVICE_ONLINE);
    // The count is a running total, as the calls are not cleared in between: two offline events
    // plus two online ones.
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 4));
    Fence();
    EXPECT_EQ(0u, s.QueueSize());
    EXPECT_EQ("SOStatusUpdate(2004) SOStatusUpdate(2004) SOStatusUpdate(2001) SOStatusUpdate(2001) ",
              Describe(s.co().m_calls));
}

// A notice the device posted while the application did not pump (a silent
// serial scale goes offline as it is acquired) counts before Claim returns
// and before enabling tests the online state: the application gets 108 from
// DeviceEnabled at once, not a failed read later.
TEST(Notifications, NoticesWaitingForTheWindowCountAtClaimAndAtEnabling) {
    for (bool duringClaim : {true, false}) {
        SCOPED_TRACE(duringClaim ? "posted before Claim returns" : "posted before DeviceEnabled");
        LocalScale s;
        s.co().Allow({"none"});
        ASSERT_EQ(0, s.Open());
        // Nothing here pumps messages from now on: the notice waits in the
        // window's queue until the service object handles it.
        if (duringClaim) {
            s.PostDevice(POSM_SYS_DEVICE_OFFLINE);
            EXPECT_EQ(0, s.so().Claim(1000));
            EXPECT_EQ(0, s.scale().Device().Online()) << "as Claim returns";
        } else {
            ASSERT_EQ(0, s.so().Claim(1000));
            s.PostDevice(POSM_SYS_DEVICE_OFFLINE);
        }
        ASSERT_TRUE(s.sim().SetOnline(false, false));  // and silent
        s.so().SetNumber(PIDX_DeviceEnabled, 1);
        EXPECT_EQ(OPOS_E_OFFLINE, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(0, s.so().GetNumber(PIDX_DeviceEnabled));
        long weight = 0;
        EXPECT_EQ(OPOS_E_OFFLINE, s.so().ReadWeight(&weight, 0)) << "not a failed read (111)";
    }
}

TEST(Notifications, OfflineArrivingWhileClaimWaitsIsHandledInTheWait) {
    for (bool fromSimulator : {false, true}) {
        SCOPED_TRACE(fromSimulator ? "posted by the simulator" : "posted by a second thread");
        LocalScale s;
        ASSERT_EQ(0, s.Open());
        ScaleChild other(s.key().name(), 3000);
        // The other process must hold the claim before Claim is called below, or Claim could
        // succeed at once and never wait.
        ASSERT_TRUE(other.WaitClaimed()) << "scalechild could not claim";

        // Window, address word and simulator client are set up before the thread starts, so the
        // thread doesn't use the LocalScale object itself.
        const HWND window = s.window();
        const long word = localscale::DeviceWord(s.address().slot, s.address().port, s.address().device, 0);
        simclient::Scale sim(s.address());
        std::thread poster([&] {
            // Give Claim time to start waiting; the message is handled
            // inside the wait whenever it comes.
            ::Sleep(300);
            // The direct post casts through uint32_t so that a word with its top bit set is not
            // sign-extended in a 64-bit WPARAM: 0x80000000 would otherwise become
            // 0xFFFFFFFF80000000.
            if (fromSimulator)
                sim.SetOnline(false);
            else
                ::PostMessageW(window, POSM_SYS_DEVICE_OFFLINE, static_cast<WPARAM>(static_cast<uint32_t>(word)), 0);
        });
        const long rc = s.so().Claim(3000);
        // Read before anything else can pump messages, so a 0 here proves that the offline message
        // was handled inside Claim.
        const BOOL onlineAtReturn = s.scale().Device().Online();
        // No ASSERT may stand between the thread's start and this join: returning early would
        // destroy a joinable std::thread, which ends the process.
        poster.join();
        EXPECT_EQ(OPOS_E_TIMEOUT, rc) << "another process holds the claim";
        EXPECT_EQ(0, onlineAtReturn);
        EXPECT_EQ(0, s.so().GetNumber(PIDX_Claimed));
        EXPECT_EQ(OPOS_E_OFFLINE, s.so().CheckHealth(1));
        EXPECT_EQ(L"HCheck Not Responding", s.so().GetString(PIDX_CheckHealthText));
        EXPECT_TRUE(s.co().m_calls.empty()) << Describe(s.co().m_calls);
        s.sim().SetOnline(true);
        ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Online() == 1; }, kWait));
    }
}

TEST(Notifications, FromAnotherProcess) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable(true));
    const std::wstring address = localscale::Widen(simclient::FormatAddress(s.address()));
    s.co().Allow({"SOStatusUpdate"});
    ASSERT_EQ(0, localscale::RunProgram(L"..\\devicecontrol\\scalesim.exe", L"offline " + address));
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(2004, s.co().m_calls[0].args[0]);
    EXPECT_EQ(0, s.scale().Device().Online());
    EXPECT_EQ(2004, s.so().GetNumber(PIDX_PowerState));

    ASSERT_EQ(0, localscale::RunProgram(L"..\\devicecontrol\\scalesim.exe", L"online " + address));
    // The first event is still in the list, so the wait is for two calls and the online event is
    // at index 1.
    ASSERT_TRUE(s.WaitForCalls("SOStatusUpdate", 2));
    EXPECT_EQ(2001, s.co().m_calls[1].args[0]);
    EXPECT_EQ(1, s.scale().Device().Online());
    EXPECT_EQ(2001, s.so().GetNumber(PIDX_PowerState));
    for (const auto& c : s.co().m_calls) EXPECT_EQ(::GetCurrentThreadId(), c.thread);
}

}  // namespace
