// Offline/online notifications posted to the event window as fast as it
// delivers them as SOStatusUpdate: the rate, and none lost or reordered.
#include "families.h"
#include "session.h"
#include "device/posaccess.h"
#include "platform/opos.h"
#include "platform/owners.h"
#include "platform/thread.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

// The platform's own costs that every delivery pays several times: one
// SetEvent (a request to the system; under Wine a round trip to the
// wineserver) and one PostMessage to a window of this thread plus its
// retrieval. In microseconds.
void print_platform_costs() {
    double setEvent = 0;
    const int n = 20000;
    {
        const plat::unique_handle e(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        const long long t0 = NowTicks();
        for (int i = 0; i < n; ++i) ::SetEvent(e.get());
        setEvent = TicksToMs(NowTicks() - t0) * 1000.0 / n;
    }
    HWND w = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    double post = -1;
    if (w) {
        const long long t0 = NowTicks();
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

}  // namespace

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
        auto postAll = [&] {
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
        };
        const auto poster = plat::WorkerThread::Begin(
            [](void* p) -> unsigned {
                (*static_cast<decltype(postAll)*>(p))();
                return 0;
            },
            &postAll);
        if (!poster) return fail_row("status events", "the posting thread could not start");
        long lastSeen = -1;
        ULONGLONG lastProgress = ::GetTickCount64();
        plat::PumpUntil(
            [&] {
                const long got = co.m_statusCount - base;
                delivered = got;
                if (got != lastSeen) {
                    lastSeen = got;
                    lastProgress = ::GetTickCount64();
                }
                return got >= count || (postFailed && got >= posted) || ::GetTickCount64() - lastProgress > 3000;
            },
            INFINITE, plat::PumpCheck::AfterEachMessage);
        ::WaitForSingleObject(poster->handle(), INFINITE);
        const double cpu = process_cpu_ms() - cpu0;
        plat::PumpFor(50);  // anything beyond the count would show here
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

}  // namespace bench
