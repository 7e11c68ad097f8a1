// The asynchronous requests, the weighing thread and the scale's reads.
#include "weighingpart.h"
#include "readstats.h"
#include "events/scaleevent.h"
#include "platform/pumpingwait.h"
#include "platform/opos.h"
#include <climits>
#include <cstdint>
#include <memory>

namespace {
constexpr DWORD kQueueMutexLimitMs = 5000;
constexpr DWORD kPassPauseMs = 100;
constexpr ULONGLONG kPollPeriodMs = kScalePollPeriodMs;
}  // namespace

bool CWeighing::Open() {
    m_hAsyncRequestEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hClearInputEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    m_hQueueMutex.reset(::CreateMutexA(nullptr, FALSE, nullptr));
    // A reopened service starts without requests of its last open.
    m_asyncQueue.clear();
    m_bRequestQueued = false;
    ++m_lInputGeneration;
    m_lWantedRead = 0;
    return m_hAsyncRequestEvent && m_hClearInputEvent && m_hQueueMutex;
}

void CWeighing::Close() noexcept {
    m_hAsyncRequestEvent.reset();
    m_hQueueMutex.reset();
    m_hClearInputEvent.reset();
    m_hReadJobEvent.reset();
    m_hReadDoneEvent.reset();
    m_asyncQueue.clear();
    m_bRequestQueued = false;
}

void CWeighing::WakeForStop() noexcept {
    if (m_hAsyncRequestEvent) ::SetEvent(m_hAsyncRequestEvent.get());
    if (m_hReadJobEvent) ::SetEvent(m_hReadJobEvent.get());
}

bool CWeighing::QueueEmpty(bool takeMutex) const {
    if (!takeMutex) return !m_bRequestQueued;
    plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
    return m_asyncQueue.empty();
}

long CWeighing::QueueRequest(long timeout) {
    std::unique_ptr<CAsyncRequest> request(new (std::nothrow) CAsyncRequest(timeout, ::GetTickCount64()));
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
    m_ullNextFlush = ::GetTickCount64() + stats::kFlushIntervalMs;
    WaitForRequest();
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
        FlushIfDue();
        WaitForRequest();
    }
    TRACE_VERBOSE(m_trace, "%s: AsyncThread -- Signaled m_bTerminating=%d\n", m_state.Terminating() ? 1 : 0);
    TRACE_VERBOSE(m_trace, "%s: DoAsyncThread() returning\n");
}

void CWeighing::SetStatistics(stats::Statistics* statistics) noexcept { m_pStatistics = statistics; }

void CWeighing::CountEnd(const ReadVerdict& verdict) noexcept {
    if (stats::Statistics* s = m_pStatistics.load()) CountRead(*s, verdict);
}

void CWeighing::FlushIfDue() {
    const ULONGLONG now = ::GetTickCount64();
    if (now < m_ullNextFlush) return;
    m_ullNextFlush = now + stats::kFlushIntervalMs;
    if (stats::Statistics* s = m_pStatistics.load()) s->Flush();
}

// The wait wakes once a flush interval even without statistics: they may
// be set after the thread began to wait.
void CWeighing::WaitForRequest() {
    for (;;) {
        FlushIfDue();
        const ULONGLONG now = ::GetTickCount64();
        const DWORD limit = m_ullNextFlush > now ? static_cast<DWORD>(m_ullNextFlush - now) : 0;
        if (::WaitForSingleObject(m_hAsyncRequestEvent.get(), limit) != WAIT_TIMEOUT) return;
    }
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
            ULONGLONG queued = 0;
            {
                plat::mutex_guard guard = plat::acquire_mutex(m_hQueueMutex.get());
                if (m_asyncQueue.empty()) break;
                timeout = m_asyncQueue.front()->m_lTimeout;
                queued = m_asyncQueue.front()->m_ullQueued;
                m_lReadGeneration = m_lInputGeneration;
            }
            // The weighing thread leaves ResultCode, ResultCodeExtended and
            // State alone: the Control Object reads ResultCode right after
            // each method, and a write from here could land in between. The
            // outcome travels in its record (see CScale::ApplyReadOutcome),
            // with the codes the read rule gave it.
            TRACE_VERBOSE(m_trace, "%s: GetWeight with timeout = (%d,) entered\n", static_cast<int>(timeout));
            PolledRecord polled;
            const ScaleData& record = polled.record;
            const uintptr_t id = TraceAddress(&record);
            TRACE_VERBOSE(m_trace, "%s: ReadScaleData(0x%" TRACE_ADDR ") entered with timeout =%d \n", id,
                          static_cast<int>(timeout));
            TRACE_VERBOSE(m_trace, "%s:Before Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", 0, 0u, 8);
            bool ended = false;
            const ReadVerdict verdict = PollUntilDone(RulesFor(timeout, true), ClockFor(timeout, queued), &polled,
                                                      ReadFor::Request, m_lReadGeneration, &ended);
            result = ended ? OPOS_E_FAILURE : verdict.result;
            if (!ended) CountEnd(verdict);
            TRACE_VERBOSE(m_trace,
                          "%s: ReadScaleData(0x%" TRACE_ADDR ") returning, rc=%d, Flg=0x%x, Type=0x%x, Value=0x%x\n", id,
                          static_cast<int>(result), static_cast<unsigned>(record.Flags),
                          static_cast<unsigned>(record.Type), static_cast<unsigned>(record.Value));
            if (m_state.Terminating()) break;
            if (!ended && m_state.State() != OPOS_S_CLOSED) {
                std::unique_ptr<CScaleEvent> event;
                if (result != OPOS_SUCCESS) {
                    event.reset(new (std::nothrow) CErrorEvent(verdict.result, verdict.extended, OPOS_EL_INPUT));
                } else if (m_records.CountQueuedEvents() == 1) {
                    event.reset(new (std::nothrow) CErrorEvent(OPOS_E_ILLEGAL, 0, OPOS_EL_INPUT));
                    result = OPOS_E_ILLEGAL;
                } else {
                    event.reset(new (std::nothrow) CDataEvent(verdict.weight));
                    // The scale's own prices travel with the weight, to be
                    // the properties just before the data event's callback.
                    if (event && polled.answered) {
                        event->m_bPriced = true;
                        event->m_lUnitPrice = polled.unitPrice;
                        event->m_lSalesPrice = polled.salesPrice;
                    }
                }
                // Without memory for the record nothing is reported and
                // nothing changes; the request ends all the same.
                if (event) event->m_bReadOutcome = true;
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
                        m_records.DoQueueEvents(std::move(event));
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

ReadRules CWeighing::RulesFor(long timeout, bool async) const {
    ReadRules rules;
    rules.level = m_state.Level();
    rules.async = async;
    rules.timeout = timeout;
    rules.zeroValid = m_state.ZeroValid() == 1;
    rules.varnCompatible = m_state.VarnCompatible() == 1;
    rules.weightUnit = m_state.WeightUnit();
    rules.priced = m_state.PriceCalculating();
    return rules;
}

CWeighing::ReadClock CWeighing::ClockFor(long timeout, ULONGLONG start) const {
    const ULONGLONG deadline = timeout == OPOS_FOREVER ? kNoDeadline : start + static_cast<ULONGLONG>(timeout);
    return {deadline, start, 0};
}

ReadVerdict CWeighing::PollUntilDone(const ReadRules& rules, ReadClock clock, PolledRecord* record, ReadFor who,
                                     long token, bool* ended) {
    for (;;) {
        if (!PauseUntil(clock.nextPoll, who, token)) {
            *ended = true;
            return ReadVerdict();
        }
        const ULONGLONG started = ::GetTickCount64();
        const long bytes = PollScale(record, who, token, ended);
        if (*ended) return ReadVerdict();
        const ReadVerdict verdict = JudgeAndMoveOn(rules, &clock, started, bytes, *record);
        if (verdict.done) return verdict;
    }
}

ReadVerdict CWeighing::JudgeAndMoveOn(const ReadRules& rules, ReadClock* clock, ULONGLONG started, long bytes,
                                      const PolledRecord& polled) {
    const ScaleData& record = polled.record;
    // The time is up with a poll that ended at or after the deadline; a
    // timeout of 0 allows one poll, any other at least two, however long
    // the first took (a timeout of 1 ms is a first look and a second one).
    ++clock->polls;
    const bool last = rules.timeout == 0 || (clock->polls >= 2 && clock->deadline != kNoDeadline &&
                                             ::GetTickCount64() >= clock->deadline);
    const ReadVerdict verdict =
        WithDeviceError(JudgePoll(bytes, record, rules, last, polled.posErrno), polled.posErrno, rules);
    TracePoll(bytes, record, rules.timeout == 0 && rules.async, verdict);
    // The next poll a period after this one began, and never after the
    // deadline: a slow device then still ends the read near its time.
    clock->nextPoll = started + kPollPeriodMs;
    if (clock->deadline < clock->nextPoll) clock->nextPoll = clock->deadline;
    return verdict;
}

bool CWeighing::PauseUntil(ULONGLONG at, ReadFor who, long token) {
    // The pause ends early when the service is stopping, so that Close never
    // waits for a read that nobody will receive; on the reading thread also
    // when another read is handed over (this one is then no longer wanted).
    HANDLE ends[2] = {m_state.StopEvent(), m_hReadJobEvent.get()};
    const DWORD count = who == ReadFor::Reader ? 2 : 1;
    for (;;) {
        if (m_state.Terminating()) return false;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= at) return true;
        const DWORD ms = static_cast<DWORD>(at - now);
        const DWORD woke = ends[0] ? ::WaitForMultipleObjects(count, ends, FALSE, ms) : WAIT_FAILED;
        if (woke == WAIT_OBJECT_0) return false;
        if (woke == WAIT_OBJECT_0 + 1) {
            // The hand-over of this very read, taken up already: go on.
            if (StillWanted(who, token)) continue;
            // Another read: it is for the thread's loop to take up.
            ::SetEvent(m_hReadJobEvent.get());
            return false;
        }
        if (woke == WAIT_FAILED) ::Sleep(ms);  // never a poll faster than the period
    }
}

void CWeighing::TracePoll(long bytes, const ScaleData& record, bool singleShot, const ReadVerdict& verdict) {
    if (singleShot)
        TRACE_VERBOSE(m_trace, "%s: Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", static_cast<int>(bytes),
                      static_cast<unsigned>(record.Flags), 8);
    else
        TRACE_VERBOSE(m_trace, "%s: Posread rc = %d, scaleData.Flags = 0x%x \n", static_cast<int>(bytes),
                      static_cast<unsigned>(record.Flags));
    if (!verdict.done) return;
    switch (verdict.end) {
    case ReadEnd::Overweight:
    case ReadEnd::UnderZero:
    case ReadEnd::Zeroing:
        TRACE_VERBOSE(m_trace, "%s: ReadScaleData scaleData.Flags=%d,m_lResultCodeExtended %d\n",
                      static_cast<int>(record.Flags), static_cast<int>(verdict.extended));
        if (verdict.end == ReadEnd::Zeroing)
            TRACE_LINE(m_trace, "%s: ::ZEROING rc =%d , scaleData.Flags=%d,m_lResultCodeExtended=%d\n",
                       static_cast<int>(verdict.result), static_cast<int>(record.Flags),
                       static_cast<int>(SCAL_EXT_ZEROING));
        break;
    case ReadEnd::NoWeight:
        // The time ran out on a record of other state bits.
        if (verdict.setsExtended)
            TRACE_LINE(m_trace, "%s: ::GetWeight rc =%d , scaleData.Flags=%d\n", static_cast<int>(verdict.result),
                       static_cast<int>(record.Flags));
        break;
    default: break;
    }
}

// A poll tests that it is still wanted and reads under the device lock,
// which Release and Close hold for their device requests after withdrawing
// the request and ending the waits: no read of a withdrawn request, or of a
// synchronous read given up, follows them.
long CWeighing::PollScale(PolledRecord* record, ReadFor who, long token, bool* ended) {
    auto lock = m_device.Lock();
    if (!StillWanted(who, token) || m_state.Terminating()) {
        *ended = true;
        return 0;
    }
    return ReadDevice(record);
}

long CWeighing::ReadDevice(PolledRecord* polled) {
    *polled = PolledRecord();
    if (!m_state.PriceCalculating()) {
        const long bytes = m_device.Read(&polled->record);
        // Only a read the control reported as failed has a number to ask
        // for; a short record has none, and the control's last number would
        // be an earlier call's.
        if (bytes <= 0 && AsksDeviceError(m_state.Level())) polled->posErrno = m_device.LastError();
        return bytes;
    }
    // The request half is what the service holds now: a unit price or tare
    // changed while a read waits is the one the next weighing uses.
    ScalePricedRead read = {};
    read.size = sizeof(ScalePricedRead);
    read.unitPrice = static_cast<int32_t>(m_state.PriceRequestUnitPrice());
    if (m_state.PriceRequestSendsTare()) {
        read.requestFlags = SCALE_PRICE_TARE;
        read.tare = static_cast<int32_t>(m_state.PriceRequestTare());
    }
    const long bytes = m_device.ReadPriced(&read, &polled->posErrno);
    if (bytes == static_cast<long>(sizeof(ScalePricedRead))) {
        polled->record = read.record;
        polled->answered = (read.answerFlags & SCALE_PRICE_ANSWERED) != 0;
        polled->unitPrice = polled->answered ? read.answeredUnitPrice : 0;
        polled->salesPrice = polled->answered ? read.salesPrice : 0;
    } else if (bytes == static_cast<long>(sizeof(ScaleData))) {
        polled->record = read.record;  // a control that read the record only
    }
    if (polled->posErrno != 0)
        TRACE_LINE(m_trace, "%s: priced read failed, PosErrno=%d\n", static_cast<int>(polled->posErrno));
    return bytes;
}

bool CWeighing::StillWanted(ReadFor who, long token) const noexcept {
    switch (who) {
    case ReadFor::Caller: return true;
    case ReadFor::Reader: return m_lWantedRead == token;
    case ReadFor::Request: return m_lInputGeneration == token;
    }
    return false;
}

long CWeighing::ReadWeightValue(long* weight, long timeout, long* extended, ScalePrices* prices, ReadProbe* probe) {
    TRACE_VERBOSE(m_trace, "%s: GetWeight with timeout = (%d,) entered\n", static_cast<int>(timeout));
    if (timeout < -1) {
        TRACE_VERBOSE(m_trace, "%s: GetWeight with illegal timeout rc = (%d,)\n", static_cast<int>(OPOS_E_ILLEGAL));
        return OPOS_E_ILLEGAL;
    }
    const ReadRules rules = RulesFor(timeout, false);
    ReadClock clock = ClockFor(timeout, ::GetTickCount64());
    PolledRecord polledRecord;
    const ScaleData& record = polledRecord.record;
    const uintptr_t id = TraceAddress(&record);
    TRACE_VERBOSE(m_trace, "%s: ReadScaleData(0x%" TRACE_ADDR ") entered with timeout =%d \n", id, static_cast<int>(timeout));
    TRACE_VERBOSE(m_trace, "%s:Before Posread rc = %d, scaleData.Flags = 0x%x,bytesToRead=%d \n", 0,
                  static_cast<unsigned>(record.Flags), 8);
    ReadVerdict verdict;
    // The first poll on this thread when the device is free at once: a
    // settled weight costs the one read it always cost.
    bool polled = false;
    if (auto lock = m_device.TryLock()) {
        const ULONGLONG started = ::GetTickCount64();
        const long bytes = ReadDevice(&polledRecord);
        verdict = JudgeAndMoveOn(rules, &clock, started, bytes, polledRecord);
        polled = true;
    }
    // The rest of the read on the reading thread, so that this thread
    // returns at the deadline whatever the device does: what the read
    // brings after that is dropped, never reported later.
    if (!polled || !verdict.done) {
        if (!PrepareReadThread()) {
            // No thread could be had: the read polls on here, and ends at
            // its deadline unless a device call holds it.
            bool ended = false;
            verdict = PollUntilDone(rules, clock, &polledRecord, ReadFor::Caller, 0, &ended);
            if (ended) verdict = ReadVerdict();
        } else if (!HandOverRead(rules, clock, &verdict, &polledRecord)) {
            TRACE_LINE(m_trace,
                       "%s: ReadWeight gave up %d ms after its timeout of %d ms: a device call is still under way\n",
                       static_cast<int>(kGiveUpGraceMs), static_cast<int>(timeout));
            verdict = ReadVerdict();
        }
        if (!verdict.done) {
            // Given up, or the service stopping: no weight, in time or not.
            if (probe) probe->gaveUp = true;
            verdict.done = true;
            verdict.end = ReadEnd::NoWeight;
            verdict.result = OPOS_E_TIMEOUT;
        }
    }
    TRACE_VERBOSE(m_trace, "%s: ReadScaleData(0x%" TRACE_ADDR ") returning, rc=%d, Flg=0x%x, Type=0x%x, Value=0x%x\n", id,
                  static_cast<int>(verdict.result), static_cast<unsigned>(record.Flags),
                  static_cast<unsigned>(record.Type), static_cast<unsigned>(record.Value));
    if (probe) {
        probe->verdict = verdict;
        probe->record = record;
    } else {
        CountEnd(verdict);
    }
    if (verdict.setsExtended) *extended = verdict.extended;
    if (verdict.result == OPOS_SUCCESS && weight) *weight = verdict.weight;
    if (verdict.result == OPOS_SUCCESS && prices && polledRecord.answered) {
        prices->answered = true;
        prices->unitPrice = polledRecord.unitPrice;
        prices->salesPrice = polledRecord.salesPrice;
    }
    return verdict.result;
}

bool CWeighing::PrepareReadThread() {
    if (m_readThread.Thread()) return true;
    // The thread and the hand-over's events come with the first read that
    // needs them, and go with the session's other kernel objects.
    if (!m_hReadJobEvent) m_hReadJobEvent.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!m_hReadDoneEvent) m_hReadDoneEvent.reset(::CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!m_hReadJobEvent || !m_hReadDoneEvent || !m_startReadThread) return false;
    m_startReadThread();
    return m_readThread.Thread() != nullptr;
}

bool CWeighing::HandOverRead(const ReadRules& rules, ReadClock clock, ReadVerdict* verdict, PolledRecord* record) {
    // Tokens count from 1 (0 is "none") and start again at 1 after the last.
    m_lReadTokens = m_lReadTokens == LONG_MAX ? 1 : m_lReadTokens + 1;
    const long token = m_lReadTokens;
    {
        std::lock_guard<std::mutex> lock(m_readLock);
        m_readJob = ReadJob();
        m_readJob.token = token;
        m_readJob.rules = rules;
        m_readJob.clock = clock;
        m_lWantedRead = token;
    }
    ::SetEvent(m_hReadJobEvent.get());
    const ULONGLONG giveUpAt = clock.deadline == kNoDeadline ? kNoDeadline : clock.deadline + kGiveUpGraceMs;
    for (;;) {
        DWORD limit = INFINITE;
        if (giveUpAt != kNoDeadline) {
            const ULONGLONG now = ::GetTickCount64();
            limit = now >= giveUpAt ? 0 : static_cast<DWORD>(giveUpAt - now);
        }
        const DWORD woke = plat::PumpingWait(m_hReadDoneEvent.get(), limit);
        std::lock_guard<std::mutex> lock(m_readLock);
        if (m_readJob.token == token && m_readJob.done) {
            *verdict = m_readJob.verdict;
            *record = m_readJob.record;
            m_lWantedRead = 0;
            return true;
        }
        if (woke != WAIT_OBJECT_0) {
            // Given up: the reading thread reads no more for it, and drops
            // what its call under way brings.
            m_lWantedRead = 0;
            return false;
        }
    }
}

void CWeighing::DoReadThread() {
    TRACE_VERBOSE(m_trace, "%s: DoReadThread entered\n");
    long served = 0;
    for (;;) {
        if (m_state.Terminating()) break;
        ReadJob job;
        {
            std::lock_guard<std::mutex> lock(m_readLock);
            if (m_readJob.token != served && m_readJob.token == m_lWantedRead) job = m_readJob;
        }
        if (job.token == 0) {
            HANDLE waits[2] = {m_state.StopEvent(), m_hReadJobEvent.get()};
            if (!waits[0]) break;
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
            continue;
        }
        served = job.token;
        bool ended = false;
        const ReadVerdict verdict = PollUntilDone(job.rules, job.clock, &job.record, ReadFor::Reader, job.token, &ended);
        if (ended) continue;
        std::lock_guard<std::mutex> lock(m_readLock);
        if (m_readJob.token == job.token && m_lWantedRead == job.token) {
            m_readJob.done = true;
            m_readJob.verdict = verdict;
            m_readJob.record = job.record;
            ::SetEvent(m_hReadDoneEvent.get());
        }
    }
    TRACE_VERBOSE(m_trace, "%s: DoReadThread() returning\n");
}
