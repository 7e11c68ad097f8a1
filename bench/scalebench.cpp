// scalebench: the service object's performance figures, measured inside one
// process with QueryPerformanceCounter against the simulated scale. Every
// ratio is measured side by side in the same run, repetition by repetition;
// each figure prints its median and spread. The final table compares each
// figure with its goal.
//
//   scalebench [--quick] [--only name,name...]
//
// --quick runs every part briefly, to show the program still works; its
// figures are not meant to be compared. Names for --only: dispatch, sync,
// async, storm, open, idle, memory, live, serial (the serial line needs the
// emulated scales scripts/bench.sh starts).
#include "benchco.h"
#include "device/names.h"
#include "livebench.h"
#include "stddisp.h"
#include "device/openattributes.h"
#include "device/posaccess.h"
#include "service/scale.h"
#include "simulated/simclient.h"
#include "config/config.h"
#include "support/testutil.h"
#include <psapi.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- options

struct Options {
    bool quick = false;
    std::vector<std::string> only;
    bool Wants(const char* name) const {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    }
};

// ------------------------------------------------------------- statistics

struct Stats {
    std::size_t n = 0;
    double median = 0, p10 = 0, p90 = 0, p99 = 0, min = 0, max = 0;
};

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const double pos = q * static_cast<double>(sorted.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = quantile(v, 0.5);
    s.p10 = quantile(v, 0.1);
    s.p90 = quantile(v, 0.9);
    s.p99 = quantile(v, 0.99);
    s.min = v.front();
    s.max = v.back();
    return s;
}

void print_stats(const char* label, const char* unit, const Stats& s) {
    printf("  %-44s median %10.3f %s   min %10.3f   max %10.3f   (n=%zu)\n", label, s.median, unit, s.min, s.max,
           s.n);
}

void print_stats_p(const char* label, const char* unit, const Stats& s) {
    printf("  %-44s median %10.3f %s   p10 %10.3f   p90 %10.3f   p99 %10.3f   max %10.3f   (n=%zu)\n", label,
           s.median, unit, s.p10, s.p90, s.p99, s.max, s.n);
}

// ------------------------------------------------------------ result table

enum class Verdict { Met, NotMet, Info, Failed };

struct Row {
    std::string figure, value, goal;
    Verdict verdict;
};

std::vector<Row> g_rows;
bool g_failed = false;  // a part could not run, or lost or reordered events

std::string fmt(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

void add_row(const std::string& figure, const std::string& value, const std::string& goal, Verdict v) {
    g_rows.push_back({figure, value, goal, v});
    if (v == Verdict::Failed) g_failed = true;
}

void fail_row(const std::string& figure, const std::string& why) {
    printf("  FAILED: %s: %s\n", figure.c_str(), why.c_str());
    add_row(figure, "not measured: " + why, "", Verdict::Failed);
}

Verdict verdict(bool met) { return met ? Verdict::Met : Verdict::NotMet; }

// ----------------------------------------------------------------- pumping

// --------------------------------------------------------------- raw calls

// The service object's DISPIDs (table positions plus one).
enum : DISPID {
    kGetPropertyNumber = 1,
    kReadWeight = 16,
};

// One Invoke of GetPropertyNumber(index) with arguments built once.
struct PropertyCall {
    VARIANT arg;
    DISPPARAMS dp;
    VARIANT result;
    explicit PropertyCall(long index) {
        arg = plat::vLong(index);
        dp = {&arg, nullptr, 1, 0};
        VariantInit(&result);
    }
    HRESULT Run(IDispatch* d, DISPID id) {
        return d->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    }
};

// One Invoke of ReadWeight(&weight, timeout).
struct ReadWeightCall {
    long weight = 0;
    VARIANT args[2];  // reversed: Timeout, pWeightData
    DISPPARAMS dp;
    VARIANT result;
    explicit ReadWeightCall(long timeout) {
        args[0] = plat::vLong(timeout);
        args[1] = plat::vLongRef(&weight);
        dp = {args, nullptr, 2, 0};
        VariantInit(&result);
    }
    long Run(IDispatch* d) {
        const HRESULT hr =
            d->Invoke(kReadWeight, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
        if (FAILED(hr)) return static_cast<long>(hr);
        return V_VT(&result) == VT_I4 ? V_I4(&result) : -999;
    }
};

// ---------------------------------------------------------------- sessions

constexpr long kSettledWeight = 1234;
// The simulated scales used, at port 1, device 2: reads, storm, open, idle.
constexpr unsigned kBenchSlots[4] = {0x30, 0x31, 0x32, 0x33};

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

// ------------------------------------------------------------ 1. dispatch

void bench_dispatch(const Options& o) {
    printf("\n[dispatch] GetPropertyNumber: our IDispatch, the platform's standard dispatch, a direct call\n");
    ScaleClient so;
    if (FAILED(so.Create())) return fail_row("dispatch", "CoCreateInstance(VARNOPOS.SCALE.SO) failed");
    StdDispatchReference ref;
    const char* step = "";
    const HRESULT hr = ref.Create(&step);
    if (FAILED(hr)) {
        char why[96];
        snprintf(why, sizeof why, "standard dispatch: %s failed, 0x%08lx", step, static_cast<unsigned long>(hr));
        return fail_row("dispatch", why);
    }
    IDispatch* ours = so.get();
    IDispatch* standard = ref.dispatch();
    IBenchScale* volatile direct = ref.direct();

    const int calls = o.quick ? 20000 : 200000;
    const int reps = o.quick ? 3 : 9;
    PropertyCall oursCall(PIDX_ServiceObjectVersion), stdCall(PIDX_ServiceObjectVersion);
    LONG directValue = 0;

    auto run_ours = [&] {
        const long long t0 = NowTicks();
        for (int i = 0; i < calls; ++i) oursCall.Run(ours, kGetPropertyNumber);
        return TicksToMs(NowTicks() - t0) * 1e6 / calls;
    };
    auto run_std = [&] {
        const long long t0 = NowTicks();
        for (int i = 0; i < calls; ++i) stdCall.Run(standard, ref.dispid());
        return TicksToMs(NowTicks() - t0) * 1e6 / calls;
    };
    auto run_direct = [&] {
        const long long t0 = NowTicks();
        for (int i = 0; i < calls; ++i) direct->GetPropertyNumber(PIDX_ServiceObjectVersion, &directValue);
        return TicksToMs(NowTicks() - t0) * 1e6 / calls;
    };

    // Warm-up, and a check that all three answer.
    for (int i = 0; i < 1000; ++i) {
        oursCall.Run(ours, kGetPropertyNumber);
        stdCall.Run(standard, ref.dispid());
        direct->GetPropertyNumber(PIDX_ServiceObjectVersion, &directValue);
    }
    if (V_VT(&oursCall.result) != VT_I4 || V_I4(&oursCall.result) != 1007600)
        return fail_row("dispatch", "our GetPropertyNumber gave a wrong answer");
    if (V_VT(&stdCall.result) != VT_I4 || V_I4(&stdCall.result) != PIDX_ServiceObjectVersion + 1)
        return fail_row("dispatch", "the standard dispatch gave a wrong answer");

    std::vector<double> vOurs, vStd, vDirect, ratio, ratioDirect;
    for (int r = 0; r < reps; ++r) {
        double a = 0, b = 0, c = 0;
        // The order rotates, so that no variant always runs first.
        switch (r % 3) {
        case 0: a = run_ours(); b = run_std(); c = run_direct(); break;
        case 1: b = run_std(); c = run_direct(); a = run_ours(); break;
        default: c = run_direct(); a = run_ours(); b = run_std(); break;
        }
        vOurs.push_back(a);
        vStd.push_back(b);
        vDirect.push_back(c);
        ratio.push_back(a / b);
        ratioDirect.push_back(a / c);
    }
    const Stats sOurs = stats_of(vOurs), sStd = stats_of(vStd), sDirect = stats_of(vDirect), sRatio = stats_of(ratio);
    printf("  %d calls per repetition, %d repetitions\n", calls, reps);
    print_stats("our Invoke", "ns", sOurs);
    print_stats("standard dispatch (CreateStdDispatch) Invoke", "ns", sStd);
    print_stats("direct virtual call (floor)", "ns", sDirect);
    print_stats("ratio ours / standard", "  ", sRatio);
    print_stats("ratio ours / direct", "  ", stats_of(ratioDirect));
    add_row("dispatch: ours / standard dispatch", fmt("%.3f", sRatio.median) + " (" + fmt("%.0f", sOurs.median) +
                                                      " vs " + fmt("%.0f", sStd.median) + " ns)",
            "<= 0.5", verdict(sRatio.median <= 0.5));
    add_row("dispatch: ours, per call", fmt("%.0f ns", sOurs.median) + " (direct " + fmt("%.1f ns)", sDirect.median),
            "", Verdict::Info);
}

// ---------------------------------------------------------- 2. sync read

// A control instance of the benchmark's own, opened on the session's scale:
// the floor's PosRead goes through it exactly as the service object's does.
class FloorControl {
public:
    ~FloorControl() {
        if (m_handle > 0) m_pa.PosClose(m_handle);
        if (m_initialized) m_pa.PosTerm(nullptr);
        m_pa.Disconnect();
    }
    std::string Open(const Session& s) {
        if (m_pa.Connect(kDeviceControlProgId) != 0) return "the simulated control could not be created";
        static const char* const names[7] = {"slotNumber", "portNumber",  "deviceNumber", "queueHandle",
                                             "windowHandle", "oposType", "weightMode"};
        const uint32_t values[7] = {s.slot(), s.port(), s.device(), 0, 0, 9000, 0};
        for (int i = 0; i < 7; ++i) m_list[i] = {PosAddressValue(names[i]), values[i]};
        if (m_pa.PosInitialize(m_list, 6) < 0) return "PosInitialize failed";
        m_initialized = true;
        m_handle = m_pa.PosOpen("ScaleBench", "PosScale", m_list, 7);
        if (m_handle <= 0) return "PosOpen failed";
        PosSetAddressVariant(&m_address, &m_record);
        m_args[0] = plat::vLong(sizeof(ScaleData));  // reversed: length, buffer, handle
        m_args[1] = plat::vVarRef(&m_address);
        m_args[2] = plat::vLong(m_handle);
        m_dp = {m_args, nullptr, 3, 0};
        VariantInit(&m_result);
        return std::string();
    }
    // One Invoke of PosRead; the byte count.
    long Read() {
        const HRESULT hr = m_pa.get()->Invoke(m_pa.m_dispidPos[CPosAccess::POS_READ], IID_NULL, LOCALE_SYSTEM_DEFAULT,
                                              DISPATCH_METHOD, &m_dp, &m_result, nullptr, nullptr);
        if (FAILED(hr)) return -1;
        return V_VT(&m_result) == VT_I4 ? V_I4(&m_result) : -1;
    }
    const ScaleData& record() const { return m_record; }

private:
    CPosAccess m_pa;
    PosAttribute m_list[7] = {};
    bool m_initialized = false;
    long m_handle = 0;
    ScaleData m_record = {};
    VARIANT m_address;
    VARIANT m_args[3];
    DISPPARAMS m_dp;
    VARIANT m_result;
};

void bench_sync(const Options& o, Session& s) {
    printf("\n[sync] ReadWeight with a settled weight, against one PosRead Invoke plus one trivial Invoke\n");
    s.so().SetNumber(PIDXScal_AsyncMode, 0);
    FloorControl floor;
    const std::string why = floor.Open(s);
    if (!why.empty()) return fail_row("sync ReadWeight", why);

    IDispatch* so = s.so().get();
    ReadWeightCall read(1000);
    PropertyCall trivial(PIDX_State);
    const long expected = kSettledWeight * 10;  // pound mode reports tenths

    long rc = read.Run(so);
    if (rc != OPOS_SUCCESS || read.weight != expected)
        return fail_row("sync ReadWeight", "ReadWeight returned " + std::to_string(rc) + ", weight " +
                                               std::to_string(read.weight));
    if (floor.Read() != 8 || floor.record().Value != kSettledWeight)
        return fail_row("sync ReadWeight", "the floor's PosRead did not return the settled record");

    const int calls = o.quick ? 50 : 500;
    const int reps = o.quick ? 3 : 9;
    std::vector<double> vRead, vFloor, ratio;
    int bad = 0;
    for (int r = 0; r < reps; ++r) {
        auto time_read = [&] {
            const long long t0 = NowTicks();
            for (int i = 0; i < calls; ++i)
                if (read.Run(so) != OPOS_SUCCESS) ++bad;
            return TicksToMs(NowTicks() - t0) * 1000.0 / calls;
        };
        auto time_floor = [&] {
            const long long t0 = NowTicks();
            for (int i = 0; i < calls; ++i) {
                if (floor.Read() != 8) ++bad;
                trivial.Run(so, kGetPropertyNumber);
            }
            return TicksToMs(NowTicks() - t0) * 1000.0 / calls;
        };
        double a, b;
        if (r % 2 == 0) {
            a = time_read();
            b = time_floor();
        } else {
            b = time_floor();
            a = time_read();
        }
        vRead.push_back(a);
        vFloor.push_back(b);
        ratio.push_back(a / b);
    }
    if (bad) return fail_row("sync ReadWeight", std::to_string(bad) + " calls failed");
    const Stats sRead = stats_of(vRead), sFloor = stats_of(vFloor), sRatio = stats_of(ratio);
    printf("  %d calls per repetition, %d repetitions\n", calls, reps);
    print_stats("ReadWeight (synchronous)", "us", sRead);
    print_stats("floor: PosRead Invoke + trivial Invoke", "us", sFloor);
    print_stats("ratio ReadWeight / floor", "  ", sRatio);
    add_row("sync ReadWeight / floor", fmt("%.3f", sRatio.median) + " (" + fmt("%.1f", sRead.median) + " vs " +
                                           fmt("%.1f us)", sFloor.median),
            "<= 1.5", verdict(sRatio.median <= 1.5));
}

// --------------------------------------------------------- 3. async read

// One asynchronous read: DataEventEnabled, ReadWeight, then pumping until
// SOData arrives. The latency in ms, or a negative number on failure.
double async_read(Session& s, ReadWeightCall& read) {
    BenchControlObject& co = s.co();
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    const long before = co.m_dataCount;
    const long long t0 = NowTicks();
    if (read.Run(s.so().get()) != OPOS_SUCCESS) return -1;
    if (!PumpUntil([&] { return co.m_dataCount != before; }, 5000, PumpCheck::AfterEachMessage)) return -2;
    if (co.m_lastData != kSettledWeight * 10) return -3;
    return TicksToMs(co.m_lastDataTicks - t0);
}

void bench_async(const Options& o, Session& s) {
    printf("\n[async] ReadWeight to SOData with a settled weight, Control Object pumping messages\n");
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    if (s.so().GetNumber(PIDXScal_AsyncMode) != 1) return fail_row("async latency", "AsyncMode could not be set");
    ReadWeightCall read(1000);
    const long errorsBefore = s.co().m_errorCount;

    // Reads spaced wider than the weighing thread's pause after each pass,
    // so that each one finds that thread waiting for work.
    const int samples = o.quick ? 5 : 100;
    const DWORD spacing = 130;
    std::vector<double> lat;
    for (int i = 0; i < samples; ++i) {
        PumpFor(spacing);
        const double ms = async_read(s, read);
        if (ms < 0) return fail_row("async latency", "read " + std::to_string(i) + " failed (" + fmt("%.0f)", ms));
        lat.push_back(ms);
    }
    const Stats sLat = stats_of(lat);
    printf("  %d reads, each %lu ms after the previous SOData\n", samples, static_cast<unsigned long>(spacing));
    print_stats_p("ReadWeight -> SOData latency", "ms", sLat);
    add_row("async ReadWeight -> SOData, median", fmt("%.3f ms", sLat.median), "< 2 ms", verdict(sLat.median < 2.0));
    add_row("async ReadWeight -> SOData, p99", fmt("%.3f ms", sLat.p99), "", Verdict::Info);

    // Back to back: the next read as soon as SOData arrived.
    const DWORD duration = o.quick ? 600 : 4000;
    std::vector<double> b2b;
    const long long t0 = NowTicks();
    long long last = t0;
    while (TicksToMs(NowTicks() - t0) < duration) {
        const double ms = async_read(s, read);
        if (ms < 0) return fail_row("async rate", "a back-to-back read failed (" + fmt("%.0f)", ms));
        b2b.push_back(ms);
        last = s.co().m_lastDataTicks;
    }
    const double rate = static_cast<double>(b2b.size()) * 1000.0 / TicksToMs(last - t0);
    printf("  back to back for %lu ms: %zu reads, %.2f reads/s\n", static_cast<unsigned long>(duration), b2b.size(),
           rate);
    print_stats_p("back-to-back latency", "ms", stats_of(b2b));
    if (s.co().m_errorCount != errorsBefore) return fail_row("async", "SOError arrived during the reads");
    // A read that arrives while the weighing pass still looks at its queue
    // (the pass checks for ClearInput for 1 ms after each record) is served
    // in the same pass; one that misses it waits out the 100 ms pause
    // after the pass, which is the tail of the back-to-back latencies.
    printf("  (reads arriving within a pass are served at once; one missing it waits the 100 ms pass pause)\n");
    add_row("async back-to-back rate", fmt("%.1f reads/s", rate), "", Verdict::Info);
}

// ------------------------------------------------------- 4. status storm

double process_cpu_ms();

// The platform's own costs that every delivery pays several times: one
// SetEvent (a request to the system; under Wine a round trip to the
// wineserver) and one PostMessage to a window of this thread plus its
// retrieval. In microseconds.
void print_platform_costs() {
    HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const int n = 20000;
    long long t0 = NowTicks();
    for (int i = 0; i < n; ++i) ::SetEvent(e);
    const double setEvent = TicksToMs(NowTicks() - t0) * 1000.0 / n;
    ::CloseHandle(e);
    HWND w = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    double post = -1;
    if (w) {
        t0 = NowTicks();
        for (int i = 0; i < n; ++i) {
            ::PostMessageW(w, WM_USER + 7, 0, 0);
            MSG msg;
            ::PeekMessageW(&msg, w, WM_USER + 7, WM_USER + 7, PM_REMOVE);
        }
        post = TicksToMs(NowTicks() - t0) * 1000.0 / n;
        ::DestroyWindow(w);
    }
    printf("  platform: SetEvent %.2f us, PostMessage + PeekMessage %.2f us\n", setEvent, post);
}

void bench_storm(const Options& o) {
    printf("\n[storm] offline/online notifications posted to the event window -> SOStatusUpdate\n");
    print_platform_costs();
    Session s("BenchStorm", kBenchSlots[1], 1, 2);
    const std::string why = s.Start(true);
    if (!why.empty()) return fail_row("status events", why);
    if (!s.window() || !::IsWindow(s.window())) return fail_row("status events", "no event window handle in the log");

    BenchControlObject& co = s.co();
    const int count = o.quick ? 2000 : 20000;
    const int reps = o.quick ? 1 : 5;
    const WPARAM word = PosPackDevice(s.slot(), s.port(), s.device(), 0);
    std::vector<double> rates;
    long lost = 0, misordered = 0;
    for (int r = 0; r < reps; ++r) {
        co.m_statuses.clear();
        co.m_statuses.reserve(static_cast<std::size_t>(count));
        co.m_recordStatus = true;
        const long base = co.m_statusCount;
        std::atomic<long> posted{0};
        std::atomic<long> delivered{0};
        std::atomic<bool> postFailed{false};
        const double cpu0 = process_cpu_ms();
        const long long t0 = NowTicks();
        // The poster keeps at most `window` notifications ahead of the
        // deliveries, well inside any posted-message limit.
        std::thread poster([&] {
            const long window = 2000;
            for (int i = 0; i < count; ++i) {
                while (posted - delivered > window) ::Sleep(1);
                const UINT msg = (i % 2 == 0) ? POSM_SYS_DEVICE_OFFLINE : POSM_SYS_DEVICE_ONLINE;
                int tries = 0;
                while (!::PostMessageW(s.window(), msg, word, 0)) {
                    if (++tries > 1000) {
                        postFailed = true;
                        return;
                    }
                    ::Sleep(1);
                }
                ++posted;
            }
        });
        long lastSeen = -1;
        ULONGLONG lastProgress = ::GetTickCount64();
        PumpUntil(
            [&] {
                const long got = co.m_statusCount - base;
                delivered = got;
                if (got != lastSeen) {
                    lastSeen = got;
                    lastProgress = ::GetTickCount64();
                }
                return got >= count || (postFailed && got >= posted) || ::GetTickCount64() - lastProgress > 3000;
            },
            INFINITE, PumpCheck::AfterEachMessage);
        poster.join();
        const double cpu = process_cpu_ms() - cpu0;
        PumpFor(50);  // anything beyond the count would show here
        co.m_recordStatus = false;
        const long got = co.m_statusCount - base;
        if (postFailed) return fail_row("status events", "PostMessage kept failing");
        lost += count - std::min<long>(got, count);
        for (std::size_t i = 0; i < co.m_statuses.size(); ++i) {
            const long want = (i % 2 == 0) ? OPOS_SUE_POWER_OFF_OFFLINE : OPOS_SUE_POWER_ONLINE;
            if (co.m_statuses[i] != want) ++misordered;
        }
        if (got > count) misordered += got - count;
        const double ms = TicksToMs(co.m_lastStatusTicks - t0);
        rates.push_back(static_cast<double>(got) * 1000.0 / ms);
        printf("  repetition %d: %d posted, %ld delivered in %.1f ms, process CPU %.0f ms (%.1f us per event)\n",
               r + 1, count, got, ms, cpu, got ? cpu * 1000.0 / got : 0.0);
    }
    const Stats sRate = stats_of(rates);
    print_stats("status events per second", "/s", sRate);
    printf("  lost %ld, out of order %ld\n", lost, misordered);
    if (lost || misordered) {
        add_row("status events: lost / out of order", std::to_string(lost) + " / " + std::to_string(misordered),
                "0 / 0", Verdict::Failed);
    } else {
        add_row("status events: lost / out of order", "0 / 0", "0 / 0", Verdict::Met);
    }
    add_row("status events per second", fmt("%.0f /s", sRate.median), ">= 5000 /s", verdict(sRate.median >= 5000));
}

// --------------------------------------------------------- 5. open/close

void bench_open(const Options& o) {
    printf("\n[open] OpenService plus Close on one service object\n");
    ScaleKey key("BenchOpen");
    key.SetAddress(kBenchSlots[2], 1, 2);
    simclient::Scale sim({static_cast<uint8_t>(kBenchSlots[2]), 1, 2});
    sim.Reset();
    BenchControlObject co;
    ScaleClient so;
    if (FAILED(so.Create())) return fail_row("open+close", "CoCreateInstance(VARNOPOS.SCALE.SO) failed");
    const int cycles = o.quick ? 5 : 50;
    std::vector<double> vOpen, vClose, vTotal;
    // One cycle first, which loads what the first open loads.
    if (so.Open(key.name(), co.GetIDispatch()) != OPOS_SUCCESS) return fail_row("open+close", "OpenService failed");
    so.Close();
    for (int i = 0; i < cycles; ++i) {
        const long long t0 = NowTicks();
        const long rcOpen = so.Open(key.name(), co.GetIDispatch());
        const long long t1 = NowTicks();
        const long rcClose = so.Close();
        const long long t2 = NowTicks();
        if (rcOpen != OPOS_SUCCESS || rcClose != OPOS_SUCCESS)
            return fail_row("open+close", "cycle " + std::to_string(i) + ": open " + std::to_string(rcOpen) +
                                              ", close " + std::to_string(rcClose));
        vOpen.push_back(TicksToMs(t1 - t0));
        vClose.push_back(TicksToMs(t2 - t1));
        vTotal.push_back(TicksToMs(t2 - t0));
        PumpFor(0);
    }
    const Stats sTotal = stats_of(vTotal);
    printf("  %d cycles\n", cycles);
    print_stats_p("OpenService", "ms", stats_of(vOpen));
    print_stats_p("Close", "ms", stats_of(vClose));
    print_stats_p("OpenService + Close", "ms", sTotal);
    add_row("OpenService + Close, median", fmt("%.2f ms", sTotal.median), "< 30 ms", verdict(sTotal.median < 30.0));
}

// ---------------------------------------------------------------- 6. idle

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ms = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

// CPU time of the whole process per second of wall time while this thread
// only pumps messages. GetProcessTimes counts in ticks (10 ms under Wine),
// so over 10 s a figure of 0 means under 1 ms per second.
double idle_cpu(DWORD ms) {
    const double c0 = process_cpu_ms();
    const long long t0 = NowTicks();
    PumpFor(ms);
    const double seconds = TicksToMs(NowTicks() - t0) / 1000.0;
    return (process_cpu_ms() - c0) / seconds;
}

void bench_idle(const Options& o) {
    printf("\n[idle] CPU time of the process while nothing happens\n");
    const DWORD ms = o.quick ? 1000 : 10000;
    const double base = idle_cpu(ms);
    Session s("BenchIdle", kBenchSlots[3], 1, 2);
    const std::string why = s.Start(true);
    if (!why.empty()) return fail_row("idle CPU", why);
    PumpFor(300);  // let the open settle
    const double open = idle_cpu(ms);
    const double resolution = 10.0 / (ms / 1000.0);  // one 10 ms tick over the window
    printf("  over %lu ms each (GetProcessTimes; one tick = %.1f ms/s here)\n", static_cast<unsigned long>(ms),
           resolution);
    printf("  %-44s %8.3f ms/s\n", "nothing open (baseline)", base);
    printf("  %-44s %8.3f ms/s\n", "open, claimed and enabled", open);
    add_row("idle CPU, open+claimed+enabled",
            open > 0 ? fmt("%.2f ms/s", open) : fmt("< %.1f ms/s (no 10 ms tick)", resolution), "< 1 ms/s",
            // A window too short to resolve 1 ms/s (--quick) proves nothing.
            resolution > 1.0 ? Verdict::Info : verdict(open < 1.0));
}

// -------------------------------------------------------------- 7. memory

struct MemorySample {
    double privateKb, committedKb;
    DWORD handles, probedHandles;
};

// Committed private memory found by walking the address space: what
// Windows reports as private bytes, and available where PrivateUsage is
// not filled in (Wine leaves it 0).
double committed_private_kb() {
    MEMORY_BASIC_INFORMATION mbi;
    const char* p = nullptr;
    unsigned long long total = 0;
    while (::VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return static_cast<double>(total) / 1024.0;
}

// Open handles counted by asking for each handle value's flags; for where
// GetProcessHandleCount answers 0 (Wine). Handle values are multiples of 4
// handed out from the bottom, so the first 16384 values cover the process.
DWORD probed_handles() {
    DWORD n = 0, flags = 0;
    for (uintptr_t v = 4; v < 4 * 16384; v += 4)
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    return n;
}

MemorySample memory_now() {
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return {static_cast<double>(pmc.PrivateUsage) / 1024.0, committed_private_kb(), handles, probed_handles()};
}

void bench_memory(const Options& o) {
    printf("\n[memory] private bytes and handles per open service object\n");
    const int objects = 20;
    // Twenty entries on the four scales the other parts use, five on each:
    // the simulator remembers every address it has seen (a small table
    // shared by everything in the prefix) and allows a few opens per scale.
    std::vector<std::unique_ptr<ScaleKey>> keys;
    for (int i = 0; i < objects; ++i) {
        keys.push_back(std::make_unique<ScaleKey>("BenchMem"));
        keys.back()->SetAddress(kBenchSlots[i % 4], 1, 2);
    }
    for (unsigned slot : kBenchSlots) simclient::Scale({static_cast<uint8_t>(slot), 1, 2}).Reset();
    BenchControlObject co;
    std::vector<std::unique_ptr<ScaleClient>> sos(objects);
    // One open and close first, so that loading the DLLs is not counted.
    {
        ScaleClient warm;
        if (FAILED(warm.Create()) || warm.Open(keys[0]->name(), co.GetIDispatch()) != OPOS_SUCCESS)
            return fail_row("memory", "the first OpenService failed");
        warm.Close();
    }
    PumpFor(100);
    const MemorySample before = memory_now();
    for (int i = 0; i < objects; ++i) {
        sos[i] = std::make_unique<ScaleClient>();
        if (FAILED(sos[i]->Create()) || sos[i]->Open(keys[i]->name(), co.GetIDispatch()) != OPOS_SUCCESS)
            return fail_row("memory", "OpenService " + std::to_string(i) + " failed");
    }
    PumpFor(100);
    const MemorySample open = memory_now();
    for (auto& so : sos) {
        so->Close();
        so->Reset();
    }
    PumpFor(200);
    const MemorySample after = memory_now();
    auto per = [&](double a, double b) { return (a - b) / objects; };
    printf("  %d objects opened on %d device entries\n", objects, objects);
    printf("  %-26s %14s %14s %14s %14s\n", "", "PrivateUsage", "committed", "handles", "handles");
    printf("  %-26s %14s %14s %14s %14s\n", "", "KB", "private KB", "(count call)", "(probed)");
    auto line = [](const char* label, const MemorySample& m) {
        printf("  %-26s %14.0f %14.0f %14lu %14lu\n", label, m.privateKb, m.committedKb,
               static_cast<unsigned long>(m.handles), static_cast<unsigned long>(m.probedHandles));
    };
    line("before", before);
    line("all open", open);
    line("all closed and released", after);
    // PrivateUsage and GetProcessHandleCount where the platform fills them
    // in; otherwise the address-space walk and the probe.
    const bool havePrivate = open.privateKb > 0;
    const bool haveCount = open.handles > 0;
    const double privPer = havePrivate ? per(open.privateKb, before.privateKb) : per(open.committedKb, before.committedKb);
    const double handlesPer = haveCount ? per(open.handles, before.handles) : per(open.probedHandles, before.probedHandles);
    const double privLeft = havePrivate ? after.privateKb - before.privateKb : after.committedKb - before.committedKb;
    const double handlesLeft = haveCount ? static_cast<double>(after.handles) - before.handles
                                         : static_cast<double>(after.probedHandles) - before.probedHandles;
    printf("  per open object: %.1f KB private%s, %.1f handles%s\n", privPer,
           havePrivate ? "" : " (committed, PrivateUsage is 0 here)", handlesPer,
           haveCount ? "" : " (probed, GetProcessHandleCount is 0 here)");
    add_row("memory per open object", fmt("%.0f KB private", privPer) + ", " + fmt("%.1f handles", handlesPer), "",
            Verdict::Info);
    add_row("left after closing all", fmt("%.0f KB private", privLeft) + ", " + fmt("%.0f handles", handlesLeft), "",
            Verdict::Info);
}

// --------------------------------------------------------------- the table

// -------------------------------------------------------- 8. serial line

// The serial line, per protocol: a stable ReadWeight(0) through the service
// object and the device access control against the same request and reply
// straight on an identical port. Two emulated scales (scaleemu.py) pace their
// bytes at 9600 baud on pseudo-terminals linked into the prefix as COM
// ports; scripts/bench.sh starts them and names them in SCALEBENCH_SERIAL
// ("COMa,COMb,state file": the service object's port, the raw port, and the
// state file both emulators read).
struct SerialBench {
    std::string soPort, rawPort, stateFile;
};

bool serial_setup(SerialBench* b) {
    char buf[1024];
    const DWORD n = ::GetEnvironmentVariableA("SCALEBENCH_SERIAL", buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    const std::string v(buf, n);
    const std::size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
    if (c2 == std::string::npos) return false;
    b->soPort = v.substr(0, c1);
    b->rawPort = v.substr(c1 + 1, c2 - c1 - 1);
    b->stateFile = v.substr(c2 + 1);
    return true;
}

// One protocol as the benchmark drives it: the emulator's state (a stable
// 1.250 kg in the scale's own form), the raw request and how its reply ends.
struct SerialProtocol {
    const char* name;
    const char* state;
    const char* handshake;  // sent first and answered by one byte (CAS: ENQ -> ACK); null: none
    const char* request;    // null: the scale sends without being asked (continuous)
    char last;              // the reply's last byte
};

const SerialProtocol kSerialProtocols[] = {
    {"ecr", R"({"protocol": "ecr", "weight": "01.250", "units": "KG", "wireBaud": 9600})", nullptr, "W\r", '\x03'},
    {"stx", R"({"protocol": "stx", "weight": "01.250", "wireBaud": 9600})", nullptr, "W", '\r'},
    {"scanner", R"({"protocol": "scanner", "weight": "01.250", "units": "KG", "wireBaud": 9600})", nullptr, "S14\r", '\r'},
    {"cas", R"({"protocol": "cas", "weight": "01.250", "units": "kg", "wireBaud": 9600})", "\x05", "\x11", '\x04'},
    {"continuous", R"({"protocol": "continuous", "weight": "1.250", "units": "kg", "periodMs": 100, "wireBaud": 9600})",
     nullptr, nullptr, '\n'},
};
constexpr long kSerialGrams = 1250;

bool write_state(const std::string& path, const char* json) {
    const std::string tmp = path + ".w";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    fputs(json, f);
    fclose(f);
    return ::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// The raw side: the port opened as an application would, reads that return
// as soon as bytes are there (a 1 ms gap between bytes ends a ReadFile; the
// loop goes on until the frame's last byte).
class RawPort {
public:
    ~RawPort() {
        if (m_h != INVALID_HANDLE_VALUE) ::CloseHandle(m_h);
    }
    std::string Open(const std::string& port) {
        const std::string path = "\\\\.\\" + port;
        m_h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_h == INVALID_HANDLE_VALUE) return "cannot open " + port + " (error " + std::to_string(::GetLastError()) + ")";
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ::GetCommState(m_h, &dcb);
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        if (!::SetCommState(m_h, &dcb)) return "SetCommState failed on " + port;
        COMMTIMEOUTS to{};
        to.ReadIntervalTimeout = 1;
        to.ReadTotalTimeoutConstant = 50;
        if (!::SetCommTimeouts(m_h, &to)) return "SetCommTimeouts failed on " + port;
        return {};
    }
    bool Send(const char* bytes) {
        DWORD wrote = 0;
        const DWORD len = static_cast<DWORD>(strlen(bytes));
        return ::WriteFile(m_h, bytes, len, &wrote, nullptr) && wrote == len;
    }
    void Purge() { ::PurgeComm(m_h, PURGE_RXCLEAR); }
    // Reads until the byte `last` arrives (at most ms); false on timeout.
    bool ReadUntil(char last, DWORD ms) {
        const ULONGLONG until = ::GetTickCount64() + ms;
        char buf[64];
        while (::GetTickCount64() < until) {
            DWORD got = 0;
            if (!::ReadFile(m_h, buf, sizeof buf, &got, nullptr)) return false;
            for (DWORD i = 0; i < got; ++i)
                if (buf[i] == last) return true;
        }
        return false;
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// One raw exchange in ms, or a negative number when it failed.
double raw_exchange(RawPort& port, const SerialProtocol& p) {
    port.Purge();
    const long long t0 = NowTicks();
    if (p.handshake && (!port.Send(p.handshake) || !port.ReadUntil('\x06', 500))) return -1;
    if (p.request && !port.Send(p.request)) return -1;
    if (p.request) {
        if (!port.ReadUntil(p.last, 500)) return -1;
        return TicksToMs(NowTicks() - t0);
    }
    // A scale that sends on its own: from the end of one line to the end of
    // the next (the line period, which bounds how old the newest line is).
    if (!port.ReadUntil(p.last, 500)) return -1;
    const long long t1 = NowTicks();
    if (!port.ReadUntil(p.last, 500)) return -1;
    return TicksToMs(NowTicks() - t1);
}

// The device access control's serial entry for an address, in this
// process's registry view (the one the control reads).
bool write_serial_entry(unsigned slot, unsigned port, unsigned device, const std::string& com, const char* protocol) {
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(slot, port, device);
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    auto text = [&](const char* name, const std::string& v) {
        return ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
    };
    auto dword = [&](const char* name, DWORD v) {
        return ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
    };
    // 8N1: the kernels of some machines refuse parity on a pseudo-terminal;
    // the emulator does not care about the framing.
    const bool ok = text("ComPort", com) && text("Protocol", protocol) && dword("BaudRate", 9600) &&
                    text("Framing", "8N1") && dword("ReplyTimeoutMs", 300);
    ::RegCloseKey(key);
    return ok;
}

void remove_serial_entry(unsigned slot, unsigned port, unsigned device) {
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(slot, port, device);
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

constexpr unsigned kSerialSlot = 0x34;

void bench_serial(const Options& o) {
    printf("\n[serial] stable ReadWeight(0) through the service object against the raw request/reply, 9600 baud\n");
    SerialBench b;
    if (!serial_setup(&b)) {
        printf("  skipped: no emulated scales (scripts/bench.sh starts them and sets SCALEBENCH_SERIAL)\n");
        add_row("serial ReadWeight / raw exchange", "not measured: no emulated scales", "<= 1.2", Verdict::Info);
        return;
    }
    RawPort raw;
    std::string why = raw.Open(b.rawPort);
    if (!why.empty()) return fail_row("serial ReadWeight", why);
    const int reads = o.quick ? 3 : 21;
    printf("  %d reads each; service object on %s, raw on %s, paced at 9600 baud (10 bits a character)\n", reads,
           b.soPort.c_str(), b.rawPort.c_str());
    for (const SerialProtocol& p : kSerialProtocols) {
        const std::string figure = std::string("serial ") + p.name + " ReadWeight / raw";
        devconfig::Protocol parsed;
        if (!devconfig::ParseProtocol(p.name, &parsed, &why)) {
            printf("  %s: not in this build (%s)\n", p.name, why.c_str());
            add_row(figure, "not measured: not in this build", "<= 1.2", Verdict::Info);
            continue;
        }
        if (!write_state(b.stateFile, p.state)) {
            fail_row(figure, "cannot write the emulator's state file " + b.stateFile);
            continue;
        }
        ::Sleep(150);  // the emulators pick up the protocol
        ScaleKey key("BenchSerial");
        key.SetAddress(kSerialSlot, 1, 0);
        key.Set("weightMode", "1");
        if (!write_serial_entry(kSerialSlot, 1, 0, b.soPort, p.name)) {
            fail_row(figure, "cannot write the serial entry");
            continue;
        }
        BenchControlObject co;
        ScaleClient so;
        std::vector<double> vSo, vRaw;
        why.clear();
        if (FAILED(so.Create())) {
            why = "CoCreateInstance(VARNOPOS.SCALE.SO) failed";
        } else if (long rc = so.Open(key.name(), co.GetIDispatch()); rc != OPOS_SUCCESS) {
            why = "OpenService returned " + std::to_string(rc);
        } else {
            if (long c = so.Claim(3000); c != OPOS_SUCCESS) why = "ClaimDevice returned " + std::to_string(c);
            so.SetNumber(PIDX_DeviceEnabled, 1);
            if (why.empty() && so.GetNumber(PIDX_DeviceEnabled) != 1) why = "DeviceEnabled stayed 0";
            ReadWeightCall read(0);
            // A first read settles the control (and, continuous, its first line).
            for (int warm = 0; why.empty() && warm < 20 && read.Run(so.get()) != OPOS_SUCCESS; ++warm) ::Sleep(50);
            for (int i = 0; why.empty() && i < reads; ++i) {
                const long long t0 = NowTicks();
                const long rc = read.Run(so.get());
                const double ms = TicksToMs(NowTicks() - t0);
                if (rc != OPOS_SUCCESS || read.weight != kSerialGrams)
                    why = "ReadWeight returned " + std::to_string(rc) + ", weight " + std::to_string(read.weight);
                vSo.push_back(ms);
                const double r = raw_exchange(raw, p);
                if (r < 0) why = "the raw exchange on " + b.rawPort + " got no whole reply";
                vRaw.push_back(r);
            }
            so.SetNumber(PIDX_DeviceEnabled, 0);
            so.Release();
            so.Close();
        }
        remove_serial_entry(kSerialSlot, 1, 0);
        if (!why.empty()) {
            fail_row(figure, why);
            continue;
        }
        const Stats sSo = stats_of(vSo), sRaw = stats_of(vRaw);
        const double ratio = sRaw.median > 0 ? sSo.median / sRaw.median : 0;
        printf("  %s\n", p.name);
        print_stats("    ReadWeight(0) through the service object", "ms", sSo);
        if (!p.request) {
            // Nothing is asked: a read takes the newest whole line at once.
            print_stats("    the scale's line period on the raw port", "ms", sRaw);
            add_row(figure, fmt("%.1f ms read, ", sSo.median) + fmt("a line every %.1f ms", sRaw.median),
                    "the newest line, at once", Verdict::Info);
            continue;
        }
        print_stats("    raw request and reply on the port", "ms", sRaw);
        printf("    ratio of the medians %.2f\n", ratio);
        add_row(figure, fmt("%.2f", ratio) + " (" + fmt("%.1f", sSo.median) + " vs " + fmt("%.1f ms)", sRaw.median),
                "<= 1.2", verdict(ratio <= 1.2));
    }
}

void print_table() {
    printf("\n%-40s  %-52s  %-26s  %s\n", "figure", "value", "goal", "");
    printf("%s\n", std::string(132, '-').c_str());
    for (const Row& r : g_rows) {
        const char* v = r.verdict == Verdict::Met      ? "met"
                        : r.verdict == Verdict::NotMet ? "NOT MET"
                        : r.verdict == Verdict::Failed ? "FAILED"
                                                       : "";
        printf("%-40s  %-52s  %-26s  %s\n", r.figure.c_str(), r.value.c_str(), r.goal.c_str(), v);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            o.quick = true;
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            std::string list = argv[++i];
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t comma = list.find(',', start);
                const std::size_t end = comma == std::string::npos ? list.size() : comma;
                if (end > start) o.only.push_back(list.substr(start, end - start));
                start = end + 1;
            }
        } else {
            fprintf(stderr, "usage: scalebench [--quick] [--only dispatch,sync,async,storm,open,idle,memory,live,serial]\n");
            exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // The Control Object's thread: an apartment with a message loop.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    printf("scalebench%s: figures from one process, QueryPerformanceCounter timing\n", o.quick ? " --quick" : "");
    {
        if (o.Wants("dispatch")) bench_dispatch(o);
        if (o.Wants("sync") || o.Wants("async")) {
            Session s("BenchRead", kBenchSlots[0], 1, 2);
            const std::string why = s.Start(false);
            if (!why.empty()) {
                fail_row("reads", why);
            } else {
                if (o.Wants("sync")) bench_sync(o, s);
                if (o.Wants("async")) bench_async(o, s);
            }
        }
        if (o.Wants("storm")) bench_storm(o);
        if (o.Wants("open")) bench_open(o);
        if (o.Wants("idle")) bench_idle(o);
        if (o.Wants("memory")) bench_memory(o);
        if (o.Wants("live"))
            for (const BenchFigure& f : BenchLiveWeight(o.quick))
                add_row(f.figure, f.value, f.goal,
                        f.verdict == BenchFigure::Met      ? Verdict::Met
                        : f.verdict == BenchFigure::NotMet ? Verdict::NotMet
                        : f.verdict == BenchFigure::Failed ? Verdict::Failed
                                                           : Verdict::Info);
        if (o.Wants("serial")) bench_serial(o);
    }
    print_table();
    ::CoUninitialize();
    if (g_failed) printf("\nscalebench: some parts failed to run (see above)\n");
    return g_failed ? 1 : 0;
}
