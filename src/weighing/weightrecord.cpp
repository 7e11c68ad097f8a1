// Decoding the scale's 8-byte weight records.
#include "weightrecord.h"
#include "platform/opos.h"

namespace {
// The largest reading in tenths of a pound that still fits the 32-bit
// weight in thousandths the application receives.
constexpr int32_t kMaxPoundReading = INT32_MAX / 10;
}  // namespace

long DecodeWeightRecord(const ScaleData& record, long weightUnit, long timeout, long* weight, long* extended,
                        CTraceLog& trace) {
    long rc;
    if (record.Flags == 0 && weightUnit == SCAL_WU_POUND && record.Value > kMaxPoundReading) {
        // The weight in thousandths of a pound does not fit the 32-bit
        // number the application receives: the load is beyond what the
        // scale can report.
        rc = OPOS_E_EXTENDED;
        *extended = OPOS_ESCAL_OVERWEIGHT;
    } else if (record.Flags == 0) {
        long value = record.Value;
        if (weightUnit == SCAL_WU_POUND && value > 0) value *= 10;
        if (weight) *weight = value;
        *extended = 0;
        rc = OPOS_SUCCESS;
    } else if (record.Flags & SCALE_FLAG_OVERWEIGHT) {
        rc = OPOS_E_EXTENDED;
        *extended = OPOS_ESCAL_OVERWEIGHT;
    } else if (record.Flags & SCALE_FLAG_ZEROING) {
        rc = OPOS_E_FAILURE;
        *extended = SCAL_EXT_ZEROING;
        TRACE_LINE(trace, "%s: ::ZEROING rc =%d , scaleData.Flags=%d,m_lResultCodeExtended=%d\n", static_cast<int>(rc),
                   static_cast<int>(record.Flags), static_cast<int>(SCAL_EXT_ZEROING));
    } else {
        rc = timeout != 0 ? OPOS_E_FAILURE : OPOS_E_TIMEOUT;
        *extended = record.Flags;
        TRACE_LINE(trace, "%s: ::GetWeight rc =%d , scaleData.Flags=%d\n", static_cast<int>(rc),
                   static_cast<int>(record.Flags));
    }
    return rc;
}

bool IsUnderZero(const ScaleData& record) {
    if (record.Flags & (SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_ZEROING)) return false;
    return (record.Flags & SCALE_FLAG_UNDER_ZERO) != 0 || (record.Flags == 0 && record.Value < 0);
}

long WeightStatusOf(const ScaleData& record, long weightUnit, long* liveWeight) {
    *liveWeight = 0;
    if (record.Flags & SCALE_FLAG_OVERWEIGHT) return SCAL_SUE_WEIGHT_OVERWEIGHT;
    if (record.Flags & SCALE_FLAG_ZEROING) return SCAL_SUE_NOT_READY;
    if (IsUnderZero(record)) return SCAL_SUE_WEIGHT_UNDER_ZERO;
    if (record.Flags != 0) return SCAL_SUE_WEIGHT_UNSTABLE;
    if (record.Value == 0) return SCAL_SUE_WEIGHT_ZERO;
    if (weightUnit == SCAL_WU_POUND) {
        if (record.Value > kMaxPoundReading) return SCAL_SUE_WEIGHT_OVERWEIGHT;
        *liveWeight = record.Value * 10;
    } else {
        *liveWeight = record.Value;
    }
    return SCAL_SUE_STABLE_WEIGHT;
}
