// Asynchronous ReadWeight: the latency to SOData, spaced and back to back.
#include "families.h"
#include "calls.h"
#include "session.h"
#include "platform/opos.h"
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

// One asynchronous read: DataEventEnabled, ReadWeight, then pumping until
// SOData arrives. The latency in ms, or a negative number on failure.
double async_read(Session& s, ReadWeightCall& read) {
    BenchControlObject& co = s.co();
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    const long before = co.m_dataCount;
    const long long t0 = NowTicks();
    if (read.Run(s.so().get()) != OPOS_SUCCESS) return -1;
    if (!plat::PumpUntil([&] { return co.m_dataCount != before; }, 5000, plat::PumpCheck::AfterEachMessage)) return -2;
    if (co.m_lastData != kSettledWeight * 10) return -3;
    return TicksToMs(co.m_lastDataTicks - t0);
}

}  // namespace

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
        plat::PumpFor(spacing);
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

}  // namespace bench
