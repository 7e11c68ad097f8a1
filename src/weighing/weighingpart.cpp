// The asynchronous requests, the weighing thread and the scale's reads.
#include "weighingpart.h"
#include "weightrecord.h"
#include "events/scaleevent.h"
#include "platform/pumpingwait.h"
#include "platform/opos.h"
#include <cstdint>
#include <memory>

namespace {
constexpr DWORD kQueueMutexLimitMs = 5000;
constexpr DWORD kPassPauseMs = 100;
constexpr long kPollPeriodMs = static_cast<long>(kScalePollPeriodMs);
}  // namespace

bool CWeighing::Open() {
    m_hAsyncRequestEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hClearInputEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hQueueMutex.reset(::CreateMutexA(nullptr, FALSE, nullptr));
    // A reopened service starts without requests of its last open.
    m_asyncQueue.clear();
    m_bRequestQueued = false;
    ++m_lInputGeneration;
    return m_hAsyncRequestEvent && m_hClearInputEvent && m_hQueueMutex;
}

void CWeighing::Close() noexcept {
    m_hAsyncRequestEvent.reset();
    m_hQueueMutex.reset();
    m_hClearInputEvent.reset();
    m_asyncQueue.clear();
    m_bRequestQueued = false;
}

void CWeighing::WakeForStop() noexcept {
    if (m_hAsyncRequestEvent) ::SetEvent(m_hAsyncRequestEvent.get());
}

bool CWeighing::QueueEmpty(bool takeMutex) const {
    if (!takeMutex) return !m_bRequestQueued;
    plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
    return m_asyncQueue.empty();
}

long CWeighing::QueueRequest(long timeout) {
    std::unique_ptr<CAsyncRequest> request(new (std::nothrow) CAsyncRequest(timeout));
    plat::mutex_guard guard = request ? plat::acquire_mutex(m_hQueueMutex.get(), kQueueMutexLimitMs) : plat::mutex_guard();
    // The queue could not be had (or no memory): nothing is queued.
    if (!guard) return OPOS_E_BUSY;
    if (!m_asyncQueue.empty()) return OPOS_E_ILLEGAL;  // one request at a time
    ::ResetEvent(m_hClearInputEvent.get());
    m_asyncQueue.push_back(std::move(request));
    m_bRequestQueued = true;
    guard.reset();
    ::SetEvent(m_hAsyncRequestEvent.get());
    return OPOS_SUCCESS;
}

void CWeighing::DropAsyncRequests() {
    m_asyncQueue.clear();
    m_bRequestQueued = false;
    ++m_lInputGeneration;
}

void CWeighing::WithdrawAsyncRequests() {
    if (!m_hQueueMutex) {
        ++m_lInputGeneration;
        return;
    }
    if (plat::mutex_guard guard = plat::PumpingAcquire(m_hQueueMutex.get(), INFINITE)) {
        DropAsyncRequests();
    } else {
        ++m_lInputGeneration;  // the queue stays as it is, but nothing of it is read
    }
}

void CWeighing::ClearInput(const std::function<void()>& whileHeld) {
    {
        plat::mutex_guard guard = plat::PumpingAcquire(m_hQueueMutex.get(), INFINITE);
        // The pending asynchronous read ends here: nothing of it is reported.
        if (guard)
            DropAsyncRequests();
        else
            ++m_lInputGeneration;
        whileHeld();
    }
    ::SetEvent(m_hClearInputEvent.get());
    TRACE_LINE(m_trace, "%s: Set m_hClearInputEvent\n");
}

void CWeighing::DoAsyncThread() {
    TRACE_VERBOSE(m_trace, "%s: DoAsyncThread entered\n");
    m_dwAsyncThreadId = ::GetCurrentThreadId();
    ::WaitForSingleObject(m_hAsyncRequestEvent.get(), INFINITE);
    while (!m_state.Terminating()) {
        TRACE_VERBOSE(m_trace, "%s: AsyncThread -- Signaled processing request\n");
        ProcessAsyncData();
        if (::WaitForSingleObject(m_state.StopEvent(), kPassPauseMs) == WAIT_OBJECT_0) break;
        // The reset happens under the queue mutex, and the queue is looked at
        // again after it: a request appended meanwhile (QueueRequest appends
        // under the mutex, then signals) is never left waiting.
        bool empty;
        {
            plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
            empty = m_asyncQueue.empty();
            TRACE_VERBOSE(m_trace, "%s: AsyncThread() Empty=%d\n", empty ? 1 : 0);
            if (empty) ::ResetEvent(m_hAsyncRequestEvent.get());
        }
        ++m_lPassesEnded;
        ::WaitForSingleObject(m_hAsyncRequestEvent.get(), INFINITE);
    }
    TRACE_VERBOSE(m_trace, "%s: AsyncThread -- Signaled m_bTerminating=%d\n", m_state.Terminating() ? 1 : 0);
    m_dwAsyncThreadId = 0;
    TRACE_VERBOSE(m_trace, "%s: DoAsyncThread() returning\n");
}

long CWeighing::ProcessAsyncData() {
    TRACE_VERBOSE(m_trace, "%s: ProcessAsyncData() entered\n");
    long result = 0;
    if (!m_bRequestQueued) {
        TRACE_VERBOSE(m_trace, "%s: ProcessAsyncData() AsyncQueue Empty\n");
    } else {
        // A stopping service reports nothing more: its requests end with it.
        while (!m_state.Terminating()) {
            long timeout = 0;
            {
                plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
                if (m_asyncQueue.empty()) break;
                timeout = m_asyncQueue.front()->m_lTimeout;
                m_lReadGeneration = m_lInputGeneration;
            }
            // The weighing thread leaves ResultCode, ResultCodeExtended and
            // State alone: the Control Object reads ResultCode right after
            // each method, and a write from here could land in between. The
            // outcome travels in its record (see CScale::ApplyReadOutcome).
            long weight = 0;
            long readExtended = m_state.ResultCodeExtended();
            result = ReadWeightValue(&weight, timeout, &readExtended);
            if (m_state.Terminating()) break;
            if (m_state.State() != OPOS_S_CLOSED) {
                std::unique_ptr<CScaleEvent> record;
                if (result != OPOS_SUCCESS) {
                    long code, extended = 0;
                    if (result == OPOS_E_EXTENDED &&
                        (readExtended == OPOS_ESCAL_OVERWEIGHT || readExtended == OPOS_ESCAL_UNDER_ZERO)) {
                        code = OPOS_E_EXTENDED;
                        extended = readExtended;
                    } else {
                        code = readExtended == SCAL_EXT_ZEROING ? OPOS_E_FAILURE : OPOS_E_TIMEOUT;
                    }
                    record.reset(new (std::nothrow) CErrorEvent(code, extended, OPOS_EL_INPUT));
                } else if (m_records.CountQueuedEvents() == 1) {
                    record.reset(new (std::nothrow) CErrorEvent(OPOS_E_ILLEGAL, 0, OPOS_EL_INPUT));
                    result = OPOS_E_ILLEGAL;
                } else {
                    record.reset(new (std::nothrow) CDataEvent(weight));
                }
                // Without memory for the record nothing is reported and
                // nothing changes; the request ends all the same.
                if (record) record->m_bReadOutcome = true;
                // The outcome is handed over under the queue mutex, and only
                // while the request still stands: a request withdrawn by
                // ClearInput, Release or Close reports nothing, and whatever
                // was handed over before the withdrawal is posted ahead of
                // the withdrawing call's own clearing of the event queue.
                {
                    plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
                    if (m_lInputGeneration == m_lReadGeneration) {
                        if (!m_asyncQueue.empty()) {
                            m_asyncQueue.pop_front();
                            m_bRequestQueued = !m_asyncQueue.empty();
                        }
                        m_records.DoQueueEvents(std::move(record));
                    }
                }
            }
            if (::WaitForSingleObject(m_hClearInputEvent.get(), 1) == WAIT_OBJECT_0) {
                TRACE_LINE(m_trace, "%s: Rec'd m_hClearInputEvent\n");
                ::ResetEvent(m_hClearInputEvent.get());
                break;
            }
            if (!m_bRequestQueued) {
                TRACE_VERBOSE(m_trace, "%s: ProcessAsyncData() AsyncQueue Empty\n");
                break;
            }
        }
    }
    TRACE_VERBOSE(m_trace, "%s: ProcessAsyncData() returning, rc=%d\n", static_cast<int>(result));
    return result;
}

long CWeighing::ReadScaleData(ScaleData* record, long timeout, long* extended) {
    const uintptr_t id = TraceAddress(record);
    TRACE_VERBOSE(m_trace, "%s: ReadScaleData(0x%" TRACE_ADDR ") entered with timeout =%d \n", id, static_cast<int>(timeout));
    TRACE_VERBOSE(m_trace, "%s:Before Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", 0,
                  static_cast<unsigned>(record->Flags), 8);
    long rc = OPOS_SUCCESS;
    long waited = 0;
    bool withdrawn = false;
    if (timeout == 0 && m_state.AsyncMode() == 1) {
        const long n = PollScale(record, &withdrawn);
        TRACE_VERBOSE(m_trace, "%s: Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", static_cast<int>(n),
                      static_cast<unsigned>(record->Flags), 8);
        if (n == 8 && EndsWithUnderZero(*record, extended)) {
            rc = OPOS_E_EXTENDED;
        } else {
            rc = (n == 8 && (record->Value != 0 || IsValidZero(*record))) ? OPOS_SUCCESS : OPOS_E_FAILURE;
        }
    } else {
        for (;;) {
            const long n = PollScale(record, &withdrawn);
            if (withdrawn) {
                rc = OPOS_E_FAILURE;
                break;
            }
            TRACE_VERBOSE(m_trace, "%s: Posread rc = %d, scaleData.Flags = 0x%x \n", static_cast<int>(n),
                          static_cast<unsigned>(record->Flags));
            if (n != 8) {
                rc = OPOS_E_FAILURE;
                break;
            }
            if (EndsWithUnderZero(*record, extended)) {
                rc = OPOS_E_EXTENDED;
                break;
            }
            if (record->Flags == 0 && (record->Value != 0 || IsValidZero(*record))) {
                rc = OPOS_SUCCESS;
                break;
            }
            if (record->Flags & (SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_ZEROING)) {
                if (record->Flags & SCALE_FLAG_OVERWEIGHT) {
                    rc = OPOS_E_EXTENDED;
                    *extended = OPOS_ESCAL_OVERWEIGHT;
                } else {
                    rc = OPOS_E_FAILURE;
                    *extended = SCAL_EXT_ZEROING;
                }
                TRACE_VERBOSE(m_trace, "%s: ReadScaleData scaleData.Flags=%d,m_lResultCodeExtended %d\n",
                              static_cast<int>(record->Flags), static_cast<int>(*extended));
                break;
            }
            if (waited < timeout) {
                waited += kPollPeriodMs;
            } else if (timeout != OPOS_FOREVER) {
                rc = m_state.VarnCompatible() == 1 ? OPOS_SUCCESS : OPOS_E_TIMEOUT;
                break;
            }
            // The pause ends early when the service is stopping, so that
            // Close never waits for a read that nobody will receive.
            const HANDLE stop = m_state.StopEvent();
            if (stop ? ::WaitForSingleObject(stop, kPollPeriodMs) == WAIT_OBJECT_0 : (::Sleep(kPollPeriodMs), false)) {
                rc = OPOS_E_FAILURE;
                break;
            }
        }
    }
    TRACE_VERBOSE(m_trace, "%s: ReadScaleData(0x%" TRACE_ADDR ") returning, rc=%d, Flg=0x%x, Type=0x%x, Value=0x%x\n", id,
                  static_cast<int>(rc), static_cast<unsigned>(record->Flags), static_cast<unsigned>(record->Type),
                  static_cast<unsigned>(record->Value));
    return rc;
}

// At 1.13 a scale below zero ends the read (*extended 202), as an
// overweight one does at either level.
bool CWeighing::EndsWithUnderZero(const ScaleData& record, long* extended) const {
    if (!m_state.UnderZeroEndsRead() || !IsUnderZero(record)) return false;
    *extended = OPOS_ESCAL_UNDER_ZERO;
    TRACE_VERBOSE(m_trace, "%s: ReadScaleData scaleData.Flags=%d,m_lResultCodeExtended %d\n",
                  static_cast<int>(record.Flags), static_cast<int>(*extended));
    return true;
}

// With ZeroValid a settled zero is a weight.
bool CWeighing::IsValidZero(const ScaleData& record) const {
    return m_state.ZeroValid() == 1 && record.Flags == 0 && record.Value == 0;
}

// The weighing thread polls only while the request it serves stands. The
// test and the read share the device lock, which Release and Close hold for
// their device requests after withdrawing the request, so no read of a
// withdrawn request follows them.
long CWeighing::PollScale(ScaleData* record, bool* withdrawn) {
    auto lock = m_device.Lock();
    if (::GetCurrentThreadId() == m_dwAsyncThreadId && m_lInputGeneration != m_lReadGeneration) {
        *withdrawn = true;
        return 0;
    }
    return m_device.Read(record);
}

long CWeighing::ReadWeightValue(long* weight, long timeout, long* extended) {
    TRACE_VERBOSE(m_trace, "%s: GetWeight with timeout = (%d,) entered\n", static_cast<int>(timeout));
    long rc;
    if (timeout < -1) {
        rc = OPOS_E_ILLEGAL;
        TRACE_VERBOSE(m_trace, "%s: GetWeight with illegal timeout rc = (%d,)\n", static_cast<int>(rc));
        return rc;
    }
    ScaleData record = {};
    rc = ReadScaleData(&record, timeout, extended);
    if (rc != OPOS_SUCCESS) return rc;
    return DecodeWeightRecord(record, m_state.WeightUnit(), timeout, weight, extended, m_trace);
}
