// The statistics of a read's end.
#include "readstats.h"
#include "wire/poswire.h"

stats::ReadFailure FailureOfDeviceError(long deviceError) noexcept {
    using stats::ReadFailure;
    switch (deviceError) {
    case POS_ERR_SERIAL_NO_REPLY: return ReadFailure::NoReply;
    case POS_ERR_SERIAL_BAD_REPLY:
    case POS_ERR_SERIAL_FORMAT: return ReadFailure::BadReply;
    case POS_ERR_SERIAL_LINE:
    case POS_ERR_SERIAL_SCALE_LINE: return ReadFailure::LineError;
    case POS_ERR_SERIAL_UNITS: return ReadFailure::WrongUnits;
    case POS_ERR_SERIAL_MEMORY:
    case POS_ERR_SERIAL_CALIBRATION:
    case POS_ERR_SERIAL_ZERO:
    case POS_ERR_SERIAL_SCALE_ERROR: return ReadFailure::ScaleFault;
    case POS_ERR_SERIAL_PORT:
    case POS_ERR_OFFLINE: return ReadFailure::Offline;
    default: return ReadFailure::Other;
    }
}

stats::ReadFailure FailureOf(const ReadVerdict& verdict) noexcept {
    using stats::ReadFailure;
    switch (verdict.end) {
    case ReadEnd::Overweight: return ReadFailure::Overweight;
    case ReadEnd::UnderZero: return ReadFailure::UnderZero;
    case ReadEnd::NoWeight: return ReadFailure::Timeout;
    case ReadEnd::ReadFailed: return FailureOfDeviceError(verdict.deviceError);
    case ReadEnd::Zeroing:
    case ReadEnd::Weight: break;
    }
    return ReadFailure::Other;
}

void CountRead(stats::Statistics& statistics, const ReadVerdict& verdict) noexcept {
    if (verdict.end == ReadEnd::Weight)
        statistics.CountGoodRead();
    else
        statistics.CountFailedRead(FailureOf(verdict));
}
