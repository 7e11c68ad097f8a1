// The serial scales' protocols, as pure functions on bytes: one table entry
// per protocol with its requests, its usual line, how a reply frame is found
// in what the port delivered, and how a frame becomes the 8-byte record (or
// a failed read with its error number). Each protocol lives in a file of its
// own under protocols/.
//
//   ecr         NCI counter scales: "W" CR; LF weight CR LF [S] status... CR ETX
//   stx         8213/8217 scales: "W"; STX weight [N] CR, or STX "?" status CR
//   scanner     scanner-scales on the scanner's cable: "S14" CR; "S14" state [digits] CR,
//               barcodes arrive unasked as "S08" symbology data CR
//   cas         CAS request protocol: ENQ (ACK), DC1; SOH STX state sign weight units BCC ETX EOT
//   continuous  indicators and balances that send a line without being asked:
//               "ST,GS,+  1.250kg" CR LF, or "ST,+0001.250 kg" CR LF
//   dialog04    price-computing checkout scales (Dialog 02 and 04): the unit
//               price (and tare) EOT STX "01" ..., ACK; EOT ENQ, STX "02" weight,
//               unit price and price to pay ETX; NAK, then EOT STX "08" ETX,
//               STX "09" status ETX (protocols/dialog.h)
//   dialog06    the same records at 9600 baud with the checksum dialogue
// A record of a kilogram entry counts grams; one of a pound entry counts
// thousandths of a pound and carries SCALE_FLAG_THOUSANDTHS, whatever its state.
#pragma once
#include "wire/poswire.h"
#include "config/config.h"
#include <cstddef>
#include <string>

namespace serialproto {

using devconfig::Protocol;

// The record's "no weight yet" bits: the service object keeps polling.
enum : uint16_t {
    FLAG_MOTION = 0x0001,
    FLAG_UNDER_ZERO = 0x0002,
};

enum class Scan { Incomplete, Complete, Unsolicited, Malformed };

// The first whole frame in buf. Stray bytes before the frame's start (an
// echoed request, a late reply, noise) are skipped: start is where the frame
// begins. Unsolicited: a whole frame the scale sent on its own (a scanner-
// scale's barcode) at [start, start+length): the caller logs and drops it and
// scans on. Malformed only when nothing in buf can still become a frame
// within the size bound (stray bytes count toward it too), with why.
struct Found {
    Scan scan = Scan::Incomplete;
    std::size_t start = 0;
    std::size_t length = 0;
    std::string why;
};

struct Decoded {
    bool ok = false;          // a record (for a zero reply: the zero was done); otherwise a failed read
    ScaleData record{};       // Type 1
    long error = 0;           // the failed read's error number
    std::string why;          // for the call log
    bool stableZero = false;  // a settled reading at zero (ends zeroing)
};

struct ProtocolDef {
    Protocol id;
    const char* name;
    const char* weightRequest;  // nullptr: the scale is not asked (continuous)
    const char* statusRequest;  // what the acquire sends (the offline probe asks for the weight); nullptr: listen only
    const char* zeroRequest;    // nullptr: the scale has no zero command (the control refuses the zero request)
    const char* handshake;      // sent before each request and answered by handshakeReply (CAS: ENQ, ACK); nullptr: none
    char handshakeReply;
    bool continuous;            // the scale sends lines without being asked; a read takes the newest whole line
    std::size_t maxFrame;       // the size bound of one frame
    devconfig::LineDefaults line;  // baud, framing, reply timeout
    Found (*scan)(const std::string& buf);
    // frame: exactly the bytes scan found. kilogram: the entry's weight mode
    // (grams in the record), otherwise pound (thousandths of a pound, with
    // SCALE_FLAG_THOUSANDTHS).
    Decoded (*decode)(const std::string& frame, bool kilogram);
    Decoded (*decodeZeroReply)(const std::string& frame, bool kilogram);  // nullptr: the reply is not decoded
    // The scale computes the price: a read is the price dialogue
    // (serial/pricedialogue.h), the requests above are only the acquire's and
    // the probe's.
    bool computesPrice = false;
    bool checksumDialogue = false;  // the scale may ask for the checksum dialogue (Dialog 06)
};

const ProtocolDef& Def(Protocol p);

}  // namespace serialproto
