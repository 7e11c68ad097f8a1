// The weighing part of the service object: the requests of asynchronous
// ReadWeight, the weighing thread that serves them, and the reads of the
// scale (polling, GetWeight). Threads: the requests are queued and
// withdrawn on the CO thread (the thread that opened the service); the
// weighing thread serves them; synchronous reads run on the CO thread.
#pragma once
#include "parts/stateview.h"
#include "events/recordqueue.h"
#include "parts/workerslot.h"
#include "device/devicesession.h"
#include "platform/owners.h"
#include "trace/trace.h"
#include <atomic>
#include <functional>
#include <list>
#include <memory>

class CAsyncRequest {
public:
    explicit CAsyncRequest(long timeout) noexcept : m_lTimeout(timeout) {}
    virtual ~CAsyncRequest() = default;
    long m_lTimeout;
};

// The weighing thread is held in the part's worker slot.
class CWeighing : public CWorkerSlot {
public:
    CWeighing(CTraceLog& trace, const CServiceStateView& state, CRecordQueue& records, CDeviceSession& device) noexcept
        : m_trace(trace), m_state(state), m_records(records), m_device(device) {}
    CWeighing(const CWeighing&) = delete;
    CWeighing& operator=(const CWeighing&) = delete;

    // OpenService: the part's kernel objects, and no request of an earlier
    // open. False when an object could not be made.
    bool Open();
    // Closes them with the session's other kernel objects.
    void Close() noexcept;

    // The stop: wakes the thread's wait for a request.
    void WakeForStop() noexcept;
    // The thread's loop: one pass per request until the stop.
    void DoAsyncThread();

    // ReadWeight in asynchronous mode: queues a request with timeout.
    // OPOS_SUCCESS, OPOS_E_ILLEGAL while one stands, OPOS_E_BUSY when the
    // queue could not be had.
    long QueueRequest(long timeout);
    // Ends the pending asynchronous request (ClearInput, Release, Close):
    // it leaves the queue, and the read serving it stops at its next look
    // and reports nothing.
    void WithdrawAsyncRequests();
    // ClearInput: the request is withdrawn as above, whileHeld runs with
    // the queue mutex held (or without it, when it could not be had), and
    // the weighing thread ends its pass.
    void ClearInput(const std::function<void()>& whileHeld);

    // GetWeight without touching ResultCode or ResultCodeExtended: the
    // result is returned and the extended code left in *extended (the
    // weighing thread reads this way).
    long ReadWeightValue(long* weight, long timeout, long* extended);

    // For tests: whether a request is queued (under the queue mutex, unless
    // told that another thread of the test holds it), the mutex itself, and
    // whether any kernel object of the part is open.
    bool QueueEmpty(bool takeMutex = true) const;
    HANDLE QueueMutexForTest() const noexcept { return m_hQueueMutex.get(); }
    bool HoldsKernelObjects() const noexcept { return m_hAsyncRequestEvent || m_hQueueMutex || m_hClearInputEvent; }
    // For tests: the passes the weighing thread has ended, each counted as
    // the thread goes back to wait for a request, after all the pass did.
    long PassesEnded() const noexcept { return m_lPassesEnded; }

private:
    // Sets *extended where GetWeight's extended result code changes.
    long ReadScaleData(ScaleData* record, long timeout, long* extended);
    // One PosRead; on the weighing thread none once its request is
    // withdrawn (*withdrawn is then set).
    long PollScale(ScaleData* record, bool* withdrawn);
    long ProcessAsyncData();
    bool EndsWithUnderZero(const ScaleData& record, long* extended) const;
    bool IsValidZero(const ScaleData& record) const;
    // Needs m_hQueueMutex held.
    void DropAsyncRequests();

    CTraceLog& m_trace;
    const CServiceStateView& m_state;
    CRecordQueue& m_records;
    CDeviceSession& m_device;

    // Manual-reset, set while the weighing thread has a request.
    plat::unique_handle m_hAsyncRequestEvent;
    // Guards m_asyncQueue and the input generation's changes.
    plat::unique_handle m_hQueueMutex;
    // Set by ClearInput: the weighing thread ends its pass.
    plat::unique_handle m_hClearInputEvent;
    // The requests; guarded by m_hQueueMutex for every change and every
    // read. m_bRequestQueued follows its emptiness, written under the mutex
    // with each change; the weighing thread's quick looks between its
    // reads take it without the mutex.
    std::list<std::unique_ptr<CAsyncRequest>> m_asyncQueue;
    std::atomic<bool> m_bRequestQueued{false};
    // Counts the withdrawals of pending requests (changed under
    // m_hQueueMutex). The weighing thread notes the count when it takes a
    // request (m_lReadGeneration, weighing thread only); a different count
    // later means the request was withdrawn.
    std::atomic<long> m_lInputGeneration{0};
    long m_lReadGeneration = 0;
    // The running weighing thread's id (0 when none): reads on it serve
    // asynchronous requests.
    std::atomic<DWORD> m_dwAsyncThreadId{0};
    std::atomic<long> m_lPassesEnded{0};
};
