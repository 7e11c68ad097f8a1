// The level a service object presents, and the habits of the 1.7 level.
//
// A habit is a behaviour the service has at 1.7 because the applications of
// that level were written against it, and that an application of a later
// level sees as a fault. A 1.7 entry keeps every habit exactly as it always
// was. A 1.13 entry drops the habits that break live weight or what its
// applications rely on, and keeps the rest; each says why. The code that has
// a habit asks HabitOn, so that this table is the one place that decides.
#pragma once

// The UnifiedPOS level the service object presents, chosen per device entry
// at OpenService. 1.7 is the default; 1.13 adds live weight (StatusNotify,
// ScaleLiveWeight, the weight-status events), ZeroValid and the under-zero
// answer of ReadWeight; 1.14 is everything of 1.13 and the price
// calculation's seven methods and seven properties.
enum class UposLevel { Upos1_7, Upos1_13, Upos1_14 };

enum class Habit {
    // Delivering a status event that leaves the queue empty turns
    // DataEventEnabled off. At 1.13 with live weight on, weight-status events
    // are delivered with the queue otherwise empty all the time: the data
    // event of a pending asynchronous read would then wait for good, with
    // DataEventEnabled off although the application never cleared it.
    // Off at 1.13.
    StatusDeliveryEndsDataEvents,
    // Delivering a data or error event with a status event next turns
    // DataEventEnabled back on (so that the event thread stays awake for the
    // status event). An application of a later level expects it off after
    // every data and error event; with live weight a status event is next
    // after most of them. Off at 1.13: DataEventEnabled stays off, and the
    // event thread is kept awake for the status event without it.
    InputDeliveryReenablesForStatus,
    // FreezeEvents set to 1 while DataEventEnabled is off and a data or error
    // event heads the queue reads 1 but holds nothing: the status events
    // behind that input are still delivered. At 1.13 weight-status events
    // are held by FreezeEvents like every other event. Off at 1.13.
    FreezeBehindInputHoldsNothing,
    // DataEventEnabled set while FreezeEvents is 1 changes the property and
    // not the event thread's wake-up: input queued meanwhile waits, after the
    // freeze is lifted, until another event is queued. At 1.13 the data
    // event is delivered once the freeze is lifted. Off at 1.13.
    DataEventsSetWhileFrozenWait,
    // An asynchronous ReadWeight is refused (106) while the DataCount the
    // application last read was 1, even when that event has been delivered
    // since: the read is refused for input that is no longer there. At 1.13
    // only the events waiting now count. Off at 1.13.
    AsyncReadRefusedByLastDataCount,
    // Release and Close are refused with 108 while the device is offline,
    // and nothing is released (the object's own end still stops
    // everything). Kept at 1.13: an application of either level learns the
    // refusal from the result and may retry once the device is back; giving
    // the claim up without the device's release request is left to the end
    // of the object.
    ReleaseAndCloseRefusedOffline,
    // Claim is refused with 106 (not 108) while the device is offline. Kept
    // at 1.13: the claim of an offline device has nothing to guard, and the
    // code is what applications of both levels test for.
    ClaimRefusedOffline,
    // An asynchronous read that ends with a failed device read reports the
    // error event 112, like a read that found no weight in time (a
    // synchronous read answers 111). Kept at 1.13: the application's answer
    // is the same (read again), and the trace log and the device control's
    // call log say what failed.
    AsyncFailedReadReportsTimeout,
    // The application's answer to an error event (retry, clear, continue
    // input) is recorded and changes nothing: no input is retried or kept.
    // Kept at 1.13: the asynchronous read is over when its error event is
    // delivered, so there is nothing to retry; the application reads again.
    ErrorResponseIgnored,
    // The device's released notice changes nothing: the claim, the enabled
    // state and the online flag stay. Kept at 1.13: the next device call
    // fails and says so; the service never gives up a claim the application
    // holds on its own.
    ReleasedNoticeKeepsClaim,
    // A read whose PosRead fails asks the device control nothing more: a
    // synchronous read answers 111 and leaves ResultCodeExtended as it was,
    // and an asynchronous read's error event carries 0. Off at 1.13: the
    // read asks PosErrno under the same hold of the device, and the
    // device's error number is the extended code of both, so that the
    // application, the statistics and the technician learn why it failed.
    FailedReadLeavesExtended,
    // CheckHealth reports what the service already knows: the external and
    // interactive levels answer "Successful" for a scale that stopped
    // answering since it last went online. Off at 1.13: those levels make
    // one real read of the scale and say what it answered.
    HealthCheckReportsWhatItKnows,
    Count
};

// Whether a service at level has habit. Every habit is on at 1.7; 1.14
// keeps those that 1.13 keeps.
constexpr bool HabitOn(UposLevel level, Habit habit) noexcept {
    if (level == UposLevel::Upos1_7) return true;
    switch (habit) {
    case Habit::StatusDeliveryEndsDataEvents:
    case Habit::InputDeliveryReenablesForStatus:
    case Habit::FreezeBehindInputHoldsNothing:
    case Habit::DataEventsSetWhileFrozenWait:
    case Habit::AsyncReadRefusedByLastDataCount:
    case Habit::FailedReadLeavesExtended:
    case Habit::HealthCheckReportsWhatItKnows: return false;
    case Habit::ReleaseAndCloseRefusedOffline:
    case Habit::ClaimRefusedOffline:
    case Habit::AsyncFailedReadReportsTimeout:
    case Habit::ErrorResponseIgnored:
    case Habit::ReleasedNoticeKeepsClaim:
    case Habit::Count: return true;
    }
    return true;
}
