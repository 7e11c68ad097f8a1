// Property reads, the SetPropertyNumber dispatch and the common checks.
#include "scale.h"

namespace {
// The numeric properties a 1.13 entry adds; at 1.7 they are unknown.
bool is_level113_index(long PropIndex) {
    switch (PropIndex) {
    case PIDXScal_ScaleLiveWeight:
    case PIDXScal_StatusNotify:
    case PIDXScal_ZeroValid:
    case PIDXScal_CapStatusUpdate: return true;
    default: return false;
    }
}
// The numeric properties a 1.14 entry adds; below 1.14 they are unknown.
bool is_level114_index(long PropIndex) {
    switch (PropIndex) {
    case PIDXScal_MinimumWeight:
    case PIDXScal_CapFreezeValue:
    case PIDXScal_CapReadLiveWeightWithTare:
    case PIDXScal_CapSetPriceCalculationMode:
    case PIDXScal_CapSetUnitPriceWithWeightUnit:
    case PIDXScal_CapSpecialTare:
    case PIDXScal_CapTarePriority: return true;
    default: return false;
    }
}
}  // namespace

// A read leaves ResultCode alone, so the application can fetch ResultCode and then
// ResultCodeExtended and still see the outcome of its last method. It also works while the service
// is closed.
long CScale::GetPropertyNumber(long PropIndex) {
    TRACE_LINE(*this, "%s: GetPropertyNumber(%d) entered\n", static_cast<int>(PropIndex));
    const long value = ReadNumber(PropIndex);
    TRACE_LINE(*this, "%s: GetPropertyNumber(%d) returning, value=%d\n", static_cast<int>(PropIndex),
               static_cast<int>(value));
    return value;
}

// The value of a numeric property; 0 for an index this level does not have.
long CScale::ReadNumber(long PropIndex) {
    if (is_level113_index(PropIndex) && !Level113()) return 0;
    if (is_level114_index(PropIndex)) return ReadLevel114Number(PropIndex);
    long value = 0;
    switch (PropIndex) {
    case PIDX_Claimed: value = m_bClaimed; break;
    case PIDX_DataEventEnabled: value = m_bDataEventEnabled; break;
    case PIDX_DeviceEnabled: value = m_bDeviceEnabled; break;
    case PIDX_FreezeEvents: value = m_bFreezeEvents; break;
    case PIDX_OutputID: value = 0; break;
    case PIDX_ResultCode: value = m_lResultCode; break;
    case PIDX_ResultCodeExtended: value = m_lResultCodeExtended; break;
    case PIDX_ServiceObjectVersion: value = m_lServiceObjectVersion; break;
    case PIDX_State: value = m_lState; break;
    case PIDX_AutoDisable: value = m_bAutoDisable; break;
    case PIDX_BinaryConversion: value = m_lBinaryConversion; break;
    case PIDX_DataCount: value = CountQueuedEvents(); m_lDataCount = value; break;
    case PIDX_PowerNotify: value = m_lPowerNotify; break;
    case PIDX_PowerState: value = m_lPowerState; break;
    case PIDX_CapPowerReporting: value = m_lCapPowerReporting; break;
    // Statistics from the 1.13 level on; no firmware update at any level.
    case PIDX_CapStatisticsReporting:
    case PIDX_CapUpdateStatistics: value = KeepsStatistics() ? 1 : 0; break;
    case PIDX_CapCompareFirmwareVersion:
    case PIDX_CapUpdateFirmware: value = 0; break;
    case PIDXScal_MaximumWeight: value = m_lMaximumWeight; break;
    case PIDXScal_WeightUnit: value = m_lWeightUnit; break;
    case PIDXScal_AsyncMode: value = m_bAsyncMode; break;
    case PIDXScal_MaxDisplayTextChars: value = m_lMaxDisplayTextChars; break;
    case PIDXScal_TareWeight: value = m_bDeviceEnabled == 1 ? m_lTareWeight : 0; break;
    case PIDXScal_ScaleLiveWeight: value = m_lScaleLiveWeight; break;
    case PIDXScal_StatusNotify: value = m_lStatusNotify; break;
    case PIDXScal_ZeroValid: value = m_bZeroValid; break;
    case PIDXScal_CapDisplay: value = m_bCapDisplay; break;
    case PIDXScal_CapDisplayText: value = m_bCapDisplayText; break;
    case PIDXScal_CapPriceCalculating: value = m_bCapPriceCalculating; break;
    case PIDXScal_CapTareWeight: value = m_bCapTareWeight; break;
    case PIDXScal_CapZeroScale: value = m_bCapZeroScale; break;
    // A checkout scale weighs only when asked, with a price: no live weight.
    case PIDXScal_CapStatusUpdate: value = PriceCalculating() ? 0 : m_bCapStatusUpdate; break;
    default: value = 0; break;
    }
    return value;
}

// The 1.14 properties: the minimum weight (the scale's, else the entry's),
// and the capabilities of the price calculation that a checkout scale has.
long CScale::ReadLevel114Number(long PropIndex) {
    if (!Level114()) return 0;
    const long priced = PriceCalculating() ? 1 : 0;
    switch (PropIndex) {
    case PIDXScal_MinimumWeight:
        return m_priceCaps.minimumWeight > 0 ? static_cast<long>(m_priceCaps.minimumWeight) : m_lEntryMinimumWeight;
    case PIDXScal_CapSetPriceCalculationMode:
    case PIDXScal_CapSetUnitPriceWithWeightUnit:
    case PIDXScal_CapSpecialTare:
    case PIDXScal_CapTarePriority: return priced;
    default: return 0;  // FreezeValue, ReadLiveWeightWithTare
    }
}

BSTR CScale::GetPropertyString(long PropIndex) {
    TRACE_LINE(*this, "%s: GetPropertyString(%d)\n", static_cast<int>(PropIndex));
    // The fallback for an unknown index. OpenService stores the same text in CheckHealthText, so a
    // caller cannot tell the two cases apart by the string.
    const char* text = "[Error]";
    switch (PropIndex) {
    case PIDX_CheckHealthText: text = m_strCheckHealthText.c_str(); break;
    case PIDX_DeviceDescription: text = m_strDeviceDescription.c_str(); break;
    case PIDX_DeviceName: text = m_strDeviceName.c_str(); break;
    case PIDX_ServiceObjectDescription: text = m_strServiceObjectDescription.c_str(); break;
    default: break;
    }
    TRACE_LINE(*this, "%s: GetPropertyString(%d) String='%s'\n", static_cast<int>(PropIndex), text);
    return plat::alloc_bstr(text);
}

void CScale::SetPropertyNumber(long PropIndex, long Number) {
    // The Control Object reports its own result codes through index 6 in
    // any state; every other write to a service that is not open is refused.
    if (IsClosed() && PropIndex != PIDX_ResultCode) {
        SetResult(OPOS_E_CLOSED);
    } else {
        WriteNumber(PropIndex, Number);
    }
    TRACE_LINE(*this, "%s: SetPropertyNumber(%d, %d) returning\n", static_cast<int>(PropIndex),
               static_cast<int>(Number));
}

void CScale::WriteNumber(long PropIndex, long Number) {
    switch (PropIndex) {
    case PIDX_DataEventEnabled: DoDataEventEnabled(Number); return;
    case PIDX_DeviceEnabled: DoDeviceEnabled(Number); return;
    case PIDX_FreezeEvents: DoFreezeEvents(Number); return;
    case PIDX_ResultCode: m_lResultCode = Number; return;
    case PIDX_AutoDisable: DoAutoDisable(Number); return;
    case PIDX_BinaryConversion: DoBinaryConversion(Number); return;
    case PIDX_PowerNotify: DoPowerNotify(Number); return;
    case PIDXScal_AsyncMode: DoAsyncMode(Number); return;
    case PIDXScal_TareWeight: DoTareWeight(Number); return;
    default: break;
    }
    if (Level113()) {
        if (PropIndex == PIDXScal_StatusNotify && !PriceCalculating()) {
            DoStatusNotify(Number);
            return;
        }
        if (PropIndex == PIDXScal_ZeroValid) {
            DoZeroValid(Number);
            return;
        }
    }
    RefuseWrite(PropIndex);
}

// A write to a read-only property, or to an index this level does not
// have: nothing changes, and ResultCode says so.
void CScale::RefuseWrite(long PropIndex) {
    TRACE_LINE(*this, "%s: SetPropertyNumber(%d) refused, rc=%d (read-only or unknown)\n",
               static_cast<int>(PropIndex), static_cast<int>(OPOS_E_ILLEGAL));
    SetResult(OPOS_E_ILLEGAL);
}

// No string property is writable. While open the write is refused with
// 106; a service that is not open leaves ResultCode as it is.
void CScale::SetPropertyString(long PropIndex, const std::string&) {
    if (IsClosed()) return;
    TRACE_LINE(*this, "%s: SetPropertyString(%d) refused, rc=%d\n", static_cast<int>(PropIndex),
               static_cast<int>(OPOS_E_ILLEGAL));
    SetResult(OPOS_E_ILLEGAL);
}

// Kept apart from ResultCode. OpenSession sets it to OPOS_ORS_CONFIG when the device attributes
// cannot be built, and to OPOS_ORS_NOPORT when initialisation fails or the device refuses to open.
long CScale::GetOpenResult() { return m_lOpenResult; }

// Returns the first obstacle found without recording it; ReadWeight passes the code to SetResult
// itself. The order decides the answer: a claimed device that is both disabled and offline gives
// OPOS_E_DISABLED here, yet ReadWeight answers OPOS_E_OFFLINE because it tests Online before
// calling this.
long CScale::CheckReady() {
    if (IsClosed()) return OPOS_E_CLOSED;
    if (m_bClaimed == 0) {
        // The claim lock picks the code for an unclaimed device, so callers should not expect one
        // fixed value.
        return m_claim.AnswerUnclaimed();
    }
    if (m_bDeviceEnabled == 0) return OPOS_E_DISABLED;
    if (m_device.Online() == 0) return OPOS_E_OFFLINE;
    return OPOS_SUCCESS;
}

