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

const Named kResults[] = {
    {0, "OPOS_SUCCESS", "success"},
    {101, "OPOS_E_CLOSED", "the device is not open"},
    {102, "OPOS_E_CLAIMED", "another application has claimed the scale"},
    {103, "OPOS_E_NOTCLAIMED", "the scale must be claimed first"},
    {104, "OPOS_E_NOSERVICE", "the service object or the device subsystem cannot be reached"},
    {105, "OPOS_E_DISABLED", "the scale must be enabled first"},
    {106, "OPOS_E_ILLEGAL", "the request is not allowed in this state or with this value"},
    {107, "OPOS_E_NOHARDWARE", "no scale is connected"},
    {108, "OPOS_E_OFFLINE", "the scale is offline"},
    {109, "OPOS_E_NOEXIST", "no such device is configured"},
    {110, "OPOS_E_EXISTS", "the object already exists"},
    {111, "OPOS_E_FAILURE", "the scale could not complete the request"},
    {112, "OPOS_E_TIMEOUT", "the request timed out"},
    {113, "OPOS_E_BUSY", "the scale is busy"},
    {114, "OPOS_E_EXTENDED", "see the extended result code"},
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
    {1, "OPOS_S_CLOSED", "closed"},
    {2, "OPOS_S_IDLE", "idle"},
    {3, "OPOS_S_BUSY", "busy"},
    {4, "OPOS_S_ERROR", "error"},
};

const Named kPower[] = {
    {2000, "OPOS_PS_UNKNOWN", "power state not known (the scale is disabled or power notification is off)"},
    {2001, "OPOS_PS_ONLINE", "the scale is on and online"},
    {2002, "OPOS_PS_OFF", "the scale is off"},
    {2003, "OPOS_PS_OFFLINE", "the scale is offline"},
    {2004, "OPOS_PS_OFF_OFFLINE", "the scale is off or offline"},
};

const Named kStatus[] = {
    {2001, "OPOS_SUE_POWER_ONLINE", "the scale is online"},
    {2002, "OPOS_SUE_POWER_OFF", "the scale is off"},
    {2003, "OPOS_SUE_POWER_OFFLINE", "the scale is offline"},
    {2004, "OPOS_SUE_POWER_OFF_OFFLINE", "the scale is off or offline"},
};

const Named kResponses[] = {
    {11, "OPOS_ER_RETRY", "retry"},
    {12, "OPOS_ER_CLEAR", "clear"},
    {13, "OPOS_ER_CONTINUEINPUT", "continue input"},
};

const Named kLoci[] = {
    {1, "OPOS_EL_OUTPUT", "output"},
    {2, "OPOS_EL_INPUT", "input"},
    {3, "OPOS_EL_INPUT_DATA", "input data"},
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
    case 2: return "the scale was zeroing";
    case 201: return "OPOS_ESCAL_OVERWEIGHT";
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
    case 0: return "OPOS_BC_NONE";
    case 1: return "OPOS_BC_NIBBLE";
    case 2: return "OPOS_BC_DECIMAL";
    default: return "not a conversion";
    }
}
std::string m_pnotify(long v, long) {
    return v == 0 ? "OPOS_PN_DISABLED" : v == 1 ? "OPOS_PN_ENABLED" : "not a notify value";
}
std::string m_power(long v, long) { return PowerStateName(v); }
std::string m_capreport(long v, long) {
    switch (v) {
    case 0: return "OPOS_PR_NONE";
    case 1: return "OPOS_PR_STANDARD";
    case 2: return "OPOS_PR_ADVANCED";
    default: return "not a reporting value";
    }
}
std::string m_weight(long v, long unit) { return FormatWeight(v, unit); }
std::string m_unit(long v, long) { return UnitName(v); }
std::string m_outputid(long, long) { return "no output requests"; }
std::string m_chars(long v, long) { return v == 0 ? "no text display" : std::to_string(v) + " characters"; }

const PropertyInfo kProperties[] = {
    {1, "Claimed", false, m_bool},
    {2, "DataEventEnabled", false, m_bool},
    {3, "DeviceEnabled", false, m_bool},
    {4, "FreezeEvents", false, m_bool},
    {5, "OutputID", false, m_outputid},
    {6, "ResultCode", false, m_result},
    {7, "ResultCodeExtended", false, m_extended},
    {8, "ServiceObjectVersion", false, m_version},
    {9, "State", false, m_state},
    {10, "AutoDisable", false, m_bool},
    {11, "BinaryConversion", false, m_binconv},
    {12, "DataCount", false, m_count},
    {13, "PowerNotify", false, m_pnotify},
    {14, "PowerState", false, m_power},
    {501, "CapPowerReporting", false, m_capreport},
    {9001, "MaximumWeight", false, m_weight},
    {9002, "WeightUnit", false, m_unit},
    {9003, "AsyncMode", false, m_bool},
    {9004, "MaxDisplayTextChars", false, m_chars},
    {9005, "TareWeight", false, m_weight},
    {9501, "CapDisplay", false, m_bool},
    {9502, "CapDisplayText", false, m_bool},
    {9503, "CapPriceCalculating", false, m_bool},
    {9504, "CapTareWeight", false, m_bool},
    {9505, "CapZeroScale", false, m_bool},
    {1000001, "CheckHealthText", true, m_none},
    {1000002, "DeviceDescription", true, m_none},
    {1000003, "DeviceName", true, m_none},
    {1000004, "ServiceObjectDescription", true, m_none},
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
    case 1: return "gram";
    case 2: return "kilogram";
    case 3: return "ounce";
    case 4: return "pound";
    default: return "unit " + std::to_string(unit);
    }
}

const char* UnitSymbol(long unit) {
    switch (unit) {
    case 1: return "g";
    case 2: return "kg";
    case 3: return "oz";
    case 4: return "lb";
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
        std::snprintf(buf, sizeof buf, "%ld (not a power status)", status);
    return buf;
}

}  // namespace scaletool
