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
// async, storm, open, idle, memory, live, serial, stats (the serial line needs the
// emulated scales scripts/bench.sh starts).
#include "families.h"
#include "session.h"
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace bench;

namespace {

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
            fprintf(stderr, "usage: scalebench [--quick] [--only dispatch,sync,async,storm,open,idle,memory,live,serial,stats]\n");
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
        if (o.Wants("live")) bench_live(o);
        if (o.Wants("serial")) bench_serial(o);
        if (o.Wants("stats")) bench_stats(o);
    }
    print_table();
    ::CoUninitialize();
    if (any_failed()) printf("\nscalebench: some parts failed to run (see above)\n");
    return any_failed() ? 1 : 0;
}
