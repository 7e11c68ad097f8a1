// Decoding the scale's 8-byte weight records.
#include "weightrecord.h"
#include "platform/opos.h"

long DecodeWeightRecord(const ScaleData& record, long weightUnit, long timeout, long* weight, long* extended,
                        CTraceLog& trace) {
    long rc;
    if (record.Flags == 0 && weightUnit == SCAL_WU_POUND && record.Value > INT32_MAX / 10) {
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
