// What a record read from the scale means: the one rule behind every read
// (synchronous, asynchronous, single attempt) and the live-weight state.
// Pure functions of a record and the read's rules; the loops that poll own
// the time and tell the rule when a poll is the read's last.
#pragma once
#include "parts/habits.h"
#include "wire/poswire.h"
#include "wire/serialerrors.h"

// The period at which the scale is polled while a read waits for a weight;
// the live-weight watcher polls at the same period, so that watching never
// reads the device faster than a read does.
constexpr unsigned long kScalePollPeriodMs = 200;

// What one record shows, before any read's rules.
enum class ScaleShows {
    Weight,     // a settled weight above zero
    Zero,       // a settled zero
    UnderZero,  // below zero: the under-zero bit, or a settled negative weight
    Overweight, // over capacity, or a reading beyond the application's 32 bits
    Zeroing,    // the scale is zeroing
    NotReady,   // the scale answered that it is not ready
    Unsettled,  // in motion, or a bit this service does not know: no weight yet
};

struct RecordReading {
    ScaleShows shows;
    // The settled weight in thousandths of the unit: set for Weight, Zero
    // (0) and a settled UnderZero (negative); 0 otherwise.
    long weight;
    // UnderZero only: the record carried a settled negative weight (a 1.7
    // read takes it as its weight).
    bool settled;
};

// What record shows on an entry that weighs in weightUnit. Only the state
// bits of Flags count (kScaleStateFlags). On a pound entry Value counts
// thousandths of a pound when the record carries SCALE_FLAG_THOUSANDTHS and
// hundredths otherwise (multiplied by 10, never rounded); on a kilogram entry
// it counts grams either way.
RecordReading ReadRecord(const ScaleData& record, long weightUnit);

// The live-weight state that a record read in full shows, as a weight-status
// event reports it (SCAL_SUE_...); *liveWeight is the weight with
// SCAL_SUE_STABLE_WEIGHT, else 0.
long WeightStatusOf(const ScaleData& record, long weightUnit, long* liveWeight);

// The device control's numbers of a failed priced read that are the
// scale's answer rather than a failure of the line: the scale refused the
// record, the unit price, the tare or the text (940-943); it reports its
// own error or a parity error (944, 945), or its checksum dialogue cannot
// be or was not passed (946, 947).
constexpr long kPriceRefusedFirst = SER_ERR_PRICE_RECORD, kPriceRefusedLast = SER_ERR_PRICE_TEXT;
constexpr long kScaleFailedFirst = SER_ERR_SCALE_ERROR, kScaleFailedLast = SER_ERR_CHECKSUM_REFUSED;

// The rules of one read.
struct ReadRules {
    UposLevel level = UposLevel::Upos1_7;
    bool async = false;          // an asynchronous ReadWeight: outcomes are events
    long timeout = 0;            // its Timeout; 0 is a single attempt
    bool zeroValid = false;      // 1.13 ZeroValid: a settled zero is a weight
    bool varnCompatible = false; // "VarnCompatible": a read that runs out of time on a zero succeeds
    long weightUnit = 0;
    // A priced read of a scale that computes the price: its refusals end
    // the read (see JudgePoll).
    bool priced = false;
};

// How a read ended.
enum class ReadEnd {
    Weight,      // a weight (result 0)
    Overweight,  // 114 / 201
    UnderZero,   // 114 / 202, at 1.13
    Zeroing,     // 111 / 2 (the error event: 111 / 0)
    NoWeight,    // the time ran out without a weight
    ReadFailed,  // PosRead placed no record
    // A priced read only:
    SameWeight,    // 114 / 203: the weight has not changed since the last weighing
    Underweight,   // 114 / 204: below the scale's minimum weight
    PriceRefused,  // 106 / the device's number: the scale refused the unit price, tare, record or text
    ScaleFailed,   // 111 / the device's number: the scale's own error, or its checksum dialogue failed
};

struct ReadVerdict {
    bool done = false;  // false: poll again
    ReadEnd end = ReadEnd::NoWeight;
    // The outcome: for a synchronous read ReadWeight's result and extended
    // code, for an asynchronous one 0 with the weight, or the error event's
    // ResultCode and ResultCodeExtended.
    long result = 0;
    long extended = 0;
    // Synchronous reads: whether ResultCodeExtended takes extended; a read
    // that fails or times out leaves it as it was.
    bool setsExtended = false;
    long weight = 0;  // with result 0
    // A read that failed (ReadFailed) at a level that asks for it: the
    // device control's error number (PosErrno) right after the failed
    // PosRead; 0 otherwise.
    long deviceError = 0;
};

// One poll of a read: bytes is what PosRead returned, record what it placed
// (read only when bytes is a whole record, or a whole ScalePricedRead of a
// priced read), last whether the read's time is up with this poll (the
// single attempt of timeout 0, or a poll that ended at or after the
// deadline). posErrno is the device's error number of a priced read that
// placed nothing (0 when not asked).
//
// A priced read also ends on the scale's refusals: the same weight as last
// time 114 / 203, below its minimum weight 114 / 204, below zero 114 / 202
// at every level; a failed read with 940-943 (the scale refused what it was
// sent) 106, with 944-947 (the scale's error, its checksum dialogue) 111,
// each with the number as the extended code. Motion and "not ready" poll
// again until the Timeout, as for every read.
ReadVerdict JudgePoll(long bytes, const ScaleData& record, const ReadRules& rules, bool last, long posErrno = 0);

// Whether a read at level asks the device control for its error number
// after a failed PosRead (see Habit::FailedReadLeavesExtended).
constexpr bool AsksDeviceError(UposLevel level) noexcept { return !HabitOn(level, Habit::FailedReadLeavesExtended); }

// A failed read's verdict with the device's error number: at a level that
// asks for it, the number becomes the read's extended code (ResultCodeExtended
// of a synchronous read, the error event's of an asynchronous one). Any
// other verdict is returned as it is.
ReadVerdict WithDeviceError(const ReadVerdict& verdict, long deviceError, const ReadRules& rules);
