// A scale on a COM port behind the control's device interface, speaking the
// protocol its entry names (serial/protocol.h). The port is opened at the
// acquire request (301) and closed at the release (304), so another
// application can take the scale after this one let it go; the holder record
// on the address's shared block makes the acquire exclusive between
// processes. The pieces:
//
//   port.h        the COM port: line settings, input thrown away at each
//                 opening, the first-byte wait in slices, line errors, a
//                 port that goes away
//   exchange.h    a request and its reply: handshake, one frame within the
//                 reply timeout plus its wire time, what came before, late
//                 replies waited out and dropped, the one retry of a read
//   linereader.h  a scale that sends on its own: the reader thread and the
//                 newest line of the port's current opening
//   linkstate.h   failures in a row, offline and online, the probing
//   pricedialogue.h  the reads of a price-computing checkout scale (the
//                 Dialog records): the price record, the result, the status
//                 after a NAK and the checksum dialogue, as one read
//
// These notifications go to this process's instances only: the port, and
// what is known about the scale through it, belong to the process that holds
// it; another process learns the scale's state when it acquires the port
// itself.
#pragma once
#include "config/config.h"
#include "core/device.h"
#include <memory>

namespace serialdev {

std::shared_ptr<devctl::Device> SerialScale(devctl::Address a, const devconfig::SerialSettings& s);

// After a zero request the reads show zeroing until the scale settles at zero, or this long.
constexpr uint32_t kZeroingLimitMs = 3000;

}  // namespace serialdev
