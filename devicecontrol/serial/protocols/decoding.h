// What the protocol files share: building results, reading a weight field,
// and finding a frame behind stray bytes.
#pragma once
#include "serial/protocol.h"

namespace serialproto {

extern const ProtocolDef kEcrProtocol;
extern const ProtocolDef kStxProtocol;
extern const ProtocolDef kScannerProtocol;
extern const ProtocolDef kCasProtocol;
extern const ProtocolDef kContinuousProtocol;
extern const ProtocolDef kDialog04Protocol;
extern const ProtocolDef kDialog06Protocol;

namespace decoding {

constexpr char SOH = '\x01', STX = '\x02', ETX = '\x03', EOT = '\x04', ENQ = '\x05', ACK = '\x06', TAB = '\t', LF = '\n',
               CR = '\r', DC1 = '\x11';
constexpr uint16_t kRecordType = 1;

Decoded Fail(long error, std::string why);
Decoded Record(uint16_t flags, int32_t value);
Decoded Weight(int32_t value);  // a settled weight; negative ones are under zero
Decoded Motion();
Decoded OverCapacity();
Decoded UnderZero();
Decoded StableZero();

// The record as the entry takes it: on a pound entry every record carries
// SCALE_FLAG_THOUSANDTHS (its Value counts thousandths of a pound), the
// state-only ones too; a kilogram entry's records count grams without it.
Decoded ForEntry(Decoded d, bool kilogram);
// A protocol's decoder as its table entry holds it: the decoder's result,
// placed for the entry.
template <Decoded (*DecodeFrame)(const std::string&, bool)>
Decoded DecodeForEntry(const std::string& frame, bool kilogram) {
    return ForEntry(DecodeFrame(frame, kilogram), kilogram);
}

// A status character without its parity bit (bit 7), as a 7-bit line delivers it.
inline unsigned Bits(char c) { return static_cast<unsigned char>(c) & 0x7Fu; }

// A weight as scales write it: optional spaces, an optional sign, digits with
// at most one decimal point, optional spaces, then the units (letters) and
// trailing spaces. *value is in the record's unit, exactly as the scale's
// digits say: grams (kilogram entry) or thousandths of a pound (pound
// entry). Never rounded: a weight finer than that (a fourth decimal of a
// pound or a kilogram other than 0, a fraction of a gram) is refused with
// SER_ERR_BAD_REPLY; trailing zeros are fine. Whole grams ("g") are read
// on a kilogram entry. unitRequired: the protocol always sends units;
// without them a whole number is a count in a unit the entry cannot take
// (grams, ounces).
bool ParseWeight(const std::string& text, bool unitRequired, bool kilogram, int32_t* value, Decoded* failure);

// The fill character when the weight field is a run of it ("^^^^^^", "______",
// "--------") followed by units or nothing; 0 when it is not filled.
char FillCharacter(const std::string& field, const char* fills);

Found Complete(std::size_t start, std::size_t length);
Found Unsolicited(std::size_t start, std::size_t length);
Found Malformed(std::string why);
Found Incomplete();
// The bytes before a frame's start, or with no start at all: still waiting
// while they fit the size bound, Malformed past it.
Found WaitForStart(std::size_t strayBytes, std::size_t maxFrame);
// A frame begun at start without its end yet.
Found WaitForEnd(const std::string& buf, std::size_t start, std::size_t maxFrame);

}  // namespace decoding
}  // namespace serialproto
