#include "benchco.h"

namespace {
using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

BenchControlObject* B(plat::DispatchImpl* p) { return plat::self_as<BenchControlObject>(p); }

// The interface id is not used by the service object, which calls IDispatch.
const IID kBenchCoIid = {0x3f9b2c71, 0x6a4e, 0x4d0b, {0x9c, 0x1e, 0x7b, 0x5a, 0x2d, 0x8e, 0x6f, 0x20}};

const plat::MethodEntry kCallbacks[] = {
    {L"SOData", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         BenchControlObject* co = B(p);
         co->m_lastDataTicks = NowTicks();
         co->m_lastData = a.Long(0);
         ++co->m_dataCount;
     }},
    {L"SODirectIO", Ret::None, 3, {Arg::Long, Arg::LongRef, Arg::StringRef},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult&) { ++B(p)->m_directIOCount; }},
    {L"SOError", Ret::None, 4, {Arg::Long, Arg::Long, Arg::Long, Arg::LongRef},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult&) { ++B(p)->m_errorCount; }},
    {L"SOStatusUpdate", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         BenchControlObject* co = B(p);
         co->m_lastStatusTicks = NowTicks();
         ++co->m_statusCount;
         if (co->m_recordStatus) co->m_statuses.push_back(a.Long(0));
     }},
};
}  // namespace

BenchControlObject::BenchControlObject()
    : plat::DispatchImpl(kCallbacks, sizeof(kCallbacks) / sizeof(kCallbacks[0]), kBenchCoIid) {}

BenchControlObject::~BenchControlObject() = default;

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
