// A scale on a COM port behind the control's device interface, speaking the
// protocol its entry names (serial/protocol.h). The port is opened at the
// acquire request (301) and closed at the release (304), so another
// application can take the scale after this one let it go; the holder record
// on the address's shared block makes the acquire exclusive between
// processes. Every request waits at most the reply timeout plus the wire time
// of the longest frame, and ends as soon as its frame is complete. A scale
// that sends on its own is read by a thread while the port is held; a read
// takes the newest line it kept.
//
// No reply, a reply that cannot be read, or a port that went away fail the
// read; after three failures in a row (at once when the port went away) the
// device posts the offline notification and probes the scale about once a
// second until it answers, then posts online. What the scale reports about
// the load (motion, over capacity, under zero, zeroing, a zero error, a
// refused zero) is an answer, never a failure toward offline. These
// notifications go to this process's instances only: the port, and what is
// known about the scale through it, belong to the process that holds it;
// another process learns the scale's state when it acquires the port itself.
#pragma once
#include "config/config.h"
#include "core/device.h"
#include <memory>

namespace serialdev {

std::shared_ptr<devctl::Device> SerialScale(devctl::Address a, const devconfig::SerialSettings& s);

constexpr int kFailuresBeforeOffline = 3;
constexpr uint32_t kProbePeriodMs = 1000;
constexpr uint32_t kZeroingLimitMs = 3000;
// A scale that sends on its own is silent when no line came for this many of its periods.
constexpr uint64_t kLinePeriodsBeforeSilence = 3;

}  // namespace serialdev
