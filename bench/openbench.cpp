// OpenService plus Close on one service object.
#include "families.h"
#include "session.h"
#include "platform/opos.h"
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Times repeated open and close cycles on a single service object that is created once, so object
// creation stays out of the figures. An untimed cycle runs first, then each timed cycle adds one
// sample to three parallel vectors. Only the median of the combined time is judged; the separate
// open and close figures are just printed.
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
        // t1 both ends the open and starts the close, so the two parts add up to t2 - t0 with no
        // gap.
        const long long t0 = NowTicks();
        const long rcOpen = so.Open(key.name(), co.GetIDispatch());
        const long long t1 = NowTicks();
        const long rcClose = so.Close();
        const long long t2 = NowTicks();
        // Checked after t2, outside the timed span; one bad cycle drops the samples gathered so
        // far.
        if (rcOpen != OPOS_SUCCESS || rcClose != OPOS_SUCCESS)
            return fail_row("open+close", "cycle " + std::to_string(i) + ": open " + std::to_string(rcOpen) +
                                              ", close " + std::to_string(rcClose));
        vOpen.push_back(TicksToMs(t1 - t0));
        vClose.push_back(TicksToMs(t2 - t1));
        vTotal.push_back(TicksToMs(t2 - t0));
        // Pumping here keeps its cost out of every sample.
        plat::PumpFor(0);
    }
    const Stats sTotal = stats_of(vTotal);
    printf("  %d cycles\n", cycles);
    print_stats_p("OpenService", "ms", stats_of(vOpen));
    print_stats_p("Close", "ms", stats_of(vClose));
    print_stats_p("OpenService + Close", "ms", sTotal);
    // The unrounded median is compared, so 29.996 shows as 30.00 ms yet meets the goal.
    add_row("OpenService + Close, median", fmt("%.2f ms", sTotal.median), "< 30 ms", verdict(sTotal.median < 30.0));
}

}  // namespace bench
