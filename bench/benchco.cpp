#include "benchco.h"

namespace {
// The interface id is not used by the service object, which calls IDispatch.
const IID kBenchCoIid = {0x3f9b2c71, 0x6a4e, 0x4d0b, {0x9c, 0x1e, 0x7b, 0x5a, 0x2d, 0x8e, 0x6f, 0x20}};
}  // namespace

BenchControlObject::BenchControlObject() : CallbackControlObject(kBenchCoIid) {}

BenchControlObject::~BenchControlObject() = default;

void BenchControlObject::OnData(long status) {
    m_lastDataTicks = NowTicks();
    m_lastData = status;
    ++m_dataCount;
}

void BenchControlObject::OnStatusUpdate(long data) {
    m_lastStatusTicks = NowTicks();
    ++m_statusCount;
    if (m_recordStatus) m_statuses.push_back(data);
}
namespace {
double TickFrequency() {
    static const double f = [] {
        LARGE_INTEGER q;
        ::QueryPerformanceFrequency(&q);
        return static_cast<double>(q.QuadPart);
    }();
    return f;
}
}  // namespace

long long NowTicks() {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double TicksToMs(long long ticks) { return static_cast<double>(ticks) * 1000.0 / TickFrequency(); }
