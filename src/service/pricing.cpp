// Exact conversions of prices.
#include "pricing.h"
#include "platform/opos.h"

namespace pricing {

int64_t CyPerUnit(long decimals) {
    int64_t per = 1;
    for (long i = decimals; i < kMaxDecimals; ++i) per *= 10;
    return per;
}

bool UnitsFromCy(int64_t cy, long decimals, long max, long* units) {
    if (decimals < kMinDecimals || decimals > kMaxDecimals || cy < 0) return false;
    const int64_t per = CyPerUnit(decimals);
    if (cy % per != 0) return false;
    const int64_t whole = cy / per;
    if (whole > max) return false;
    *units = static_cast<long>(whole);
    return true;
}

int64_t CyFromUnits(long units, long decimals) { return static_cast<int64_t>(units) * CyPerUnit(decimals); }

namespace {
// How many of weightUnit make one entryUnit; 0 when they do not convert.
int64_t PerEntryUnit(long weightUnit, long entryUnit) {
    if (entryUnit == SCAL_WU_KILOGRAM) {
        if (weightUnit == SCAL_WU_KILOGRAM) return 1;
        if (weightUnit == SCAL_WU_GRAM) return 1000;
    } else if (entryUnit == SCAL_WU_POUND) {
        if (weightUnit == SCAL_WU_POUND) return 1;
        if (weightUnit == SCAL_WU_OUNCE) return 16;
    }
    return 0;
}
}  // namespace

bool EntryUnitPrice(int64_t cy, long weightUnit, long numerator, long denominator, long entryUnit,
                    int64_t* entryCy) {
    if (cy < 0 || numerator <= 0 || denominator <= 0) return false;
    const int64_t per = PerEntryUnit(weightUnit, entryUnit);
    if (per == 0) return false;
    // cy is the price of numerator/denominator weight units: one entry unit
    // is per weight units, so it costs cy * per * denominator / numerator.
    int64_t scaled;
    if (__builtin_mul_overflow(cy, per, &scaled) || __builtin_mul_overflow(scaled, static_cast<int64_t>(denominator), &scaled))
        return false;
    if (scaled % numerator != 0) return false;
    *entryCy = scaled / numerator;
    return true;
}

}  // namespace pricing
