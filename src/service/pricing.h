// The arithmetic of prices between the application's currency values (CY:
// ten-thousandths of the currency unit) and a price-computing scale's whole
// units (the currency's smallest unit as the scale's digits carry it). Every
// conversion is exact or refused: a price is never rounded.
#pragma once
#include <cstdint>

namespace pricing {

// The currency decimals an entry may name ("PriceDecimals"), and the usual.
constexpr long kMinDecimals = 0, kMaxDecimals = 4, kDefaultDecimals = 2;

// The CY count of one of the scale's whole units: 10^(4 - decimals).
int64_t CyPerUnit(long decimals);

// cy in the scale's whole units, when it is exactly a whole number of them
// and within 0..max; false otherwise (*units untouched).
bool UnitsFromCy(int64_t cy, long decimals, long max, long* units);

// The CY value of a number of the scale's whole units.
int64_t CyFromUnits(long units, long decimals);

// A unit price per numerator/denominator of weightUnit (SCAL_WU_...), as
// SetUnitPriceWithWeightUnit gives it, as the price per weight unit of an
// entry that weighs in entryUnit (kilogram or pound): grams and kilograms
// convert to a kilogram entry, ounces (16 to the pound) and pounds to a pound
// entry. False when the conversion is not exact, crosses kilogram and pound,
// overflows, or a count or price is not positive or zero as allowed (the
// numerator and denominator must be above 0, the price not below 0).
bool EntryUnitPrice(int64_t cy, long weightUnit, long numerator, long denominator, long entryUnit,
                    int64_t* entryCy);

}  // namespace pricing
