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

// The scale's properties in the order the tool lists them.
struct PropertyInfo {
    long index;
    const char* name;
    bool isString;
    // Meaning of a numeric value; the weight unit is passed for weights.
    std::string (*meaning)(long value, long unit);
};
const PropertyInfo* Properties(std::size_t* count);

// "Status: 2004 (OPOS_SUE_POWER_OFF_OFFLINE: the scale is off or offline)".
std::string DescribeStatus(long status);

}  // namespace scaletool
