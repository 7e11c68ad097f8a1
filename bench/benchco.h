// The benchmark's Control Object: answers the four callbacks by name and
// only counts and timestamps them, so that its own cost stays out of the
// figures. It lives on the thread that opened the service.
#pragma once
#include "platform/dispatch.h"
#include <vector>

class BenchControlObject : public plat::DispatchImpl {
public:
    BenchControlObject();
    ~BenchControlObject() override;

    // Counts and the arrival time (QueryPerformanceCounter) of the last SOData.
    long m_dataCount = 0;
    long m_lastData = 0;
    long long m_lastDataTicks = 0;
    long m_errorCount = 0;
    long m_directIOCount = 0;
    long m_statusCount = 0;
    long long m_lastStatusTicks = 0;
    // The status values in arrival order, when recording is on (the storm).
    bool m_recordStatus = false;
    std::vector<long> m_statuses;

protected:
    // Lives on the benchmark's stack: nothing to delete at the last release.
    void OnFinalRelease() override {}
};

long long NowTicks();
double TicksToMs(long long ticks);
