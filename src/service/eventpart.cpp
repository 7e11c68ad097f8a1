// The event thread, the window's records in flight and the Control Object.
#include "eventpart.h"
#include "platform/opos.h"

namespace {
// After a delivery request the window's queue did not take (it is full):
// the pause before the next try, during which the records stay queued.
constexpr DWORD kPostRetryPauseMs = 50;
const char* const kCallbacks[4] = {"SOData", "SODirectIO", "SOError", "SOStatusUpdate"};

// Sets or resets a manual-reset event, when there is one.
void SetOrReset(const plat::unique_handle& event, bool set) noexcept {
    if (!event) return;
    if (set)
        ::SetEvent(event.get());
    else
        ::ResetEvent(event.get());
}
}  // namespace

BOOL(WINAPI* CEventPart::s_pfnPostDeliveryRequest)(HWND, UINT, WPARAM, LPARAM) = &::PostMessageW;

bool CEventPart::Open() {
    m_hEventThreadActive.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hNotFrozenEvent.reset(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    m_hCONotFrozenEvent.reset(::CreateEventA(nullptr, TRUE, TRUE, nullptr));
    return m_hEventThreadActive && m_hNotFrozenEvent && m_hCONotFrozenEvent;
}

void CEventPart::Close() noexcept {
    m_hEventThreadActive.reset();
    m_hNotFrozenEvent.reset();
    m_hCONotFrozenEvent.reset();
}

void CEventPart::WakeForStop() noexcept {
    if (m_hEventThreadActive) ::SetEvent(m_hEventThreadActive.get());
    if (m_hNotFrozenEvent) ::SetEvent(m_hNotFrozenEvent.get());
    if (m_hCONotFrozenEvent) ::SetEvent(m_hCONotFrozenEvent.get());
}

HWND CEventPart::CreateEventWindow(CEventSink* sink) {
    CEventInterface* window = new (std::nothrow) CEventInterface(sink);
    m_pEventInterface = window;
    HWND hwnd = window ? window->CreateHiddenWindow() : nullptr;
    m_hEventWindow = hwnd;
    return hwnd;
}

void CEventPart::DestroyEventWindow() {
    CEventInterface* window = m_pEventInterface.exchange(nullptr);
    m_hEventWindow = nullptr;
    if (window) window->RequestDestroy();  // the window deletes its object
}

void CEventPart::NoteDeviceNumbers(long slot, long port, long device) noexcept {
    if (CEventInterface* window = m_pEventInterface) {
        window->m_lSlot = slot;
        window->m_lPort = port;
        window->m_lDevice = device;
    }
}

void CEventPart::NotePosInitialized() noexcept {
    if (CEventInterface* window = m_pEventInterface) window->m_bPosInitialized = 1;
}

bool CEventPart::PosInitialized() const noexcept {
    CEventInterface* window = m_pEventInterface;
    return window && window->m_bPosInitialized == 1;
}

void CEventPart::SetDeviceClaimed(bool claimed) noexcept {
    if (CEventInterface* window = m_pEventInterface) window->m_bDeviceClaimed = claimed ? 1 : 0;
}

void CEventPart::DoQueueEvents(CScaleEvent* record) {
    TRACE_VERBOSE(m_trace, "%s: DoQueueEvents(%" TRACE_ADDR ") entered\n", TraceAddress(record));
    m_inFlight.Post(m_hEventWindow, record);
    TRACE_VERBOSE(m_trace, "%s: DoQueueEvents() returning\n");
}

void CEventPart::CountQueued(long* total, long* data, long* error, long* status) {
    CEventInterface* window = m_pEventInterface;
    if (!window) return;
    // The weighing thread counts too: the queue is read under its lock only.
    window->LockQueue();
    for (CScaleEvent* record : window->m_eventQueue) {
        if (!record) continue;
        ++*total;
        switch (record->m_lEventType) {
        case DATAEVENT: ++*data; break;
        case ERROREVENT: ++*error; break;
        case STATUSEVENT: ++*status; break;
        default: break;
        }
    }
    window->UnlockQueue();
}

bool CEventPart::InputAtHead() const {
    CEventInterface* window = m_pEventInterface;
    if (!window || window->m_eventQueue.empty()) return false;
    CScaleEvent* head = window->m_eventQueue.front();
    return head && (head->m_lEventType == DATAEVENT || head->m_lEventType == ERROREVENT);
}

void CEventPart::PostClearEventQueue() {
    if (CEventInterface* window = m_pEventInterface) window->PostClearEventQueue();
}

void CEventPart::PostClearInputIfQueued() {
    CEventInterface* window = m_pEventInterface;
    if (window && window->m_bEventQueueEmpty == 0 && window->m_hWnd)
        ::PostMessageW(window->m_hWnd, WM_COMMAND, CLEAR_INPUT, 0);
}

void CEventPart::SetEventsWaiting(bool waiting) noexcept { SetOrReset(m_hEventThreadActive, waiting); }
void CEventPart::SetNotFrozen(bool notFrozen) noexcept { SetOrReset(m_hNotFrozenEvent, notFrozen); }
void CEventPart::SetCONotFrozen(bool notFrozen) noexcept { SetOrReset(m_hCONotFrozenEvent, notFrozen); }

const char* CEventPart::AttachControlObject(IDispatch* co) {
    m_dispCO.AttachDispatch(co, false);
    DISPID* ids[4] = {&m_dispCO.m_dispidSOData, &m_dispCO.m_dispidSODirectIO, &m_dispCO.m_dispidSOError,
                      &m_dispCO.m_dispidSOStatusUpdate};
    for (int i = 0; i < 4; ++i) {
        if (!co || FAILED(m_dispCO.GetIDOfName(kCallbacks[i], ids[i], LOCALE_SYSTEM_DEFAULT))) {
            m_dispCO.DetachDispatch();
            return kCallbacks[i];
        }
    }
    return nullptr;
}

void CEventPart::DoEventThread() {
    HANDLE conditions[3] = {m_hEventThreadActive.get(), m_hNotFrozenEvent.get(), m_hCONotFrozenEvent.get()};
    TRACE_VERBOSE(m_trace, "%s: DoEventThread entered\n");
    for (;;) {
        ::WaitForMultipleObjects(3, conditions, TRUE, INFINITE);
        if (m_state.Terminating()) break;
        TRACE_VERBOSE(m_trace, "%s: EventThread -- Signaled processing request\n");
        CEventInterface* window = m_pEventInterface;
        if (!window) {
            ::ResetEvent(m_hEventThreadActive.get());
            continue;
        }
        if (window->m_bEventQueueEmpty != 1) {
            window->m_lFireRequested = 1;
            if (s_pfnPostDeliveryRequest(window->m_hWnd, WM_COMMAND, FIRE_EVENT_TO_CO,
                                         static_cast<LPARAM>(m_state.DataEventEnabled()))) {
                // The delivery ends the wait; so does the stop sequence, which
                // may destroy the window with the command still unhandled.
                HANDLE done[2] = {window->m_hProcessingCompleteEvent.get(), m_state.StopEvent()};
                ::WaitForMultipleObjects(2, done, FALSE, INFINITE);
            } else {
                // The wake-up stays set while records are queued: without the
                // pause this loop would spin until the queue takes a post.
                window->m_lFireRequested = 0;
                ::WaitForSingleObject(m_state.StopEvent(), kPostRetryPauseMs);
            }
        }
        if (m_state.Terminating()) break;
        if (window->m_bEventQueueEmpty == 1) {
            // The pause on an empty queue ends early when the window queues
            // a record (or the service stops): a new event is delivered at
            // once instead of waiting out the rest of the pause. The pause
            // is marked before the queue is looked at again (see
            // AddEventToQueue).
            window->m_bEventThreadPausing = 1;
            if (window->m_bEventQueueEmpty == 1) {
                HANDLE pause[2] = {m_state.StopEvent(), window->m_hEventArrived.get()};
                ::WaitForMultipleObjects(window->m_hEventArrived ? 2 : 1, pause, FALSE, 250);
            }
            window->m_bEventThreadPausing = 0;
        }
    }
    TRACE_VERBOSE(m_trace, "%s: EventThread -- Signaled m_bTerminating=%d\n", m_state.Terminating() ? 1 : 0);
    TRACE_VERBOSE(m_trace, "%s: DoEventThread() returning\n");
}
