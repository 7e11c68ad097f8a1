// The benchmark's families, one entry each, in the order main runs them.
// Each prints its details as it goes and adds its rows to the table.
#pragma once
#include "harness.h"

namespace bench {

class Session;

void bench_dispatch(const Options& o);
// The synchronous and asynchronous reads share one opened session.
void bench_sync(const Options& o, Session& s);
void bench_async(const Options& o, Session& s);
void bench_storm(const Options& o);
void bench_open(const Options& o);
void bench_idle(const Options& o);
void bench_memory(const Options& o);
// Live weight at UnifiedPOS 1.13: change-to-event latency and the watcher's CPU.
void bench_live(const Options& o);
void bench_serial(const Options& o);
// A stable read with and without statistics counting.
void bench_stats(const Options& o);

}  // namespace bench
