// The weighing part of the service object: the requests of asynchronous
// ReadWeight, the weighing thread that serves them, and the reads of the
// scale (polling, GetWeight). Threads: the requests are queued and
// withdrawn on the CO thread (the thread that opened the service); the
// weighing thread serves them. A synchronous read polls first on the CO
// thread; the polls after its first run on the reading thread while the CO
// thread waits, so that the read ends at its deadline even while a device
// call is still under way.
#pragma once
#include "parts/stateview.h"
#include "events/recordqueue.h"
#include "parts/workerslot.h"
#include "device/devicesession.h"
#include "platform/owners.h"
#include "trace/trace.h"
#include "readrule.h"
#include "stats/statistics.h"
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class CAsyncRequest {
public:
    CAsyncRequest(long timeout, ULONGLONG queued) noexcept : m_lTimeout(timeout), m_ullQueued(queued) {}
    virtual ~CAsyncRequest() = default;
    long m_lTimeout;
    // When ReadWeight queued it: the read's time runs from its call.
    ULONGLONG m_ullQueued;
};

// What one poll brought: the record, and on a priced read the scale's own
// prices (whole currency units, as the device answered them) or the
// device's number of a read that placed nothing.
struct PolledRecord {
    ScaleData record = {};
    bool answered = false;  // unitPrice and salesPrice are the scale's
    long unitPrice = 0;
    long salesPrice = 0;
    long posErrno = 0;
};

// The scale's prices of a priced read that weighed.
struct ScalePrices {
    bool answered = false;
    long unitPrice = 0;   // whole currency units per weight unit of the entry
    long salesPrice = 0;  // the price to pay, whole currency units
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

    // The stop: wakes the threads' waits for work.
    void WakeForStop() noexcept;
    // The weighing thread's loop: one pass per request until the stop.
    void DoAsyncThread();
    // The reading thread's loop: the polls a synchronous read hands over,
    // until the stop. Its thread is held in ReadThreadSlot(); it is started
    // by the first read that hands polls over, through the function the
    // service sets (it starts the thread into the slot, or fails to), so
    // that a session whose reads all end with their first poll has none.
    void DoReadThread();
    CWorkerSlot& ReadThreadSlot() noexcept { return m_readThread; }
    const CWorkerSlot& ReadThreadSlot() const noexcept { return m_readThread; }
    void SetReadThreadStarter(std::function<void()> start) { m_startReadThread = std::move(start); }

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

    // A synchronous read (GetWeight) without touching ResultCode or
    // ResultCodeExtended: the result is returned, the weight written only on
    // success, and *extended set where the read sets ResultCodeExtended. CO
    // thread. Timeout is wall time from the call; once it and
    // kGiveUpGraceMs have passed, the read ends with OPOS_E_TIMEOUT even
    // while a device call is under way, and whatever that call brings is
    // dropped.
    // On a priced read that weighed, *prices (when given) holds the scale's
    // own prices; otherwise it is left unanswered. With probe given (the
    // health check's read), the read is not counted in the statistics, and
    // what it found is left in *probe.
    struct ReadProbe {
        ReadVerdict verdict;
        ScaleData record = {};
        bool gaveUp = false;  // no poll ended in time: the verdict is the time-out's
    };
    long ReadWeightValue(long* weight, long timeout, long* extended, ScalePrices* prices = nullptr,
                         ReadProbe* probe = nullptr);

    // How long after its deadline a synchronous read still waits for a poll
    // under way: one reply of a serial scale in the last poll (its default
    // reply timeout, 300 ms, and the frame), and 20 ms short of 450 for the
    // granularity of the system's clock and waits (15.6 ms on Windows), so
    // that ReadWeight(1000) returns within 1.45 s whatever the device does.
    static constexpr DWORD kGiveUpGraceMs = 430;

    // The device entry's statistics, where the level keeps them (null:
    // none). Set by the CO thread while no read runs (OpenService; Close
    // after the workers stopped); the object stays alive until the next
    // OpenService. Each read's end is counted into it (an increment), and
    // the weighing thread flushes it while it waits for a request, at
    // least every stats::kFlushIntervalMs.
    void SetStatistics(stats::Statistics* statistics) noexcept;

    // For tests: whether a request is queued (under the queue mutex, unless
    // told that another thread of the test holds it), the mutex itself, and
    // whether any kernel object of the part is open.
    bool QueueEmpty(bool takeMutex = true) const;
    HANDLE QueueMutexForTest() const noexcept { return m_hQueueMutex.get(); }
    bool HoldsKernelObjects() const noexcept {
        return m_hAsyncRequestEvent || m_hQueueMutex || m_hClearInputEvent || m_hReadJobEvent || m_hReadDoneEvent;
    }
    // For tests: the passes the weighing thread has ended, each counted as
    // the thread goes back to wait for a request, after all the pass did.
    long PassesEnded() const noexcept { return m_lPassesEnded; }

private:
    // Who a read's polls are for, and how a poll tells that they are still
    // wanted: the CO thread's own first poll always is; the reading
    // thread's while the CO thread waits for that read (token: its job);
    // the weighing thread's while its request stands (token: the input
    // generation it noted).
    enum class ReadFor { Caller, Reader, Request };
    // The time of one read: when its time is up (kNoDeadline: never, for
    // OPOS_FOREVER), when its next poll may start, and the polls made.
    static constexpr ULONGLONG kNoDeadline = ~0ULL;
    struct ReadClock {
        ULONGLONG deadline;
        ULONGLONG nextPoll;
        unsigned polls;
    };
    // The rules of a read with timeout, from the service's state now.
    ReadRules RulesFor(long timeout, bool async) const;
    ReadClock ClockFor(long timeout, ULONGLONG start) const;
    // Polls until the read rule ends the read; *ended is set instead when
    // the polls stop being wanted or the service stops (the verdict then
    // means nothing). Every poll's record is left in *record.
    ReadVerdict PollUntilDone(const ReadRules& rules, ReadClock clock, PolledRecord* record, ReadFor who, long token,
                              bool* ended);
    // What a poll that began at started found (bytes, record), by the read
    // rule; *clock moves on to the next poll's time.
    ReadVerdict JudgeAndMoveOn(const ReadRules& rules, ReadClock* clock, ULONGLONG started, long bytes,
                               const PolledRecord& record);
    // One poll: PosRead under the device lock, unless the polls are no
    // longer wanted (*ended is then set and nothing is read). On a scale
    // that computes the price the read is a priced read with the unit price
    // and tare the service holds now.
    long PollScale(PolledRecord* record, ReadFor who, long token, bool* ended);
    // One read of the device (the lock held by the caller). At a level
    // that asks for it a failed read asks the control's error number
    // (PosErrno) under the same hold of the device lock, into
    // record->posErrno; a priced read always carries it.
    long ReadDevice(PolledRecord* record);
    // The weighing thread's wait for a request, flushing the statistics
    // whenever their time comes; and the flush when it is due.
    void WaitForRequest();
    void FlushIfDue();
    void CountEnd(const ReadVerdict& verdict) noexcept;
    bool StillWanted(ReadFor who, long token) const noexcept;
    // The pause before a poll, until at; false when it ended because the
    // service stops or (reading thread) another read was handed over.
    bool PauseUntil(ULONGLONG at, ReadFor who, long token);
    // The verbose trace of a poll, and of a poll that ended the read with an
    // error state of the scale.
    void TracePoll(long bytes, const ScaleData& record, bool singleShot, const ReadVerdict& verdict);
    // The reading thread, started (with the hand-over's events) when there
    // is none yet; false when it cannot be had. CO thread.
    bool PrepareReadThread();
    // Hands the rest of a synchronous read to the reading thread and waits
    // (pumping device notices) until it ends or the grace after its
    // deadline has passed; false when it gave up. CO thread.
    bool HandOverRead(const ReadRules& rules, ReadClock clock, ReadVerdict* verdict, PolledRecord* record);
    long ProcessAsyncData();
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
    std::atomic<long> m_lPassesEnded{0};

    // See SetStatistics; the next flush's time is the weighing thread's.
    std::atomic<stats::Statistics*> m_pStatistics{nullptr};
    ULONGLONG m_ullNextFlush = 0;

    // The reading thread and the read handed to it. m_readJob is guarded by
    // m_readLock; m_lWantedRead is the token of the read the CO thread
    // still waits for (0: none), changed under m_readLock and read without
    // it by each poll.
    CWorkerSlot m_readThread;
    std::function<void()> m_startReadThread;  // set by the service; CO thread
    struct ReadJob {
        long token = 0;
        ReadRules rules;
        ReadClock clock = {};
        bool done = false;
        ReadVerdict verdict;
        PolledRecord record;
    };
    std::mutex m_readLock;
    ReadJob m_readJob;
    std::atomic<long> m_lWantedRead{0};
    long m_lReadTokens = 0;  // CO thread only
    // Auto-reset: a read was handed over (set by the CO thread).
    plat::unique_handle m_hReadJobEvent;
    // Auto-reset: the read handed over is done (set by the reading thread
    // under m_readLock, only while that read is still wanted).
    plat::unique_handle m_hReadDoneEvent;
};
