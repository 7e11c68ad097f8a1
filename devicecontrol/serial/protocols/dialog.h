// The Dialog records of price-computing checkout scales (Dialog 02, 04 and
// 06), as pure functions on bytes: the records the POS sends, the answers
// the scale gives and what each means. dialog04.cpp holds the weighing
// records (01 to 09), dialog06.cpp the checksum dialogue (records 10, 11).
//
// POS to scale, every record after EOT STX (EOT ENQ asks for the result):
//   01  "01" ESC P5..P0 ESC ETX             the unit price, six digits
//   03  "03" ESC P5..P0 ESC T3..T0 ETX      the unit price and a tare of four digits
//   08  "08" ETX                            the status request, after a NAK
//   10  "10" ESC (CS3..CS0 KW3..KW0)1..5 ETX the checksums, in uppercase hexadecimal
// Scale to POS: ACK or NAK to 01, 03 and 10; to EOT ENQ the result or NAK:
//   02  STX "02" ESC X ESC W4..W0 ESC U5..U0 ESC P5..P0 ETX
//       X '3' kg, '1' lb in 0.01, '2' lb in 0.005, '0' lb:oz; the weight in
//       five digits, the unit price in five or six, the price to pay in six
//   09  STX "09" ESC S1 S0 ETX              the status, the answer to 08
//   11  STX "11" ESC "2" Z1 Z0 ETX          (Dialog 06) send the checksums, with
//                                           the random number Z in two hex digits
//       STX "11" ESC "1" ETX / "0"          the checksums were valid / invalid
// The prices are digits in the currency's smallest unit, as the scale's
// own; nothing here computes one.
#pragma once
#include "serial/protocol.h"
#include <cstdint>
#include <string>

namespace serialproto {
namespace dialog {

constexpr char EOT = '\x04', STX = '\x02', ETX = '\x03', ENQ = '\x05', ACK = '\x06', NAK = '\x15', ESC = '\x1b';

// The longest answer, record 02 with a six-digit unit price, is 26 bytes.
constexpr std::size_t kMaxDialogFrame = 32;

// The largest unit price and tare the records' digits carry.
constexpr int32_t kMaxUnitPrice = 999999;
constexpr int32_t kMaxTare = 9999;

// The records the POS sends. The caller keeps the values in range.
std::string PriceRecord(int32_t unitPrice);                    // 01
std::string PriceTareRecord(int32_t unitPrice, int32_t tare);  // 03
std::string StatusRequest();                                   // 08
std::string ResultRequest();                                   // EOT ENQ

enum class Kind { Ack, Nak, Result, Status, ChecksumRequest, ChecksumAnswer };

// One answer of the scale, as the frame says it (digits not yet read for an
// entry).
struct Answer {
    Kind kind = Kind::Nak;
    char unit = 0;  // Result: X
    std::string weight, unitPrice, salesPrice;  // Result: the digits
    int status = -1;  // Status: S1 S0
    uint8_t random = 0;  // ChecksumRequest: Z
    bool valid = false;  // ChecksumAnswer: the checksums were valid
};
// False with a failed read (921) when the frame is none of the answers.
bool ParseAnswer(const std::string& frame, Answer* a, Decoded* failure);

// The protocols' table entries: the answer's frame (ACK, NAK, or STX ...
// ETX) behind stray bytes; and what an answer to the acquire's status
// request or the probe's tells (a scale that answers; only an answer that
// does not read is a failure).
Found Scan(const std::string& buf);
Decoded DecodeAnswer(const std::string& frame, bool kilogram);

// A result (record 02) as the entry takes it: the net weight in grams
// (kilogram entry) or thousandths of a pound (pound entry, with
// SCALE_FLAG_THOUSANDTHS), and the scale's unit price and price to pay.
// A unit the entry cannot take fails with 923.
struct Weighed {
    Decoded decoded;
    int32_t unitPrice = 0;
    int32_t salesPrice = 0;
};
Weighed ResultFor(const Answer& a, bool kilogram);

// What a status (record 09, after a NAK) means for the read: a record with
// the state bits the service object knows (motion, the same weight as last
// time, below the minimum weight, below zero, overloaded; 00 "no error"
// after a NAK: not ready), or a failed read with the error number of the
// refusal. enquireAgain: the scale keeps the weighing open (in motion, the
// measurement not finished), so the next read may ask for the result alone.
struct StatusMeaning {
    Decoded decoded;
    bool enquireAgain = false;
};
StatusMeaning MeaningOf(int status, bool kilogram);

// --- the checksum dialogue (Dialog 06) --------------------------------------

// The CRC-16 of the checksum dialogue's method: polynomial 0x1021, the bits
// most significant first, start 0, nothing xored at the end (CRC-16/XMODEM;
// "123456789" gives 31C3). cs: the CRC so far, to checksum data in parts.
uint16_t Crc16(const uint8_t* data, std::size_t n, uint16_t cs = 0);
// KW: the remainder of CS x 2^16 divided by the scale maker's polynomial
// (17 bits, its top bit set).
uint16_t CheckValue(uint16_t cs, uint32_t polynomial);
uint16_t RotateLeft(uint16_t v, unsigned n);
uint16_t RotateRight(uint16_t v, unsigned n);
// Record 10 with one pair: CS rotated left by Z's high nibble, KW rotated
// right by its low nibble, each in four uppercase hexadecimal digits.
std::string ChecksumRecord(uint16_t cs, uint32_t polynomial, uint8_t random);

}  // namespace dialog
}  // namespace serialproto
