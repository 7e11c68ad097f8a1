// The live-weight part of scalebench, on a device entry at UnifiedPOS 1.13
// and its simulated scale.
//
// Latency: the benchmark changes the simulated scale's stable weight and
// pumps messages until the status event arrives; the figure is the time from
// just before the change to the callback. The service object reads the scale
// once a poll period, so the change is made at a pseudo-random moment of
// that period each time: the samples then cover every phase of the poll, as
// changes on a real counter do.
//
// CPU: the process's CPU time per second of wall time while this thread only
// pumps messages, for the same enabled object with StatusNotify 1 (nothing
// is watched: today's idle) and with StatusNotify 2 (the watcher polls), on a
// scale whose weight does not change. GetProcessTimes counts in 10 ms ticks
// under Wine, so each window is long enough to resolve a fraction of 1 ms/s.
#include "families.h"
#include "benchco.h"
#include "platform/opos.h"
#include "simulated/simclient.h"
#include "support/testutil.h"
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

// The simulated scale of this part (apart from the other parts' slots 30..33).
constexpr unsigned kSlot = 0x34, kPort = 1, kDevice = 2;
// The service object's poll period, and a little more: the spread of the
// moments at which the weight is changed.
constexpr unsigned kPhaseSpreadMs = 230;
// The service object's poll period.
constexpr double kPollPeriodMs = 200.0;
// The latency goal: one poll period plus delivery.
constexpr double kLatencyGoalMs = 250.0;
// The CPU goal beyond the idle figure, and the goal for the watcher's own
// cost beyond the device reads it cannot avoid.
constexpr double kWatchCpuGoal = 1.0;     // ms/s
constexpr double kWatcherOwnCpuGoal = 0.5;  // ms/s

// Timestamps each status event and reads ScaleLiveWeight while it is being
// delivered, as an application's handler does.
class LiveControlObject : public BenchControlObject {
public:
    ScaleClient* so = nullptr;
    std::vector<long> liveWeights;  // ScaleLiveWeight during each delivery
    void OnStatusUpdate(long data) override {
        BenchControlObject::OnStatusUpdate(data);
        liveWeights.push_back(so ? so->GetNumber(PIDXScal_ScaleLiveWeight) : -1);
    }
};

// A small deterministic generator for the moments of change.
unsigned next_phase(unsigned* state) {
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) % kPhaseSpreadMs;
}

}  // namespace

void bench_live(const Options& o) {
    std::printf("\n[live] live weight at UnifiedPOS 1.13: change-to-event latency and the watcher's CPU\n");
    const bool quick = o.quick;

    ScaleKey key("BenchLive");
    key.SetAddress(kSlot, kPort, kDevice);
    key.Set("weightMode", "1");  // kilogram: ScaleLiveWeight is the record's value
    key.Set("UposVersion", "1.13");
    simclient::Scale sim({static_cast<uint8_t>(kSlot), static_cast<uint8_t>(kPort), static_cast<uint8_t>(kDevice)});
    if (!sim.Reset() || !sim.SetWeight(1000)) return fail_row("live weight", "the simulator's shared state is not reachable");

    LiveControlObject co;
    ScaleClient so;
    if (FAILED(so.Create())) return fail_row("live weight", "CoCreateInstance(VARNOPOS.SCALE.SO) failed");
    long rc = so.Open(key.name(), co.GetIDispatch());
    if (rc != OPOS_SUCCESS) return fail_row("live weight", "OpenService returned " + std::to_string(rc));
    struct Closer {
        ScaleClient& so;
        simclient::Scale& sim;
        ~Closer() {
            so.SetNumber(PIDX_DeviceEnabled, 0);
            so.Release();
            so.Close();
            so.Reset();
            sim.Reset();
        }
    } closer{so, sim};
    const long version = so.GetNumber(PIDX_ServiceObjectVersion);
    if (version != SO_VERSION_UPOS_1_13 || so.GetNumber(PIDXScal_CapStatusUpdate) != 1)
        return fail_row("live weight", "the entry at 1.13 opens with version " + std::to_string(version) + " and CapStatusUpdate " +
                      std::to_string(so.GetNumber(PIDXScal_CapStatusUpdate)));
    if ((rc = so.Claim(2000)) != OPOS_SUCCESS) return fail_row("live weight", "ClaimDevice returned " + std::to_string(rc));
    co.so = &so;
    co.m_recordStatus = true;

    // CPU: enabled without and with the watcher. 40 s resolve a quarter of
    // 1 ms/s in GetProcessTimes' 10 ms ticks.
    const DWORD window = quick ? 1000 : 40000;
    so.SetNumber(PIDXScal_StatusNotify, SCAL_SN_DISABLED);
    so.SetNumber(PIDX_DeviceEnabled, 1);
    if (so.GetNumber(PIDX_DeviceEnabled) != 1) return fail_row("live weight", "DeviceEnabled stayed 0");
    plat::PumpFor(300);
    const double idle = idle_cpu(window);
    so.SetNumber(PIDX_DeviceEnabled, 0);
    so.SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
    if (so.GetNumber(PIDXScal_StatusNotify) != SCAL_SN_ENABLED) return fail_row("live weight", "StatusNotify could not be set to 2");
    const long before = co.m_statusCount;
    so.SetNumber(PIDX_DeviceEnabled, 1);
    if (!plat::PumpUntil([&] { return co.m_statusCount > before; }, 3000))
        return fail_row("live weight", "no status event on enabling with StatusNotify 2");
    plat::PumpFor(300);
    const long settled = co.m_statusCount;
    const double watching = idle_cpu(window);
    const long repeats = co.m_statusCount - settled;  // nothing changed: must stay 0
    const double resolution = 10.0 / (window / 1000.0);
    std::printf("  CPU over %lu ms each (GetProcessTimes; one tick = %.2f ms/s here)\n",
                static_cast<unsigned long>(window), resolution);
    std::printf("  %-44s %8.3f ms/s\n", "enabled, StatusNotify 1 (idle)", idle);
    std::printf("  %-44s %8.3f ms/s\n", "enabled, StatusNotify 2 (watching)", watching);
    std::printf("  %-44s %8ld\n", "events while nothing changed", repeats);
    // Ticks of 10 ms: a difference that rounds to the goal is not below it.
    const double extra = watching - idle;
    add_row("live: watching CPU beyond idle",
            fmt("%.2f ms/s", extra) + fmt(" +-%.2f", resolution) + fmt(" (idle %.2f", idle) +
                fmt(", watching %.2f)", watching),
            "< 1 ms/s", resolution >= kWatchCpuGoal ? Verdict::Info : verdict(extra < kWatchCpuGoal - 0.01));

    // What the watcher cannot avoid: one read of the scale per poll. Its CPU
    // is measured as that of synchronous reads of a settled weight (each one
    // read of the device), with the watcher off, times the polls per second.
    so.SetNumber(PIDX_DeviceEnabled, 0);
    so.SetNumber(PIDXScal_StatusNotify, SCAL_SN_DISABLED);
    so.SetNumber(PIDX_DeviceEnabled, 1);
    const int reads = quick ? 50 : 2000;
    const double c0 = process_cpu_ms();
    const long long r0 = NowTicks();
    int readsDone = 0;
    for (int i = 0; i < reads; ++i) {
        long w = 0;
        if (so.ReadWeight(&w, 0) == OPOS_SUCCESS) ++readsDone;
    }
    const double readCpuMs = readsDone ? (process_cpu_ms() - c0) / readsDone : 0;
    const double readWallMs = readsDone ? TicksToMs(NowTicks() - r0) / readsDone : 0;
    const double pollFloor = readCpuMs * (1000.0 / kPollPeriodMs);
    std::printf("  %-44s %8.3f ms CPU (%.3f ms wall; %d reads)\n", "one read of the simulated scale", readCpuMs,
                readWallMs, readsDone);
    std::printf("  %-44s %8.3f ms/s\n", "of which the polls' device reads (5 per s)", pollFloor);
    std::printf("  %-44s %8.3f ms/s\n", "the watcher's own cost beyond them", extra - pollFloor);
    add_row("live: the polls' device reads alone", fmt("%.2f ms/s", pollFloor) + fmt(" (%.3f ms a read)", readCpuMs), "",
            Verdict::Info);
    const double own = extra - pollFloor;
    add_row("live: the watcher's own cost beyond its reads", fmt("%.2f ms/s", own) + fmt(" +-%.2f", resolution), "< 0.5 ms/s",
            resolution >= kWatcherOwnCpuGoal ? Verdict::Info : verdict(own < kWatcherOwnCpuGoal - 0.01));
    // Back to watching for the latency.
    so.SetNumber(PIDX_DeviceEnabled, 0);
    so.SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
    const long again = co.m_statusCount;
    so.SetNumber(PIDX_DeviceEnabled, 1);
    if (!plat::PumpUntil([&] { return co.m_statusCount > again; }, 3000))
        return fail_row("live weight", "no status event on enabling again with StatusNotify 2");
    plat::PumpFor(300);

    // Latency: alternate two stable weights, each change one event.
    const int n = quick ? 5 : 120;
    std::vector<double> latency;
    long wrong = repeats;
    unsigned phase = 20261224u;
    for (int i = 0; i < n; ++i) {
        plat::PumpFor(next_phase(&phase));
        const long weight = i % 2 ? 1000 : 1250;
        const long count = co.m_statusCount;
        co.liveWeights.clear();
        const long long t0 = NowTicks();
        if (!sim.SetWeight(weight)) return fail_row("live weight", "simulator SetWeight failed");
        if (!plat::PumpUntil([&] { return co.m_statusCount > count; }, 3000, plat::PumpCheck::AfterEachMessage)) {
            ++wrong;
            continue;
        }
        latency.push_back(TicksToMs(co.m_lastStatusTicks - t0));
        // One event, the stable weight, ScaleLiveWeight already set.
        plat::PumpFor(5);
        if (co.m_statusCount != count + 1 || co.m_statuses.empty() || co.m_statuses.back() != SCAL_SUE_STABLE_WEIGHT ||
            co.liveWeights.empty() || co.liveWeights.front() != weight) {
            std::printf("  change %d to %ld: %ld events, last status %ld, ScaleLiveWeight %ld during delivery\n", i,
                        weight, co.m_statusCount - count, co.m_statuses.empty() ? 0 : co.m_statuses.back(),
                        co.liveWeights.empty() ? -1 : co.liveWeights.front());
            ++wrong;
        }
    }
    co.m_recordStatus = false;
    const Stats sLatency = stats_of(latency);
    const double median = sLatency.median, p99 = sLatency.p99;
    print_stats_p("change on the scale -> status event", "ms", sLatency);
    std::printf("  %-44s %8ld\n", "changes not reported exactly once", wrong);
    add_row("live: change -> status event, median", fmt("%.1f ms", median) + fmt(" (p99 %.1f ms)", p99),
            "< 250 ms", quick ? Verdict::Info : verdict(median < kLatencyGoalMs));
    if (wrong) add_row("live: events lost or repeated", std::to_string(wrong), "0", Verdict::Failed);
}

}  // namespace bench
