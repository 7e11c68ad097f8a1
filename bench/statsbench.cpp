// A stable synchronous read with the statistics counted (a 1.13 entry)
// against the same read without them (a 1.7 entry of the same simulated
// scale kind), in one process, repetition by repetition, in turns.
#include "families.h"
#include "calls.h"
#include "session.h"
#include "platform/opos.h"
#include "stats/statistics.h"
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {
// Every scale service object shares one claim: the two sessions take turns.
void GiveUp(Session& s) {
    s.so().SetNumber(PIDX_DeviceEnabled, 0);
    s.so().Release();
}
bool Take(Session& s) {
    if (s.so().Claim(2000) != OPOS_SUCCESS) return false;
    s.so().SetNumber(PIDX_DeviceEnabled, 1);
    return s.so().GetNumber(PIDX_DeviceEnabled) == 1;
}
}  // namespace

void bench_stats(const Options& o) {
    printf("\n[stats] a stable ReadWeight with statistics counting (1.13 entry) and without (1.7 entry)\n");
    Session counted("BenchStats113", kStatsBenchSlots[0], 1, 2), plain("BenchStats17", kStatsBenchSlots[1], 1, 2);
    counted.SetEntryValue("UposVersion", "1.13");
    plain.SetEntryValue("UposVersion", "1.7");
    for (Session* s : {&counted, &plain}) {
        const std::string why = s->Start(false);
        if (!why.empty()) return fail_row("stable read with statistics", why);
        GiveUp(*s);
    }
    if (counted.so().GetNumber(PIDX_CapStatisticsReporting) != 1 || plain.so().GetNumber(PIDX_CapStatisticsReporting) != 0)
        return fail_row("stable read with statistics", "the entries' levels are not 1.13 and 1.7");
    ReadWeightCall readCounted(1000), readPlain(1000);
    IDispatch* soCounted = counted.so().get();
    IDispatch* soPlain = plain.so().get();

    const int calls = o.quick ? 50 : 1000;
    const int reps = o.quick ? 3 : 11;
    std::vector<double> vCounted, vPlain, ratio;
    int bad = 0;
    auto time_reads = [&](Session& s, ReadWeightCall& read, IDispatch* so) {
        if (!Take(s)) {
            ++bad;
            return 0.0;
        }
        read.Run(so);  // the first read after the enable is not timed
        const long long t0 = NowTicks();
        for (int i = 0; i < calls; ++i)
            if (read.Run(so) != OPOS_SUCCESS) ++bad;
        const double us = TicksToMs(NowTicks() - t0) * 1000.0 / calls;
        GiveUp(s);
        return us;
    };
    for (int r = 0; r < reps; ++r) {
        double a, b;
        if (r % 2 == 0) {
            a = time_reads(counted, readCounted, soCounted);
            b = time_reads(plain, readPlain, soPlain);
        } else {
            b = time_reads(plain, readPlain, soPlain);
            a = time_reads(counted, readCounted, soCounted);
        }
        if (bad) break;
        vCounted.push_back(a);
        vPlain.push_back(b);
        ratio.push_back(a / b);
    }
    if (bad) return fail_row("stable read with statistics", "a claim or " + std::to_string(bad) + " reads failed");
    const Stats sCounted = stats_of(vCounted), sPlain = stats_of(vPlain), sRatio = stats_of(ratio);
    printf("  %d reads per repetition, %d repetitions\n", calls, reps);
    print_stats("ReadWeight, statistics counted", "us", sCounted);
    print_stats("ReadWeight, no statistics", "us", sPlain);
    print_stats("ratio counted / not", "  ", sRatio);
    add_row("stable read, statistics counted / not", fmt("%.4f", sRatio.median) + " (" + fmt("%.1f", sCounted.median) +
                                                         " vs " + fmt("%.1f us)", sPlain.median),
            "<= 1.01", verdict(sRatio.median <= 1.01));
    ::DeleteFileW(stats::Statistics(counted.name()).store().Path().c_str());
}

}  // namespace bench
