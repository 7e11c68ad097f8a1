// Names and plain meanings of the OPOS numbers the scale tool shows: result
// codes, states, power values, weight units, and the scale's properties with
// a formatter for each. The numbers themselves are platform/opos.h's.
#pragma once
#include "platform/opos.h"
#include <cstddef>
#include <string>

namespace scaletool {

// "OPOS_E_TIMEOUT" for 112; "result 977" for numbers without a name.
std::string ResultName(long code);
// "OPOS_E_TIMEOUT (112)".
std::string ResultText(long code);
// Plain meaning of a result code for someone at the counter.
const char* ResultMeaning(long code);
std::string StateName(long state);
std::string PowerStateName(long value);      // PowerState and status 2000..2004
std::string StatusName(long status);         // StatusUpdateEvent data
std::string ErrorResponseName(long response);
std::string ErrorLocusName(long locus);
std::string UnitName(long unit);             // "kilogram"
const char* UnitSymbol(long unit);           // "kg"
// A weight in thousandths of the unit: "1.250 kg", "-0.005 lb".
std::string FormatWeight(long thousandths, long unit);
// 1007600 as "1.7.600".
std::string FormatVersion(long version);
// A currency value (CY, ten-thousandths) with at least two decimals and no
// trailing zeros beyond them: 25000 is "2.50", 12345 "1.2345".
std::string FormatCurrency(long long cy);
// A priced weighing as the scale answered it: "1.234 kg at 2.50/kg = 3.09".
std::string FormatPricedWeight(long thousandths, long long unitPriceCy, long long salesPriceCy, long unit);

// The ServiceObjectVersion of the default level.
constexpr long kVersion17 = SO_VERSION_UPOS_1_7;
// The first version of a UnifiedPOS release: 1.9 is 1009000.
constexpr long ReleaseVersion(long minor) { return 1000000 + minor * 1000; }

// The scale's properties in the order the tool lists them.
struct PropertyInfo {
    long index;
    const char* name;
    bool isString;
    // Meaning of a numeric value; the weight unit is passed for weights.
    std::string (*meaning)(long value, long unit);
    // The first ServiceObjectVersion that has the property: a Control
    // Object asks an older service object nothing about it.
    long since = 0;
};
const PropertyInfo* Properties(std::size_t* count);

// "Status: 2004 (OPOS_SUE_POWER_OFF_OFFLINE: the scale is off or offline)".
std::string DescribeStatus(long status);

// Whether a status event reports the weight state (11..16, live weight).
bool IsWeightStatus(long status);
// A weight state as the watch prints it: "stable 1.250 kg" (the stable
// weight is ScaleLiveWeight, read while the event was delivered),
// "unstable", "zero", "over capacity", "not ready", "under zero".
std::string WeightStatusText(long status, long liveWeight, long unit);

}  // namespace scaletool
