// The benchmark's harness: the command line's choices, the statistics of a
// figure's samples and how they print, the process's CPU time, and the
// table of results that every family adds its rows to and main prints last.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Options {
    bool quick = false;
    std::vector<std::string> only;
    bool Wants(const char* name) const {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    }
};

struct Stats {
    std::size_t n = 0;
    double median = 0, p10 = 0, p90 = 0, p99 = 0, min = 0, max = 0;
};

double quantile(const std::vector<double>& sorted, double q);
Stats stats_of(std::vector<double> v);
void print_stats(const char* label, const char* unit, const Stats& s);
void print_stats_p(const char* label, const char* unit, const Stats& s);

enum class Verdict { Met, NotMet, Info, Failed };

std::string fmt(const char* format, double v);
void add_row(const std::string& figure, const std::string& value, const std::string& goal, Verdict v);
void fail_row(const std::string& figure, const std::string& why);
Verdict verdict(bool met);
void print_table();
// True once a part could not run, or lost or reordered events.
bool any_failed();

// The process's CPU time so far (kernel and user), in ms.
double process_cpu_ms();
// CPU time of the whole process per second of wall time while this thread
// only pumps messages for ms. GetProcessTimes counts in ticks (10 ms under
// Wine), so over 10 s a figure of 0 means under 1 ms per second.
double idle_cpu(unsigned long ms);

}  // namespace bench
