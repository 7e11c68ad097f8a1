// Claim, release and enable.
#include "scale.h"
#include <algorithm>

namespace {
// How often a waiting Claim looks for a claim left by a killed process.
constexpr DWORD kStaleCheckMs = 500;
// How long taking the claim may wait for the guard beyond Claim's own limit:
// the guard is held only for a moment by whoever is taking the claim.
constexpr DWORD kGuardGraceMs = 20;
// How long giving the claim back waits for the guard (the record is written
// all the same if it does not come: only a holder writes its own record).
constexpr DWORD kGiveBackGuardMs = 500;
// At the process's end the loader lock is held: a short plain wait.
constexpr DWORD kProcessEndGuardMs = 100;
// How long a claim given back by an ending process waits for the device to
// let go of that process: at most while it still runs, and a moment after.
constexpr DWORD kEndedHolderMs = 5000;
constexpr DWORD kAfterHolderGoneMs = 500;
constexpr DWORD kAcquireRetryMs = 20;

CScale::ClaimHolder ThisProcess() {
    CScale::ClaimHolder h;
    h.pid = ::GetCurrentProcessId();
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user))
        h.started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return h;
}

// A process id names the holder only while that same process (same start
// time) still runs.
bool ProcessAlive(const CScale::ClaimHolder& h) {
    plat::unique_handle p(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, h.pid));
    if (!p) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to look at
    if (::WaitForSingleObject(p.get(), 0) == WAIT_OBJECT_0) return false;
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(p.get(), &created, &exited, &kernel, &user)) return true;
    const uint64_t started = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return h.started == 0 || started == h.started;
}

// What is left of a Claim's limit (INFINITE without one).
DWORD Remaining(ULONGLONG start, long timeout) {
    if (timeout == OPOS_FOREVER) return INFINITE;
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    return elapsed >= static_cast<ULONGLONG>(timeout) ? 0 : static_cast<DWORD>(timeout - elapsed);
}

DWORD GuardLimit(DWORD remaining) { return remaining == INFINITE ? INFINITE : remaining + kGuardGraceMs; }

bool Owned(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

// The service object in this process that holds the claim (at most one
// can), so that the claim lock is given back when the process ends without
// releasing it.
std::atomic<CScale*> g_claimHolder{nullptr};
}  // namespace

void CScale::ReleaseClaimAtProcessEnd() noexcept {
    CScale* holder = g_claimHolder.exchange(nullptr);
    if (!holder || !holder->m_session.m_hClaimEvent.get()) return;
    holder->GiveBackHolderRecord(true);
    ::SetEvent(holder->m_session.m_hClaimEvent.get());
}

void CScale::NoteClaimLockFreed() noexcept {
    CScale* mine = this;
    g_claimHolder.compare_exchange_strong(mine, nullptr);
    GiveBackHolderRecord(false);
}

void CScale::GiveBackHolderRecord(bool processEnding) noexcept {
    if (!m_bOwnsClaimHolder) return;
    m_bOwnsClaimHolder = false;
    ClaimHolder* holder = HolderRecord();
    if (!holder) return;
    plat::mutex_guard guard;
    if (m_session.m_hClaimGuard) {
        const DWORD g = processEnding ? ::WaitForSingleObject(m_session.m_hClaimGuard.get(), kProcessEndGuardMs)
                                      : PumpingWait(m_session.m_hClaimGuard.get(), kGiveBackGuardMs);
        if (Owned(g)) guard = plat::mutex_guard(m_session.m_hClaimGuard.get());
    }
    if (processEnding) {
        holder->ended = 1;
    } else {
        *holder = ClaimHolder{};
    }
}

bool CScale::FreeStaleClaim(DWORD guardLimit) {
    ClaimHolder* holder = HolderRecord();
    if (!holder || !m_session.m_hClaimGuard) return false;
    if (!Owned(PumpingWait(m_session.m_hClaimGuard.get(), guardLimit))) return false;
    plat::mutex_guard guard(m_session.m_hClaimGuard.get());
    const ClaimHolder h = *holder;
    // Only a record that names the current holder counts: none at all (the
    // claim is held by a service object that keeps none, or is just being
    // taken), or one whose process gave the claim back as it ended, never
    // takes the claim away.
    if (h.pid == 0 || h.ended != 0 || ProcessAlive(h)) return false;
    if (::WaitForSingleObject(m_session.m_hClaimEvent.get(), 0) == WAIT_OBJECT_0) return false;
    // The holder's process ended with the claim: give the claim lock back.
    *holder = ClaimHolder{};
    TRACE_LINE(*this, "%s: Claim: freed the claim of ended process %lu\n", static_cast<unsigned long>(h.pid));
    ::SetEvent(m_session.m_hClaimEvent.get());
    return true;
}

long CScale::Claim(long Timeout) {
    TRACE_LINE(*this, "%s: Claim entered (Timeout=%d)\n", static_cast<int>(Timeout));
    long rc = OPOS_SUCCESS;
    if (m_lState == OPOS_S_CLOSED || !m_session.m_hClaimEvent) {
        rc = OPOS_E_CLOSED;
    } else if (Timeout < -1 || m_bOnline == 0) {
        rc = OPOS_E_ILLEGAL;
    } else if (m_bClaimed == 1) {
        rc = OPOS_SUCCESS;
    } else {
        rc = TakeClaim(Timeout);
    }
    TRACE_LINE(*this, "%s: Claim returning, rc=%d (Timeout=%d)\n", static_cast<int>(rc), static_cast<int>(Timeout));
    return SetResult(rc);
}

long CScale::TakeClaim(long Timeout) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        const DWORD remaining = Remaining(start, Timeout);
        // The wait goes in slices, so that a claim left behind by a process
        // that was killed while holding it is noticed. A Timeout of 0 only
        // tests the lock.
        const DWORD slice = remaining < kStaleCheckMs ? remaining : kStaleCheckMs;
        const DWORD w = PumpingWait(m_session.m_hClaimEvent.get(), slice);
        if (w == WAIT_TIMEOUT) {
            if (FreeStaleClaim(GuardLimit(Remaining(start, Timeout)))) continue;
            if (Remaining(start, Timeout) == 0) return OPOS_E_TIMEOUT;
            continue;
        }
        if (w != WAIT_OBJECT_0) return OPOS_E_TIMEOUT;  // the wait itself failed: never retried
        // The lock looked free. Re-test and take it under the guard, so that
        // of two service objects passing the wait together only one takes
        // the claim; the other goes back to waiting.
        if (!Owned(PumpingWait(m_session.m_hClaimGuard.get(), GuardLimit(Remaining(start, Timeout))))) return OPOS_E_TIMEOUT;
        plat::mutex_guard guard(m_session.m_hClaimGuard.get());
        if (::WaitForSingleObject(m_session.m_hClaimEvent.get(), 0) != WAIT_OBJECT_0) {
            if (Remaining(start, Timeout) == 0) return OPOS_E_TIMEOUT;
            continue;
        }
        if (AcquireAfterEndedHolder(start, Timeout) != OPOS_SUCCESS) return OPOS_E_ILLEGAL;
        m_bClaimed = 1;
        if (CEventInterface* window = m_pEventInterface) window->m_bDeviceClaimed = 1;
        ::ResetEvent(m_session.m_hClaimEvent.get());
        g_claimHolder = this;
        // Our service objects record their process while they hold the
        // claim, so that a waiter can tell a claim whose process died.
        if (ClaimHolder* holder = HolderRecord()) {
            *holder = ThisProcess();
            m_bOwnsClaimHolder = true;
        }
        return OPOS_SUCCESS;
    }
}

// Runs under the guard with the lock free. A process that ends while
// claimed gives the lock back as it ends; the device may count it as its
// holder until it has gone, and answers the acquire request with a timeout
// until then.
long CScale::AcquireAfterEndedHolder(ULONGLONG start, long Timeout) {
    long rc = AcquireDevice();
    const ClaimHolder* holder = HolderRecord();
    if (rc != OPOS_E_TIMEOUT || !holder || holder->pid == 0 || holder->ended == 0) return rc;
    const ClaimHolder ended = *holder;
    plat::unique_handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ended.pid));
    const ULONGLONG until = ::GetTickCount64() + kEndedHolderMs;
    ULONGLONG gone = 0;  // when the ended process was first seen gone
    for (;;) {
        const ULONGLONG t = ::GetTickCount64();
        const bool alive = process && ProcessAlive(ended);
        if (!alive && gone == 0) gone = t;
        const ULONGLONG stop = alive ? until : std::min(until, gone + kAfterHolderGoneMs);
        DWORD left = t >= stop ? 0 : static_cast<DWORD>(stop - t);
        const DWORD remaining = Remaining(start, Timeout);
        if (remaining < left) left = remaining;
        if (left == 0) return rc;
        // While the process runs its handle wakes the wait when it ends;
        // afterwards the stop event, never set during a Claim, serves as a
        // pause. Either way device messages keep flowing.
        PumpingWait(alive ? process.get() : m_session.m_hStopEvent.get(), alive ? left : std::min(left, kAcquireRetryMs));
        rc = AcquireDevice();
        if (rc != OPOS_E_TIMEOUT) return rc;
    }
}

long CScale::AcquireDevice() {
    TRACE_VERBOSE(*this, "%s: AcquireDevice() entered\n");
    long rc = OPOS_SUCCESS;
    if (m_lDeviceHandle <= 0) {
        rc = OPOS_E_NOEXIST;
    } else {
        long scratch = 0;
        auto lock = m_posAccess.Lock();
        const long posRc = m_posAccess.PosIOCtl(m_lDeviceHandle, POS_IOCTL_ACQUIRE, &scratch, 0);
        TRACE_VERBOSE(*this, "%s: AcquireDevice() IOCTL posRc = %d\n", static_cast<int>(posRc));
        if (posRc != 0) {
            m_lResultCodeExtended = m_posAccess.PosErrno();
            if (m_lResultCodeExtended == POS_ERR_TIMEOUT) {
                rc = OPOS_E_TIMEOUT;
            } else if (m_lResultCodeExtended == POS_ERR_ALREADY_ACQUIRED) {
                rc = OPOS_SUCCESS;
                m_lResultCodeExtended = 0;
            } else {
                rc = OPOS_E_NOSERVICE;
            }
        }
    }
    TRACE_VERBOSE(*this, "%s: AcquireDevice() returning, rc=%d\n", static_cast<int>(rc));
    return rc;
}

long CScale::Release() {
    TRACE_LINE(*this, "%s: Release entered\n");
    long rc = OPOS_SUCCESS;
    if (IsClosed()) {
        rc = OPOS_E_CLOSED;
    } else if (m_bClaimed == 0) {
        rc = OPOS_E_ILLEGAL;
    } else if (m_bOnline == 0) {
        rc = OPOS_E_OFFLINE;
    } else {
        CEventInterface* window = m_pEventInterface;
        if (window) window->m_bDeviceClaimed = 0;
        // A pending asynchronous read ends before the device is given back:
        // it reads no more and reports nothing.
        WithdrawAsyncRequests();
        ReleaseDevice();
        if (m_bDeviceEnabled == 1) DoDeviceEnabled(0);
        if (window && window->m_bEventQueueEmpty == 0 && window->m_hWnd)
            ::PostMessageW(window->m_hWnd, WM_COMMAND, CLEAR_INPUT, 0);
        m_lState = OPOS_S_IDLE;
        m_bClaimed = 0;
    }
    TRACE_LINE(*this, "%s: Release returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::ReleaseDevice() {
    TRACE_VERBOSE(*this, "%s: ReleaseDevice() entered\n");
    long rc = OPOS_SUCCESS;
    if (m_bClaimed == 0) {
        rc = OPOS_E_ILLEGAL;
    } else if (m_lDeviceHandle != 0) {
        {
            long scratch = 0;
            auto lock = m_posAccess.Lock();
            if (m_posAccess.PosIOCtl(m_lDeviceHandle, POS_IOCTL_RELEASE, &scratch, 0) != 0)
                m_lResultCodeExtended = m_posAccess.PosErrno();
        }
        NoteClaimLockFreed();
        ::SetEvent(m_session.m_hClaimEvent.get());
    }
    TRACE_VERBOSE(*this, "%s: ReleaseDevice() returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::DoDeviceEnabled(long Enabled) {
    TRACE_LINE(*this, "%s: DoDeviceEnabled entered (Enabled=%d)\n", static_cast<int>(Enabled));
    long rc = OPOS_SUCCESS;
    CScaleEvent* status = nullptr;
    if (m_bClaimed == 0) {
        rc = OPOS_E_NOTCLAIMED;
    } else if (Enabled == 1 && m_bOnline == 0) {
        rc = OPOS_E_OFFLINE;
    } else if (m_lDeviceHandle > 0) {
        std::lock_guard<std::mutex> lock(m_enableLock);
        if (Enabled == 0) {
            m_bDeviceEnabled = 0;
            m_lPowerState = OPOS_PS_UNKNOWN;
        } else {
            m_bDeviceEnabled = 1;
            if (m_lCapPowerReporting != 0 && m_lPowerNotify == OPOS_PN_ENABLED) {
                if (m_bOnline == 1) {
                    m_lPowerState = OPOS_PS_ONLINE;
                } else {
                    m_lPowerState = OPOS_PS_OFF_OFFLINE;
                    status = new (std::nothrow) CStatusEvent(OPOS_SUE_POWER_OFF_OFFLINE);
                }
            }
        }
    }
    if (status) DoQueueEvents(status);
    TRACE_LINE(*this, "%s: DoDeviceEnabled returning, rc=%d (m_bDeviceEnabled=%d)\n", static_cast<int>(rc),
               static_cast<int>(m_bDeviceEnabled));
    return SetResult(rc);
}
