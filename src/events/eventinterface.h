// The hidden event window: owns the event queue and calls the Control
// Object back on the thread that opened the service.
#pragma once
#include "controlobject.h"
#include "parts/stateview.h"
#include "platform/owners.h"
#include "platform/window.h"
#include "eventsink.h"
#include "eventthread.h"
#include "inflight.h"
#include "scaleevent.h"
#include "trace/trace.h"
#include <atomic>
#include <list>
#include <memory>
#include <vector>

enum : WPARAM {
    FIRE_EVENT_TO_CO = 0xFF35,
    ADD_EVENT_TO_QUEUE = 0xFF36,
    CLEAR_EVENT_QUEUE = 0xFF37,
    CLEAR_INPUT = 0xFF38,
};

class CEventInterface : public plat::HiddenWindow, public CTraceLog {
public:
    // sink: what the window tells the service that owns it. state: the
    // service's state, for DataEventEnabled. co: the Control Object the
    // callbacks go to (no callback without). inFlight: the records handed
    // over to it and not yet taken (none taken without). thread: the event
    // thread that asks it for deliveries (told when records wait).
    explicit CEventInterface(const CEventSink* pSink, const CServiceStateView* state = nullptr,
                             const CControlObjectDriver* co = nullptr, CInFlightRecords* inFlight = nullptr,
                             CEventThread* thread = nullptr);
    ~CEventInterface() override;

    HWND CreateHiddenWindow();

    // Queues record (window's thread): an error event at the head, any
    // other at the end; dropped while the service is not claimed.
    void AddEventToQueue(std::unique_ptr<CScaleEvent> record);
    void ClearEventQueue();
    void ClearInputQueue();
    void FireEventToCO(long bDataEventEnabled);

    // What the window knows of the device (CO thread, before the device can
    // send a notice or the service be claimed).
    void NoteDeviceNumbers(long slot, long port, long device) noexcept;
    void NotePosInitialized() noexcept { m_bPosInitialized = 1; }
    bool PosInitialized() const noexcept { return m_bPosInitialized == 1; }
    // Claim and Release (CO thread); read by the window as it queues and
    // delivers.
    void SetDeviceClaimed(bool claimed) noexcept { m_bDeviceClaimed = claimed ? 1 : 0; }

    // Counts the queued records by kind, under the queue lock (any thread).
    void CountQueued(long* total, long* data, long* error, long* status);
    // A data or error event heads the queue (read without the lock, by the
    // CO thread, which alone changes the queue).
    bool InputAtHead() const;
    // The queue holds no record (any thread, without the lock).
    bool QueueEmpty() const noexcept { return m_bEventQueueEmpty == 1; }

    // Posts CLEAR_EVENT_QUEUE and counts it as outstanding.
    void PostClearEventQueue();
    // Release and Close: posts CLEAR_INPUT when the queue holds any record.
    void PostClearInputIfQueued();

    // Destroys the window, or, when a callback into the Control Object is
    // running (Close called from inside a callback), as soon as it returns.
    void RequestDestroy();

    // The event thread's side (event thread): asks for one delivery and
    // waits until it is made or stop is set; then the pause on an empty
    // queue, which lasts until a record is queued or stop is set.
    void RequestDelivery(long dataEventEnabled, HANDLE stop);
    void PauseWhileEmpty(HANDLE stop);

    // For tests: the event thread has asked for a delivery not yet made;
    // the queued records, head first (window's thread); the window forgets
    // its service.
    bool DeliveryRequested() const noexcept { return m_lFireRequested != 0; }
    std::vector<const CScaleEvent*> QueuedRecords() const;
    void DetachSink() noexcept { m_pSink = nullptr; }

protected:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;

private:
    LRESULT OnSysDeviceOffline(WPARAM wParam, LPARAM lParam);
    LRESULT OnSysDeviceOnline(WPARAM wParam, LPARAM lParam);
    LRESULT OnSysDeviceReleased(WPARAM wParam, LPARAM lParam);
    LRESULT OnPowerChange(WPARAM wParam, LPARAM lParam, bool online);

    void FireDataEvent(CScaleEvent* record);
    void FireDirectIOEvent(CScaleEvent* record);
    void FireErrorEvent(CScaleEvent* record);
    void FireStatusEvent(CScaleEvent* record);
    void RemoveRecords(bool keepStatus, const char* traceFormat);
    bool HeadIsStatus() const;
    // What is left in the queue once the record to deliver is out of it.
    CEventSink::QueueAfter WhatFollows() const;
    void SetEventsWaiting(bool waiting) noexcept;
    // A record taken from the in-flight set: queued, unless a ClearInput
    // whose clearing is on its way drops it.
    void AddHandedOver(std::unique_ptr<CScaleEvent> record);

    // What the window tells the service that owns it; null once the service
    // let go of the window (window thread only). The state and the Control
    // Object are the service's too, used only while m_pSink is set.
    const CEventSink* m_pSink = nullptr;
    const CServiceStateView* const m_pState;
    const CControlObjectDriver* const m_pControlObject;
    CInFlightRecords* const m_pInFlight;
    CEventThread* const m_pThread;

    // Guards the event queue. Holders never wait while holding it, so a
    // critical section does; unlike a kernel mutex it costs no round trip
    // to the system when uncontended (two per event under Wine).
    mutable plat::critical_section m_queueLock;
    // Changed by the window's thread only, every change under the queue
    // lock; the window's thread reads it without the lock.
    std::list<std::unique_ptr<CScaleEvent>> m_eventQueue;
    // Whether m_eventQueue is empty; other threads read it without the lock.
    std::atomic<BOOL> m_bEventQueueEmpty{1};

    // Auto-reset: set by the window's thread once after each delivery the
    // event thread asked for.
    plat::unique_handle m_hProcessingCompleteEvent;
    // Auto-reset; set when a record is queued while the event thread is in
    // its pause on an empty queue (m_bEventThreadPausing, event thread), so
    // that the pause ends as soon as there is work.
    plat::unique_handle m_hEventArrived;
    std::atomic<BOOL> m_bEventThreadPausing{0};
    // Set by the event thread right before it posts FIRE_EVENT_TO_CO; a
    // FIRE_EVENT_TO_CO that nobody asked for (posted by another process) is
    // ignored.
    std::atomic<long> m_lFireRequested{0};
    // CLEAR_EVENT_QUEUE commands posted by ClearInput (CO thread) and not yet
    // handled. While one is outstanding a delivery applies it first, so that
    // input queued before ClearInput never reaches the Control Object after
    // it, even when the event thread had asked for that delivery earlier.
    std::atomic<long> m_lClearEventsPending{0};

    // The device's numbers and whether PosInitialize succeeded: written by
    // the CO thread while opening, before the device can send a notice;
    // read by the window's thread.
    long m_lSlot = 0;
    long m_lPort = 0;
    long m_lDevice = 0;
    BOOL m_bPosInitialized = 0;
    // Written by the CO thread (Claim, Release); read by the window's thread.
    std::atomic<BOOL> m_bDeviceClaimed{0};

    bool m_bInDelivery = false;      // window thread only
    bool m_bDestroyPending = false;  // window thread only
};
