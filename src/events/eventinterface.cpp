// The event window: its queue, what it knows of the device, and its counts.
#include "eventinterface.h"
#include <mutex>

std::atomic<long> CScaleEvent::s_lLiveCount{0};

CEventInterface::CEventInterface(const CEventSink* pSink, const CServiceStateView* state,
                                 const CControlObjectDriver* co, CInFlightRecords* inFlight, CEventThread* thread)
    : m_pSink(pSink), m_pState(state), m_pControlObject(co), m_pInFlight(inFlight), m_pThread(thread) {
    InitTrace();
    TRACE_VERBOSE(*this, "%s: CEventInterface(0x%" TRACE_ADDR ") created\n", TraceAddress(pSink));
    m_bEventQueueEmpty = 1;
    m_hProcessingCompleteEvent.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    m_hEventArrived.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

CEventInterface::~CEventInterface() {
    ClearEventQueue();
    m_eventQueue.clear();
    m_bEventQueueEmpty = 1;
    CloseTrace();
}

HWND CEventInterface::CreateHiddenWindow() { return CreateHidden(1, 1, 1, 1); }

void CEventInterface::AddHandedOver(std::unique_ptr<CScaleEvent> record) {
    // Input handed over before a ClearInput whose clearing is still on its
    // way is dropped here, so that it changes nothing after the ClearInput
    // returned.
    if (m_lClearEventsPending > 0 && record->m_lEventType != STATUSEVENT) return;
    AddEventToQueue(std::move(record));
}

void CEventInterface::AddEventToQueue(std::unique_ptr<CScaleEvent> owned) {
    CScaleEvent* const record = owned.get();
    TRACE_VERBOSE(*this, "%s: AddEventToQueue(0x%" TRACE_ADDR ") entered\n", TraceAddress(record));
    if (record && m_pSink && m_bDeviceClaimed == 1) {
        {
            std::lock_guard<plat::critical_section> lock(m_queueLock);
            if (record->m_lEventType == ERROREVENT)
                m_eventQueue.push_front(std::move(owned));
            else
                m_eventQueue.push_back(std::move(owned));
            m_bEventQueueEmpty = m_eventQueue.empty() ? 1 : 0;
            TRACE_VERBOSE(*this, "%s: SCLEVENT m_bEventQueueEmpty should be 0 = %d \n", static_cast<int>(m_bEventQueueEmpty));
        }
        if (record->m_bReadOutcome && m_pSink->readOutcomeQueued) m_pSink->readOutcomeQueued(*record);
        SetEventsWaiting(true);
        // The queue is marked non-empty above, before this test; the event
        // thread marks its pause before it tests the queue. So either the
        // thread sees the record, or this sees the pause and ends it.
        if (m_bEventThreadPausing == 1 && m_hEventArrived) ::SetEvent(m_hEventArrived.get());
        TRACE_VERBOSE(*this, "%s: SCLEVENT SET EventThreadActive\n");
    }
    TRACE_VERBOSE(*this, "%s: AddEventToQueue(0x%" TRACE_ADDR ") returning\n", TraceAddress(record));
}

void CEventInterface::RemoveRecords(bool keepStatus, const char* traceFormat) {
    int removed = 0;
    std::unique_lock<plat::critical_section> lock(m_queueLock);
    for (auto it = m_eventQueue.begin(); it != m_eventQueue.end();) {
        if (keepStatus && *it && (*it)->m_lEventType == STATUSEVENT) {
            ++it;
            continue;
        }
        it = m_eventQueue.erase(it);
        ++removed;
    }
    m_bEventQueueEmpty = m_eventQueue.empty() ? 1 : 0;
    lock.unlock();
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

CEventSink::QueueAfter CEventInterface::WhatFollows() const {
    if (m_eventQueue.empty()) return CEventSink::QueueAfter::Empty;
    return HeadIsStatus() ? CEventSink::QueueAfter::StatusNext : CEventSink::QueueAfter::OtherNext;
}

void CEventInterface::SetEventsWaiting(bool waiting) noexcept {
    if (m_pThread) m_pThread->SetEventsWaiting(waiting);
}

void CEventInterface::NoteDeviceNumbers(long slot, long port, long device) noexcept {
    m_lSlot = slot;
    m_lPort = port;
    m_lDevice = device;
}

void CEventInterface::CountQueued(long* total, long* data, long* error, long* status) {
    // The weighing thread counts too: the queue is read under its lock only.
    std::lock_guard<plat::critical_section> lock(m_queueLock);
    for (const std::unique_ptr<CScaleEvent>& record : m_eventQueue) {
        if (!record) continue;
        ++*total;
        switch (record->m_lEventType) {
        case DATAEVENT: ++*data; break;
        case ERROREVENT: ++*error; break;
        case STATUSEVENT: ++*status; break;
        default: break;
        }
    }
}

bool CEventInterface::InputAtHead() const {
    if (m_eventQueue.empty()) return false;
    const CScaleEvent* head = m_eventQueue.front().get();
    return head && (head->m_lEventType == DATAEVENT || head->m_lEventType == ERROREVENT);
}

void CEventInterface::PostClearInputIfQueued() {
    if (m_bEventQueueEmpty == 0 && m_hWnd) ::PostMessageW(m_hWnd, WM_COMMAND, CLEAR_INPUT, 0);
}

std::vector<const CScaleEvent*> CEventInterface::QueuedRecords() const {
    std::vector<const CScaleEvent*> records;
    for (const std::unique_ptr<CScaleEvent>& record : m_eventQueue) records.push_back(record.get());
    return records;
}
