// An opened, claimed and enabled service object on a simulated scale of
// its own, shared by the families that read, storm and idle.
#pragma once
#include "benchco.h"
#include "platform/opos.h"
#include "simulated/simclient.h"
#include "support/testutil.h"
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr long kSettledWeight = 1234;
// The simulated scales used, at port 1, device 2: reads, storm, open, idle.
constexpr unsigned kBenchSlots[4] = {0x30, 0x31, 0x32, 0x33};
// The statistics' two entries (counted at 1.13, not at 1.7).
constexpr unsigned kStatsBenchSlots[2] = {0x34, 0x35};

// A service object opened on a fresh device entry of the simulated scale,
// with the benchmark's Control Object on this thread.
class Session {
public:
    Session(const char* prefix, unsigned slot, unsigned port, unsigned device)
        : m_key(prefix), m_sim({static_cast<uint8_t>(slot), static_cast<uint8_t>(port), static_cast<uint8_t>(device)}) {
        m_key.SetAddress(slot, port, device);
        m_addr[0] = slot;
        m_addr[1] = port;
        m_addr[2] = device;
    }
    ~Session() { Stop(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Open, claim and enable; with powerNotify, PowerNotify is set to 1
    // before enabling. Empty on success, else what failed.
    std::string Start(bool powerNotify) {
        if (!m_sim.Reset()) return "the simulator's shared state is not reachable";
        if (!m_sim.SetWeight(kSettledWeight)) return "simulator SetWeight failed";
        if (FAILED(m_so.Create())) return "CoCreateInstance(VARNOPOS.SCALE.SO) failed";
        const uint32_t logFrom = simclient::LastLogSeq();
        long rc = m_so.Open(m_key.name(), m_co.GetIDispatch());
        if (rc != OPOS_SUCCESS) return "OpenService returned " + std::to_string(rc);
        m_open = true;
        rc = m_so.Claim(2000);
        if (rc != OPOS_SUCCESS) return "ClaimDevice returned " + std::to_string(rc);
        if (powerNotify) {
            m_so.SetNumber(PIDX_PowerNotify, 1);
            if (m_so.GetNumber(PIDX_PowerNotify) != 1) return "PowerNotify could not be set";
        }
        m_so.SetNumber(PIDX_DeviceEnabled, 1);
        if (m_so.GetNumber(PIDX_DeviceEnabled) != 1)
            return "DeviceEnabled stayed 0, ResultCode " + std::to_string(m_so.GetNumber(PIDX_ResultCode));
        FindWindowHandle(logFrom);
        return std::string();
    }

    void Stop() {
        if (m_open) {
            m_so.SetNumber(PIDX_DeviceEnabled, 0);
            m_so.Release();
            m_so.Close();
            m_open = false;
        }
        m_so.Reset();
    }

    ScaleClient& so() { return m_so; }
    BenchControlObject& co() { return m_co; }
    simclient::Scale& sim() { return m_sim; }
    HWND window() const { return m_window; }
    const std::string& name() const { return m_key.name(); }
    // A value of the device entry, set before Start ("UposVersion").
    void SetEntryValue(const char* value, const std::string& text) { m_key.Set(value, text); }
    unsigned slot() const { return m_addr[0]; }
    unsigned port() const { return m_addr[1]; }
    unsigned device() const { return m_addr[2]; }

private:
    // The event window's handle, as the simulated control received it in
    // this process's PosInitialize.
    void FindWindowHandle(uint32_t after) {
        std::vector<simclient::LogEntry> log;
        if (!simclient::ReadLog(&log, after)) return;
        for (const auto& e : log) {
            if (e.op != "PosInitialize" || e.pid != ::GetCurrentProcessId()) continue;
            if (const simclient::Attribute* a = e.Find("windowHandle"))
                m_window = reinterpret_cast<HWND>(static_cast<uintptr_t>(a->value));
        }
    }

    ScaleKey m_key;
    simclient::Scale m_sim;
    unsigned m_addr[3] = {};
    BenchControlObject m_co;
    ScaleClient m_so;
    bool m_open = false;
    HWND m_window = nullptr;
};

}  // namespace bench
