// GetPropertyNumber through our IDispatch, the platform's standard dispatch
// and a direct virtual call, side by side.
#include "families.h"
#include "calls.h"
#include "stddisp.h"
#include "benchco.h"
#include "platform/opos.h"
#include "support/testutil.h"
#include <cstdio>
#include <vector>

namespace bench {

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

}  // namespace bench
