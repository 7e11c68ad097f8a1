#include "harness.h"
#include "benchco.h"
#include "support/testutil.h"
#include <windows.h>
#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

struct Row {
    std::string figure, value, goal;
    Verdict verdict;
};

std::vector<Row> g_rows;
bool g_failed = false;  // a part could not run, or lost or reordered events

}  // namespace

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

bool any_failed() { return g_failed; }

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto ms = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}


double idle_cpu(unsigned long ms) {
    const double c0 = process_cpu_ms();
    const long long t0 = NowTicks();
    plat::PumpFor(ms);
    const double seconds = TicksToMs(NowTicks() - t0) / 1000.0;
    return (process_cpu_ms() - c0) / seconds;
}

}  // namespace bench
