// The event window's creation, the records in flight to it and the Control
// Object it calls back.
#include "eventpart.h"
#include "platform/opos.h"
#include "platform/pumpingwait.h"

namespace {
const char* const kCallbacks[4] = {"SOData", "SODirectIO", "SOError", "SOStatusUpdate"};
}  // namespace

HWND CEventPart::CreateEventWindow(const CEventSink* sink) {
    CEventInterface* window = new (std::nothrow) CEventInterface(sink, &m_state, &m_dispCO, &m_inFlight, &m_thread);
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
    if (CEventInterface* window = m_pEventInterface) window->NoteDeviceNumbers(slot, port, device);
}

void CEventPart::NotePosInitialized() noexcept {
    if (CEventInterface* window = m_pEventInterface) window->NotePosInitialized();
}

bool CEventPart::PosInitialized() const noexcept {
    CEventInterface* window = m_pEventInterface;
    return window && window->PosInitialized();
}

void CEventPart::SetDeviceClaimed(bool claimed) noexcept {
    if (CEventInterface* window = m_pEventInterface) window->SetDeviceClaimed(claimed);
}

void CEventPart::DoQueueEvents(std::unique_ptr<CScaleEvent> record) {
    TRACE_VERBOSE(m_trace, "%s: DoQueueEvents(%" TRACE_ADDR ") entered\n", TraceAddress(record.get()));
    m_inFlight.Post(m_hEventWindow, std::move(record));
    TRACE_VERBOSE(m_trace, "%s: DoQueueEvents() returning\n");
}

long CEventPart::CountQueuedEvents() {
    m_lStatusEventCount = 0;
    long total = 0, data = 0, error = 0, status = 0;
    if (CEventInterface* window = m_pEventInterface) window->CountQueued(&total, &data, &error, &status);
    m_lStatusEventCount = status;
    TRACE_VERBOSE(m_trace, "%s: Total Count  = %d  DATAEVENT = %d ,ERROREVENT = %d ,STATUSEVENT = %d\n",
                  static_cast<int>(total), static_cast<int>(data), static_cast<int>(error),
                  static_cast<int>(status));
    return data;
}

bool CEventPart::InputAtHead() const {
    CEventInterface* window = m_pEventInterface;
    return window && window->InputAtHead();
}

void CEventPart::PostClearEventQueue() {
    if (CEventInterface* window = m_pEventInterface) window->PostClearEventQueue();
}

void CEventPart::PostClearInputIfQueued() {
    if (CEventInterface* window = m_pEventInterface) window->PostClearInputIfQueued();
}

void CEventPart::DispatchDeviceNotices() { plat::DispatchDeviceMessages(m_hEventWindow); }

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
