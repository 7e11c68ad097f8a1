// The hidden event window: owns the event queue and calls the Control
// Object back on the thread that opened the service.
#pragma once
#include "platform/owners.h"
#include "platform/window.h"
#include "eventsink.h"
#include "scaleevent.h"
#include "trace/trace.h"
#include <atomic>
#include <list>

enum : WPARAM {
    FIRE_EVENT_TO_CO = 0xFF35,
    ADD_EVENT_TO_QUEUE = 0xFF36,
    CLEAR_EVENT_QUEUE = 0xFF37,
    CLEAR_INPUT = 0xFF38,
};

class CEventInterface : public plat::HiddenWindow, public CTraceLog {
public:
    explicit CEventInterface(CEventSink* pSink);
    ~CEventInterface() override;

    HWND CreateHiddenWindow();

    void AddEventToQueue(CScaleEvent* record);
    void ClearEventQueue();
    void ClearInputQueue();
    void FireEventToCO(long bDataEventEnabled);

    // Only the window's thread changes these; other threads read
    // m_bEventQueueEmpty without the lock.
    // Auto-reset: set once after each delivery the event thread asked for.
    plat::unique_handle m_hProcessingCompleteEvent;
    // Guards the event queue. Holders never wait while holding it, so a
    // critical section does; unlike a kernel mutex it costs no round trip
    // to the system when uncontended (two per event under Wine).
    void LockQueue() noexcept { m_queueLock.lock(); }
    void UnlockQueue() noexcept { m_queueLock.unlock(); }
    // Auto-reset; set when a record is queued while the event thread is in
    // its pause on an empty queue (m_bEventThreadPausing), so that the pause
    // ends as soon as there is work.
    plat::unique_handle m_hEventArrived;
    std::atomic<BOOL> m_bEventThreadPausing{0};
    std::atomic<BOOL> m_bEventQueueEmpty{1};
    // The service that owns the window; null once it let go of the window
    // (window thread only).
    CEventSink* m_pSink = nullptr;
    long m_lSlot = 0;
    long m_lPort = 0;
    long m_lDevice = 0;
    BOOL m_bPosInitialized = 0;
    std::atomic<BOOL> m_bDeviceClaimed{0};
    std::list<CScaleEvent*> m_eventQueue;  // guarded by the queue lock for every change

    // Set by the event thread right before it posts FIRE_EVENT_TO_CO; a
    // FIRE_EVENT_TO_CO that nobody asked for (posted by another process) is
    // ignored.
    std::atomic<long> m_lFireRequested{0};

    // CLEAR_EVENT_QUEUE commands posted by ClearInput and not yet handled.
    // While one is outstanding a delivery applies it first, so that input
    // queued before ClearInput never reaches the Control Object after it,
    // even when the event thread had asked for that delivery earlier.
    std::atomic<long> m_lClearEventsPending{0};
    // Posts CLEAR_EVENT_QUEUE and counts it as outstanding.
    void PostClearEventQueue();

    // Destroys the window, or, when a callback into the Control Object is
    // running (Close called from inside a callback), as soon as it returns.
    void RequestDestroy();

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

    plat::critical_section m_queueLock;
    bool m_bInDelivery = false;      // window thread only
    bool m_bDestroyPending = false;  // window thread only
};
