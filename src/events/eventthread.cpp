// The event thread's loop, and the window's side of it: the delivery
// request and the pause on an empty queue.
#include "eventthread.h"
#include "eventinterface.h"

namespace {
// After a delivery request the window's queue did not take (it is full):
// the pause before the next try, during which the records stay queued.
constexpr DWORD kPostRetryPauseMs = 50;
// The pause on an empty queue lasts until a record is queued (or the
// service stops): nothing else can give the thread work. Without the event
// that tells it of a queued record it looks again after this long.
constexpr DWORD kEmptyQueueLookMs = 250;

// Sets or resets a manual-reset event, when there is one.
void SetOrReset(const plat::unique_handle& event, bool set) noexcept {
    if (!event) return;
    if (set)
        ::SetEvent(event.get());
    else
        ::ResetEvent(event.get());
}
}  // namespace

BOOL(WINAPI* CEventThread::s_pfnPostDeliveryRequest)(HWND, UINT, WPARAM, LPARAM) = &::PostMessageW;

bool CEventThread::Open() {
    m_hEventsWaiting.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hNotFrozen.reset(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    m_hCONotFrozen.reset(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    return m_hEventsWaiting && m_hNotFrozen && m_hCONotFrozen;
}

void CEventThread::Close() noexcept {
    m_hEventsWaiting.reset();
    m_hNotFrozen.reset();
    m_hCONotFrozen.reset();
}

void CEventThread::WakeForStop() noexcept {
    if (m_hEventsWaiting) ::SetEvent(m_hEventsWaiting.get());
    if (m_hNotFrozen) ::SetEvent(m_hNotFrozen.get());
    if (m_hCONotFrozen) ::SetEvent(m_hCONotFrozen.get());
}

void CEventThread::SetEventsWaiting(bool waiting) noexcept { SetOrReset(m_hEventsWaiting, waiting); }
void CEventThread::SetNotFrozen(bool notFrozen) noexcept { SetOrReset(m_hNotFrozen, notFrozen); }
void CEventThread::SetCONotFrozen(bool notFrozen) noexcept { SetOrReset(m_hCONotFrozen, notFrozen); }

void CEventThread::Run(const std::atomic<CEventInterface*>& current, const CServiceStateView& service, CTraceLog& trace) {
    HANDLE conditions[3] = {m_hEventsWaiting.get(), m_hNotFrozen.get(), m_hCONotFrozen.get()};
    TRACE_VERBOSE(trace, "%s: DoEventThread entered\n");
    for (;;) {
        ::WaitForMultipleObjects(3, conditions, TRUE, INFINITE);
        if (service.Terminating()) break;
        TRACE_VERBOSE(trace, "%s: EventThread -- Signaled processing request\n");
        CEventInterface* window = current;
        if (!window) {
            ::ResetEvent(m_hEventsWaiting.get());
            continue;
        }
        if (!window->QueueEmpty()) window->RequestDelivery(service.DataEventEnabled(), service.StopEvent());
        if (service.Terminating()) break;
        if (window->QueueEmpty()) window->PauseWhileEmpty(service.StopEvent());
    }
    TRACE_VERBOSE(trace, "%s: EventThread -- Signaled m_bTerminating=%d\n", service.Terminating() ? 1 : 0);
    TRACE_VERBOSE(trace, "%s: DoEventThread() returning\n");
}

void CEventInterface::RequestDelivery(long dataEventEnabled, HANDLE stop) {
    m_lFireRequested = 1;
    if (CEventThread::s_pfnPostDeliveryRequest(m_hWnd, WM_COMMAND, FIRE_EVENT_TO_CO,
                                               static_cast<LPARAM>(dataEventEnabled))) {
        // The delivery ends the wait; so does the stop sequence, which may
        // destroy the window with the command still unhandled.
        HANDLE done[2] = {m_hProcessingCompleteEvent.get(), stop};
        ::WaitForMultipleObjects(2, done, FALSE, INFINITE);
    } else {
        // The wake-up stays set while records are queued: without the pause
        // the loop would spin until the queue takes a post.
        m_lFireRequested = 0;
        ::WaitForSingleObject(stop, kPostRetryPauseMs);
    }
}

void CEventInterface::PauseWhileEmpty(HANDLE stop) {
    // The pause on an empty queue ends when the window queues a record (or
    // the service stops): a new event is delivered at once, and a wake-up
    // left set over an empty queue (a status event delivered last leaves it
    // so) costs no turns of the loop meanwhile. The pause is marked before
    // the queue is looked at again (see AddEventToQueue).
    m_bEventThreadPausing = 1;
    if (m_bEventQueueEmpty == 1) {
        HANDLE pause[2] = {stop, m_hEventArrived.get()};
        ::WaitForMultipleObjects(m_hEventArrived ? 2 : 1, pause, FALSE, m_hEventArrived ? INFINITE : kEmptyQueueLookMs);
    }
    m_bEventThreadPausing = 0;
}
