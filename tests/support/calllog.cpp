/*
 * Filters the simulator's log down to the entries after the mark, with Calls as the shared base of
 * the count and the sequence.
 */
#include "support/calllog.h"

std::vector<simclient::LogEntry> CallLog::Calls(const std::string& op, uint32_t pid) const {
    std::vector<simclient::LogEntry> all, out;
    simclient::ReadLog(&all, m_after);
    for (auto& e : all) {
        if (pid != 0 && e.pid != pid) continue;
        // With no op given, the bookkeeping entries are dropped; with one given, only exact
        // matches stay, even for those names.
        if (op.empty() ? (e.op == "GetIDsOfNames" || e.op == "Notify" || e.op == "PosEventMessage") : e.op != op)
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::size_t CallLog::CountIoctl(long request, uint32_t pid) const {
    std::size_t n = 0;
    for (const auto& e : Calls("PosIOCtl", pid))
        if (e.request == request) ++n;
    return n;
}

std::string CallLog::Sequence(uint32_t pid) const {
    std::string s;
    for (const auto& e : Calls("", pid)) {
        if (!s.empty()) s += ' ';
        s += e.op;
        if (e.op == "PosIOCtl") s += ":" + std::to_string(e.request);
    }
    return s;
}

bool IsFailedErrnoCall(const simclient::LogEntry& e) {
    // Here only a negative result is a failure, while PosIOCtl fails on anything but 0.
    if (e.op == "PosInitialize" || e.op == "PosOpen") return e.result < 0;
    if (e.op == "PosIOCtl") return e.result != 0;
    return false;
}
