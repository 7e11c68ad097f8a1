/*
 * Routes event callbacks, which arrive by name, to the virtual handlers of the derived object.
 * Each table row gives a name, its argument types and a lambda that casts the dispatch object back
 * and calls the handler. Every object works from its own copy of the table, so leaving one
 * callback unanswered affects no other object.
 */
#include "support/callbackco.h"

namespace {
using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

CallbackControlObject* C(plat::DispatchImpl* p) { return plat::self_as<CallbackControlObject>(p); }

// The type list and the indices used in each lambda must agree. Reference arguments are passed on
// as such, so a handler can write its answer back.
const plat::MethodEntry kCallbacks[] = {
    {L"SOData", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { C(p)->OnData(a.Long(0)); }},
    {L"SODirectIO", Ret::None, 3, {Arg::Long, Arg::LongRef, Arg::StringRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { C(p)->OnDirectIO(a.Long(0), a.LongRef(1), a.StrRef(2)); }},
    {L"SOError", Ret::None, 4, {Arg::Long, Arg::Long, Arg::Long, Arg::LongRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) {
         C(p)->OnError(a.Long(0), a.Long(1), a.Long(2), a.LongRef(3));
     }},
    {L"SOStatusUpdate", Ret::None, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { C(p)->OnStatusUpdate(a.Long(0)); }},
};

std::vector<plat::MethodEntry> MakeTable(const std::string& unanswered) {
    std::vector<plat::MethodEntry> t(std::begin(kCallbacks), std::end(kCallbacks));
    // For "SOError" the third row loses its name, and the table keeps its length.
    for (auto& e : t)
        if (!unanswered.empty() && plat::narrow(e.name) == unanswered) e.name = L"";  // never matches a lookup
    return t;
}
}  // namespace

CallbackControlObject::CallbackControlObject(const IID& iid, const std::string& unanswered)
    : CallbackTable{MakeTable(unanswered)}, plat::DispatchImpl(m_table.data(), m_table.size(), iid) {}

CallbackControlObject::~CallbackControlObject() = default;
