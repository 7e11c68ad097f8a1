// The OPOS standard's numbers that the scale service uses: result codes,
// states, power reporting, status values, error loci and responses, weight
// units and property indices (values of the published standard), and the
// few numbers of this service object's own.
#pragma once

enum : long {
    OPOS_SUCCESS = 0,
    OPOS_E_CLOSED = 101,
    OPOS_E_CLAIMED = 102,
    OPOS_E_NOTCLAIMED = 103,
    OPOS_E_NOSERVICE = 104,
    OPOS_E_DISABLED = 105,
    OPOS_E_ILLEGAL = 106,
    OPOS_E_NOHARDWARE = 107,
    OPOS_E_OFFLINE = 108,
    OPOS_E_NOEXIST = 109,
    OPOS_E_EXISTS = 110,
    OPOS_E_FAILURE = 111,
    OPOS_E_TIMEOUT = 112,
    OPOS_E_BUSY = 113,
    OPOS_E_EXTENDED = 114,
    OPOS_S_CLOSED = 1,
    OPOS_S_IDLE = 2,
    OPOS_S_BUSY = 3,
    OPOS_S_ERROR = 4,
    OPOS_ORS_NOPORT = 401,
    OPOS_ORS_CONFIG = 403,
    OPOS_PR_NONE = 0,
    OPOS_PR_STANDARD = 1,
    OPOS_PR_ADVANCED = 2,
    OPOS_PN_DISABLED = 0,
    OPOS_PN_ENABLED = 1,
    OPOS_PS_UNKNOWN = 2000,
    OPOS_PS_ONLINE = 2001,
    OPOS_PS_OFF = 2002,
    OPOS_PS_OFFLINE = 2003,
    OPOS_PS_OFF_OFFLINE = 2004,
    OPOS_SUE_POWER_ONLINE = 2001,
    OPOS_SUE_POWER_OFF = 2002,
    OPOS_SUE_POWER_OFFLINE = 2003,
    OPOS_SUE_POWER_OFF_OFFLINE = 2004,
    OPOS_ER_RETRY = 11,
    OPOS_ER_CLEAR = 12,
    OPOS_ER_CONTINUEINPUT = 13,
    OPOS_EL_OUTPUT = 1,
    OPOS_EL_INPUT = 2,
    OPOS_EL_INPUT_DATA = 3,
    OPOS_BC_NONE = 0,
    OPOS_BC_NIBBLE = 1,
    OPOS_BC_DECIMAL = 2,
    OPOS_ESCAL_OVERWEIGHT = 201,
    SCAL_WU_GRAM = 1,
    SCAL_WU_KILOGRAM = 2,
    SCAL_WU_OUNCE = 3,
    SCAL_WU_POUND = 4,
    OPOS_FOREVER = -1,
};

// Property indices.
enum : long {
    PIDX_Claimed = 1,
    PIDX_DataEventEnabled = 2,
    PIDX_DeviceEnabled = 3,
    PIDX_FreezeEvents = 4,
    PIDX_OutputID = 5,
    PIDX_ResultCode = 6,
    PIDX_ResultCodeExtended = 7,
    PIDX_ServiceObjectVersion = 8,
    PIDX_State = 9,
    PIDX_AutoDisable = 10,
    PIDX_BinaryConversion = 11,
    PIDX_DataCount = 12,
    PIDX_PowerNotify = 13,
    PIDX_PowerState = 14,
    PIDX_CapPowerReporting = 501,
    PIDX_CheckHealthText = 1000001,
    PIDX_DeviceDescription = 1000002,
    PIDX_DeviceName = 1000003,
    PIDX_ServiceObjectDescription = 1000004,
    PIDXScal_MaximumWeight = 9001,
    PIDXScal_WeightUnit = 9002,
    PIDXScal_AsyncMode = 9003,
    PIDXScal_MaxDisplayTextChars = 9004,
    PIDXScal_TareWeight = 9005,
    PIDXScal_CapDisplay = 9501,
    PIDXScal_CapDisplayText = 9502,
    PIDXScal_CapPriceCalculating = 9503,
    PIDXScal_CapTareWeight = 9504,
    PIDXScal_CapZeroScale = 9505,
};

// Numbers of this service object's own.
enum : long {
    // A CheckHealth level no application asks for: the service answers it
    // without checking anything (106 when open, 101 when not).
    CHECKHEALTH_PROBE_LEVEL = 999999995,
    // The property indices of the scale follow this number; the device
    // access control receives it as the device's OPOS type.
    PIDXScal_RANGE_BASE = 9000,
    // ResultCodeExtended of a read that met the scale while it was zeroing.
    SCAL_EXT_ZEROING = 2,
};
