// The live-weight watcher of a service at the 1.13 level: while the device
// is enabled with StatusNotify 2 it polls the scale and hands a
// weight-status event to the window on each change of the weight state
// (one at once when it starts). Threads: started, stopped and told of the
// device going offline on the CO thread (the thread that opened the
// service, which also runs the window); it polls on a thread of its own,
// through the device lock that every other device call takes, so an
// application's read waits for one poll's read at most.
#pragma once
#include "parts/stateview.h"
#include "events/recordqueue.h"
#include "parts/workerslot.h"
#include "device/devicesession.h"
#include "platform/owners.h"
#include "trace/trace.h"
#include <atomic>
#include <mutex>

// The watching thread is held in the part's worker slot.
class CWeightWatcher : public CWorkerSlot {
public:
    CWeightWatcher(CTraceLog& trace, const CServiceStateView& state, CRecordQueue& records,
                   CDeviceSession& device) noexcept
        : m_trace(trace), m_state(state), m_records(records), m_device(device) {}
    CWeightWatcher(const CWeightWatcher&) = delete;
    CWeightWatcher& operator=(const CWeightWatcher&) = delete;

    // OpenService: the part's kernel objects; false when one could not be
    // made. Closed with the session's other kernel objects.
    bool Open();
    void Close() noexcept;

    // The stop: wakes the thread's wait for a watch.
    void WakeForStop() noexcept;
    // The thread's loop: one poll per period while watching, until the stop.
    void DoWatchThread();

    // Starts a watch: the first poll follows at once and reports the state
    // it finds. Nothing when a watch is already running.
    void Start();
    // Ends the watch without waiting for the device: a poll that passed its
    // test of the watch may still finish its read, but no poll starts one,
    // so the next request that takes the device lock (Release's and Close's)
    // comes after every read. Nothing a poll read before is reported.
    void Stop();
    // The device went offline (its notice, on the window's thread, after
    // the power event): NOT_READY, unless that is the state reported last.
    void NoteOffline();
    bool Watching() const noexcept { return m_bWatching; }

    // For tests and benchmarks: the device reads of all watches since Open
    // (none while the device is offline).
    long PollCount() const noexcept { return m_lPollCount; }
    bool HoldsKernelObjects() const noexcept { return static_cast<bool>(m_hWakeEvent); }

private:
    void Poll();
    // Hands over a weight-status event when status and liveWeight differ
    // from what this watch reported last; a poll of an earlier watch
    // (generation) reports nothing.
    void Report(long status, long liveWeight, long generation);

    CTraceLog& m_trace;
    const CServiceStateView& m_state;
    CRecordQueue& m_records;
    CDeviceSession& m_device;

    // Auto-reset, set by Start and by the stop: wakes the thread from its
    // wait between watches, and ends the pause between polls so that a new
    // watch polls at once. A start the thread woke for is used up by that
    // wake, so one start never makes two polls; each poll costs the thread
    // one timed wait and nothing else.
    plat::unique_handle m_hWakeEvent;
    // Whether a watch runs; tested by each poll under the device lock.
    std::atomic<bool> m_bWatching{false};
    // Counts the starts and stops; a poll notes it before its read.
    // Changed under m_reportLock.
    std::atomic<long> m_lWatchGeneration{0};
    // Guards what this watch reported last, and orders the hand-overs: the
    // records reach the window in the order of the changes.
    std::mutex m_reportLock;
    long m_lLastStatus = 0;  // 0: nothing reported yet in this watch
    long m_lLastWeight = 0;
    // Watching thread only: failed reads in a row while the device counts as
    // online, within the generation m_lFailedGeneration.
    unsigned m_uFailedReads = 0;
    long m_lFailedGeneration = 0;
    std::atomic<long> m_lPollCount{0};
};
