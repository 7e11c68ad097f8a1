// ReadWeight and the asynchronous weighing thread.
#include "scale.h"

namespace {
constexpr DWORD kQueueMutexLimitMs = 5000;
constexpr DWORD kPassPauseMs = 100;
}  // namespace

long CScale::ReadWeight(long* pWeightData, long Timeout) {
    const long dataCount = CountQueuedEvents();
    TRACE_VERBOSE(*this, "%s: ReadWeight with timeout = (%d) \n", static_cast<int>(Timeout));
    long rc;
    if (IsClosed()) {
        rc = OPOS_E_CLOSED;
    } else if (m_device.Online() == 0) {
        rc = OPOS_E_OFFLINE;
    } else if (Timeout < -1) {
        rc = OPOS_E_ILLEGAL;
        TRACE_VERBOSE(*this, "%s: ReadWeight with illegal timeout rc = (%d) , m_lDataCount = %d\n",
                      static_cast<int>(rc), static_cast<int>(m_lDataCount));
    } else if ((rc = CheckReady()) != OPOS_SUCCESS) {
    } else if (m_bAsyncMode != 1) {
        rc = GetWeight(pWeightData, Timeout);
    } else if (dataCount == 1 || m_lDataCount == 1) {
        rc = OPOS_E_ILLEGAL;
    } else {
        std::unique_ptr<CAsyncRequest> request(new (std::nothrow) CAsyncRequest(Timeout));
        plat::mutex_guard guard =
            request ? plat::acquire_mutex(m_session.m_hQueueMutex.get(), kQueueMutexLimitMs) : plat::mutex_guard();
        if (!guard) {
            // The queue could not be had (or no memory): nothing is queued.
            rc = OPOS_E_BUSY;
        } else if (!m_asyncQueue.empty()) {
            rc = OPOS_E_ILLEGAL;  // one request at a time
        } else {
            ::ResetEvent(m_session.m_hClearInputEvent.get());
            m_asyncQueue.push_back(std::move(request));
            guard.reset();
            ::SetEvent(m_session.m_hAsyncRequestEvent.get());
            rc = OPOS_SUCCESS;
        }
    }
    return SetResult(rc);
}

void CScale::DropAsyncRequests() {
    m_asyncQueue.clear();
    ++m_lInputGeneration;
}

void CScale::WithdrawAsyncRequests() {
    if (!m_session.m_hQueueMutex) {
        ++m_lInputGeneration;
        return;
    }
    if (plat::mutex_guard guard = PumpingAcquire(m_session.m_hQueueMutex.get(), INFINITE)) {
        DropAsyncRequests();
    } else {
        ++m_lInputGeneration;  // the queue stays as it is, but nothing of it is read
    }
}

// Runs on the window's thread, the thread of the dispatch methods, so that
// it never falls between a method and the Control Object's read of its
// ResultCode. An error enters State 4 with the result codes cleared until
// its delivery sets them; a weight disables the device under AutoDisable,
// without recording a result of its own.
void CScale::ApplyReadOutcome(const CScaleEvent& record) {
    if (record.m_lEventType == ERROREVENT) {
        m_lState = OPOS_S_ERROR;
        m_lResultCode = 0;
        m_lResultCodeExtended = 0;
    } else if (record.m_lEventType == DATAEVENT && m_bAutoDisable == 1) {
        const long resultCode = m_lResultCode;
        DoDeviceEnabled(0);
        m_lResultCode = resultCode;
    }
}

void CScale::DoAsyncThread() {
    TRACE_VERBOSE(*this, "%s: DoAsyncThread entered\n");
    m_dwAsyncThreadId = ::GetCurrentThreadId();
    ::WaitForSingleObject(m_session.m_hAsyncRequestEvent.get(), INFINITE);
    while (m_bTerminating != 1) {
        TRACE_VERBOSE(*this, "%s: AsyncThread -- Signaled processing request\n");
        ProcessAsyncData();
        if (::WaitForSingleObject(m_session.m_hStopEvent.get(), kPassPauseMs) == WAIT_OBJECT_0) break;
        // The reset happens under the queue mutex, and the queue is looked at
        // again after it: a request appended meanwhile (ReadWeight appends
        // under the mutex, then signals) is never left waiting.
        bool empty;
        {
            plat::mutex_guard guard = plat::acquire_mutex(m_session.m_hQueueMutex.get());
            empty = m_asyncQueue.empty();
            TRACE_VERBOSE(*this, "%s: AsyncThread() Empty=%d\n", empty ? 1 : 0);
            if (empty) ::ResetEvent(m_session.m_hAsyncRequestEvent.get());
        }
        ::WaitForSingleObject(m_session.m_hAsyncRequestEvent.get(), INFINITE);
    }
    TRACE_VERBOSE(*this, "%s: AsyncThread -- Signaled m_bTerminating=%d\n", static_cast<int>(m_bTerminating));
    m_dwAsyncThreadId = 0;
    TRACE_VERBOSE(*this, "%s: DoAsyncThread() returning\n");
}

long CScale::ProcessAsyncData() {
    TRACE_VERBOSE(*this, "%s: ProcessAsyncData() entered\n");
    long result = 0;
    if (m_asyncQueue.empty()) {
        TRACE_VERBOSE(*this, "%s: ProcessAsyncData() AsyncQueue Empty\n");
    } else {
        // A stopping service reports nothing more: its requests end with it.
        while (m_bTerminating == 0) {
            long timeout = 0;
            {
                plat::mutex_guard guard = plat::acquire_mutex(m_session.m_hQueueMutex.get());
                if (m_asyncQueue.empty()) break;
                timeout = m_asyncQueue.front()->m_lTimeout;
                m_lReadGeneration = m_lInputGeneration;
            }
            // The weighing thread leaves ResultCode, ResultCodeExtended and
            // State alone: the Control Object reads ResultCode right after
            // each method, and a write from here could land in between. The
            // outcome travels in its record (see ApplyReadOutcome).
            long weight = 0;
            long readExtended = m_lResultCodeExtended;
            result = ReadWeightValue(&weight, timeout, &readExtended);
            if (m_bTerminating != 0) break;
            if (m_lState != OPOS_S_CLOSED) {
                CScaleEvent* record = nullptr;
                if (result != OPOS_SUCCESS) {
                    long code, extended = 0;
                    if (result == OPOS_E_EXTENDED && readExtended == OPOS_ESCAL_OVERWEIGHT) {
                        code = OPOS_E_EXTENDED;
                        extended = OPOS_ESCAL_OVERWEIGHT;
                    } else {
                        code = readExtended == SCAL_EXT_ZEROING ? OPOS_E_FAILURE : OPOS_E_TIMEOUT;
                    }
                    record = new (std::nothrow) CErrorEvent(code, extended, OPOS_EL_INPUT);
                } else if (CountQueuedEvents() == 1) {
                    record = new (std::nothrow) CErrorEvent(OPOS_E_ILLEGAL, 0, OPOS_EL_INPUT);
                    result = OPOS_E_ILLEGAL;
                } else {
                    record = new (std::nothrow) CDataEvent(weight);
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
                    plat::mutex_guard guard = plat::acquire_mutex(m_session.m_hQueueMutex.get());
                    if (m_lInputGeneration == m_lReadGeneration) {
                        if (!m_asyncQueue.empty()) {
                            m_asyncQueue.pop_front();
                        }
                        DoQueueEvents(record);
                        record = nullptr;
                    }
                }
                delete record;
            }
            if (::WaitForSingleObject(m_session.m_hClearInputEvent.get(), 1) == WAIT_OBJECT_0) {
                TRACE_LINE(*this, "%s: Rec'd m_hClearInputEvent\n");
                ::ResetEvent(m_session.m_hClearInputEvent.get());
                break;
            }
            if (m_asyncQueue.empty()) {
                TRACE_VERBOSE(*this, "%s: ProcessAsyncData() AsyncQueue Empty\n");
                break;
            }
        }
    }
    TRACE_VERBOSE(*this, "%s: ProcessAsyncData() returning, rc=%d\n", static_cast<int>(result));
    return result;
}
