// The price calculation of a checkout scale: the scale weighs with the unit
// price and tare it is told and answers the weight, its unit price and the
// price to pay, which the service hands on exactly as the scale sent them.
// Nothing here computes a price; what the application gives is converted to
// the scale's whole units only where that is exact, else refused with 106.
#include "scale.h"
#include "pricing.h"
#include <cinttypes>

void CScale::OpenPriceCalculation(const std::string& key) {
    ReadPriceOptions(key);
    ScalePriceCaps caps;
    const bool calculating = m_device.PriceCaps(&caps);
    m_priceCaps = calculating ? caps : ScalePriceCaps();
    m_bPriceCalculating = calculating ? 1 : 0;
    m_bCapPriceCalculating = calculating ? 1 : 0;
    m_bCapTareWeight = calculating && (caps.flags & SCALE_PRICE_TARE) != 0 ? 1 : 0;
    // Each open starts without a price, a tare or a mode of the last.
    m_lPriceRequestUnitPrice = 0;
    m_lPriceRequestTare = 0;
    m_bPriceRequestSendsTare = 0;
    m_cySalesPrice = {};
    m_lPriceCalculationMode = SCAL_PCM_OPERATOR;
    m_lSpecialTare = SCAL_SST_DEFAULT;
    m_lTarePriority = SCAL_STP_FIRST;
    m_bUnitPriceXSet = false;
    if (calculating) {
        m_cyUnitPrice = {};
        m_lTareWeight = 0;
        TRACE_LINE(*this, "%s: OpenService: the scale computes the price (unit price up to %d, tare up to %d, %d decimals)\n",
                   static_cast<int>(caps.maxUnitPrice), static_cast<int>(caps.maxTare),
                   static_cast<int>(m_lPriceDecimals));
    }
}

void CScale::ApplyScalePrices(long unitPrice, long salesPrice) {
    m_cyUnitPrice.int64 = pricing::CyFromUnits(unitPrice, m_lPriceDecimals);
    m_cySalesPrice.int64 = pricing::CyFromUnits(salesPrice, m_lPriceDecimals);
}

long CScale::PriceMethodRefusal(const char* name) {
    if (IsClosed() || !Level114() || !PriceCalculating()) return UnsupportedMethod(name);
    return OPOS_SUCCESS;
}

long CScale::StoreTare(long tare) {
    if (m_bCapTareWeight == 0 || tare < 0 || tare > m_priceCaps.maxTare) return OPOS_E_ILLEGAL;
    m_lTareWeight = tare;
    m_lPriceRequestTare = tare;
    // A tare of 0 sends the price record without one.
    m_bPriceRequestSendsTare = tare > 0 ? 1 : 0;
    return OPOS_SUCCESS;
}

// SetUnitPrice on a scale that computes the price: a unit price its digits
// carry exactly, or 106 and nothing changes.
void CScale::SetScaleUnitPrice(CY UnitPrice) {
    long units = 0;
    long rc = OPOS_E_ILLEGAL;
    if (pricing::UnitsFromCy(UnitPrice.int64, m_lPriceDecimals, m_priceCaps.maxUnitPrice, &units)) {
        m_cyUnitPrice = UnitPrice;
        m_lPriceRequestUnitPrice = units;
        m_bUnitPriceXSet = false;
        rc = OPOS_SUCCESS;
    }
    TRACE_LINE(*this, "%s: SetUnitPrice = %" PRId64 " (scale's units %d), rc=%d\n", static_cast<int64_t>(UnitPrice.int64),
               static_cast<int>(rc == OPOS_SUCCESS ? units : -1), static_cast<int>(rc));
    SetResult(rc);
}

long CScale::DoPriceCalculating(long* pWeightValue, long* pTare, CY* pUnitPrice, CY* pUnitPriceX, long* pWeightUnitX,
                                long* pWeightNumeratorX, long* pWeightDenominatorX, CY* pPrice, long Timeout) {
    TRACE_LINE(*this, "%s: DoPriceCalculating(Timeout=%d) entered\n", static_cast<int>(Timeout));
    if (long rc = PriceMethodRefusal("DoPriceCalculating")) return rc;
    long rc = CheckReady();
    if (rc == OPOS_SUCCESS && Timeout < -1) rc = OPOS_E_ILLEGAL;
    if (rc != OPOS_SUCCESS) {
        TRACE_LINE(*this, "%s: DoPriceCalculating() returning, rc=%d\n", static_cast<int>(rc));
        return SetResult(rc);
    }
    // One weighing, synchronous whatever AsyncMode says.
    long weight = 0;
    rc = GetWeight(&weight, Timeout);
    if (rc == OPOS_SUCCESS) {
        *pWeightValue = weight;
        *pTare = m_lTareWeight;
        *pUnitPrice = m_cyUnitPrice;
        if (m_bUnitPriceXSet) {
            *pUnitPriceX = m_cyUnitPriceX;
            *pWeightUnitX = m_lWeightUnitX;
            *pWeightNumeratorX = m_lWeightNumeratorX;
            *pWeightDenominatorX = m_lWeightDenominatorX;
        } else {
            *pUnitPriceX = m_cyUnitPrice;
            *pWeightUnitX = m_lWeightUnit;
            *pWeightNumeratorX = 1;
            *pWeightDenominatorX = 1;
        }
        *pPrice = m_cySalesPrice;
    }
    TRACE_LINE(*this, "%s: DoPriceCalculating() returning, rc=%d, weight=%d, price=%" PRId64 "\n", static_cast<int>(rc),
               static_cast<int>(rc == OPOS_SUCCESS ? weight : 0), static_cast<int64_t>(m_cySalesPrice.int64));
    return rc;
}

// A checkout scale holds no value of its own between weighings: nothing to
// freeze.
long CScale::FreezeValue(long, BOOL) { return UnsupportedMethod("FreezeValue"); }

// The scale weighs only as one priced weighing: no live weight with tare.
long CScale::ReadLiveWeightWithTare(long*, long*, long) { return UnsupportedMethod("ReadLiveWeightWithTare"); }

long CScale::SetPriceCalculationMode(long Mode) {
    if (long rc = PriceMethodRefusal("SetPriceCalculationMode")) return rc;
    // Operator and self-service checkouts weigh the same way; price labelling
    // (a label printed with the price) is not what a checkout scale does.
    long rc = OPOS_E_ILLEGAL;
    if (Mode == SCAL_PCM_OPERATOR || Mode == SCAL_PCM_SELF_SERVICE) {
        m_lPriceCalculationMode = Mode;
        rc = OPOS_SUCCESS;
    }
    TRACE_LINE(*this, "%s: SetPriceCalculationMode(%d) returning, rc=%d\n", static_cast<int>(Mode), static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::SetSpecialTare(long Mode, long Data) {
    if (long rc = PriceMethodRefusal("SetSpecialTare")) return rc;
    // The default and the manual tare are the one tare the price record
    // carries; a percentage or weighted tare the scale does not know.
    long rc = OPOS_E_ILLEGAL;
    if (Mode == SCAL_SST_DEFAULT || Mode == SCAL_SST_MANUAL) {
        rc = StoreTare(Data);
        if (rc == OPOS_SUCCESS) m_lSpecialTare = Mode;
    }
    TRACE_LINE(*this, "%s: SetSpecialTare(%d, %d) returning, rc=%d\n", static_cast<int>(Mode), static_cast<int>(Data),
               static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::SetTarePriority(long Priority) {
    if (long rc = PriceMethodRefusal("SetTarePriority")) return rc;
    // The scale has one tare: the first one set stands, with or without a
    // priority among tares.
    long rc = OPOS_E_ILLEGAL;
    if (Priority == SCAL_STP_FIRST || Priority == SCAL_STP_NONE) {
        m_lTarePriority = Priority;
        rc = OPOS_SUCCESS;
    }
    TRACE_LINE(*this, "%s: SetTarePriority(%d) returning, rc=%d\n", static_cast<int>(Priority), static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::SetUnitPriceWithWeightUnit(CY UnitPrice, long WeightUnit, long WeightNumerator, long WeightDenominator) {
    if (long rc = PriceMethodRefusal("SetUnitPriceWithWeightUnit")) return rc;
    long rc = OPOS_E_ILLEGAL;
    int64_t entryCy = 0;
    long units = 0;
    if (pricing::EntryUnitPrice(UnitPrice.int64, WeightUnit, WeightNumerator, WeightDenominator, m_lWeightUnit,
                                &entryCy) &&
        pricing::UnitsFromCy(entryCy, m_lPriceDecimals, m_priceCaps.maxUnitPrice, &units)) {
        m_cyUnitPrice.int64 = entryCy;
        m_lPriceRequestUnitPrice = units;
        m_bUnitPriceXSet = true;
        m_cyUnitPriceX = UnitPrice;
        m_lWeightUnitX = WeightUnit;
        m_lWeightNumeratorX = WeightNumerator;
        m_lWeightDenominatorX = WeightDenominator;
        rc = OPOS_SUCCESS;
    }
    TRACE_LINE(*this, "%s: SetUnitPriceWithWeightUnit(%" PRId64 ", %d, %d, %d) returning, rc=%d (entry's unit price %" PRId64 ")\n",
               static_cast<int64_t>(UnitPrice.int64), static_cast<int>(WeightUnit), static_cast<int>(WeightNumerator),
               static_cast<int>(WeightDenominator), static_cast<int>(rc),
               static_cast<int64_t>(rc == OPOS_SUCCESS ? entryCy : 0));
    return SetResult(rc);
}
