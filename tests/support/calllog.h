// Reading the simulated control's call log from a test: the calls this
// process made since a mark, and small predicates over them.
#pragma once
#include "simulated/simclient.h"
#include <cstdint>
#include <string>
#include <vector>

class CallLog {
public:
    // Marks the log's end: later reads see only newer entries.
    CallLog() { Mark(); }
    void Mark() { m_after = simclient::LastLogSeq(); }

    // Entries newer than the mark; pid 0 means every process, "" every op.
    // GetIDsOfNames and notifications are left out unless asked for by name.
    std::vector<simclient::LogEntry> Calls(const std::string& op = "", uint32_t pid = ::GetCurrentProcessId()) const;
    std::size_t Count(const std::string& op, uint32_t pid = ::GetCurrentProcessId()) const {
        return Calls(op, pid).size();
    }
    // Count of PosIOCtl entries with this request code.
    std::size_t CountIoctl(long request, uint32_t pid = ::GetCurrentProcessId()) const;
    // The ops of Calls() in order, e.g. "PosInitialize PosOpen PosIOCtl:301".
    std::string Sequence(uint32_t pid = ::GetCurrentProcessId()) const;

private:
    uint32_t m_after = 0;
};

// True when an entry is a failed call after which the caller must ask PosErrno.
bool IsFailedErrnoCall(const simclient::LogEntry& e);
