// Delivering one queued event to the Control Object, on the window's thread.
#include "eventinterface.h"
#include "platform/opos.h"
#include <mutex>

void CEventInterface::FireEventToCO(long bDataEventEnabled) {
    TRACE_VERBOSE(*this, "%s: FireEventToCO() entered DataEventEnabled = %d \n", static_cast<int>(bDataEventEnabled));
    // The command carries DataEventEnabled as it was when the event thread
    // posted it; the Control Object may have changed it since, on this very
    // thread. Decide on the value now: a stale 0 would reset the wake-up
    // that the enabling set and leave the data event queued for good, a
    // stale 1 would deliver data after the application disabled it.
    if (m_pSink && m_pState) bDataEventEnabled = m_pState->DataEventEnabled();
    // A ClearInput whose CLEAR_EVENT_QUEUE is still on its way removes its
    // input before anything is chosen (its command clears again when it
    // comes, for records handed over before it that arrive in between).
    if (m_lClearEventsPending > 0) ClearEventQueue();
    std::unique_lock<plat::critical_section> lock(m_queueLock);
    std::unique_ptr<CScaleEvent> record;
    // Once Release has begun nothing more is delivered: the records still
    // queued are dropped by the CLEAR_INPUT it posts, which may come after
    // a delivery the event thread asked for before the Release.
    if (!m_eventQueue.empty() && m_bDeviceClaimed == 1) {
        unsigned position = 0;
        unsigned index = 0;
        for (auto it = m_eventQueue.begin(); it != m_eventQueue.end(); ++it, ++index) {
            const CScaleEvent* candidate = it->get();
            if ((candidate && candidate->m_lEventType == STATUSEVENT) || bDataEventEnabled == 1) {
                record = std::move(*it);
                position = index + 1;
                m_eventQueue.erase(it);
                break;
            }
        }
        TRACE_VERBOSE(*this, "%s: FireEventToCO() Position=0x%x\n", position);
    }
    m_bEventQueueEmpty = m_eventQueue.empty() ? 1 : 0;
    TRACE_VERBOSE(*this, "%s: FireEventToCO() Event=0x%" TRACE_ADDR ", Empty=%d\n", TraceAddress(record.get()), static_cast<int>(m_bEventQueueEmpty));
    lock.unlock();

    if (record) {
        TRACE_VERBOSE(*this, "%s: FireEventToCO() Event type=%d\n", static_cast<int>(record->m_lEventType));
        // A callback that fails or throws still ends with the record deleted
        // and the completion signalled: the event thread waits for it.
        m_bInDelivery = true;
        try {
            switch (record->m_lEventType) {
            case DATAEVENT: FireDataEvent(record.get()); break;
            case DIRECTIOEVENT: FireDirectIOEvent(record.get()); break;
            case ERROREVENT: FireErrorEvent(record.get()); break;
            case STATUSEVENT: FireStatusEvent(record.get()); break;
            default: break;
            }
        } catch (...) {
        }
        m_bInDelivery = false;
        record.reset();
    } else if (m_pSink) {
        SetEventsWaiting(false);
    }
    TRACE_VERBOSE(*this, "%s: FireEventToCO setting event processing complete\n");
    ::SetEvent(m_hProcessingCompleteEvent.get());
    TRACE_VERBOSE(*this, "%s: FireEventToCO() returning\n");
    if (m_bDestroyPending) DestroyWindow();  // deletes this object
}

void CEventInterface::PostClearEventQueue() {
    // Input still waiting for its post was handed over before the ClearInput.
    if (m_pInFlight) m_pInFlight->DropWaitingInput();
    ++m_lClearEventsPending;
    if (!m_hWnd || !::PostMessageW(m_hWnd, WM_COMMAND, CLEAR_EVENT_QUEUE, 0)) --m_lClearEventsPending;
}

void CEventInterface::RequestDestroy() {
    if (m_bInDelivery) {
        m_bDestroyPending = true;
        m_pSink = nullptr;
        return;
    }
    if (!DestroyWindow()) delete this;  // no window was ever created
}

void CEventInterface::FireDataEvent(CScaleEvent* record) {
    if (!m_pSink || !m_pControlObject || !record) return;
    if (m_pSink->deliveryStarting) m_pSink->deliveryStarting(*record, WhatFollows());
    TRACE_LINE(*this, "%s: Calling SOData(0x%x)\n", static_cast<unsigned>(record->m_lParam1));
    const CControlObjectDriver& co = *m_pControlObject;
    co.Call(co.m_dispidSOData, {plat::vLong(record->m_lParam1)}, nullptr);
    TRACE_LINE(*this, "%s: Returned SOData(0x%x)\n", static_cast<unsigned>(record->m_lParam1));
}

void CEventInterface::FireDirectIOEvent(CScaleEvent* record) {
    if (!m_pSink || !m_pControlObject || !record) return;
    long data = record->m_lParam2;
    plat::unique_bstr text(::SysAllocStringLen(record->m_strParam3.data(),
                                               static_cast<UINT>(record->m_strParam3.size())));
    BSTR b = text.release();
    const CControlObjectDriver& co = *m_pControlObject;
    co.Call(co.m_dispidSODirectIO, {plat::vLong(record->m_lParam1), plat::vLongRef(&data), plat::vBstrRef(&b)}, nullptr);
    ::SysFreeString(b);
}

void CEventInterface::FireErrorEvent(CScaleEvent* record) {
    if (!m_pSink || !m_pControlObject || !record) return;
    if (m_pSink->deliveryStarting) m_pSink->deliveryStarting(*record, WhatFollows());
    TRACE_LINE(*this, "%s: Sending Error Event (%d, %d, %d)\n", static_cast<int>(record->m_lParam1),
               static_cast<int>(record->m_lParam2), static_cast<int>(record->m_lParam3));
    record->m_lResponse = OPOS_ER_CLEAR;
    const CControlObjectDriver& co = *m_pControlObject;
    co.Call(co.m_dispidSOError,
            {plat::vLong(record->m_lParam1), plat::vLong(record->m_lParam2), plat::vLong(record->m_lParam3),
             plat::vLongRef(&record->m_lResponse)},
            nullptr);
    TRACE_LINE(*this, "%s: Sending Error Event (%d) response=%d\n", static_cast<int>(record->m_lParam1),
               static_cast<int>(record->m_lResponse));
    // The service may have been closed from inside the callback.
    if (!m_pSink) return;
    if (m_pSink->errorEventAnswered) m_pSink->errorEventAnswered(*record);
}

void CEventInterface::FireStatusEvent(CScaleEvent* record) {
    if (!m_pSink || !m_pControlObject || !record) return;
    if (m_pSink->deliveryStarting) m_pSink->deliveryStarting(*record, WhatFollows());
    const CControlObjectDriver& co = *m_pControlObject;
    co.Call(co.m_dispidSOStatusUpdate, {plat::vLong(record->m_lParam1)}, nullptr);
}
