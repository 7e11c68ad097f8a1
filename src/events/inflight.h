// The event records handed from a worker thread to the event window and not
// yet taken by it. The window takes only a record found here, so a stray
// ADD_EVENT_TO_QUEUE (another process may post one) is never dereferenced;
// the records still travelling when the window goes are deleted here.
#pragma once
#include "scaleevent.h"
#include <windows.h>
#include <mutex>
#include <unordered_set>

class CInFlightRecords {
public:
    CInFlightRecords() = default;
    ~CInFlightRecords() { Reclaim(); }
    CInFlightRecords(const CInFlightRecords&) = delete;
    CInFlightRecords& operator=(const CInFlightRecords&) = delete;

    // Posts record to window as ADD_EVENT_TO_QUEUE (any thread); a record
    // that cannot be posted is deleted.
    void Post(HWND window, CScaleEvent* record);
    // True when record was posted and not yet taken; takes it (window's
    // thread).
    bool Take(CScaleEvent* record);
    // Deletes every record still travelling (the window is gone).
    void Reclaim();

private:
    std::mutex m_lock;
    std::unordered_set<CScaleEvent*> m_records;  // guarded by m_lock
};
