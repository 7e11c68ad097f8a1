// Dialog 06: the Dialog weighing records (dialog04.cpp) and the checksum
// dialogue, with which a scale gives weights only to a POS that knows the
// scale maker's polynomial (the Mettler Toledo DIVA service manual, pages
// 53-55; the Ohaus Aviator 7000 service manual, pages 38-40; the Cely PI100
// manual, page 15):
//   the scale answers a price record with STX "11" ESC "2" Z1 Z0 ETX instead
//   of ACK; the POS sends record 10 with 1 to 5 pairs CS KW (at least one):
//   CS a 16-bit checksum of the POS software's verified parts, KW the
//   remainder of CS x 2^16 divided by the polynomial P; CS rotated left by
//   Z's high nibble, KW rotated right by its low nibble, each in four
//   uppercase hexadecimal digits. The scale ACKs; to EOT ENQ it answers
//   STX "11" ESC "1" ETX (valid) or "0" (invalid: no weights until a valid
//   check); the POS then repeats the weighing from the price record.
// The rotation and the division agree with the Dialog 06 driver of another
// project (Coop IT Easy's Odoo scale driver).
#include "serial/protocols/dialog.h"
#include "serial/protocols/decoding.h"
#include <cstdio>

namespace serialproto {
namespace dialog {

uint16_t Crc16(const uint8_t* data, std::size_t n, uint16_t cs) {
    for (std::size_t i = 0; i < n; ++i) {
        cs = static_cast<uint16_t>(cs ^ (static_cast<uint16_t>(data[i]) << 8));
        for (int bit = 0; bit < 8; ++bit)
            cs = static_cast<uint16_t>((cs & 0x8000u) ? (cs << 1) ^ 0x1021u : cs << 1);
    }
    return cs;
}

uint16_t CheckValue(uint16_t cs, uint32_t polynomial) {
    uint32_t r = static_cast<uint32_t>(cs) << 16;
    for (int bit = 31; bit >= 16; --bit)
        if (r & (1u << bit)) r ^= polynomial << (bit - 16);
    return static_cast<uint16_t>(r & 0xFFFFu);
}

uint16_t RotateLeft(uint16_t v, unsigned n) {
    n &= 15u;
    return n == 0 ? v : static_cast<uint16_t>((v << n) | (v >> (16 - n)));
}

uint16_t RotateRight(uint16_t v, unsigned n) {
    n &= 15u;
    return n == 0 ? v : static_cast<uint16_t>((v >> n) | (v << (16 - n)));
}

std::string ChecksumRecord(uint16_t cs, uint32_t polynomial, uint8_t random) {
    const uint16_t kw = CheckValue(cs, polynomial);
    char pair[16];
    std::snprintf(pair, sizeof pair, "%04X%04X", RotateLeft(cs, random >> 4), RotateRight(kw, random & 0x0Fu));
    return std::string{EOT, STX} + "10" + ESC + pair + ETX;
}

}  // namespace dialog

const ProtocolDef kDialog06Protocol = {
    Protocol::Dialog06, "dialog06",
    "\x04\x02" "08\x03", "\x04\x02" "08\x03", nullptr,
    nullptr, 0,
    false, dialog::kMaxDialogFrame, devconfig::kDialog06Line,
    dialog::Scan, dialog::DecodeAnswer, nullptr,
    true, true,
};

}  // namespace serialproto
