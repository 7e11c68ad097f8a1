// A service object created in the test's own process (not through COM) and
// opened against a simulated scale of its own address. Its members are then
// readable and drivable directly: the event queue, the in-flight hand-over,
// the error response, the online flag, and the count of live event records,
// which must be back to zero once the object is gone.
//
// Also here: a fence that waits until every message posted to this thread so
// far has been handled, the packing of device notification words, and
// running a program of the build.
#pragma once
#include "service/scale.h"
#include "simulated/simclient.h"
#include "support/childproc.h"
#include "support/testco.h"
#include "support/testutil.h"
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

namespace localscale {

// The device subsystem's notification word: slot, port, device, subtype.
inline long DeviceWord(unsigned slot, unsigned port, unsigned device, unsigned subtype) {
    return static_cast<long>((slot & 0xFF) << 24 | (port & 0xFF) << 16 | (device & 0xFF) << 8 | (subtype & 0xFF));
}

// Handles every message posted to this thread before the call, and whatever
// those handlers post to it in turn before the fence comes up. Posted
// messages are retrieved in the order they were posted, so when the fence's
// own thread message comes out, everything posted before it has been
// dispatched. False (with a failure) if the fence never comes out.
inline bool Fence(DWORD ms = 10000) {
    static const UINT kFenceMessage = WM_APP + 0x2F1;
    static std::atomic<long> serial{0};
    const long mine = ++serial;
    ::PostThreadMessageW(::GetCurrentThreadId(), kFenceMessage, static_cast<WPARAM>(mine), 0);
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!msg.hwnd && msg.message == kFenceMessage && static_cast<long>(msg.wParam) == mine) return true;
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (::GetTickCount64() >= end) {
            ADD_FAILURE() << "the message fence never came out";
            return false;
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

// Runs a program of the build (path relative to the test program's folder)
// and waits for it; returns its exit code, or -1 when it cannot be started
// or does not end within ms.
inline long RunProgram(const std::wstring& relative, const std::wstring& arguments, DWORD ms = 60000) {
    ChildProcess program(relative, arguments);
    return program.Wait(ms);
}

inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The in-process service object with its simulated scale and registry entry.
class LocalScale {
public:
    // device: the device number of the scale's address (0: a unique one).
    // co: the Control Object to open with (null: a TestControlObject).
    explicit LocalScale(unsigned device = 0, IDispatch* co = nullptr)
        : m_sim(NextAddress(device)), m_key("LocalScale") {
        m_sim.Reset();
        m_key.Set(nullptr, "VARNOPOS.SCALE.SO");
        m_key.SetAddress(m_sim.address().slot, m_sim.address().port, m_sim.address().device);
        if (co) {
            m_coDispatch = co;
            m_coDispatch->AddRef();
        } else {
            m_co = new TestControlObject();
            m_coDispatch = m_co->GetIDispatch();
        }
        m_seqAtStart = simclient::LastLogSeq();
    }

    ~LocalScale() {
        Destroy();
        if (m_co)
            m_co->ExternalRelease();
        else
            m_coDispatch->Release();
        m_sim.Reset();
    }
    LocalScale(const LocalScale&) = delete;
    LocalScale& operator=(const LocalScale&) = delete;

    // Creates the object (once), closed.
    CScale& Create() {
        if (!m_scale) {
            m_scale = new CScale();
            m_so.Attach(m_scale->GetIDispatch(), false);
        }
        return *m_scale;
    }

    // Creates the object (once) and opens it.
    long Open() {
        Create();
        return m_so.Open(m_key.name(), m_coDispatch);
    }

    // Open, Claim(1000), optionally PowerNotify 1, and DeviceEnabled 1.
    bool OpenClaimEnable(bool powerNotify = false) {
        long rc = Open();
        EXPECT_EQ(0, rc) << "OpenService";
        if (rc != 0) return false;
        rc = m_so.Claim(1000);
        EXPECT_EQ(0, rc) << "Claim";
        if (rc != 0) return false;
        if (powerNotify) {
            m_so.SetNumber(PIDX_PowerNotify, 1);
            EXPECT_EQ(0, m_so.GetNumber(PIDX_ResultCode)) << "PowerNotify";
        }
        m_so.SetNumber(PIDX_DeviceEnabled, 1);
        rc = m_so.GetNumber(PIDX_ResultCode);
        EXPECT_EQ(0, rc) << "DeviceEnabled";
        return rc == 0;
    }

    // Closes (bringing the scale back online first, as Close refuses while
    // offline), lets the posted work settle, releases the object and checks
    // that every event record is gone.
    void Destroy() {
        if (!m_scale) return;
        if (m_scale->State() != OPOS_S_CLOSED) {
            if (m_scale->Device().Online() == 0 && window()) {
                // Close refuses while offline: bring the scale back first,
                // through the same notification the device subsystem sends.
                m_sim.SetOnline(true, false);
                PostDevice(POSM_SYS_DEVICE_ONLINE);
                Fence();
            }
            EXPECT_EQ(0, m_so.Close()) << "Close";
        }
        Fence();
        m_so.Reset();
        EXPECT_EQ(1u, m_scale->RefCount()) << "references left on the service object";
        m_scale->ExternalRelease();
        m_scale = nullptr;
        Fence();
        EXPECT_EQ(0, CScaleEvent::LiveCount()) << "event records left alive";
    }

    CScale& scale() { return *m_scale; }
    ScaleClient& so() { return m_so; }
    TestControlObject& co() { return *m_co; }
    simclient::Scale& sim() { return m_sim; }
    ScaleKey& key() { return m_key; }
    simclient::DeviceAddress address() const { return m_sim.address(); }

    HWND window() const { return m_scale ? m_scale->Events().WindowHandle() : nullptr; }
    CEventInterface* events() const { return m_scale ? m_scale->Events().Window() : nullptr; }

    // The window handle this process's service object gave the simulated
    // control for this device (the windowHandle attribute of the last
    // PosInitialize), as any process can see it in the simulator's log.
    HWND WindowFromLog() const {
        std::vector<simclient::LogEntry> log;
        if (!simclient::ReadLog(&log, m_seqAtStart)) return nullptr;
        HWND found = nullptr;
        for (const auto& e : log) {
            if (e.op != "PosInitialize" || e.pid != ::GetCurrentProcessId()) continue;
            const simclient::Attribute* slot = e.Find("slotNumber");
            const simclient::Attribute* port = e.Find("portNumber");
            const simclient::Attribute* dev = e.Find("deviceNumber");
            const simclient::Attribute* w = e.Find("windowHandle");
            if (slot && port && dev && w && slot->value == address().slot && port->value == address().port &&
                dev->value == address().device)
                found = reinterpret_cast<HWND>(static_cast<uintptr_t>(w->value));
        }
        return found;
    }

    // Device requests (PosIOCtl) with this code sent by this process since
    // the object was made.
    int CountRequests(long request) const {
        std::vector<simclient::LogEntry> log;
        if (!simclient::ReadLog(&log, m_seqAtStart)) return -1;
        int n = 0;
        for (const auto& e : log)
            if (e.op == "PosIOCtl" && e.request == request && e.pid == ::GetCurrentProcessId()) ++n;
        return n;
    }

    // The kinds of the queued records, head first (read on the window's
    // thread, which is this one).
    std::vector<long> QueueKinds() const {
        std::vector<long> kinds;
        if (CEventInterface* w = events())
            for (const CScaleEvent* r : w->QueuedRecords()) kinds.push_back(r ? r->m_lEventType : 0);
        return kinds;
    }
    std::vector<long> QueueParams() const {
        std::vector<long> p;
        if (CEventInterface* w = events())
            for (const CScaleEvent* r : w->QueuedRecords()) p.push_back(r ? r->m_lParam1 : 0);
        return p;
    }
    std::size_t QueueSize() const { return events() ? events()->QueuedRecords().size() : 0; }

    // Hands records to the window as the weighing thread does, and waits
    // until the window has taken them.
    void Queue(std::initializer_list<CScaleEvent*> records) {
        for (CScaleEvent* r : records) m_scale->DoQueueEvents(std::unique_ptr<CScaleEvent>(r));
        Fence();
    }

    // Posts a device notification to the event window; the address bytes
    // default to this scale's.
    void PostDevice(UINT msg, int slot = -1, int port = -1, int device = -1, unsigned subtype = 0) {
        const simclient::DeviceAddress a = address();
        const long w = DeviceWord(slot < 0 ? a.slot : static_cast<unsigned>(slot),
                                  port < 0 ? a.port : static_cast<unsigned>(port),
                                  device < 0 ? a.device : static_cast<unsigned>(device), subtype);
        EXPECT_TRUE(::PostMessageW(window(), msg, static_cast<WPARAM>(static_cast<uint32_t>(w)), 0));
    }

    bool WaitForCalls(const std::string& name, std::size_t n, DWORD ms = 10000) {
        return plat::PumpUntil([&] { return m_co->Count(name) >= n; }, ms);
    }

private:
    static simclient::DeviceAddress NextAddress(unsigned device) {
        // A few fixed addresses of their own (slot 0xE6), reused by every
        // test and every program: objects here never overlap in time (the
        // programs hold the scale lock), each starts with a reset scale, and
        // the simulator remembers only a limited number of addresses.
        simclient::DeviceAddress a;
        a.slot = 0xE6;
        a.port = static_cast<uint8_t>(device != 0 ? 0x61 : 0x60);
        a.device = static_cast<uint8_t>(device != 0 ? device : 3);
        return a;
    }

    simclient::Scale m_sim;
    ScaleKey m_key;
    ScaleClient m_so;
    CScale* m_scale = nullptr;
    TestControlObject* m_co = nullptr;
    IDispatch* m_coDispatch = nullptr;
    uint32_t m_seqAtStart = 0;
};

// The simulated scale goes offline (or comes back), and the test waits
// until the service object's device has heard of it.
inline void GoOffline(LocalScale& s) {
    ASSERT_TRUE(s.sim().SetOnline(false));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Online() == 0; }, 10000));
}

inline void ComeOnline(LocalScale& s) {
    ASSERT_TRUE(s.sim().SetOnline(true));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Online() == 1; }, 10000));
}

}  // namespace localscale
