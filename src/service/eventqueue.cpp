// The event thread, which decides when the window delivers the next event,
// and the hand-over of records from any thread to the window.
#include "scale.h"

namespace {
// After a delivery request the window's queue did not take (it is full):
// the pause before the next try, during which the records stay queued.
constexpr DWORD kPostRetryPauseMs = 50;
}  // namespace

BOOL(WINAPI* CScale::s_pfnPostDeliveryRequest)(HWND, UINT, WPARAM, LPARAM) = &::PostMessageW;

void CScale::DoQueueEvents(CScaleEvent* record) {
    TRACE_VERBOSE(*this, "%s: DoQueueEvents(%" TRACE_ADDR ") entered\n", TraceAddress(record));
    m_inFlight.Post(m_hEventWindow, record);
    TRACE_VERBOSE(*this, "%s: DoQueueEvents() returning\n");
}

bool CScale::TakeInFlight(CScaleEvent* record) { return m_inFlight.Take(record); }

void CScale::SetEventsWaiting(bool waiting) {
    if (waiting)
        ::SetEvent(m_session.m_hEventThreadActive.get());
    else
        ::ResetEvent(m_session.m_hEventThreadActive.get());
}

void CScale::ErrorEventStarting(const CScaleEvent& record) {
    m_lState = OPOS_S_ERROR;
    m_lResultCode = record.m_lParam1;
    m_lResultCodeExtended = record.m_lParam2;
}

void CScale::ErrorEventAnswered(CScaleEvent* record) {
    RecordErrorResponse(record);
    m_lState = OPOS_S_IDLE;
}

void CScale::RecordErrorResponse(CScaleEvent* record) {
    const long r = record->m_lResponse;
    m_lErrorResponse = (r == OPOS_ER_RETRY || r == OPOS_ER_CLEAR || r == OPOS_ER_CONTINUEINPUT) ? r : OPOS_ER_CLEAR;
    if (m_session.m_hErrorResponseEvent) ::SetEvent(m_session.m_hErrorResponseEvent.get());
}

CScaleEvent* CScale::NotePowerChange(bool online) {
    m_device.SetOnline(online ? 1 : 0);
    const long status = online ? OPOS_SUE_POWER_ONLINE : OPOS_SUE_POWER_OFF_OFFLINE;
    CScaleEvent* record = nullptr;
    std::lock_guard<std::mutex> lock(m_enableLock);
    if (m_lCapPowerReporting != 0 && m_lPowerNotify == 1 && m_bDeviceEnabled == 1) {
        record = new (std::nothrow) CStatusEvent(status);
        if (record) m_lPowerState = status;
    }
    return record;
}

void CScale::DoEventThread() {
    HANDLE conditions[3] = {m_session.m_hEventThreadActive.get(), m_session.m_hNotFrozenEvent.get(), m_session.m_hCONotFrozenEvent.get()};
    TRACE_VERBOSE(*this, "%s: DoEventThread entered\n");
    for (;;) {
        ::WaitForMultipleObjects(3, conditions, TRUE, INFINITE);
        if (m_bTerminating != 0) break;
        TRACE_VERBOSE(*this, "%s: EventThread -- Signaled processing request\n");
        CEventInterface* window = m_pEventInterface;
        if (!window) {
            ::ResetEvent(m_session.m_hEventThreadActive.get());
            continue;
        }
        if (window->m_bEventQueueEmpty != 1) {
            window->m_lFireRequested = 1;
            if (s_pfnPostDeliveryRequest(window->m_hWnd, WM_COMMAND, FIRE_EVENT_TO_CO,
                                         static_cast<LPARAM>(m_bDataEventEnabled.load()))) {
                // The delivery ends the wait; so does the stop sequence, which
                // may destroy the window with the command still unhandled.
                HANDLE done[2] = {window->m_hProcessingCompleteEvent.get(), m_session.m_hStopEvent.get()};
                ::WaitForMultipleObjects(2, done, FALSE, INFINITE);
            } else {
                // The wake-up stays set while records are queued: without the
                // pause this loop would spin until the queue takes a post.
                window->m_lFireRequested = 0;
                ::WaitForSingleObject(m_session.m_hStopEvent.get(), kPostRetryPauseMs);
            }
        }
        if (m_bTerminating != 0) break;
        if (window->m_bEventQueueEmpty == 1) {
            // The pause on an empty queue ends early when the window queues
            // a record (or the service stops): a new event is delivered at
            // once instead of waiting out the rest of the pause. The pause
            // is marked before the queue is looked at again (see
            // AddEventToQueue).
            window->m_bEventThreadPausing = 1;
            if (window->m_bEventQueueEmpty == 1) {
                HANDLE pause[2] = {m_session.m_hStopEvent.get(), window->m_hEventArrived.get()};
                ::WaitForMultipleObjects(window->m_hEventArrived ? 2 : 1, pause, FALSE, 250);
            }
            window->m_bEventThreadPausing = 0;
        }
    }
    TRACE_VERBOSE(*this, "%s: EventThread -- Signaled m_bTerminating=%d\n", static_cast<int>(m_bTerminating));
    TRACE_VERBOSE(*this, "%s: DoEventThread() returning\n");
}

void CScale::PosEventMessage(long Msg, long WParam, long LParam) {
    TRACE_VERBOSE(*this, "%s: PosEventMessage(0x%x, 0x%x, 0x%x) entered\n", static_cast<unsigned>(Msg),
                  static_cast<unsigned>(WParam), static_cast<unsigned>(LParam));
    // Without an event window the service is not open (nor being opened,
    // which creates the window before the device can send anything): the
    // notice changes nothing.
    if (static_cast<unsigned long>(Msg) == POSM_SYS_DEVICE_ONLINE && m_pEventInterface.load()) {
        const auto w = static_cast<uint32_t>(WParam);
        const long slot = (w >> 24) & 0xFF, port = (w >> 16) & 0xFF, device = (w >> 8) & 0xFF, subtype = w & 0xFF;
        if (m_device.NoteDeviceOnline(slot, port, device, subtype)) {
            if (device == 1) {
                m_bCapZeroScale = 0;
                m_bCapDisplay = 1;
            } else if (device == 2) {
                m_bCapZeroScale = 1;
            }
        }
    }
    TRACE_VERBOSE(*this, "%s: PosEventMessage(0x%x, 0x%x, 0x%x) returning\n", static_cast<unsigned>(Msg),
                  static_cast<unsigned>(WParam), static_cast<unsigned>(LParam));
}
