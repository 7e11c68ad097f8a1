// Long-running session cycles: nothing may accumulate in the process (handles,
// threads, private memory, event records, module locks) however many times a
// Control Object creates, uses and releases the service object.
//
// Short form (CI): 300 cycles each. Long form by hand:
//   reliability_soak.exe --gtest_also_run_disabled_tests --gtest_filter=*DISABLED_*
// with the size from --cycles N or SCALE_SOAK_CYCLES (default 10000).
#include "reliability/relsupport.h"
#include <gtest/gtest.h>
#include <functional>

namespace {

// Growth allowed after warm-up: a few handles and threads that Wine or COM
// may create lazily, and some heap slack.
constexpr long kHandleAllowance = 40;
constexpr long kThreadAllowance = 3;
constexpr long long kPrivateAllowance = 6ll * 1024 * 1024;

using DllCanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

// Runs body(cycle) n times, printing figures at the start, every 10% and at
// the end, and fails when any grows beyond its allowance over the figures
// taken after warm-up (the first tenth, at least 10 cycles).
void RunCycles(const char* name, unsigned long long n, const std::function<bool(unsigned long long)>& body) {
    const unsigned long long warm = n / 10 < 10 ? (n < 10 ? n : 10) : n / 10;
    const unsigned long long step = n / 10 ? n / 10 : 1;
    printf("[soak] %s: %llu cycles\n", name, n);
    rel::Print("start", rel::Sample());
    rel::Figures base{}, peak{};
    bool haveBase = false;
    for (unsigned long long i = 0; i < n; ++i) {
        if (!body(i)) {
            ADD_FAILURE() << name << ": cycle " << i << " failed";
            break;
        }
        if (i + 1 == warm) {
            // Let the simulator's watcher thread of the last cycle finish.
            rel::WaitForThreads(rel::Sample().threads - 1, 300);
            base = peak = rel::Sample();
            haveBase = true;
            rel::Print("after warm-up", base);
        }
        if ((i + 1) % step == 0 || i + 1 == n) {
            rel::Figures f = rel::Sample();
            char label[32];
            snprintf(label, sizeof label, "%llu%% (%llu)", (i + 1) * 100 / n, i + 1);
            rel::Print(label, f);
            if (haveBase) {
                if (f.handles > peak.handles) peak.handles = f.handles;
                if (f.threads > peak.threads) peak.threads = f.threads;
                if (f.privateBytes > peak.privateBytes) peak.privateBytes = f.privateBytes;
            }
        }
    }
    rel::WaitForThreads(base.threads, 2000);
    const rel::Figures end = rel::Sample();
    rel::Print("end", end);
    if (!haveBase) return;
    const long dh = static_cast<long>(end.handles) - static_cast<long>(base.handles);
    const long dt = static_cast<long>(end.threads) - static_cast<long>(base.threads);
    const long long dm = static_cast<long long>(end.privateBytes) - static_cast<long long>(base.privateBytes);
    printf("[soak] %s growth after warm-up: handles %+ld threads %+ld private %+lld KiB (peak handles %lu)\n", name,
           dh, dt, dm / 1024, static_cast<unsigned long>(peak.handles));
    EXPECT_LE(dh, kHandleAllowance) << name << ": handles grow";
    EXPECT_LE(dt, kThreadAllowance) << name << ": threads grow";
    EXPECT_LE(dm, kPrivateAllowance) << name << ": private bytes grow";
}

// One full session through COM, as a Control Object runs it. A failing step
// is named in the test output.
#define STEP(cond)                                                             \
    do {                                                                       \
        if (!(cond)) {                                                         \
            ADD_FAILURE() << "cycle " << cycle << ": " #cond << " failed (ResultCode " \
                          << f.so().GetNumber(PIDX_ResultCode) << ", extended "      \
                          << f.so().GetNumber(PIDX_ResultCodeExtended) << ")";       \
            return false;                                                      \
        }                                                                      \
    } while (0)

bool FullSession(SimScaleFixture& f, unsigned long long cycle) {
    f.co().m_calls.clear();
    const long raw = static_cast<long>(100 + cycle % 500);
    f.sim().SetWeight(raw);
    STEP(f.Open() == 0);
    STEP(f.so().Claim(1000) == 0);
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    STEP(f.so().GetNumber(PIDX_DeviceEnabled) == 1);
    long w = -1;
    STEP(f.so().ReadWeight(&w, 1000) == 0);
    STEP(w == raw * 10);
    // Asynchronous: the record waits in the queue until data events are
    // enabled, then arrives as one data event.
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    long untouched = 0;
    STEP(f.so().ReadWeight(&untouched, 1000) == 0);
    STEP(plat::PumpUntil([&] { return f.so().GetNumber(PIDX_DataCount) == 1; }));
    if (cycle == 0) rel::Print("session open", rel::Sample());
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    STEP(f.WaitForCalls("SOData", 1));
    STEP(f.co().CallsOf("SOData")[0].args[0] == raw * 10);
    f.so().SetNumber(PIDXScal_AsyncMode, 0);
    f.so().SetNumber(PIDX_DeviceEnabled, 0);
    STEP(f.so().Release() == 0);
    STEP(f.so().Close() == 0);
    f.so().Reset();  // the object goes
    return true;
}
#undef STEP

HRESULT QueryDllCanUnloadNow() {
    HMODULE m = ::GetModuleHandleA("VarnOposScale.dll");
    if (!m) return S_OK;  // already unloaded
    auto fn = reinterpret_cast<DllCanUnloadNowFn>(reinterpret_cast<void*>(::GetProcAddress(m, "DllCanUnloadNow")));
    return fn ? fn() : E_FAIL;
}

void SessionSoak(unsigned long long n) {
    rel::ClaimLock lock;
    SimScaleFixture f;
    f.co().AllowAny();
    RunCycles("session", n, [&](unsigned long long i) { return FullSession(f, i); });
    EXPECT_TRUE(lock.Free());
    EXPECT_EQ(S_OK, QueryDllCanUnloadNow()) << "the DLL still counts objects";
    ::CoFreeUnusedLibraries();
}

// Open and close only: the event window and both worker threads come and go,
// with an in-process object so that its counters can be read.
void OpenCloseSoak(unsigned long long n) {
    SimScaleFixture f;
    const long locks = rel::ModuleLocks();
    RunCycles("open-close", n, [&](unsigned long long) {
        ScaleClient so;
        rel::CreateLocal(so);
        if (!so.get()) return false;
        if (so.Open(f.key().name(), f.co().GetIDispatch()) != 0) return false;
        if (so.Close() != 0) return false;
        so.Reset();
        return rel::LiveRecords() == 0 && rel::ModuleLocks() == locks;
    });
    EXPECT_EQ(0, rel::LiveRecords());
    EXPECT_EQ(locks, rel::ModuleLocks());
}

unsigned long long Cycles(unsigned long long fallback) { return rel::Param("cycles", "SCALE_SOAK_CYCLES", fallback); }

TEST(Soak, SessionCycles) { SessionSoak(Cycles(300)); }
TEST(Soak, OpenCloseCycles) { OpenCloseSoak(Cycles(300)); }
TEST(Soak, DISABLED_SessionCyclesLong) { SessionSoak(Cycles(10000)); }
TEST(Soak, DISABLED_OpenCloseCyclesLong) { OpenCloseSoak(Cycles(10000)); }

}  // namespace
