// The event records handed from a worker thread to the event window and not
// yet taken by it. The window takes only a record found here, so a stray
// ADD_EVENT_TO_QUEUE (another process may post one) is never dereferenced.
// A record whose post the window's message queue refused (it is full) waits
// here and is handed over again: by the next hand-over, ahead of its
// record, or by the window as it takes the next record posted. The records
// still here when the window goes are deleted with the set.
#pragma once
#include "scaleevent.h"
#include <windows.h>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

class CInFlightRecords {
public:
    CInFlightRecords() = default;
    ~CInFlightRecords() { Reclaim(); }
    CInFlightRecords(const CInFlightRecords&) = delete;
    CInFlightRecords& operator=(const CInFlightRecords&) = delete;

    // Posts record to window as ADD_EVENT_TO_QUEUE (any thread), after the
    // records still waiting for a post. Without a window the record is
    // dropped.
    void Post(HWND window, std::unique_ptr<CScaleEvent> record);
    // The record posted as raw, when it was posted and not yet taken; takes
    // it (window's thread).
    std::unique_ptr<CScaleEvent> Take(CScaleEvent* raw);
    // The records waiting for a post, oldest first; takes them (window's
    // thread).
    std::deque<std::unique_ptr<CScaleEvent>> TakeWaiting();
    // ClearInput: the waiting records that are input (not status events)
    // were handed over before it and go.
    void DropWaitingInput();
    // Deletes every record still travelling or waiting (the window is gone).
    void Reclaim();

    // How records are posted: PostMessageW (tests put in one that fails, as
    // a full message queue makes it fail).
    static BOOL(WINAPI* s_pfnPostRecord)(HWND, UINT, WPARAM, LPARAM);

private:
    // Posts the waiting records in order until one is refused (m_lock held).
    void PostWaiting(HWND window);

    std::mutex m_lock;
    // Posted and not yet taken: owned here, held by the message as a raw
    // pointer (guarded by m_lock).
    std::unordered_set<CScaleEvent*> m_posted;
    // Refused by the window's message queue, oldest first (guarded by
    // m_lock).
    std::deque<std::unique_ptr<CScaleEvent>> m_waiting;
};
