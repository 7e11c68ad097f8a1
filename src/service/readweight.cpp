// ReadWeight, GetWeight and what an asynchronous read's outcome changes.
#include "scale.h"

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
    } else if (dataCount == 1 || (m_lDataCount == 1 && Has(Habit::AsyncReadRefusedByLastDataCount))) {
        rc = OPOS_E_ILLEGAL;
    } else {
        rc = m_weighing.QueueRequest(Timeout);
        // The price to pay is the one of the weighing the data event brings.
        if (rc == OPOS_SUCCESS && PriceCalculating()) m_cySalesPrice = {};
    }
    return SetResult(rc);
}

long CScale::GetWeight(long* weight, long timeout) {
    long extended = m_lResultCodeExtended;
    // A priced read's price is the scale's of this weighing, or none: never
    // the price of an earlier one.
    if (PriceCalculating()) m_cySalesPrice = {};
    ScalePrices prices;
    const long rc = m_weighing.ReadWeightValue(weight, timeout, &extended, &prices);
    if (prices.answered) ApplyScalePrices(prices.unitPrice, prices.salesPrice);
    m_lResultCodeExtended = extended;
    return SetResult(rc);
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
