// Property setters reached through SetPropertyNumber.
#include "scale.h"

long CScale::DoAsyncMode(long Enabled) {
    TRACE_LINE(*this, "%s: DoAsyncMode entered (Enabled=%d)\n", static_cast<int>(Enabled));
    m_bAsyncMode = Enabled != 0 ? 1 : 0;
    TRACE_LINE(*this, "%s: DoAsyncMode returning (Enabled=%d, rc=%d) set to %d\n", static_cast<int>(Enabled), 0,
               static_cast<int>(m_bAsyncMode));
    return SetResult(OPOS_SUCCESS);
}

long CScale::DoAutoDisable(long Enabled) {
    TRACE_LINE(*this, "%s: DoAutoDisable entered (Enabled=%d)\n", static_cast<int>(Enabled));
    m_bAutoDisable = Enabled != 0 ? 1 : 0;
    TRACE_LINE(*this, "%s: DoAutoDisable returning (Enabled=%d, rc=%d)\n", static_cast<int>(Enabled), 0);
    return SetResult(OPOS_SUCCESS);
}

long CScale::DoBinaryConversion(long Value) {
    TRACE_LINE(*this, "%s: DoBinaryConversion entered (%d)\n", static_cast<int>(Value));
    long rc = OPOS_SUCCESS;
    if (Value >= 0 && Value <= 2)
        m_lBinaryConversion = Value;
    else
        rc = OPOS_E_ILLEGAL;
    TRACE_LINE(*this, "%s: DoBinaryConversion returning, rc=%d (%d)\n", static_cast<int>(rc), static_cast<int>(Value));
    return SetResult(rc);
}

long CScale::DoPowerNotify(long Number) {
    TRACE_LINE(*this, "%s: DoPowerNotify entered (Number=%d)\n", static_cast<int>(Number));
    long rc = OPOS_SUCCESS;
    if (m_lCapPowerReporting == 0 || m_bDeviceEnabled == 1 || (Number != 0 && Number != 1)) {
        rc = OPOS_E_ILLEGAL;
    } else {
        std::lock_guard<std::mutex> lock(m_enableLock);
        m_lPowerNotify = Number;
    }
    TRACE_LINE(*this, "%s: DoPowerNotify returning, rc=%d (Number=%d)\n", static_cast<int>(rc), static_cast<int>(Number));
    return SetResult(rc);
}

long CScale::DoTareWeight(long Number) {
    TRACE_LINE(*this, "%s: DoTareWeight entered (Number=%d)\n", static_cast<int>(Number));
    long rc = OPOS_SUCCESS;
    if (PriceCalculating())
        rc = StoreTare(Number);  // the scale's range, sent with the price
    else if (m_bCapTareWeight == 0)
        rc = OPOS_E_ILLEGAL;
    else
        m_lTareWeight = Number;
    TRACE_LINE(*this, "%s: DoTareWeight returning, rc=%d (Number=%d)\n", static_cast<int>(rc), static_cast<int>(Number));
    return SetResult(rc);
}

long CScale::DoDataEventEnabled(long Enabled) {
    if (m_bFreezeEvents == 1) {
        // At 1.7 the event thread's wake-up is left as it is while frozen;
        // at 1.13 it follows, so that the input is delivered once the
        // freeze is lifted (the event thread waits for the freeze too).
        const BOOL was = m_bDataEventEnabled;
        m_bDataEventEnabled = Enabled != 0 ? 1 : 0;
        if (!Has(Habit::DataEventsSetWhileFrozenWait)) {
            if (Enabled != 0)
                m_events.SetEventsWaiting(true);
            else if (was != 0)
                m_events.SetEventsWaiting(false);
        }
        TRACE_LINE(*this, "%s: m_bFreezeEvents = %d , number = %d \n", 1, static_cast<int>(Enabled));
    } else {
        TRACE_LINE(*this, "%s: DoDataEventEnabled entered (Enabled=%d)\n", static_cast<int>(Enabled));
        if (Enabled != 0) {
            m_bDataEventEnabled = 1;
            m_events.SetEventsWaiting(true);
        } else if (m_bDataEventEnabled != 0) {
            m_bDataEventEnabled = 0;
            m_events.SetEventsWaiting(false);
        }
        TRACE_LINE(*this, "%s: DoDataEventEnabled returning (Enabled=%d, rc=%d)\n", static_cast<int>(Enabled), 0);
    }
    return SetResult(OPOS_SUCCESS);
}

long CScale::DoFreezeEvents(long Freeze) {
    TRACE_LINE(*this, "%s: XXX DoFreezeEvents entered (Freeze=%d)\n", static_cast<int>(Freeze));
    const bool inputAtHead = m_events.InputAtHead();
    if (Freeze == 1 && inputAtHead && m_bDataEventEnabled == 0 && Has(Habit::FreezeBehindInputHoldsNothing)) {
        m_bFreezeEvents = 1;
    } else {
        m_bFreezeEvents = Freeze;
        m_events.SetNotFrozen(Freeze == 0);
        TRACE_LINE(*this, "%s: DoFreezeEvents returning (Freeze=%d)\n", static_cast<int>(Freeze));
    }
    return SetResult(OPOS_SUCCESS);
}

void CScale::DoStatusEventEnabled(long Enabled) {
    TRACE_LINE(*this, "%s: DoStatusEventEnabled entered (Enabled=%d)\n", static_cast<int>(Enabled));
    m_events.SetEventsWaiting(true);
    TRACE_LINE(*this, "%s: DoStatusEventEnabled returning (Enabled=%d, m_bDataEventEnabled=%d)\n",
               static_cast<int>(Enabled), static_cast<int>(m_bDataEventEnabled));
}

// 1 or 2, and only while the device is disabled: the watcher starts and
// stops with DeviceEnabled.
long CScale::DoStatusNotify(long Number) {
    TRACE_LINE(*this, "%s: DoStatusNotify entered (Number=%d)\n", static_cast<int>(Number));
    long rc = OPOS_SUCCESS;
    if (m_bDeviceEnabled != 0 || (Number != SCAL_SN_DISABLED && Number != SCAL_SN_ENABLED))
        rc = OPOS_E_ILLEGAL;
    else
        m_lStatusNotify = Number;
    TRACE_LINE(*this, "%s: DoStatusNotify returning, rc=%d (Number=%d)\n", static_cast<int>(rc), static_cast<int>(Number));
    return SetResult(rc);
}

long CScale::DoZeroValid(long Enabled) {
    TRACE_LINE(*this, "%s: DoZeroValid entered (Enabled=%d)\n", static_cast<int>(Enabled));
    m_bZeroValid = Enabled != 0 ? 1 : 0;
    TRACE_LINE(*this, "%s: DoZeroValid returning (Enabled=%d, rc=%d)\n", static_cast<int>(Enabled), 0);
    return SetResult(OPOS_SUCCESS);
}
