// The read rule: what a record means to a read and to live weight.
#include "readrule.h"
#include "platform/opos.h"
#include <cstdint>

namespace {
// A pound reading in hundredths is handed out in thousandths (times 10): the
// largest and smallest that still fit the application's 32-bit number.
constexpr int32_t kMaxHundredths = INT32_MAX / 10;
constexpr int32_t kMinHundredths = INT32_MIN / 10;

ReadVerdict Ended(ReadEnd end, long result, long extended, bool setsExtended) {
    ReadVerdict v;
    v.done = true;
    v.end = end;
    v.result = result;
    v.extended = extended;
    v.setsExtended = setsExtended;
    return v;
}

ReadVerdict WeighedAt(long weight) {
    ReadVerdict v = Ended(ReadEnd::Weight, OPOS_SUCCESS, 0, true);
    v.weight = weight;
    return v;
}
}  // namespace

RecordReading ReadRecord(const ScaleData& record, long weightUnit) {
    const uint16_t state = record.Flags & kScaleStateFlags;
    if (state & SCALE_FLAG_OVERWEIGHT) return {ScaleShows::Overweight, 0, false};
    if (state & SCALE_FLAG_ZEROING) return {ScaleShows::Zeroing, 0, false};
    if (state & SCALE_FLAG_NOT_READY) return {ScaleShows::NotReady, 0, false};
    if (state & SCALE_FLAG_UNDER_ZERO) return {ScaleShows::UnderZero, 0, false};
    if (state != 0) return {ScaleShows::Unsettled, 0, false};

    long weight = record.Value;
    if (weightUnit == SCAL_WU_POUND && !(record.Flags & SCALE_FLAG_THOUSANDTHS)) {
        // Hundredths of a pound. A reading whose thousandths do not fit the
        // application's number is beyond what the scale can report.
        if (record.Value > kMaxHundredths) return {ScaleShows::Overweight, 0, false};
        if (record.Value < kMinHundredths) return {ScaleShows::UnderZero, 0, false};
        weight = static_cast<long>(record.Value) * 10;
    }
    if (weight == 0) return {ScaleShows::Zero, 0, false};
    if (weight < 0) return {ScaleShows::UnderZero, weight, true};
    return {ScaleShows::Weight, weight, false};
}

long WeightStatusOf(const ScaleData& record, long weightUnit, long* liveWeight) {
    *liveWeight = 0;
    const RecordReading r = ReadRecord(record, weightUnit);
    switch (r.shows) {
    case ScaleShows::Weight: *liveWeight = r.weight; return SCAL_SUE_STABLE_WEIGHT;
    case ScaleShows::Zero: return SCAL_SUE_WEIGHT_ZERO;
    case ScaleShows::UnderZero: return SCAL_SUE_WEIGHT_UNDER_ZERO;
    case ScaleShows::Overweight: return SCAL_SUE_WEIGHT_OVERWEIGHT;
    case ScaleShows::Zeroing:
    case ScaleShows::NotReady: return SCAL_SUE_NOT_READY;
    case ScaleShows::Unsettled: return SCAL_SUE_WEIGHT_UNSTABLE;
    }
    return SCAL_SUE_WEIGHT_UNSTABLE;
}

namespace {
// What the device's number of a failed priced read says, or false when it
// is none of the scale's refusals (a line failure, the port, ...).
bool PricedFailure(long posErrno, ReadVerdict* verdict) {
    if (posErrno >= kPriceRefusedFirst && posErrno <= kPriceRefusedLast) {
        *verdict = Ended(ReadEnd::PriceRefused, OPOS_E_ILLEGAL, posErrno, true);
        return true;
    }
    if (posErrno >= kScaleFailedFirst && posErrno <= kScaleFailedLast) {
        *verdict = Ended(ReadEnd::ScaleFailed, OPOS_E_FAILURE, posErrno, true);
        return true;
    }
    return false;
}
}  // namespace

ReadVerdict JudgePoll(long bytes, const ScaleData& record, const ReadRules& rules, bool last, long posErrno) {
    const bool level113 = rules.level != UposLevel::Upos1_7;
    const bool whole = bytes == static_cast<long>(sizeof(ScaleData)) ||
                       (rules.priced && bytes == static_cast<long>(sizeof(ScalePricedRead)));
    if (!whole) {
        ReadVerdict refused;
        if (rules.priced && PricedFailure(posErrno, &refused)) return refused;
        // No record: the read fails at once, whatever its time. The device
        // control's error number is not asked for (PosErrno is not called
        // after PosRead), so ResultCodeExtended stays.
        if (!rules.async) return Ended(ReadEnd::ReadFailed, OPOS_E_FAILURE, 0, false);
        const bool asTimeout = HabitOn(rules.level, Habit::AsyncFailedReadReportsTimeout);
        return Ended(ReadEnd::ReadFailed, asTimeout ? OPOS_E_TIMEOUT : OPOS_E_FAILURE, 0, false);
    }
    if (rules.priced) {
        // The refusals of a price-computing scale, before anything else
        // but over capacity: none of them is a weight, however long the
        // read waits. Below zero ends the read at every level (below).
        const uint16_t state = record.Flags & kScaleStateFlags;
        if (!(state & SCALE_FLAG_OVERWEIGHT)) {
            if (state & SCALE_FLAG_SAME_WEIGHT)
                return Ended(ReadEnd::SameWeight, OPOS_E_EXTENDED, OPOS_ESCAL_SAME_WEIGHT, true);
            if (state & SCALE_FLAG_UNDERWEIGHT)
                return Ended(ReadEnd::Underweight, OPOS_E_EXTENDED, OPOS_ESCAL_UNDERWEIGHT, true);
        }
    }
    const RecordReading r = ReadRecord(record, rules.weightUnit);
    switch (r.shows) {
    case ScaleShows::Overweight: return Ended(ReadEnd::Overweight, OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT, true);
    case ScaleShows::Zeroing:
        // The error event of a zeroing scale carries no extended code.
        return Ended(ReadEnd::Zeroing, OPOS_E_FAILURE, rules.async ? 0L : static_cast<long>(SCAL_EXT_ZEROING), true);
    case ScaleShows::UnderZero:
        if (level113 || rules.priced) return Ended(ReadEnd::UnderZero, OPOS_E_EXTENDED, OPOS_ESCAL_UNDER_ZERO, true);
        // At 1.7 a settled negative reading is a weight; the bit alone is
        // no weight yet.
        if (r.settled) return WeighedAt(r.weight);
        break;
    case ScaleShows::Weight: return WeighedAt(r.weight);
    case ScaleShows::Zero:
        if (level113 && rules.zeroValid) return WeighedAt(0);
        break;
    case ScaleShows::NotReady:
    case ScaleShows::Unsettled: break;
    }

    // No weight yet.
    if (!last) return ReadVerdict();
    if (rules.varnCompatible) {
        // The time is up: a settled zero is the weight; anything else fails
        // with the record's state bits as the extended code (a synchronous
        // read; the error event says only that no weight came in time).
        if (r.shows == ScaleShows::Zero) return WeighedAt(0);
        if (!rules.async) {
            const long result = rules.timeout != 0 ? OPOS_E_FAILURE : OPOS_E_TIMEOUT;
            return Ended(ReadEnd::NoWeight, result, record.Flags & kScaleStateFlags, true);
        }
    }
    return Ended(ReadEnd::NoWeight, OPOS_E_TIMEOUT, 0, false);
}

ReadVerdict WithDeviceError(const ReadVerdict& verdict, long deviceError, const ReadRules& rules) {
    if (!verdict.done || verdict.end != ReadEnd::ReadFailed || !AsksDeviceError(rules.level)) return verdict;
    ReadVerdict v = verdict;
    v.deviceError = deviceError;
    v.extended = deviceError;
    v.setsExtended = true;
    return v;
}
