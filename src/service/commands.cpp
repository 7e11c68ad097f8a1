// Display, zero and price commands.
#include "scale.h"
#include <cinttypes>

// A device request of DisplayText and ZeroScale. A refusal is no OPOS result
// code for the application (the control answers -1 or whatever it returns):
// the device's error number becomes the extended code, and the result is
// OPOS_E_OFFLINE for an offline device, OPOS_E_FAILURE otherwise.
long CScale::DeviceCommand(long request) {
    long posErrno = 0;
    if (m_device.IOCtl(request, &posErrno) == 0) return OPOS_SUCCESS;
    m_lResultCodeExtended = posErrno;
    return posErrno == POS_ERR_OFFLINE ? OPOS_E_OFFLINE : OPOS_E_FAILURE;
}

long CScale::DisplayText(const std::string& Data) {
    TRACE_LINE(*this, "%s: DisplayText('%s') entered\n", Data.c_str());
    long rc = CheckReady();
    if (rc == OPOS_SUCCESS) {
        if (m_bCapDisplayText == 0 && !Data.empty()) {
            rc = OPOS_E_ILLEGAL;
        } else if (m_device.Subtype() != 2) {
            rc = OPOS_E_ILLEGAL;
        } else {
            rc = DeviceCommand(POS_IOCTL_DISPLAY);
        }
    }
    TRACE_LINE(*this, "%s: DisplayText() returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::ZeroScale() {
    TRACE_LINE(*this, "%s: ZeroScale() entered\n");
    long rc = CheckReady();
    if (rc == OPOS_SUCCESS) {
        if (m_bCapZeroScale == 0) {
            rc = OPOS_E_ILLEGAL;
        } else {
            rc = DeviceCommand(POS_IOCTL_ZERO);
            NoteZeroRequest(rc == OPOS_SUCCESS);
        }
    }
    TRACE_LINE(*this, "%s: ZeroScale() returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

CY CScale::GetSalesPrice() {
    CY value = {};
    if (m_bDeviceEnabled == 1) value = m_cySalesPrice;
    TRACE_LINE(*this, "%s: GetSalesPrice() returning, value=%" PRId64 "\n", static_cast<int64_t>(value.int64));
    return value;
}

CY CScale::GetUnitPrice() {
    CY value = {};
    if (m_bDeviceEnabled == 1) value = m_cyUnitPrice;
    TRACE_LINE(*this, "%s: GetUnitPrice() returning, value=%" PRId64 "\n", static_cast<int64_t>(value.int64));
    return value;
}

void CScale::SetUnitPrice(CY UnitPrice) {
    if (IsClosed()) {
        // A service that is not open stores no price.
        m_lResultCode = OPOS_E_CLOSED;
        TRACE_LINE(*this, "%s: m_lResultCode after SetUnitPrice = %d \n", static_cast<int>(OPOS_E_CLOSED));
        return;
    }
    if (PriceCalculating()) {
        SetScaleUnitPrice(UnitPrice);
        return;
    }
    m_cyUnitPrice = UnitPrice;
    TRACE_LINE(*this, "%s: SetUnitPrice = %d \n", static_cast<int>(static_cast<int32_t>(UnitPrice.int64)));
    m_lResultCode = OPOS_E_ILLEGAL;
    TRACE_LINE(*this, "%s: m_lResultCode after SetUnitPrice = %d \n", 106);
}
