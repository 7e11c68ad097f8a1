#include "support/testco.h"
#include <gtest/gtest.h>

namespace {
using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

TestControlObject* T(plat::DispatchImpl* p) { return plat::self_as<TestControlObject>(p); }

// The callbacks' interface id is irrelevant: the service object uses IDispatch.
const IID kTestCoIid = {0x6e1c3a52, 0x9b0d, 0x4c8e, {0xa1, 0xf7, 0x2d, 0x5b, 0x8e, 0x4f, 0x1a, 0x7e}};

const plat::MethodEntry kCallbacks[] = {
    {L"SOData", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         TestControlObject::Call c;
         c.name = "SOData";
         c.args[0] = a.Long(0);
         T(p)->Record(c);
     }},
    {L"SODirectIO", Ret::None, 3, {Arg::Long, Arg::LongRef, Arg::StringRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         TestControlObject::Call c;
         c.name = "SODirectIO";
         c.args[0] = a.Long(0);
         c.args[1] = *a.LongRef(1);
         if (*a.StrRef(2)) c.text = *a.StrRef(2);
         T(p)->Record(c);
     }},
    {L"SOError", Ret::None, 4, {Arg::Long, Arg::Long, Arg::Long, Arg::LongRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         TestControlObject::Call c;
         c.name = "SOError";
         for (int i = 0; i < 3; ++i) c.args[i] = a.Long(i);
         c.args[3] = *a.LongRef(3);
         T(p)->Record(c);
         if (T(p)->m_lErrorResponse != -1) *a.LongRef(3) = T(p)->m_lErrorResponse;
     }},
    {L"SOStatusUpdate", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         TestControlObject::Call c;
         c.name = "SOStatusUpdate";
         c.args[0] = a.Long(0);
         T(p)->Record(c);
     }},
};

std::vector<plat::MethodEntry> make_table(const std::string& missing) {
    std::vector<plat::MethodEntry> t(std::begin(kCallbacks), std::end(kCallbacks));
    for (auto& e : t) {
        if (plat::narrow(e.name) == missing) e.name = L"";  // never matches a lookup
    }
    return t;
}
}  // namespace

TestControlObject::TestControlObject(const std::string& missing)
    : TestCallbackTable{make_table(missing)}, plat::DispatchImpl(m_table.data(), m_table.size(), kTestCoIid) {}

TestControlObject::~TestControlObject() = default;

void TestControlObject::Record(Call c) {
    c.thread = ::GetCurrentThreadId();
    if (!m_allowAny && !m_allowed.count(c.name)) ADD_FAILURE() << "unexpected callback " << c.name;
    m_calls.push_back(c);
    if (m_onCall) m_onCall(m_calls.back());
}

std::vector<TestControlObject::Call> TestControlObject::CallsOf(const std::string& name) const {
    std::vector<Call> out;
    for (const auto& c : m_calls)
        if (c.name == name) out.push_back(c);
    return out;
}
