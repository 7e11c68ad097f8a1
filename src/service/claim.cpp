// Claim, release and enable.
#include "scale.h"

long CScale::Claim(long Timeout) {
    TRACE_LINE(*this, "%s: Claim entered (Timeout=%d)\n", static_cast<int>(Timeout));
    long rc = OPOS_SUCCESS;
    if (m_lState == OPOS_S_CLOSED || !m_claim.IsOpen()) {
        rc = OPOS_E_CLOSED;
    } else if (Timeout < -1 || (m_device.Online() == 0 && Has(Habit::ClaimRefusedOffline))) {
        rc = OPOS_E_ILLEGAL;
    } else if (m_bClaimed == 1) {
        rc = OPOS_SUCCESS;
    } else {
        rc = TakeClaim(Timeout);
    }
    // The acquire request may have made the device post a notice (a silent
    // serial scale goes offline as it is acquired): it is handled before
    // Claim returns, so that the next method sees the device as it is, not
    // only once the application pumps messages.
    m_events.DispatchDeviceNotices();
    TRACE_LINE(*this, "%s: Claim returning, rc=%d (Timeout=%d)\n", static_cast<int>(rc), static_cast<int>(Timeout));
    return SetResult(rc);
}

// Waits for the claim lock and takes it together with the device.
long CScale::TakeClaim(long Timeout) {
    // The stop event, never set during a Claim, paces the repeated acquire
    // requests.
    const long rc = m_claim.Take(Timeout, [this] { return AcquireDevice(); }, m_hStopEvent.get());
    // Take answers OPOS_E_ILLEGAL for whatever failure AcquireDevice reports, so its own codes do
    // not come through here. m_bClaimed changes only once both lock and device are held.
    if (rc != OPOS_SUCCESS) return rc;
    m_bClaimed = 1;
    m_events.SetDeviceClaimed(true);
    return OPOS_SUCCESS;
}

// Take calls this under the claim guard, and may call it repeatedly. OPOS_E_TIMEOUT is the one
// failure that can lead to another try, when the last holder's process gave the claim back as it
// ended; any other code ends the Claim.
long CScale::AcquireDevice() {
    TRACE_VERBOSE(*this, "%s: AcquireDevice() entered\n");
    long rc = OPOS_SUCCESS;
    if (m_device.Handle() <= 0) {
        rc = OPOS_E_NOEXIST;
    } else {
        long posErrno = 0;
        const long posRc = m_device.IOCtl(POS_IOCTL_ACQUIRE, &posErrno);
        TRACE_VERBOSE(*this, "%s: AcquireDevice() IOCTL posRc = %d\n", static_cast<int>(posRc));
        if (posRc != 0) {
            m_lResultCodeExtended = posErrno;
            if (m_lResultCodeExtended == POS_ERR_TIMEOUT) {
                rc = OPOS_E_TIMEOUT;
            } else if (m_lResultCodeExtended == POS_ERR_ALREADY_ACQUIRED) {
                // The device is already acquired, which is what was asked for, so the driver's
                // error is wiped along with the failure.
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
    } else if (m_device.Online() == 0 && Has(Habit::ReleaseAndCloseRefusedOffline)) {
        rc = OPOS_E_OFFLINE;
    } else {
        m_events.SetDeviceClaimed(false);
        // The watch and a pending asynchronous read end before the device
        // is given back: they read no more and report nothing.
        m_watcher.Stop();
        m_weighing.WithdrawAsyncRequests();
        ReleaseDevice();
        if (m_bDeviceEnabled == 1) DoDeviceEnabled(0);
        m_events.PostClearInputIfQueued();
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
    } else if (m_device.Handle() != 0) {
        long posErrno = 0;
        // The device is released before the claim lock, so that a waiter woken by Give does not
        // find it still held here. A failed request is only noted in the extended code; the lock
        // is given back all the same.
        if (m_device.IOCtl(POS_IOCTL_RELEASE, &posErrno) != 0) m_lResultCodeExtended = posErrno;
        m_claim.Give();
    }
    TRACE_VERBOSE(*this, "%s: ReleaseDevice() returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::DoDeviceEnabled(long Enabled) {
    TRACE_LINE(*this, "%s: DoDeviceEnabled entered (Enabled=%d)\n", static_cast<int>(Enabled));
    long rc = OPOS_SUCCESS;
    std::unique_ptr<CScaleEvent> status;
    // Enabling tests the online state: the device's notices waiting for the
    // window count first.
    if (Enabled != 0 && m_bClaimed == 1) m_events.DispatchDeviceNotices();
    if (m_bClaimed == 0) {
        rc = OPOS_E_NOTCLAIMED;
    } else if (Enabled == 1 && m_device.Online() == 0) {
        rc = OPOS_E_OFFLINE;
    } else if (m_device.Handle() > 0) {
        std::lock_guard<std::mutex> lock(m_enableLock);
        if (Enabled == 0) {
            m_bDeviceEnabled = 0;
            m_lPowerState = OPOS_PS_UNKNOWN;
        } else {
            m_bDeviceEnabled = 1;
            if (m_lCapPowerReporting != 0 && m_lPowerNotify == OPOS_PN_ENABLED) {
                if (m_device.Online() == 1) {
                    m_lPowerState = OPOS_PS_ONLINE;
                } else {
                    m_lPowerState = OPOS_PS_OFF_OFFLINE;
                    status.reset(new (std::nothrow) CStatusEvent(OPOS_SUE_POWER_OFF_OFFLINE));
                }
            }
        }
    }
    if (status) DoQueueEvents(std::move(status));
    // Live weight follows DeviceEnabled; the power event above goes first.
    if (rc == OPOS_SUCCESS && m_device.Handle() > 0) {
        if (m_bDeviceEnabled == 0)
            m_watcher.Stop();
        else if (Level113() && m_lStatusNotify == SCAL_SN_ENABLED)
            m_watcher.Start();
    }
    NoteServiceState();
    TRACE_LINE(*this, "%s: DoDeviceEnabled returning, rc=%d (m_bDeviceEnabled=%d)\n", static_cast<int>(rc),
               static_cast<int>(m_bDeviceEnabled));
    return SetResult(rc);
}
