// Names and plain meanings of the OPOS numbers the scale tool shows: result
// codes, states, power values, weight units, and the scale's properties with
// a formatter for each.
#pragma once
#include <cstddef>
#include <string>

namespace scaletool {

// OPOS numbers the tool uses (values of the published OPOS standard).
enum : long {
    kSuccess = 0,
    kClosed = 101,
    kClaimed = 102,
    kNotClaimed = 103,
    kNoService = 104,
    kDisabled = 105,
    kIllegal = 106,
    kNoHardware = 107,
    kOffline = 108,
    kNoExist = 109,
    kExists = 110,
    kFailure = 111,
    kTimeout = 112,
    kBusy = 113,
    kExtended = 114,
    kErClear = 12,
    kOrsConfig = 403,
    kOrsNoPort = 401,
    kPsUnknown = 2000,
    kPsOnline = 2001,
    kPsOff = 2002,
    kPsOffline = 2003,
    kPsOffOffline = 2004,
    kWuKilogram = 2,
    kWuPound = 4,
    kEscalOverweight = 201,
    kForever = -1,
};

// Property indices the tool reads or writes.
enum : long {
    kPidxClaimed = 1,
    kPidxDataEventEnabled = 2,
    kPidxDeviceEnabled = 3,
    kPidxFreezeEvents = 4,
    kPidxResultCode = 6,
    kPidxResultCodeExtended = 7,
    kPidxServiceObjectVersion = 8,
    kPidxState = 9,
    kPidxDataCount = 12,
    kPidxPowerNotify = 13,
    kPidxPowerState = 14,
    kPidxCheckHealthText = 1000001,
    kPidxServiceObjectDescription = 1000004,
    kPidxMaximumWeight = 9001,
    kPidxWeightUnit = 9002,
    kPidxAsyncMode = 9003,
    kPidxCapZeroScale = 9505,
};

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
