// The event window: its queue and the four window commands.
#include "eventinterface.h"
#include "device/poswire.h"

std::atomic<long> CScaleEvent::s_lLiveCount{0};

CEventInterface::CEventInterface(CEventSink* pSink) : m_pSink(pSink) {
    InitTrace();
    TRACE_VERBOSE(*this, "%s: CEventInterface(0x%" TRACE_ADDR ") created\n", TraceAddress(pSink));
    m_bEventQueueEmpty = 1;
    m_hProcessingCompleteEvent.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    m_hEventArrived.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

CEventInterface::~CEventInterface() {
    ClearEventQueue();
    for (CScaleEvent* record : m_eventQueue) delete record;
    m_eventQueue.clear();
    m_bEventQueueEmpty = 1;
    CloseTrace();
}

HWND CEventInterface::CreateHiddenWindow() { return CreateHidden(1, 1, 1, 1); }

LRESULT CEventInterface::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case POSM_SYS_DEVICE_OFFLINE: return OnSysDeviceOffline(wParam, lParam);
    case POSM_SYS_DEVICE_ONLINE: return OnSysDeviceOnline(wParam, lParam);
    case POSM_SYS_DEVICE_RELEASED: return OnSysDeviceReleased(wParam, lParam);
    default: return plat::HiddenWindow::WindowProc(msg, wParam, lParam);
    }
}

BOOL CEventInterface::OnCommand(WPARAM wParam, LPARAM lParam) {
    switch (wParam) {
    case FIRE_EVENT_TO_CO:
        TRACE_VERBOSE(*this, "%s: FIRE_EVENT_TO_CO: DataEventEnabled=%d\n", static_cast<int>(lParam));
        // Only the event thread asks for deliveries; a stray command posted
        // by someone else would bypass the freezes.
        if (m_lFireRequested.exchange(0) != 0) FireEventToCO(static_cast<long>(lParam));
        return TRUE;
    case ADD_EVENT_TO_QUEUE: {
        TRACE_VERBOSE(*this, "%s: ADD_EVENT_TO_QUEUE: Event=0x%" TRACE_ADDR "\n", static_cast<uintptr_t>(lParam));
        // Accept only a record our service object handed over and that is
        // still travelling; any other lParam is never dereferenced.
        auto* record = reinterpret_cast<CScaleEvent*>(lParam);
        if (!m_pSink || !record || !m_pSink->TakeInFlight(record)) return TRUE;
        // Input handed over before a ClearInput whose clearing is still on
        // its way is dropped here, so that it changes nothing after the
        // ClearInput returned.
        if (m_lClearEventsPending > 0 && record->m_lEventType != STATUSEVENT) {
            delete record;
            return TRUE;
        }
        AddEventToQueue(record);
        return TRUE;
    }
    case CLEAR_EVENT_QUEUE:
        TRACE_VERBOSE(*this, "%s: CLEAR_EVENT_QUEUE:\n");
        if (m_lClearEventsPending > 0) --m_lClearEventsPending;
        ClearEventQueue();
        return TRUE;
    case CLEAR_INPUT:
        TRACE_VERBOSE(*this, "%s: CLEAR_INPUT:\n");
        ClearInputQueue();
        return TRUE;
    default:
        return FALSE;
    }
}

void CEventInterface::AddEventToQueue(CScaleEvent* record) {
    TRACE_VERBOSE(*this, "%s: AddEventToQueue(0x%" TRACE_ADDR ") entered\n", TraceAddress(record));
    if (!record || !m_pSink || m_bDeviceClaimed != 1) {
        delete record;
    } else {
        LockQueue();
        if (record->m_lEventType == ERROREVENT)
            m_eventQueue.push_front(record);
        else
            m_eventQueue.push_back(record);
        m_bEventQueueEmpty = m_eventQueue.empty() ? 1 : 0;
        TRACE_VERBOSE(*this, "%s: SCLEVENT m_bEventQueueEmpty should be 0 = %d \n", static_cast<int>(m_bEventQueueEmpty));
        UnlockQueue();
        if (record->m_bReadOutcome) m_pSink->ApplyReadOutcome(*record);
        m_pSink->SetEventsWaiting(true);
        // The queue is marked non-empty above, before this test; the event
        // thread marks its pause before it tests the queue. So either the
        // thread sees the record, or this sees the pause and ends it.
        if (m_bEventThreadPausing == 1 && m_hEventArrived) ::SetEvent(m_hEventArrived.get());
        TRACE_VERBOSE(*this, "%s: SCLEVENT SET EventThreadActive\n");
    }
    TRACE_VERBOSE(*this, "%s: AddEventToQueue(0x%" TRACE_ADDR ") returning\n", TraceAddress(record));
}

void CEventInterface::RemoveRecords(bool keepStatus, const char* traceFormat) {
    LockQueue();
    int removed = 0;
    for (auto it = m_eventQueue.begin(); it != m_eventQueue.end();) {
        if (keepStatus && *it && (*it)->m_lEventType == STATUSEVENT) {
            ++it;
            continue;
        }
        delete *it;
        it = m_eventQueue.erase(it);
        ++removed;
    }
    m_bEventQueueEmpty = m_eventQueue.empty() ? 1 : 0;
    UnlockQueue();
    TRACE_VERBOSE(*this, traceFormat, removed);
}

void CEventInterface::ClearEventQueue() { RemoveRecords(true, "%s: ClearEventQueue tracecount ==%d\n"); }

void CEventInterface::ClearInputQueue() { RemoveRecords(false, "%s: ClearInputQueue tracecount ==%d\n"); }

void CEventInterface::PostNcDestroy() {
    TRACE_VERBOSE(*this, "%s: PostNcDestroy called!!!!!!!\n");
    delete this;
}

bool CEventInterface::HeadIsStatus() const {
    return !m_eventQueue.empty() && m_eventQueue.front() && m_eventQueue.front()->m_lEventType == STATUSEVENT;
}
