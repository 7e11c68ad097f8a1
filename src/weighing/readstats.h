// What the end of a weight read counts in its device entry's statistics: a
// good read, or a failed one with its reason, which the device control's
// error number tells where the read failed in the control.
#pragma once
#include "readrule.h"
#include "stats/statistics.h"

// The reason a device control error number (PosErrno after a failed PosRead)
// stands for.
stats::ReadFailure FailureOfDeviceError(long deviceError) noexcept;

// The reason of a read that ended without a weight (verdict.end is not
// Weight).
stats::ReadFailure FailureOf(const ReadVerdict& verdict) noexcept;

// Counts a read that ended with verdict: a weight read is a good read,
// anything else a failed one with its reason.
void CountRead(stats::Statistics& statistics, const ReadVerdict& verdict) noexcept;
