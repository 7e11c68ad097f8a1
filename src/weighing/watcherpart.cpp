// The live-weight watcher: its thread, its polls and the weight-status
// events they report.
#include "watcherpart.h"
#include "readrule.h"
#include "events/scaleevent.h"
#include "platform/opos.h"

namespace {
// The pause between polls.
constexpr DWORD kWatchPeriodMs = kScalePollPeriodMs;
// Reads that fail while the device still counts as online report NOT_READY
// only after more failures in a row than a device control takes to count
// the device offline (ours posts its offline notice with the third failed
// read, before that read returns). When the device went offline, its notice
// and with it the power event come first, then the NOT_READY the notice
// brings; a control that never counts the device offline still gets
// NOT_READY after these reads.
constexpr unsigned kFailedReadsForNotReady = 4;
}  // namespace

bool CWeightWatcher::Open() {
    m_hWakeEvent.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    m_bWatching = false;
    m_lPollCount = 0;
    return static_cast<bool>(m_hWakeEvent);
}

void CWeightWatcher::Close() noexcept {
    m_bWatching = false;
    m_hWakeEvent.reset();
}

void CWeightWatcher::WakeForStop() noexcept {
    if (m_hWakeEvent) ::SetEvent(m_hWakeEvent.get());
}

void CWeightWatcher::DoWatchThread() {
    TRACE_VERBOSE(m_trace, "%s: DoWatchThread entered\n");
    const HANDLE waits[2] = {m_state.StopEvent(), m_hWakeEvent.get()};
    for (;;) {
        // Between watches: nothing until a start (or the stop).
        if (!m_bWatching && ::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        if (m_state.Terminating()) break;
        if (!m_bWatching) continue;
        Poll();
        // The pause, which a start ends (a new watch polls at once).
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, kWatchPeriodMs);
        if (woke == WAIT_OBJECT_0 || m_state.Terminating()) break;
        if (woke == WAIT_FAILED) ::Sleep(kWatchPeriodMs);  // never a poll faster than the period
    }
    TRACE_VERBOSE(m_trace, "%s: DoWatchThread() returning\n");
}

void CWeightWatcher::Start() {
    if (m_bWatching) return;
    {
        std::lock_guard<std::mutex> lock(m_reportLock);
        ++m_lWatchGeneration;
        m_lLastStatus = 0;
        m_lLastWeight = 0;
        m_bWatching = true;
    }
    TRACE_LINE(m_trace, "%s: Live weight: watching\n");
    ::SetEvent(m_hWakeEvent.get());
}

void CWeightWatcher::Stop() {
    if (!m_bWatching) return;
    {
        std::lock_guard<std::mutex> lock(m_reportLock);
        m_bWatching = false;
        ++m_lWatchGeneration;
    }
    TRACE_LINE(m_trace, "%s: Live weight: watch ended\n");
}

void CWeightWatcher::NoteOffline() { Report(SCAL_SUE_NOT_READY, 0, m_lWatchGeneration); }

void CWeightWatcher::Poll() {
    ScaleData record = {};
    long read = 0;
    long generation = 0;
    // While the service counts the device offline the state is NOT_READY
    // without a read; the state a read finds is reported once the online
    // notice (and its power event) has come.
    bool offline = false;
    {
        auto lock = m_device.Lock();
        if (!m_bWatching || m_state.Terminating()) return;
        generation = m_lWatchGeneration;
        offline = m_device.Online() == 0;
        if (!offline) {
            read = m_device.Read(&record);
            ++m_lPollCount;
        }
    }
    if (generation != m_lFailedGeneration) {
        m_lFailedGeneration = generation;
        m_uFailedReads = 0;
    }
    long status = SCAL_SUE_NOT_READY;
    long liveWeight = 0;
    if (offline) {
        m_uFailedReads = 0;
    } else if (read == static_cast<long>(sizeof(ScaleData))) {
        m_uFailedReads = 0;
        status = WeightStatusOf(record, m_state.WeightUnit(), &liveWeight);
    } else if (++m_uFailedReads < kFailedReadsForNotReady) {
        return;
    }
    Report(status, liveWeight, generation);
}

void CWeightWatcher::Report(long status, long liveWeight, long generation) {
    std::lock_guard<std::mutex> lock(m_reportLock);
    if (!m_bWatching || generation != m_lWatchGeneration) return;
    if (status == m_lLastStatus && liveWeight == m_lLastWeight) return;
    std::unique_ptr<CScaleEvent> record(new (std::nothrow) CStatusEvent(status));
    // Without memory nothing is reported; the next poll tries again.
    if (!record) return;
    record->m_bLiveWeight = true;
    record->m_lParam2 = liveWeight;
    m_lLastStatus = status;
    m_lLastWeight = liveWeight;
    TRACE_LINE(m_trace, "%s: Live weight: status %d, weight %d\n", static_cast<int>(status),
               static_cast<int>(liveWeight));
    m_records.DoQueueEvents(std::move(record));
}
