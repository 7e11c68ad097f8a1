// The statistics of a read's end.
#include "readstats.h"
#include "wire/poswire.h"
#include "wire/serialerrors.h"

// Turns the verdict of a finished read into one statistics count. CountRead separates weights from
// failures, FailureOf picks a failure's reason, and for the two ends that carry a device number it
// asks FailureOfDeviceError.
stats::ReadFailure FailureOfDeviceError(long deviceError) noexcept {
    using stats::ReadFailure;
    switch (deviceError) {
    case SER_ERR_NO_REPLY: return ReadFailure::NoReply;
    case SER_ERR_BAD_REPLY:
    case SER_ERR_UNKNOWN_FORMAT: return ReadFailure::BadReply;
    case SER_ERR_LINE:
    case SER_ERR_SCALE_LINE: return ReadFailure::LineError;
    case SER_ERR_UNITS: return ReadFailure::WrongUnits;
    case SER_ERR_MEMORY:
    case SER_ERR_CALIBRATION:
    case SER_ERR_ZERO:
    case SER_ERR_SCALE_ERROR: return ReadFailure::ScaleFault;
    case SER_ERR_PORT:
    case POS_ERR_OFFLINE: return ReadFailure::Offline;
    default: return ReadFailure::Other;
    }
}

stats::ReadFailure FailureOf(const ReadVerdict& verdict) noexcept {
    using stats::ReadFailure;
    switch (verdict.end) {
    case ReadEnd::Overweight: return ReadFailure::Overweight;
    case ReadEnd::UnderZero: return ReadFailure::UnderZero;
    // Also a synchronous read given up or stopped: ReadWeightValue gives it this end.
    case ReadEnd::NoWeight: return ReadFailure::Timeout;
    case ReadEnd::ReadFailed: return FailureOfDeviceError(verdict.deviceError);
    // A checkout scale's own error carries the device's number as the
    // extended code; its refusals of a weighing are none of the reasons.
    case ReadEnd::ScaleFailed: return FailureOfDeviceError(verdict.extended);
    // These ends have no reason of their own and count as Other.
    case ReadEnd::SameWeight:
    case ReadEnd::Underweight:
    case ReadEnd::PriceRefused:
    case ReadEnd::Zeroing:
    case ReadEnd::Weight: break;
    }
    return ReadFailure::Other;
}

// CWeighing::CountEnd calls this on the weighing thread and on a synchronous reader's thread, so
// calls may overlap.
void CountRead(stats::Statistics& statistics, const ReadVerdict& verdict) noexcept {
    // Tested first, since FailureOf would make a Weight end Other.
    if (verdict.end == ReadEnd::Weight)
        statistics.CountGoodRead();
    else
        statistics.CountFailedRead(FailureOf(verdict));
}
