// The process's CPU time while nothing happens, with and without an
// enabled object.
#include "families.h"
#include "session.h"
#include "platform/opos.h"
#include <cstdio>
#include <string>

namespace bench {

void bench_idle(const Options& o) {
    printf("\n[idle] CPU time of the process while nothing happens\n");
    const DWORD ms = o.quick ? 1000 : 10000;
    const double base = idle_cpu(ms);
    Session s("BenchIdle", kBenchSlots[3], 1, 2);
    const std::string why = s.Start(true);
    if (!why.empty()) return fail_row("idle CPU", why);
    plat::PumpFor(300);  // let the open settle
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

}  // namespace bench
