// The event part of the service object: the hidden event window (created
// and destroyed on the CO thread, the thread that opened the service), the
// event thread that asks the window for each delivery, the records in
// flight from a worker to the window, and the Control Object the window
// calls back.
#pragma once
#include "controlobject.h"
#include "eventinterface.h"
#include "eventthread.h"
#include "inflight.h"
#include "recordqueue.h"
#include "parts/stateview.h"
#include "parts/workerslot.h"
#include "platform/owners.h"
#include "trace/trace.h"
#include <atomic>
#include <memory>

// The event thread is held in the part's worker slot. The workers hand their
// records to the window through the part (CRecordQueue).
class CEventPart : public CWorkerSlot, public CRecordQueue {
public:
    CEventPart(CTraceLog& trace, const CServiceStateView& state) noexcept : m_trace(trace), m_state(state) {}
    CEventPart(const CEventPart&) = delete;
    CEventPart& operator=(const CEventPart&) = delete;

    // OpenService: the event thread's kernel objects; false when one could
    // not be made. Closed with the session's other kernel objects.
    bool Open() {
        m_lStatusEventCount = 0;
        return m_thread.Open();
    }
    void Close() noexcept { m_thread.Close(); }

    // The stop: ends every wait of the event thread.
    void WakeForStop() noexcept { m_thread.WakeForStop(); }
    // The event thread's loop (see CEventThread).
    void DoEventThread() { m_thread.Run(m_pEventInterface, m_state, m_trace); }

    // The window: created for sink (CO thread); null when it could not be.
    HWND CreateEventWindow(const CEventSink* sink);
    // The window goes (it deletes its object), and the records still
    // travelling to it with it.
    void DestroyEventWindow();
    void ReclaimInFlight() { m_inFlight.Reclaim(); }
    // What the window knows of the device.
    void NoteDeviceNumbers(long slot, long port, long device) noexcept;
    void NotePosInitialized() noexcept;
    bool PosInitialized() const noexcept;
    void SetDeviceClaimed(bool claimed) noexcept;

    // Hands record over to the window (any thread); the window takes it
    // from the records in flight.
    void DoQueueEvents(std::unique_ptr<CScaleEvent> record) override;
    // Counts the queued records by kind, under the queue lock, and traces
    // the counts; returns the data events (0 without a window).
    long CountQueuedEvents() override;
    // A data or error event heads the queue (read without the lock, by the
    // CO thread, which alone changes the queue).
    bool InputAtHead() const;
    // ClearInput: the window clears its queue once the records handed over
    // before are in (see CEventInterface::PostClearEventQueue).
    void PostClearEventQueue();
    // Release and Close: the window drops the queued input, when it holds
    // any.
    void PostClearInputIfQueued();
    // The device's notices already waiting in the window's message queue
    // (offline, online, released) are handled now, so that a method of the
    // CO thread that tests the online state sees the notices the device
    // sent before it (CO thread).
    void DispatchDeviceNotices();

    // The event thread's conditions: records wait (DataEventEnabled, the
    // status events), FreezeEvents off, COFreezeEvents off.
    void SetEventsWaiting(bool waiting) noexcept { m_thread.SetEventsWaiting(waiting); }
    void SetNotFrozen(bool notFrozen) noexcept { m_thread.SetNotFrozen(notFrozen); }
    void SetCONotFrozen(bool notFrozen) noexcept { m_thread.SetCONotFrozen(notFrozen); }

    // The Control Object: borrowed, never referenced (see DispDriver). Null
    // with the callbacks' identifiers found; else the callback not found,
    // and nothing attached.
    const char* AttachControlObject(IDispatch* co);
    void DetachControlObject() noexcept { m_dispCO.DetachDispatch(); }
    const CControlObjectDriver& ControlObject() const noexcept { return m_dispCO; }

    // For tests and what reads the window from outside: the window's object
    // and handle (null once it is going away), the event thread's wake-up,
    // and whether any kernel object of the part is open.
    CEventInterface* Window() const noexcept { return m_pEventInterface; }
    HWND WindowHandle() const noexcept { return m_hEventWindow; }
    HANDLE EventsWaitingEventForTest() const noexcept { return m_thread.EventsWaitingEventForTest(); }
    bool HoldsKernelObjects() const noexcept { return m_thread.HoldsKernelObjects(); }

private:
    CTraceLog& m_trace;
    const CServiceStateView& m_state;

    // The event thread's conditions and loop.
    CEventThread m_thread;
    // The window (created and destroyed on the CO thread) and its handle;
    // both readable from any thread, null once the window is going away.
    std::atomic<CEventInterface*> m_pEventInterface{nullptr};
    std::atomic<HWND> m_hEventWindow{nullptr};
    // Records handed over by DoQueueEvents and not yet taken by the window
    // (its own lock).
    CInFlightRecords m_inFlight;
    // Attached by OpenService, called back by the window (CO thread).
    CControlObjectDriver m_dispCO;
    // The status events the last count found, set by each count (any
    // thread); the count's trace line shows it.
    std::atomic<long> m_lStatusEventCount{0};
};
