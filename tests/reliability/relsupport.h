// Shared pieces of the reliability checks: process figures, run-size
// parameters, the claim lock, the event window of a session and a service
// object created in this process (so that its event-record and module-lock
// counters are the ones the test reads).
#pragma once
#include "platform/owners.h"
#include "support/simscale.h"
#include <cstdint>
#include <string>

namespace rel {

// Handles, threads (without Wine's own service threads) and private bytes of
// this process.
struct Figures {
    DWORD handles = 0;
    DWORD threads = 0;
    SIZE_T privateBytes = 0;
};
Figures Sample();
void Print(const char* label, const Figures& f);
// Every thread of this process with its description, for failure messages.
std::string DescribeThreads();

// A run-size parameter: "--name N" on the command line, else the environment
// variable env, else fallback.
unsigned long long Param(const char* name, const char* env, unsigned long long fallback);
// True when the long forms were asked for (--gtest_also_run_disabled_tests).
bool LongForm();

// The named claim lock every scale service object shares. The test keeps a
// handle of its own so that the lock's state stays observable between
// sessions.
class ClaimLock {
public:
    ClaimLock();
    bool Free() const;
    HANDLE get() const { return m_h.get(); }
private:
    plat::unique_handle m_h;
};

// The event window of the newest PosInitialize this process made for the
// device, read from the simulator's call log; null if none.
HWND EventWindowOf(const simclient::DeviceAddress& a, uint32_t afterSeq = 0);

// Creates a service object in this process (not through COM) and hands it to
// the client, which owns it from then on.
void CreateLocal(ScaleClient& so);

// Live event records and module locks of the in-process service object code.
long LiveRecords();
long ModuleLocks();

// The process's thread count once a first session has run: Wine and
// GoogleTest start threads of their own on first use, which stay.
DWORD BaselineThreads();

// Waits, pumping messages, for the thread count to fall to at most limit.
bool WaitForThreads(DWORD limit, DWORD ms = 5000);

// The OPOS result codes a method may return.
bool IsOposCode(long rc);

// A small deterministic generator (xorshift64*), seedable from the command line.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next() {
        m_s ^= m_s >> 12;
        m_s ^= m_s << 25;
        m_s ^= m_s >> 27;
        return m_s * 2685821657736338717ull;
    }
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
private:
    uint64_t m_s;
};

}  // namespace rel
