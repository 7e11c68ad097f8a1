// The benchmark's Control Object: answers the four callbacks by name and
// only counts and timestamps them, so that its own cost stays out of the
// figures. It lives on the thread that opened the service.
#pragma once
#include "support/callbackco.h"
#include <vector>

class BenchControlObject : public CallbackControlObject {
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

    void OnData(long status) override;
    void OnDirectIO(long command, long* data, BSTR* text) override { ++m_directIOCount; }
    void OnError(long resultCode, long resultCodeExtended, long errorLocus, long* errorResponse) override {
        ++m_errorCount;
    }
    void OnStatusUpdate(long data) override;

protected:
    // Lives on the benchmark's stack: nothing to delete at the last release.
    void OnFinalRelease() override {}
};

long long NowTicks();
double TicksToMs(long long ticks);
