// The event thread: it waits until the window's queue may hold a record to
// deliver and nothing is frozen, then asks the window for one delivery at a
// time (FIRE_EVENT_TO_CO) and waits until the window has made it.
#pragma once
#include "parts/stateview.h"
#include "platform/owners.h"
#include "trace/trace.h"
#include <windows.h>
#include <atomic>

class CEventInterface;

class CEventThread {
public:
    CEventThread() = default;
    CEventThread(const CEventThread&) = delete;
    CEventThread& operator=(const CEventThread&) = delete;

    // The thread's three conditions (OpenService); false when one could not
    // be made. Closed with the session's other kernel objects.
    bool Open();
    void Close() noexcept;
    // The stop: ends every wait of the loop.
    void WakeForStop() noexcept;

    // The loop, on the event thread: a delivery request whenever the queue
    // of the window current names holds a record and nothing is frozen,
    // until the stop. current is read at every turn (null while there is
    // no window). Its trace lines go to trace.
    void Run(const std::atomic<CEventInterface*>& current, const CServiceStateView& service, CTraceLog& trace);

    // The conditions (any thread): records wait (DataEventEnabled, the
    // status events), FreezeEvents off, COFreezeEvents off.
    void SetEventsWaiting(bool waiting) noexcept;
    void SetNotFrozen(bool notFrozen) noexcept;
    void SetCONotFrozen(bool notFrozen) noexcept;

    // How the loop posts its delivery requests: PostMessageW (tests put in
    // one that fails, as a full message queue makes it fail).
    static BOOL(WINAPI* s_pfnPostDeliveryRequest)(HWND, UINT, WPARAM, LPARAM);

    HANDLE EventsWaitingEventForTest() const noexcept { return m_hEventsWaiting.get(); }
    bool HoldsKernelObjects() const noexcept { return m_hEventsWaiting || m_hNotFrozen || m_hCONotFrozen; }

private:
    // Manual-reset, set while the event queue may hold a record to deliver:
    // the loop waits for it with the two below.
    plat::unique_handle m_hEventsWaiting;
    // Manual-reset, set while FreezeEvents and COFreezeEvents are off.
    plat::unique_handle m_hNotFrozen;
    plat::unique_handle m_hCONotFrozen;
};
