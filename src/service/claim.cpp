// Claim, release and enable.
#include "scale.h"

namespace {
// How often a waiting Claim looks for a claim left by a killed process.
constexpr DWORD kStaleCheckMs = 500;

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

// The claim lock handle of the service object in this process that holds the
// claim (at most one can), so that the lock is given back when the process
// ends without releasing it.
std::atomic<HANDLE> g_heldClaimLock{nullptr};
}  // namespace

void CScale::ReleaseClaimAtProcessEnd() noexcept {
    if (HANDLE h = g_heldClaimLock.exchange(nullptr)) ::SetEvent(h);
}

void CScale::NoteClaimLockFreed() noexcept {
    HANDLE mine = m_hClaimEvent;
    g_heldClaimLock.compare_exchange_strong(mine, nullptr);
    if (m_bOwnsClaimHolder) {
        if (ClaimHolder* holder = HolderRecord()) *holder = ClaimHolder{};
        m_bOwnsClaimHolder = false;
    }
}

bool CScale::FreeStaleClaim() {
    ClaimHolder* holder = HolderRecord();
    if (!holder || !m_hClaimGuard) return false;
    plat::mutex_guard guard = plat::acquire_mutex(m_hClaimGuard, 1000);
    if (!guard) return false;
    const ClaimHolder h = *holder;
    // No record: the claim is held by a service object that keeps none (or
    // is just being taken); never take it away.
    if (h.pid == 0 || ProcessAlive(h)) return false;
    if (::WaitForSingleObject(m_hClaimEvent, 0) == WAIT_OBJECT_0) return false;
    // The holder's process ended with the claim: give the claim lock back.
    *holder = ClaimHolder{};
    TRACE_LINE(*this, "%s: Claim: freed the claim of ended process %lu\n", static_cast<unsigned long>(h.pid));
    ::SetEvent(m_hClaimEvent);
    return true;
}

long CScale::Claim(long Timeout) {
    TRACE_LINE(*this, "%s: Claim entered (Timeout=%d)\n", static_cast<int>(Timeout));
    long rc = OPOS_SUCCESS;
    if (Timeout < -1 || m_bOnline == 0) {
        rc = OPOS_E_ILLEGAL;
    } else if (m_bClaimed == 1) {
        rc = OPOS_SUCCESS;
    } else {
        const ULONGLONG start = ::GetTickCount64();
        for (;;) {
            DWORD remaining = INFINITE;
            if (Timeout != OPOS_FOREVER) {
                const ULONGLONG elapsed = ::GetTickCount64() - start;
                remaining = elapsed >= static_cast<ULONGLONG>(Timeout) ? 0 : static_cast<DWORD>(Timeout - elapsed);
            }
            // The wait goes in slices, so that a claim left behind by a
            // process that was killed while holding it is noticed.
            const DWORD slice = remaining < kStaleCheckMs ? remaining : kStaleCheckMs;
            if (PumpingWait(m_hClaimEvent, slice) != WAIT_OBJECT_0) {
                if (FreeStaleClaim()) continue;
                if (remaining == 0 || (remaining != INFINITE && remaining <= slice)) {
                    rc = OPOS_E_TIMEOUT;
                    break;
                }
                continue;
            }
            // The lock looked free. Re-test and take it under the guard, so
            // that of two service objects passing the wait together only one
            // takes the claim; the other goes back to waiting.
            const DWORD g = PumpingWait(m_hClaimGuard, remaining == INFINITE ? INFINITE : remaining + 1000);
            if (g != WAIT_OBJECT_0 && g != WAIT_ABANDONED) {
                rc = OPOS_E_TIMEOUT;
                break;
            }
            plat::mutex_guard guard(m_hClaimGuard);
            if (::WaitForSingleObject(m_hClaimEvent, 0) != WAIT_OBJECT_0) {
                if (remaining == 0) {
                    rc = OPOS_E_TIMEOUT;
                    break;
                }
                continue;
            }
            if (AcquireDevice() != OPOS_SUCCESS) {
                rc = OPOS_E_ILLEGAL;
                break;
            }
            m_bClaimed = 1;
            if (CEventInterface* window = m_pEventInterface) window->m_bDeviceClaimed = 1;
            ::ResetEvent(m_hClaimEvent);
            g_heldClaimLock = m_hClaimEvent;
            // Our service objects record their process while they hold the
            // claim, so that a waiter can tell a claim whose process died.
            if (ClaimHolder* holder = HolderRecord()) {
                *holder = ThisProcess();
                m_bOwnsClaimHolder = true;
            }
            rc = OPOS_SUCCESS;
            break;
        }
    }
    TRACE_LINE(*this, "%s: Claim returning, rc=%d (Timeout=%d)\n", static_cast<int>(rc), static_cast<int>(Timeout));
    return SetResult(rc);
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
        long scratch = 0;
        auto lock = m_posAccess.Lock();
        if (m_posAccess.PosIOCtl(m_lDeviceHandle, POS_IOCTL_RELEASE, &scratch, 0) != 0)
            m_lResultCodeExtended = m_posAccess.PosErrno();
        NoteClaimLockFreed();
        ::SetEvent(m_hClaimEvent);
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
