#include "support/testco.h"
#include <gtest/gtest.h>

namespace {
// The callbacks' interface id is irrelevant: the service object uses IDispatch.
const IID kTestCoIid = {0x6e1c3a52, 0x9b0d, 0x4c8e, {0xa1, 0xf7, 0x2d, 0x5b, 0x8e, 0x4f, 0x1a, 0x7e}};

TestControlObject::Call MakeCall(const char* name, std::initializer_list<long> args) {
    TestControlObject::Call c;
    c.name = name;
    int i = 0;
    for (long a : args) c.args[i++] = a;
    return c;
}
}  // namespace

TestControlObject::TestControlObject(const std::string& missing) : CallbackControlObject(kTestCoIid, missing) {}

TestControlObject::~TestControlObject() = default;

void TestControlObject::OnData(long status) { Record(MakeCall("SOData", {status})); }

void TestControlObject::OnDirectIO(long command, long* data, BSTR* text) {
    Call c = MakeCall("SODirectIO", {command, *data});
    if (*text) c.text = *text;
    Record(c);
}

void TestControlObject::OnError(long resultCode, long resultCodeExtended, long errorLocus, long* errorResponse) {
    Record(MakeCall("SOError", {resultCode, resultCodeExtended, errorLocus, *errorResponse}));
    if (m_lErrorResponse != -1) *errorResponse = m_lErrorResponse;
}

void TestControlObject::OnStatusUpdate(long data) { Record(MakeCall("SOStatusUpdate", {data})); }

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
