// The Control Object's side of a service object's events, as the tests and
// the benchmark need it: a dispatch object that answers SOData, SODirectIO,
// SOError and SOStatusUpdate by name and hands each call, with its
// arguments, to a virtual function of the derived object. What is done with
// a call (recording it, counting it, timing it) is the derived object's.
#pragma once
#include "platform/dispatch.h"
#include <string>
#include <vector>

// The per-object copy of the callback table, made before the dispatch base
// that reads it.
struct CallbackTable {
    std::vector<plat::MethodEntry> m_table;
};

class CallbackControlObject : private CallbackTable, public plat::DispatchImpl {
public:
    ~CallbackControlObject() override;

    // The four callbacks, on the thread the service object calls them on.
    virtual void OnData(long status) {}
    virtual void OnDirectIO(long command, long* data, BSTR* text) {}
    virtual void OnError(long resultCode, long resultCodeExtended, long errorLocus, long* errorResponse) {}
    virtual void OnStatusUpdate(long data) {}

protected:
    // iid: the callbacks' interface id, which the service object does not use
    // (it calls through IDispatch). unanswered: a callback name the object
    // does not answer, as a Control Object lacking one ("" answers all four).
    explicit CallbackControlObject(const IID& iid, const std::string& unanswered = "");
};
