// The UnifiedPOS 1.8 to 1.13 numbers the tool shows, until platform/opos.h
// carries them.
#pragma once

enum : long {
    PIDX_CapStatisticsReporting = 502,
    PIDX_CapUpdateStatistics = 503,
    PIDX_CapCompareFirmwareVersion = 504,
    PIDX_CapUpdateFirmware = 505,
    PIDXScal_ScaleLiveWeight = 9006,
    PIDXScal_StatusNotify = 9007,
    PIDXScal_ZeroValid = 9008,
    PIDXScal_CapStatusUpdate = 9506,
    SCAL_SN_DISABLED = 1,
    SCAL_SN_ENABLED = 2,
    SCAL_SUE_STABLE_WEIGHT = 11,
    SCAL_SUE_WEIGHT_UNSTABLE = 12,
    SCAL_SUE_WEIGHT_ZERO = 13,
    SCAL_SUE_WEIGHT_OVERWEIGHT = 14,
    SCAL_SUE_NOT_READY = 15,
    SCAL_SUE_WEIGHT_UNDER_ZERO = 16,
    OPOS_ESCAL_UNDER_ZERO = 202,
};
