// A test Control Object: answers SOData, SODirectIO, SOError and
// SOStatusUpdate by name, records every call with its arguments and thread,
// chooses the error response and can call back into the service object
// during a callback. A call the test did not allow fails the test: a new
// object allows none.
#pragma once
#include "support/callbackco.h"
#include <functional>
#include <set>
#include <string>
#include <vector>

class TestControlObject : public CallbackControlObject {
public:
    struct Call {
        std::string name;
        long args[4] = {};
        std::wstring text;  // SODirectIO's string
        DWORD thread = 0;
    };

    // missing: a callback name the object does not answer ("" for none).
    explicit TestControlObject(const std::string& missing = "");
    ~TestControlObject() override;

    // The callbacks the test expects; any other fails the test. A new
    // object expects none.
    void Allow(std::set<std::string> names) {
        m_allowed = std::move(names);
        m_allowAny = false;
    }
    // Lets every callback through, for a test that checks m_calls itself.
    void AllowAny() { m_allowAny = true; }

    // The response SOError leaves in its by-reference argument; -1 leaves it.
    long m_lErrorResponse = -1;
    // Runs during each callback, after it is recorded.
    std::function<void(const Call&)> m_onCall;

    std::vector<Call> m_calls;
    std::vector<Call> CallsOf(const std::string& name) const;
    std::size_t Count(const std::string& name) const { return CallsOf(name).size(); }

    void Record(Call c);

    void OnData(long status) override;
    void OnDirectIO(long command, long* data, BSTR* text) override;
    void OnError(long resultCode, long resultCodeExtended, long errorLocus, long* errorResponse) override;
    void OnStatusUpdate(long data) override;

private:
    std::set<std::string> m_allowed;
    bool m_allowAny = false;
};

// "SOStatusUpdate(2004) SOData(1250) ": the calls' names and first arguments,
// for a failure's message.
inline std::string Describe(const std::vector<TestControlObject::Call>& calls) {
    std::string s;
    for (const auto& c : calls) s += c.name + "(" + std::to_string(c.args[0]) + ") ";
    return s;
}
