#include "oposnames.h"
#include <cstdio>
#include <cstdlib>

namespace scaletool {
namespace {

struct Named {
    long value;
    const char* name;
    const char* meaning;
};

// A constant of platform/opos.h with its own name.
#define NAMED(constant) constant, #constant

const Named kResults[] = {
    {NAMED(OPOS_SUCCESS), "success"},
    {NAMED(OPOS_E_CLOSED), "the device is not open"},
    {NAMED(OPOS_E_CLAIMED), "another application has claimed the scale"},
    {NAMED(OPOS_E_NOTCLAIMED), "the scale must be claimed first"},
    {NAMED(OPOS_E_NOSERVICE), "the service object or the device subsystem cannot be reached"},
    {NAMED(OPOS_E_DISABLED), "the scale must be enabled first"},
    {NAMED(OPOS_E_ILLEGAL), "the request is not allowed in this state or with this value"},
    {NAMED(OPOS_E_NOHARDWARE), "no scale is connected"},
    {NAMED(OPOS_E_OFFLINE), "the scale is offline"},
    {NAMED(OPOS_E_NOEXIST), "no such device is configured"},
    {NAMED(OPOS_E_EXISTS), "the object already exists"},
    {NAMED(OPOS_E_FAILURE), "the scale could not complete the request"},
    {NAMED(OPOS_E_TIMEOUT), "the request timed out"},
    {NAMED(OPOS_E_BUSY), "the scale is busy"},
    {NAMED(OPOS_E_EXTENDED), "see the extended result code"},
};

template <std::size_t N>
const Named* find(const Named (&table)[N], long v) {
    for (const Named& n : table)
        if (n.value == v) return &n;
    return nullptr;
}

std::string with_number(long v, const char* name) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%ld (%s)", v, name);
    return buf;
}

const Named kStates[] = {
    {NAMED(OPOS_S_CLOSED), "closed"},
    {NAMED(OPOS_S_IDLE), "idle"},
    {NAMED(OPOS_S_BUSY), "busy"},
    {NAMED(OPOS_S_ERROR), "error"},
};

const Named kPower[] = {
    {NAMED(OPOS_PS_UNKNOWN), "power state not known (the scale is disabled or power notification is off)"},
    {NAMED(OPOS_PS_ONLINE), "the scale is on and online"},
    {NAMED(OPOS_PS_OFF), "the scale is off"},
    {NAMED(OPOS_PS_OFFLINE), "the scale is offline"},
    {NAMED(OPOS_PS_OFF_OFFLINE), "the scale is off or offline"},
};

const Named kStatus[] = {
    {NAMED(OPOS_SUE_POWER_ONLINE), "the scale is online"},
    {NAMED(OPOS_SUE_POWER_OFF), "the scale is off"},
    {NAMED(OPOS_SUE_POWER_OFFLINE), "the scale is offline"},
    {NAMED(OPOS_SUE_POWER_OFF_OFFLINE), "the scale is off or offline"},
    {NAMED(SCAL_SUE_STABLE_WEIGHT), "a stable weight is on the scale (ScaleLiveWeight)"},
    {NAMED(SCAL_SUE_WEIGHT_UNSTABLE), "the weight is settling"},
    {NAMED(SCAL_SUE_WEIGHT_ZERO), "the scale is empty and at zero"},
    {NAMED(SCAL_SUE_WEIGHT_OVERWEIGHT), "the load is above the scale's capacity"},
    {NAMED(SCAL_SUE_NOT_READY), "the scale cannot weigh now (zeroing, no reading or offline)"},
    {NAMED(SCAL_SUE_WEIGHT_UNDER_ZERO), "the scale reads below zero"},
};

// The watch's words for the weight states.
const Named kWeightWords[] = {
    {SCAL_SUE_STABLE_WEIGHT, "stable", nullptr},         {SCAL_SUE_WEIGHT_UNSTABLE, "unstable", nullptr},
    {SCAL_SUE_WEIGHT_ZERO, "zero", nullptr},             {SCAL_SUE_WEIGHT_OVERWEIGHT, "over capacity", nullptr},
    {SCAL_SUE_NOT_READY, "not ready", nullptr},          {SCAL_SUE_WEIGHT_UNDER_ZERO, "under zero", nullptr},
};

const Named kResponses[] = {
    {NAMED(OPOS_ER_RETRY), "retry"},
    {NAMED(OPOS_ER_CLEAR), "clear"},
    {NAMED(OPOS_ER_CONTINUEINPUT), "continue input"},
};

const Named kLoci[] = {
    {NAMED(OPOS_EL_OUTPUT), "output"},
    {NAMED(OPOS_EL_INPUT), "input"},
    {NAMED(OPOS_EL_INPUT_DATA), "input data"},
};

std::string lookup(const Named* n, long v, const char* prefix) {
    if (n) return n->name;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %ld", prefix, v);
    return buf;
}

// Meanings of the property values for the info listing.
std::string m_bool(long v, long) { return v == 0 ? "false" : v == 1 ? "true" : "unexpected, neither 0 nor 1"; }
std::string m_none(long, long) { return ""; }
std::string m_result(long v, long) {
    const Named* n = find(kResults, v);
    return n ? std::string(n->name) + ": " + n->meaning : "not a result code";
}
std::string m_extended(long v, long) {
    switch (v) {
    case 0: return "none";
    case SCAL_EXT_ZEROING: return "the scale was zeroing";
    case OPOS_ESCAL_OVERWEIGHT: return "OPOS_ESCAL_OVERWEIGHT";
    case OPOS_ESCAL_UNDER_ZERO: return "OPOS_ESCAL_UNDER_ZERO";
    case OPOS_ESCAL_SAME_WEIGHT: return "OPOS_ESCAL_SAME_WEIGHT";
    case OPOS_ESCAL_UNDERWEIGHT: return "underweight (UnifiedPOS 1.14; 204 as proposed for the OPOS headers)";
    case 313: return "device held by another connection";
    case 317: return "device offline";
    default: return "device error number";
    }
}
std::string m_version(long v, long) { return FormatVersion(v); }
std::string m_state(long v, long) {
    const Named* n = find(kStates, v);
    return n ? std::string(n->name) : "not a state";
}
std::string m_count(long v, long) { return v == 1 ? "1 data event queued" : std::to_string(v) + " data events queued"; }
std::string m_binconv(long v, long) {
    switch (v) {
    case OPOS_BC_NONE: return "OPOS_BC_NONE";
    case OPOS_BC_NIBBLE: return "OPOS_BC_NIBBLE";
    case OPOS_BC_DECIMAL: return "OPOS_BC_DECIMAL";
    default: return "not a conversion";
    }
}
std::string m_pnotify(long v, long) {
    return v == OPOS_PN_DISABLED ? "OPOS_PN_DISABLED" : v == OPOS_PN_ENABLED ? "OPOS_PN_ENABLED" : "not a notify value";
}
std::string m_power(long v, long) { return PowerStateName(v); }
std::string m_capreport(long v, long) {
    switch (v) {
    case OPOS_PR_NONE: return "OPOS_PR_NONE";
    case OPOS_PR_STANDARD: return "OPOS_PR_STANDARD";
    case OPOS_PR_ADVANCED: return "OPOS_PR_ADVANCED";
    default: return "not a reporting value";
    }
}
std::string m_weight(long v, long unit) { return FormatWeight(v, unit); }
std::string m_unit(long v, long) { return UnitName(v); }
std::string m_outputid(long, long) { return "no output requests"; }
std::string m_chars(long v, long) { return v == 0 ? "no text display" : std::to_string(v) + " characters"; }

// The meanings of the later releases' properties.
std::string m_flag(long v, const char* yes, const char* no) {
    return v == 0 ? no : v == 1 ? yes : "unexpected, neither 0 nor 1";
}
std::string m_capstatus(long v, long) {
    return m_flag(v, "status events report the weight state (live weight)", "no live weight");
}
std::string m_statusnotify(long v, long) {
    switch (v) {
    case SCAL_SN_DISABLED: return "SCAL_SN_DISABLED: no weight-status events";
    case SCAL_SN_ENABLED: return "SCAL_SN_ENABLED: a status event for each change of the weight state while enabled";
    default: return "not a notify value";
    }
}
std::string m_liveweight(long v, long unit) {
    return FormatWeight(v, unit) + (v == 0 ? ": no stable weight reported" : ": the stable weight on the scale");
}
std::string m_zerovalid(long v, long) {
    return m_flag(v, "a stable zero is a valid weight for ReadWeight", "ReadWeight waits for a weight above zero");
}
std::string m_capstats(long v, long) { return m_flag(v, "statistics are reported", "no statistics"); }
std::string m_capupdstats(long v, long) { return m_flag(v, "statistics can be reset and updated", "no statistics to update"); }
std::string m_capcompare(long v, long) {
    return m_flag(v, "firmware versions can be compared", "no firmware to compare");
}
std::string m_capupdfw(long v, long) { return m_flag(v, "firmware can be updated", "no firmware to update"); }
std::string m_minweight(long v, long unit) {
    return FormatWeight(v, unit) + (v == 0 ? ": not known" : ": the scale weighs nothing lighter");
}
std::string m_capprice(long v, long) { return m_flag(v, "the scale computes the price", "the scale computes no price"); }

const PropertyInfo kProperties[] = {
    {PIDX_Claimed, "Claimed", false, m_bool},
    {PIDX_DataEventEnabled, "DataEventEnabled", false, m_bool},
    {PIDX_DeviceEnabled, "DeviceEnabled", false, m_bool},
    {PIDX_FreezeEvents, "FreezeEvents", false, m_bool},
    {PIDX_OutputID, "OutputID", false, m_outputid},
    {PIDX_ResultCode, "ResultCode", false, m_result},
    {PIDX_ResultCodeExtended, "ResultCodeExtended", false, m_extended},
    {PIDX_ServiceObjectVersion, "ServiceObjectVersion", false, m_version},
    {PIDX_State, "State", false, m_state},
    {PIDX_AutoDisable, "AutoDisable", false, m_bool},
    {PIDX_BinaryConversion, "BinaryConversion", false, m_binconv},
    {PIDX_DataCount, "DataCount", false, m_count},
    {PIDX_PowerNotify, "PowerNotify", false, m_pnotify},
    {PIDX_PowerState, "PowerState", false, m_power},
    {PIDX_CapPowerReporting, "CapPowerReporting", false, m_capreport},
    {PIDXScal_MaximumWeight, "MaximumWeight", false, m_weight},
    {PIDXScal_WeightUnit, "WeightUnit", false, m_unit},
    {PIDXScal_AsyncMode, "AsyncMode", false, m_bool},
    {PIDXScal_MaxDisplayTextChars, "MaxDisplayTextChars", false, m_chars},
    {PIDXScal_TareWeight, "TareWeight", false, m_weight},
    {PIDXScal_CapDisplay, "CapDisplay", false, m_bool},
    {PIDXScal_CapDisplayText, "CapDisplayText", false, m_bool},
    {PIDXScal_CapPriceCalculating, "CapPriceCalculating", false, m_capprice},
    {PIDXScal_CapTareWeight, "CapTareWeight", false, m_bool},
    {PIDXScal_CapZeroScale, "CapZeroScale", false, m_bool},
    {PIDX_CapStatisticsReporting, "CapStatisticsReporting", false, m_capstats, ReleaseVersion(8)},
    {PIDX_CapUpdateStatistics, "CapUpdateStatistics", false, m_capupdstats, ReleaseVersion(8)},
    {PIDX_CapCompareFirmwareVersion, "CapCompareFirmwareVersion", false, m_capcompare, ReleaseVersion(9)},
    {PIDX_CapUpdateFirmware, "CapUpdateFirmware", false, m_capupdfw, ReleaseVersion(9)},
    {PIDXScal_CapStatusUpdate, "CapStatusUpdate", false, m_capstatus, ReleaseVersion(9)},
    {PIDXScal_StatusNotify, "StatusNotify", false, m_statusnotify, ReleaseVersion(9)},
    {PIDXScal_ScaleLiveWeight, "ScaleLiveWeight", false, m_liveweight, ReleaseVersion(9)},
    {PIDXScal_ZeroValid, "ZeroValid", false, m_zerovalid, ReleaseVersion(13)},
    {PIDXScal_MinimumWeight, "MinimumWeight", false, m_minweight, ReleaseVersion(14)},
    {PIDXScal_CapFreezeValue, "CapFreezeValue", false, m_bool, ReleaseVersion(14)},
    {PIDXScal_CapReadLiveWeightWithTare, "CapReadLiveWeightWithTare", false, m_bool, ReleaseVersion(14)},
    {PIDXScal_CapSetPriceCalculationMode, "CapSetPriceCalculationMode", false, m_bool, ReleaseVersion(14)},
    {PIDXScal_CapSetUnitPriceWithWeightUnit, "CapSetUnitPriceWithWeightUnit", false, m_bool, ReleaseVersion(14)},
    {PIDXScal_CapSpecialTare, "CapSpecialTare", false, m_bool, ReleaseVersion(14)},
    {PIDXScal_CapTarePriority, "CapTarePriority", false, m_bool, ReleaseVersion(14)},
    {PIDX_CheckHealthText, "CheckHealthText", true, m_none},
    {PIDX_DeviceDescription, "DeviceDescription", true, m_none},
    {PIDX_DeviceName, "DeviceName", true, m_none},
    {PIDX_ServiceObjectDescription, "ServiceObjectDescription", true, m_none},
};

}  // namespace

std::string ResultName(long code) { return lookup(find(kResults, code), code, "result"); }

std::string ResultText(long code) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s (%ld)", ResultName(code).c_str(), code);
    return buf;
}

const char* ResultMeaning(long code) {
    const Named* n = find(kResults, code);
    return n ? n->meaning : "unknown result";
}

std::string StateName(long state) { return with_number(state, lookup(find(kStates, state), state, "state").c_str()); }
std::string PowerStateName(long value) { return lookup(find(kPower, value), value, "power state"); }
std::string StatusName(long status) { return lookup(find(kStatus, status), status, "status"); }
std::string ErrorResponseName(long r) { return lookup(find(kResponses, r), r, "response"); }
std::string ErrorLocusName(long l) { return lookup(find(kLoci, l), l, "locus"); }

std::string UnitName(long unit) {
    switch (unit) {
    case SCAL_WU_GRAM: return "gram";
    case SCAL_WU_KILOGRAM: return "kilogram";
    case SCAL_WU_OUNCE: return "ounce";
    case SCAL_WU_POUND: return "pound";
    default: return "unit " + std::to_string(unit);
    }
}

const char* UnitSymbol(long unit) {
    switch (unit) {
    case SCAL_WU_GRAM: return "g";
    case SCAL_WU_KILOGRAM: return "kg";
    case SCAL_WU_OUNCE: return "oz";
    case SCAL_WU_POUND: return "lb";
    default: return "units";
    }
}

std::string FormatWeight(long thousandths, long unit) {
    // long long: the magnitude of LONG_MIN does not fit a long.
    long long v = thousandths;
    long long mag = std::llabs(v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%lld.%03lld %s", v < 0 ? "-" : "", mag / 1000, mag % 1000, UnitSymbol(unit));
    return buf;
}

std::string FormatVersion(long version) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%ld.%ld.%ld", version / 1000000, (version / 1000) % 1000, version % 1000);
    return buf;
}

const PropertyInfo* Properties(std::size_t* count) {
    *count = sizeof kProperties / sizeof kProperties[0];
    return kProperties;
}

std::string DescribeStatus(long status) {
    const Named* n = find(kStatus, status);
    char buf[160];
    if (n)
        std::snprintf(buf, sizeof buf, "%ld (%s: %s)", status, n->name, n->meaning);
    else
        std::snprintf(buf, sizeof buf, "%ld (not a power or weight status)", status);
    return buf;
}

bool IsWeightStatus(long status) { return find(kWeightWords, status) != nullptr; }

std::string WeightStatusText(long status, long liveWeight, long unit) {
    const Named* n = find(kWeightWords, status);
    if (!n) return "status " + std::to_string(status);
    if (status == SCAL_SUE_STABLE_WEIGHT) return std::string(n->name) + " " + FormatWeight(liveWeight, unit);
    return n->name;
}

std::string FormatCurrency(long long cy) {
    const long long mag = cy < 0 ? -cy : cy;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lld.%04lld", cy < 0 ? "-" : "", mag / 10000, mag % 10000);
    std::string s = buf;
    while (s.size() > 3 && s[s.size() - 3] != '.' && s.back() == '0') s.pop_back();
    return s;
}

std::string FormatPricedWeight(long thousandths, long long unitPriceCy, long long salesPriceCy, long unit) {
    return FormatWeight(thousandths, unit) + " at " + FormatCurrency(unitPriceCy) + "/" + UnitSymbol(unit) + " = " +
           FormatCurrency(salesPriceCy);
}

}  // namespace scaletool
