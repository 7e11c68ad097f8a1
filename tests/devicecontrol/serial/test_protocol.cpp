// The scale protocols' frames, decoded without a port: tables of frames as
// scales send them, good and bad, in every protocol and both units; and the
// control's registry configuration.
#include "serial/protocol.h"
#include "wire/serialerrors.h"
#include "platform/owners.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <vector>

using devconfig::Protocol;
using serialproto::Decoded;
using serialproto::Def;
using serialproto::Found;
using serialproto::Scan;

namespace {

// The unit of the scale's configuration entry, given as the kilogram argument of the decoders. It
// is what the caller expects, not what the frame says: "02.46LB" decoded with kKg must fail with
// SER_ERR_UNITS and is never converted.
constexpr bool kKg = true, kLb = false;
// State bits in the short form the tables use. They are compared after masking with
// kScaleStateFlags, so a row names only the state and leaves out the thousandths bit of pound
// records.
constexpr uint16_t kMotion = serialproto::FLAG_MOTION, kUnder = serialproto::FLAG_UNDER_ZERO,
                   kOver = SCALE_FLAG_OVERWEIGHT;

// A CAS weight block: SOH STX state sign weight units BCC ETX EOT, its BCC
// the XOR from the state to the last unit byte (spoilt on request).
std::string cas(char state, char sign, const std::string& weight, const std::string& units, char soh = '\x01',
                bool badBcc = false) {
    // The part the BCC covers. With a six-character weight it is 1 + 1 + 6 + 2 = 10 bytes, and
    // SOH, STX, BCC, ETX and EOT bring the block to 15; a seven-character weight makes 16. The
    // scan table's lengths rest on these two sums.
    const std::string data = std::string(1, state) + sign + weight + units;
    unsigned char bcc = 0;
    // For state S, a blank sign, "01.250" and "kg" the running XOR goes 53, 73, 43, 72, 5C, 6E,
    // 5B, 6B, 00, 67 in hex, so the block carries 0x67 as its BCC.
    for (char c : data) bcc ^= static_cast<unsigned char>(c);
    // Flipping one bit makes the BCC wrong whatever the data is, while length and layout stay
    // right. The row can then fail only through the check character: 0x67 becomes 0x66 in the
    // example above.
    if (badBcc) bcc ^= 0x01;
    // The BCC is appended as a single char, so it takes exactly one byte even when it is zero or
    // equals a control character. Building it through a C string would lose a zero.
    return std::string(1, soh) + "\x02" + data + static_cast<char>(bcc) + "\x03\x04";
}

// A stable block in whole grams (seven characters, "g " units) whose BCC is
// the given byte (ETX, EOT): the frame must be found by its layout, not by
// searching for its end.
std::string cas_with_bcc(unsigned char wanted) {
    // Counts up from 0 g until the BCC comes out as wanted, so the same byte gives the same block
    // on every run. 0x03 is first met at 18 g and 0x04 at 68 g.
    for (int grams = 0; grams < 100000; ++grams) {
        char weight[16];
        // Seven places and ".0" make nine characters, of which substr(2) drops the first two.
        // Below 100000 g these are both blanks, so no digit is lost: 18 becomes "   18.0", seven
        // characters. A higher loop limit would cut leading digits off.
        std::snprintf(weight, sizeof weight, "%7d.0", grams);
        const std::string block = cas('S', ' ', std::string(weight).substr(2), "g ");
        // The BCC stands just before ETX and EOT, third from the end. The cast matters because
        // char may be signed: a byte from 0x80 up would otherwise compare as a negative number and
        // never match.
        if (static_cast<unsigned char>(block[block.size() - 3]) == wanted) return block;
    }
    // Reached when no weight gives the byte, as for any value above 0x7F, since the XOR of plain
    // ASCII characters never sets the top bit. The empty string then fails the rows that expect a
    // block of 16 bytes.
    return {};
}

// One frame and what decoding it must give. The fields from ok to stableZero are filled by the
// macros below, so their order is fixed by them. The frame is made from a C string literal, so one
// containing a NUL would be cut short there and needs a length given.
struct FrameCase {
    const char* name;
    Protocol protocol;
    std::string frame;
    // The entry's unit, kKg or kLb, which the frame's own units may contradict.
    bool kilogram;
    bool ok;          // a record, not a failed read
    uint16_t flags;   // the record's state bits (a pound entry's record carries SCALE_FLAG_THOUSANDTHS beside them)
    int32_t value;    // grams, or thousandths of a pound
    long error;       // the failed read's
    // The scale itself reports a settled zero. A value of 0 alone does not mean this: records in
    // motion or out of range carry 0 as well, and so does a zero reply that says "done, not at
    // zero yet".
    bool stableZero;
    const char* source = nullptr;  // the manual the frame is taken from
};

// The macros each expand to five initialisers, for ok, flags, value, error and stableZero in that
// order; moving a field of FrameCase means changing all three. They come after the includes
// because a macro called OK would also rewrite that name inside a header.
#define OK(flags, value) true, flags, value, 0, false
// A settled zero has no state bit set and differs from OK(0, 0) in the last field only.
#define ZERO true, 0, 0, 0, true
// The zeros for flags and value are placeholders: expect_decoded looks only at the error and its
// reason once a read has failed.
#define FAILS(error) false, 0, 0, error, false

// Literals are split after "\x02" wherever a hex digit follows, because a hex escape takes in
// every hex digit after it: "\x0201" would be one oversized character. "\x02?A" needs no split.
// Values are the displayed weight times 1000, so 01.250 kg gives 1250 and 2.46 lb gives 2460. Each
// row is also cut at every length as input for AnyBytesAreScannedAndDecodedSafely.
const FrameCase kFrames[] = {
    // ecr: weights
    {"ecr kg weight", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", kKg, OK(0, 1250)},
    {"ecr lb weight", Protocol::Ecr, "\n02.46LB\r\n00\r\x03", kLb, OK(0, 2460)},
    {"ecr lower-case units", Protocol::Ecr, "\n0001.25kg\r\n00\r\x03", kKg, OK(0, 1250)},
    {"ecr status after S", Protocol::Ecr, "\n01.250KG\r\nS00\r\x03", kKg, OK(0, 1250)},
    {"ecr polarity and padded units", Protocol::Ecr, "\n 0002.46LB   \r\nS00\r\x03", kLb, OK(0, 2460)},
    // ecr: pounds in thousandths as the display shows them, never rounded
    {"ecr 0.005 lb", Protocol::Ecr, "\n 000.005lb\r\n00\r\x03", kLb, OK(0, 5),
     "Brecknell 67xxU service manual, NCI: <P> six digits, the point where the scale shows it, units"},
    {"ecr 1.235 lb", Protocol::Ecr, "\n 001.235lb\r\n00\r\x03", kLb, OK(0, 1235), "Brecknell 67xxU service manual, NCI"},
    {"ecr 2.464 lb", Protocol::Ecr, "\n2.464LB\r\n00\r\x03", kLb, OK(0, 2464)},
    {"ecr trailing zeros", Protocol::Ecr, "\n2.4640LB\r\n00\r\x03", kLb, OK(0, 2464)},
    {"ecr finer than 0.001 lb", Protocol::Ecr, "\n2.4645LB\r\n00\r\x03", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr finer than a gram", Protocol::Ecr, "\n1.2346KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr leading spaces", Protocol::Ecr, "\n   0.500 KG\r\n00\r\x03", kKg, OK(0, 500)},
    {"ecr zero weight settled", Protocol::Ecr, "\n00.000KG\r\n20\r\x03", kKg, ZERO},
    {"ecr status chars with parity bit", Protocol::Ecr, "\n01.250KG\r\n\xb0\xb0\r\x03", kKg, OK(0, 1250)},
    {"ecr whole grams on a kg entry", Protocol::Ecr, "\n 1250g \r\n00\r\x03", kKg, OK(0, 1250)},
    {"ecr grams .0 on a kg entry", Protocol::Ecr, "\n1250.0 g\r\n00\r\x03", kKg, OK(0, 1250)},
    // ecr: status chains of three and four bytes (bit 6: another byte follows)
    {"ecr 3-byte chain kg", Protocol::Ecr, "\n01.250KG\r\n0p0\r\x03", kKg, OK(0, 1250)},
    {"ecr 3-byte chain lb", Protocol::Ecr, "\n02.46LB\r\nS0p0\r\x03", kLb, OK(0, 2460)},
    {"ecr 4-byte chain", Protocol::Ecr, "\n01.250KG\r\n0pp0\r\x03", kKg, OK(0, 1250)},
    {"ecr 4-byte chain, net, metric", Protocol::Ecr, "\n01.250KG\r\n0pt4\r\x03", kKg, OK(0, 1250)},
    {"ecr 4-byte chain with parity bits", Protocol::Ecr, "\n02.46LB\r\n\xb0\xf0\xf0\x30\r\x03", kLb, OK(0, 2460)},
    {"ecr S and a 4-byte chain", Protocol::Ecr, "\n01.250KG\r\nS0pp0\r\x03", kKg, OK(0, 1250)},
    {"ecr 4-byte chain motion", Protocol::Ecr, "\n1pp0\r\x03", kLb, OK(kMotion, 0)},
    {"ecr 4-byte chain over capacity", Protocol::Ecr, "\n0rp0\r\x03", kKg, OK(kOver, 0)},
    {"ecr 4-byte chain under capacity", Protocol::Ecr, "\n0qp0\r\x03", kLb, OK(kUnder, 0)},
    {"ecr 3-byte chain initial zero error", Protocol::Ecr, "\n0p8\r\x03", kKg, FAILS(SER_ERR_ZERO)},
    {"ecr 4-byte chain initial zero error", Protocol::Ecr, "\n0px0\r\x03", kLb, FAILS(SER_ERR_ZERO)},
    {"ecr 4-byte chain at zero", Protocol::Ecr, "\n2pp0\r\x03", kKg, ZERO},
    // ecr: fill characters take the meaning the status gives them
    {"ecr over capacity filled kg", Protocol::Ecr, "\n^^^^^^KG\r\n02\r\x03", kKg, OK(kOver, 0)},
    {"ecr over capacity filled lb", Protocol::Ecr, "\n^^^^^^^^LB\r\nS02\r\x03", kLb, OK(kOver, 0)},
    {"ecr over capacity filled, 4-byte chain", Protocol::Ecr, "\n^^^^^^KG\r\n0rp0\r\x03", kKg, OK(kOver, 0)},
    {"ecr under capacity filled kg", Protocol::Ecr, "\n______KG\r\n01\r\x03", kKg, OK(kUnder, 0)},
    {"ecr under capacity filled lb", Protocol::Ecr, "\n________LB\r\n01\r\x03", kLb, OK(kUnder, 0)},
    {"ecr zero error filled kg", Protocol::Ecr, "\n--------KG\r\n00\r\x03", kKg, FAILS(SER_ERR_ZERO)},
    {"ecr zero error filled lb", Protocol::Ecr, "\n-------- LB\r\n00\r\x03", kLb, FAILS(SER_ERR_ZERO)},
    {"ecr filled, other units", Protocol::Ecr, "\n^^^^^^LB\r\n02\r\x03", kKg, OK(kOver, 0)},
    // ecr: status only
    {"ecr motion", Protocol::Ecr, "\n11\r\x03", kKg, OK(kMotion, 0)},
    {"ecr motion with weight", Protocol::Ecr, "\n01.250KG\r\n10\r\x03", kKg, OK(kMotion, 0)},
    {"ecr under zero", Protocol::Ecr, "\n01\r\x03", kKg, OK(kUnder, 0)},
    {"ecr negative weight", Protocol::Ecr, "\n-0.020KG\r\n00\r\x03", kKg, OK(kUnder, 0)},
    {"ecr over capacity", Protocol::Ecr, "\n02\r\x03", kLb, OK(kOver, 0)},
    {"ecr at zero status only", Protocol::Ecr, "\nS20\r\x03", kKg, ZERO},
    {"ecr zero error", Protocol::Ecr, "\n00\r\x03", kKg, FAILS(SER_ERR_ZERO)},
    {"ecr RAM error", Protocol::Ecr, "\n40\r\x03", kKg, FAILS(SER_ERR_MEMORY)},
    {"ecr EEPROM error", Protocol::Ecr, "\n80\r\x03", kKg, FAILS(SER_ERR_MEMORY)},
    {"ecr ROM error", Protocol::Ecr, "\n04\r\x03", kKg, FAILS(SER_ERR_MEMORY)},
    {"ecr faulty calibration", Protocol::Ecr, "\n08\r\x03", kKg, FAILS(SER_ERR_CALIBRATION)},
    {"ecr unknown command", Protocol::Ecr, "\n?\r\x03", kKg, FAILS(SER_ERR_REFUSED)},
    {"ecr unknown command, with a space", Protocol::Ecr, "\n? \r\x03", kKg, FAILS(SER_ERR_REFUSED)},
    // ecr: units that are not the entry's
    {"ecr lb on a kg entry", Protocol::Ecr, "\n02.46LB\r\n00\r\x03", kKg, FAILS(SER_ERR_UNITS)},
    {"ecr kg on a lb entry", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", kLb, FAILS(SER_ERR_UNITS)},
    {"ecr ounces", Protocol::Ecr, "\n12.5OZ\r\n00\r\x03", kLb, FAILS(SER_ERR_UNITS)},
    {"ecr grams on a lb entry", Protocol::Ecr, "\n 1250g \r\n00\r\x03", kLb, FAILS(SER_ERR_UNITS)},
    {"ecr fractions of a gram", Protocol::Ecr, "\n1250.5g\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr pound-ounces", Protocol::Ecr, "\n1LB 2.5OZ\r\n00\r\x03", kLb, FAILS(SER_ERR_UNITS)},
    // ecr: malformed
    {"ecr two decimal points", Protocol::Ecr, "\n01.2.50KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr non-digits", Protocol::Ecr, "\n01.2x0KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr no digits", Protocol::Ecr, "\n.KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr one fill character is no fill", Protocol::Ecr, "\n^KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr no units", Protocol::Ecr, "\n01.250\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr one status character", Protocol::Ecr, "\n01.250KG\r\n0\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr five status characters", Protocol::Ecr, "\n01.250KG\r\n0ppp0\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr first status byte with bit 6", Protocol::Ecr, "\n01.250KG\r\np0\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr bad status character", Protocol::Ecr, "\n01.250KG\r\n0A\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr no CR before ETX", Protocol::Ecr, "\n01.250KG\r\n00\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    // The layout without CR before ETX inverts status byte 1 (0 = motion): never read as stable.
    {"ecr inverted layout stable", Protocol::Ecr, "\n 001.25LB\r?0\x03", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr inverted layout motion", Protocol::Ecr, "\n 001.25LB\r>0\x03", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr a third line", Protocol::Ecr, "\n01.250KG\r\n00\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"ecr weight too large", Protocol::Ecr, "\n1234567.0KG\r\n00\r\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},

    // stx: weights, gross and net
    {"stx kg weight", Protocol::Stx, "\x02" "01.250\r", kKg, OK(0, 1250)},
    {"stx lb weight", Protocol::Stx, "\x02" "02.46\r", kLb, OK(0, 2460)},
    {"stx lb weight 0WW.WW", Protocol::Stx, "\x02" "002.46\r", kLb, OK(0, 2460)},
    {"stx leading spaces kg", Protocol::Stx, "\x02" "  1.250\r", kKg, OK(0, 1250)},
    {"stx leading spaces lb", Protocol::Stx, "\x02" "  2.46\r", kLb, OK(0, 2460)},
    {"stx net kg", Protocol::Stx, "\x02" "01.250N\r", kKg, OK(0, 1250)},
    {"stx net lb", Protocol::Stx, "\x02" "002.46N\r", kLb, OK(0, 2460)},
    {"stx net zero", Protocol::Stx, "\x02" "00.000N\r", kKg, ZERO},
    {"stx 2.455 lb", Protocol::Stx, "\x02" "02.455\r", kLb, OK(0, 2455),
     "Brecknell 3700LP 8213 table: <STX>XXX.XX<CR>, the weight as the display shows it"},
    {"stx 0.005 lb", Protocol::Stx, "\x02" "00.005\r", kLb, OK(0, 5), "Brecknell 3700LP 8213 table"},
    {"stx 1.235 lb", Protocol::Stx, "\x02" "01.235\r", kLb, OK(0, 1235), "Brecknell 3700LP 8213 table"},
    {"stx finer than 0.001 lb", Protocol::Stx, "\x02" "1.2355\r", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"stx zero", Protocol::Stx, "\x02" "00.000\r", kKg, ZERO},
    {"stx weight with units", Protocol::Stx, "\x02" "0002.46LB\r", kLb, OK(0, 2460)},
    // stx: status letters; bit 5 (net on 8217 scales) never decides
    {"stx ?A motion gross", Protocol::Stx, "\x02?A\r", kKg, OK(kMotion, 0)},
    {"stx ?a motion net", Protocol::Stx, "\x02?a\r", kLb, OK(kMotion, 0)},
    {"stx ?B over capacity gross", Protocol::Stx, "\x02?B\r", kLb, OK(kOver, 0)},
    {"stx ?b over capacity net", Protocol::Stx, "\x02?b\r", kKg, OK(kOver, 0)},
    {"stx ?D under zero gross", Protocol::Stx, "\x02?D\r", kKg, OK(kUnder, 0)},
    {"stx ?d under zero net", Protocol::Stx, "\x02?d\r", kLb, OK(kUnder, 0)},
    {"stx ?H outside zero range gross", Protocol::Stx, "\x02?H\r", kKg, FAILS(SER_ERR_ZERO)},
    {"stx ?h outside zero range net", Protocol::Stx, "\x02?h\r", kLb, FAILS(SER_ERR_ZERO)},
    {"stx ?P centre of zero gross", Protocol::Stx, "\x02?P\r", kLb, ZERO},
    {"stx ?p centre of zero net", Protocol::Stx, "\x02?p\r", kKg, ZERO},
    {"stx ?I motion before zero range", Protocol::Stx, "\x02?I\r", kKg, OK(kMotion, 0)},
    {"stx ?J over before zero range", Protocol::Stx, "\x02?J\r", kKg, OK(kOver, 0)},
    {"stx ?L under before zero range", Protocol::Stx, "\x02?L\r", kLb, OK(kUnder, 0)},
    {"stx ?C over and motion", Protocol::Stx, "\x02?C\r", kKg, OK(kOver, 0)},
    {"stx ?Q motion at centre of zero", Protocol::Stx, "\x02?Q\r", kKg, OK(kMotion, 0)},
    {"stx status with parity bit", Protocol::Stx, "\x02?\xc1\r", kKg, OK(kMotion, 0)},
    {"stx status without a state", Protocol::Stx, "\x02?@\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx status without bit 6", Protocol::Stx, "\x02?1\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx unknown command", Protocol::Stx, "\x02?\r", kKg, FAILS(SER_ERR_REFUSED)},
    {"stx two status characters", Protocol::Stx, "\x02?aa\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx whole number (grams)", Protocol::Stx, "\x02" "001250\r", kKg, FAILS(SER_ERR_UNITS)},
    {"stx two decimal points", Protocol::Stx, "\x02" "1.2.5\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx non-digits", Protocol::Stx, "\x02" "01.2#0\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx empty", Protocol::Stx, "\x02\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"stx lb units on a kg entry", Protocol::Stx, "\x02" "02.46LB\r", kKg, FAILS(SER_ERR_UNITS)},

    // scanner-scales: S14 and the state
    {"scanner lb weight", Protocol::Scanner, "S1440125\r", kLb, OK(0, 1250)},
    {"scanner kg weight", Protocol::Scanner, "S14401250\r", kKg, OK(0, 1250)},
    {"scanner heavy lb weight", Protocol::Scanner, "S1449999\r", kLb, OK(0, 99990)},
    {"scanner zero digits", Protocol::Scanner, "S1440000\r", kLb, ZERO},
    {"scanner cannot find zero", Protocol::Scanner, "S140\r", kKg, FAILS(SER_ERR_ZERO)},
    {"scanner motion", Protocol::Scanner, "S141\r", kLb, OK(kMotion, 0)},
    {"scanner over capacity", Protocol::Scanner, "S142\r", kKg, OK(kOver, 0)},
    {"scanner stable zero lb", Protocol::Scanner, "S143\r", kLb, ZERO},
    {"scanner stable zero kg", Protocol::Scanner, "S143\r", kKg, ZERO},
    {"scanner under zero", Protocol::Scanner, "S145\r", kLb, OK(kUnder, 0)},
    {"scanner pounds on a kg entry", Protocol::Scanner, "S1440125\r", kKg, FAILS(SER_ERR_UNITS)},
    {"scanner grams on a lb entry", Protocol::Scanner, "S14401250\r", kLb, FAILS(SER_ERR_UNITS)},
    {"scanner three digits", Protocol::Scanner, "S144125\r", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"scanner six digits", Protocol::Scanner, "S144012500\r", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"scanner a decimal point", Protocol::Scanner, "S14401.25\r", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"scanner unknown state", Protocol::Scanner, "S146\r", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"scanner digits after motion", Protocol::Scanner, "S1410125\r", kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"scanner no state", Protocol::Scanner, "S14\r", kLb, FAILS(SER_ERR_BAD_REPLY)},

    // cas: the weight block
    {"cas kg stable", Protocol::Cas, cas('S', ' ', "01.250", "kg"), kKg, OK(0, 1250)},
    {"cas lb stable", Protocol::Cas, cas('S', ' ', "002.46", "lb"), kLb, OK(0, 2460)},
    {"cas 0.005 lb", Protocol::Cas, cas('S', ' ', "00.005", "lb"), kLb, OK(0, 5),
     "Ohaus Aviator 7000 service manual, ENQ/DC1 format 1: weight W4W3.W2W1W0"},
    {"cas 1.235 lb", Protocol::Cas, cas('S', ' ', "01.235", "lb"), kLb, OK(0, 1235), "Ohaus Aviator 7000 service manual"},
    {"cas upper-case units", Protocol::Cas, cas('S', ' ', "01.250", "KG"), kKg, OK(0, 1250)},
    {"cas SOH 0x81, seven digits", Protocol::Cas, cas('S', ' ', "001.250", "kg", '\x81'), kKg, OK(0, 1250)},
    {"cas seven digits lb", Protocol::Cas, cas('S', ' ', "0002.46", "lb"), kLb, OK(0, 2460)},
    {"cas leading spaces", Protocol::Cas, cas('S', ' ', " 1.250", "kg"), kKg, OK(0, 1250)},
    {"cas zero", Protocol::Cas, cas('S', ' ', "00.000", "kg"), kKg, ZERO},
    {"cas unstable", Protocol::Cas, cas('U', ' ', "01.250", "kg"), kKg, OK(kMotion, 0)},
    {"cas unstable lb", Protocol::Cas, cas('U', ' ', "002.46", "lb"), kLb, OK(kMotion, 0)},
    {"cas overload", Protocol::Cas, cas('S', 'F', "FFFFFF", "kg"), kKg, OK(kOver, 0)},
    {"cas overload lb", Protocol::Cas, cas('U', 'F', "FFFFFF", "lb"), kLb, OK(kOver, 0)},
    {"cas negative", Protocol::Cas, cas('S', '-', "00.020", "kg"), kKg, OK(kUnder, 0)},
    {"cas grams", Protocol::Cas, cas('S', ' ', "01250.", "g "), kKg, OK(0, 1250)},
    {"cas bad BCC", Protocol::Cas, cas('S', ' ', "01.250", "kg", '\x01', true), kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"cas bad BCC lb", Protocol::Cas, cas('S', ' ', "002.46", "lb", '\x81', true), kLb, FAILS(SER_ERR_BAD_REPLY)},
    {"cas lb on a kg entry", Protocol::Cas, cas('S', ' ', "002.46", "lb"), kKg, FAILS(SER_ERR_UNITS)},
    {"cas kg on a lb entry", Protocol::Cas, cas('S', ' ', "01.250", "kg"), kLb, FAILS(SER_ERR_UNITS)},
    {"cas unknown state", Protocol::Cas, cas('X', ' ', "01.250", "kg"), kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"cas unknown sign", Protocol::Cas, cas('S', '+', "01.250", "kg"), kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"cas no decimal point", Protocol::Cas, cas('S', ' ', "001250", "kg"), kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"cas without EOT", Protocol::Cas, cas('S', ' ', "01.250", "kg").substr(0, 14) + "\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},

    // continuous lines
    {"continuous gross kg", Protocol::Continuous, "ST,GS,+  1.250kg\r\n", kKg, OK(0, 1250)},
    {"continuous net kg", Protocol::Continuous, "ST,NT,+  1.250kg\r\n", kKg, OK(0, 1250)},
    {"continuous gross lb", Protocol::Continuous, "ST,GS,+   2.46lb\r\n", kLb, OK(0, 2460)},
    {"continuous CR only", Protocol::Continuous, "ST,GS,+  1.250kg\r", kKg, OK(0, 1250)},
    {"continuous zero", Protocol::Continuous, "ST,GS,+  0.000kg\r\n", kKg, ZERO},
    {"continuous unstable", Protocol::Continuous, "US,GS,+  1.250kg\r\n", kKg, OK(kMotion, 0)},
    {"continuous unstable lb", Protocol::Continuous, "US,NT,+   2.46lb\r\n", kLb, OK(kMotion, 0)},
    {"continuous overload", Protocol::Continuous, "OL,GS,+999.999kg\r\n", kKg, OK(kOver, 0)},
    {"continuous overload lb", Protocol::Continuous, "OL,GS,  OL    lb\r\n", kLb, OK(kOver, 0)},
    {"continuous negative", Protocol::Continuous, "ST,GS,-  0.020kg\r\n", kKg, OK(kUnder, 0)},
    {"continuous device id and lamp", Protocol::Continuous, "ST,GS,1\xc0,  1.250 kg\r\n", kKg, OK(0, 1250)},
    {"continuous device id and lamp lb", Protocol::Continuous, "ST,NT,2\xe0,   2.46 lb\r\n", kLb, OK(0, 2460)},
    {"continuous grams", Protocol::Continuous, "ST,GS,+   1250 g\r\n", kKg, OK(0, 1250)},
    {"continuous lb on a kg entry", Protocol::Continuous, "ST,GS,+   2.46lb\r\n", kKg, FAILS(SER_ERR_UNITS)},
    {"continuous kg on a lb entry", Protocol::Continuous, "ST,GS,+  1.250kg\r\n", kLb, FAILS(SER_ERR_UNITS)},
    {"continuous unknown mode", Protocol::Continuous, "ST,XX,+  1.250kg\r\n", kKg, FAILS(SER_ERR_UNKNOWN_FORMAT)},
    {"continuous bad digits", Protocol::Continuous, "ST,GS,+  1.2a0kg\r\n", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"continuous no units", Protocol::Continuous, "ST,GS,+  1.250\r\n", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"continuous no weight", Protocol::Continuous, "ST,GS,\r\n", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"continuous net 0.876 kg", Protocol::Continuous, "ST,NT,+  0.876kg\r\n", kKg, OK(0, 876),
     "Salter Brecknell S122 manual: example 1, +0.876kg stable, net"},
    {"continuous unstable 1.568 lb", Protocol::Continuous, "US,NT,-  1.568lb\r\n", kLb, OK(kMotion, 0),
     "Salter Brecknell S122 manual: example 2, -1.568lb unstable, net"},
    {"continuous 1.568 lb", Protocol::Continuous, "ST,NT,+  1.568lb\r\n", kLb, OK(0, 1568),
     "Salter Brecknell S122 manual: lb, 8-byte data"},
    {"continuous plus out of range", Protocol::Continuous, "OL,GS,+            \r\n", kKg, OK(kOver, 0),
     "Kern KXS-TM manual: Plus OL"},
    {"continuous minus out of range", Protocol::Continuous, "OL,GS,-            \r\n", kLb, OK(kUnder, 0),
     "Kern KXS-TM manual: Minus OL"},
    {"continuous a tare line", Protocol::Continuous, "ST,TR,+012.3456  kg\r\n", kKg, FAILS(SER_ERR_UNKNOWN_FORMAT),
     "Kern KXS-TM manual: Tare"},
    {"continuous noise", Protocol::Continuous, "\x7f#&*\x15" "9999999\r\n", kKg, FAILS(SER_ERR_BAD_REPLY)},
    {"continuous without its end", Protocol::Continuous, "ST,GS,+  1.250kg", kKg, FAILS(SER_ERR_BAD_REPLY)},

    // continuous, A&D's standard format: header, data, unit
    {"a&d stable kg", Protocol::Continuous, "ST,+0001.234 kg\r\n", kKg, OK(0, 1234),
     "A&D GC series manual, A&D standard format: ST,+0001.234 kg"},
    {"a&d unstable kg", Protocol::Continuous, "US,+0001.234 kg\r\n", kKg, OK(kMotion, 0), "A&D GC series manual: US"},
    {"a&d out of range kg", Protocol::Continuous, "OL,+9999.999 kg\r\n", kKg, OK(kOver, 0),
     "A&D FG series user guide: out of range kg (+)"},
    {"a&d out of range below zero", Protocol::Continuous, "OL,-9999.999 kg\r\n", kKg, OK(kUnder, 0),
     "A&D EK-L manual: out of range (-)"},
    {"a&d balance overload", Protocol::Continuous, "OL,+9999999E+19\r\n", kKg, OK(kOver, 0),
     "A&D GH manual: overload, positive error"},
    {"a&d balance overload below zero", Protocol::Continuous, "OL,-9999999E+19\r\n", kLb, OK(kUnder, 0),
     "A&D GH manual: overload, negative error"},
    {"a&d negative kg", Protocol::Continuous, "ST,-0000.020 kg\r\n", kKg, OK(kUnder, 0), "A&D GC series manual: polarity"},
    {"a&d zero is positive", Protocol::Continuous, "ST,+0000.000 kg\r\n", kKg, ZERO,
     "A&D GC series manual: when data is zero, the polarity is positive"},
    {"a&d stable lb", Protocol::Continuous, "ST,+0001.235 lb\r\n", kLb, OK(0, 1235),
     "A&D FG series user guide: unit ' lb', decimal pound"},
    {"a&d 0.005 lb", Protocol::Continuous, "ST,+0000.005 lb\r\n", kLb, OK(0, 5), "A&D FG series user guide"},
    {"a&d unstable lb", Protocol::Continuous, "US,+0001.235 lb\r\n", kLb, OK(kMotion, 0), "A&D FG series user guide"},
    {"a&d out of range lb", Protocol::Continuous, "OL,+9999.999 lb\r\n", kLb, OK(kOver, 0), "A&D FG series user guide"},
    {"a&d comparison result", Protocol::Continuous, "ST,OK,+0001.234 kg\r\n", kKg, OK(0, 1234),
     "A&D GC series manual: weight data with comparison"},
    {"a&d no comparison result", Protocol::Continuous, "ST,--,+0001.234 kg\r\n", kKg, OK(0, 1234),
     "A&D GC series manual: -- no comparison result"},
    {"a&d two-character unit", Protocol::Continuous, "ST,+002.40kg\r\n", kKg, OK(0, 2400),
     "A&D HV-WP manual, format 2"},
    {"a&d grams at zero", Protocol::Continuous, "ST,+000000.0  g\r\n", kKg, ZERO, "A&D EK-L manual: data format"},
    {"a&d 0.1 g graduation", Protocol::Continuous, "ST,+001234.5  g\r\n", kKg, FAILS(SER_ERR_BAD_REPLY),
     "A&D EK-L manual: weight data gram"},
    {"a&d lb on a kg entry", Protocol::Continuous, "ST,+0001.235 lb\r\n", kKg, FAILS(SER_ERR_UNITS)},
    {"a&d kg on a lb entry", Protocol::Continuous, "US,+0001.234 kg\r\n", kLb, FAILS(SER_ERR_UNITS)},
    {"a&d ounces", Protocol::Continuous, "ST,+0012.345 oz\r\n", kLb, FAILS(SER_ERR_UNITS), "A&D EK-L manual: oz"},
    {"a&d stable count", Protocol::Continuous, "QT,+00001234 PC\r\n", kKg, FAILS(SER_ERR_UNITS),
     "A&D GC series manual: count data"},
    {"a&d unstable count", Protocol::Continuous, "US,+00001234 PC\r\n", kLb, FAILS(SER_ERR_UNITS),
     "A&D GC series manual: US, unstable weight or count data"},
    {"a&d percentage", Protocol::Continuous, "ST,+000123.4  %\r\n", kKg, FAILS(SER_ERR_UNITS),
     "A&D EK-L manual: percentage data"},
    {"a&d bad digits", Protocol::Continuous, "ST,+0001.2#4 kg\r\n", kKg, FAILS(SER_ERR_BAD_REPLY)},
    // continuous: lines of other formats, read by no decoder here
    {"a&d DP format", Protocol::Continuous, "WT   +123.45  g\r\n", kKg, FAILS(SER_ERR_UNKNOWN_FORMAT),
     "A&D GX-A/GF-A communication manual: DP format"},
    {"a&d NU format", Protocol::Continuous, "+0001.278\r\n", kKg, FAILS(SER_ERR_UNKNOWN_FORMAT),
     "A&D FX-i manual: NU format"},
    {"a&d CSV format", Protocol::Continuous, "ST,+0001.278, ct\r\n", kKg, FAILS(SER_ERR_UNKNOWN_FORMAT),
     "A&D FX-i manual: CSV format"},
    // dialog: what the acquire's status request and the probe hear (the
    // weighings themselves are tests/devicecontrol/serial/test_dialog.cpp's)
    {"dialog status: no error", Protocol::Dialog04, "\x02" "09\x1b" "00\x03", kKg, OK(SCALE_FLAG_NOT_READY, 0),
     "Mettler Toledo DIVA service manual p. 54: record 09"},
    {"dialog status: in motion, lb", Protocol::Dialog04, "\x02" "09\x1b" "20\x03", kLb, OK(kMotion, 0)},
    {"dialog status: general error", Protocol::Dialog06, "\x02" "09\x1b" "01\x03", kKg, FAILS(SER_ERR_SCALE_ERROR)},
    {"dialog result", Protocol::Dialog06, "\x02" "02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309\x03", kKg,
     OK(0, 1234), "Mettler Toledo DIVA service manual p. 54: record 02"},
    {"dialog ACK", Protocol::Dialog04, "\x06", kKg, OK(SCALE_FLAG_NOT_READY, 0)},
    {"dialog noise", Protocol::Dialog06, "\x7f#&*9999\x03", kKg, FAILS(SER_ERR_BAD_REPLY)},
};

// Compares one decoded frame with its row, for weighings and zero replies alike. It returns void
// because ASSERT_EQ leaves the function by a plain return. That return ends this helper only, so
// the calling loop goes on to the next row, and the caller's SCOPED_TRACE names the row that
// failed.
void expect_decoded(const Decoded& d, bool kilogram, bool ok, uint16_t flags, int32_t value, long error,
                    bool stableZero) {
    // Checked first and fatal here: a record and a failed read fill different fields, so comparing
    // the rest after a mismatch would only add misleading failures.
    ASSERT_EQ(d.ok, ok) << d.why;
    if (ok) {
        // The mask takes out SCALE_FLAG_THOUSANDTHS, which pound records carry beside their state.
        // Without it, "02.46LB" would not match the 0 of its row.
        EXPECT_EQ(d.record.Flags & kScaleStateFlags, flags);
        // Every record of a pound entry counts thousandths, whatever its state.
        EXPECT_EQ(d.record.Flags & SCALE_FLAG_THOUSANDTHS, kilogram ? 0 : SCALE_FLAG_THOUSANDTHS);
        // Rows with a state expect 0 even if the frame held digits: "01.250KG" with the motion
        // status must not pass on 1250 as a weight.
        EXPECT_EQ(d.record.Value, value);
        // Tells a settled zero from other records whose value is 0, which the two checks above
        // cannot do for a record without state bits.
        EXPECT_EQ(d.stableZero, stableZero);
    } else {
        EXPECT_EQ(d.error, error) << d.why;
        // A failed read must say why in words as well as by its number, whichever error it is.
        EXPECT_FALSE(d.why.empty());
    }
}

}  // namespace

// Frames go straight to decode, with no scan before them. A row that lacks its end, such as the
// continuous line without CR, therefore shows that decode refuses a partial frame by itself and
// does not lean on scan.
TEST(ScaleProtocol, FramesDecodeToRecordsOrFailedReads) {
    for (const FrameCase& c : kFrames) {
        // The source is null for rows taken from no manual, and a std::string must not be built
        // from a null pointer, hence the test before it is added to the trace.
        SCOPED_TRACE(std::string(c.name) + (c.source ? std::string(" (") + c.source + ")" : ""));
        // The unit is passed twice: the decoder judges the frame's units by it, and the helper
        // uses it to decide whether the record must carry the thousandths flag.
        expect_decoded(Def(c.protocol).decode(c.frame, c.kilogram), c.kilogram, c.ok, c.flags, c.value, c.error,
                       c.stableZero);
    }
}

// The reply to a zero request: done (at zero already, or not yet), or
// refused, which is a failure and never reported as done.
TEST(ScaleProtocol, ZeroRepliesTellDoneFromRefused) {
    // An 8213 scale answers "Z" with its status whether it zeroed or not.
    constexpr const char* k8213 = "Brecknell 67xxU service manual, 8213: Z -> <STX>?[status]<CR>, status bits";
    // The same bytes can mean something else here than in kFrames. "\n00\r\x03" is a zero error as
    // a weight reply but "done, not at zero yet" after a zero request; "\x02?A\r" is a motion
    // record there and a refusal here; "\x02?@\r" is a bad reply there and a refusal here. Broken
    // hardware and unknown commands keep their own errors.
    const FrameCase cases[] = {
        {"stx done, centre of zero", Protocol::Stx, "\x02?P\r", kKg, ZERO, k8213},
        {"stx done, centre of zero, net", Protocol::Stx, "\x02?p\r", kLb, ZERO, k8213},
        {"stx not zeroed: no centre of zero", Protocol::Stx, "\x02?@\r", kKg, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused under zero", Protocol::Stx, "\x02?D\r", kKg, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused in motion", Protocol::Stx, "\x02?A\r", kKg, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused in motion, net", Protocol::Stx, "\x02?a\r", kLb, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused over capacity", Protocol::Stx, "\x02?B\r", kKg, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused over capacity, 8213 bit 5", Protocol::Stx, "\x02?b\r", kLb, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused outside zero range", Protocol::Stx, "\x02?H\r", kKg, FAILS(SER_ERR_ZERO_REFUSED),
         "Rice Lake BenchPro manual, 8213 status bit 3"},
        {"stx refused outside zero range, net", Protocol::Stx, "\x02?h\r", kLb, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx refused, motion at centre of zero", Protocol::Stx, "\x02?Q\r", kKg, FAILS(SER_ERR_ZERO_REFUSED), k8213},
        {"stx command unknown", Protocol::Stx, "\x02?\r", kKg, FAILS(SER_ERR_REFUSED)},
        {"stx answered with a zero weight", Protocol::Stx, "\x02" "00.000\r", kKg, ZERO},
        {"stx answered with a weight", Protocol::Stx, "\x02" "01.250\r", kKg, FAILS(SER_ERR_ZERO_REFUSED)},
        {"stx answered with a weight under zero", Protocol::Stx, "\x02" "-0.020\r", kLb, FAILS(SER_ERR_ZERO_REFUSED)},
        {"stx not a frame", Protocol::Stx, "\x02?P", kKg, FAILS(SER_ERR_BAD_REPLY)},
        {"ecr done at zero", Protocol::Ecr, "\n20\r\x03", kKg, ZERO},
        {"ecr done at zero, 4-byte chain", Protocol::Ecr, "\nS2pp0\r\x03", kLb, ZERO},
        {"ecr done, not at zero yet", Protocol::Ecr, "\n00\r\x03", kKg, OK(0, 0)},
        {"ecr refused in motion", Protocol::Ecr, "\n10\r\x03", kKg, FAILS(SER_ERR_ZERO_REFUSED)},
        {"ecr refused over capacity", Protocol::Ecr, "\n02\r\x03", kLb, FAILS(SER_ERR_ZERO_REFUSED)},
        {"ecr refused, initial zero error", Protocol::Ecr, "\n0p8\r\x03", kKg, FAILS(SER_ERR_ZERO_REFUSED)},
        {"ecr RAM error", Protocol::Ecr, "\n40\r\x03", kKg, FAILS(SER_ERR_MEMORY)},
        {"ecr command unknown", Protocol::Ecr, "\n?\r\x03", kKg, FAILS(SER_ERR_REFUSED)},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.source ? std::string(" (") + c.source + ")" : ""));
        // A protocol without a zero command may leave this pointer null. The assertion stands in
        // the test body, so it ends the whole test before the next statement could call through a
        // null pointer.
        ASSERT_NE(Def(c.protocol).decodeZeroReply, nullptr);
        // Uses the same comparison as the weighings, so a zero reply also has to carry the
        // thousandths flag on a pound entry, as the row "ecr done at zero, 4-byte chain" does.
        expect_decoded(Def(c.protocol).decodeZeroReply(c.frame, c.kilogram), c.kilogram, c.ok, c.flags, c.value,
                       c.error, c.stableZero);
    }
    // A refusal names every state that kept the scale from zeroing.
    const Decoded both = Def(Protocol::Stx).decodeZeroReply("\x02?C\r", kKg);
    // 'C' is 0x43: bit 0 for motion (as in ?A), bit 1 for over capacity (as in ?B), and bit 6,
    // which every status letter has. A weighing turns it into the single state kOver; the zero
    // reply has to name both.
    EXPECT_EQ(both.error, SER_ERR_ZERO_REFUSED);
    // Fixes both the wording and the order of the states, lowest bit first, so rewording the
    // reason in the decoder breaks this line.
    EXPECT_NE(both.why.find("in motion, over capacity"), std::string::npos) << both.why;
}

// Checks where scan places a frame in a buffer of received bytes, apart from what the frame means.
// Complete and Unsolicited come with a position; Incomplete asks for more bytes; Malformed gives
// the buffer up once it can no longer become a frame or has passed the protocol's bound.
TEST(ScaleProtocol, FramesAreFoundBehindStrayBytes) {
    struct ScanCase {
        const char* name;
        Protocol protocol;
        std::string bytes;
        Scan scan;
        // Counted in bytes from the start of the buffer. Rows that expect Incomplete or Malformed
        // hold 0, 0 as filler, which the loop does not compare.
        std::size_t start, length;
    };
    // Blocks whose check character looks like the end of a frame. The first ends in 03 03 04, so
    // its first 15 bytes already end in two ETX and must still be Incomplete; the second ends in
    // 04 03 04. A scan that stopped at the first ETX or EOT would cut both short.
    const std::string casEtx = cas_with_bcc(0x03), casEot = cas_with_bcc(0x04);
    // The usual block of 15 bytes. The rows put an ACK or a second SOH before it, which must move
    // the start to 1 and leave the length alone.
    const std::string casBlock = cas('S', ' ', "01.250", "kg");
    // Starts count the stray bytes passed over: "W\r" puts the ecr frame at 2, and "1.250kg\r\n"
    // puts the next continuous line at 9. Where bytes follow the frame, only the first frame is
    // reported, so the barcode row gives 0 and 18 although a weight comes after it. Pairs such as
    // 20 and 41 bytes of noise show both sides of a length bound.
    const ScanCase cases[] = {
        {"ecr nothing yet", Protocol::Ecr, "", Scan::Incomplete, 0, 0},
        {"ecr first half of a split frame", Protocol::Ecr, "\n01.25", Scan::Incomplete, 0, 0},
        {"ecr up to the last CR", Protocol::Ecr, "\n01.250KG\r\n00\r", Scan::Incomplete, 0, 0},
        {"ecr whole", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", Scan::Complete, 0, 15},
        {"ecr whole and more", Protocol::Ecr, "\n02\r\x03\n02", Scan::Complete, 0, 5},
        {"ecr echoed W", Protocol::Ecr, "W\r\n01.250KG\r\n00\r\x03", Scan::Complete, 2, 15},
        {"ecr echoed S", Protocol::Ecr, "S\r\n02\r\x03", Scan::Complete, 2, 5},
        {"ecr echoed W before a 4-byte chain", Protocol::Ecr, "W\r\n^^^^^^KG\r\n0rp0\r\x03", Scan::Complete, 2, 17},
        {"ecr noise before the frame", Protocol::Ecr, "xx\n01.250KG\r\n00\r\x03", Scan::Complete, 2, 15},
        {"ecr stray LF before the frame", Protocol::Ecr, "\n\n01.250KG\r\n00\r\x03", Scan::Complete, 1, 15},
        {"ecr stray ETX before the frame", Protocol::Ecr, "\x03\n02\r\x03", Scan::Complete, 1, 5},
        {"ecr too long without ETX", Protocol::Ecr, "\n" + std::string(40, '0'), Scan::Malformed, 0, 0},
        {"ecr noise only, past the bound", Protocol::Ecr, std::string(41, 'x'), Scan::Malformed, 0, 0},
        {"ecr noise only, within the bound", Protocol::Ecr, std::string(20, 'x'), Scan::Incomplete, 0, 0},
        {"stx first half", Protocol::Stx, "\x02" "01.", Scan::Incomplete, 0, 0},
        {"stx whole", Protocol::Stx, "\x02" "01.250\r", Scan::Complete, 0, 8},
        {"stx echoed W", Protocol::Stx, "W\x02" "01.250\r", Scan::Complete, 1, 8},
        {"stx echoed W before a status", Protocol::Stx, "W\x02?A\r", Scan::Complete, 1, 4},
        {"stx noise before the frame", Protocol::Stx, "\x7f\x02" "01.250\r", Scan::Complete, 1, 8},
        {"stx a frame begun again", Protocol::Stx, "\x02" "01\x02" "01.250\r", Scan::Complete, 3, 8},
        {"stx too long", Protocol::Stx, "\x02" + std::string(30, '1'), Scan::Malformed, 0, 0},
        {"stx too long with CR", Protocol::Stx, "\x02" + std::string(30, '1') + "\r", Scan::Malformed, 0, 0},
        {"stx noise only, past the bound", Protocol::Stx, std::string(21, 'W'), Scan::Malformed, 0, 0},
        {"scanner whole", Protocol::Scanner, "S1440125\r", Scan::Complete, 0, 9},
        {"scanner half", Protocol::Scanner, "S144", Scan::Incomplete, 0, 0},
        {"scanner only the S", Protocol::Scanner, "S", Scan::Incomplete, 0, 0},
        {"scanner barcode", Protocol::Scanner, "S08A0123456789012\rS1440125\r", Scan::Unsolicited, 0, 18},
        {"scanner EAN-13 barcode alone", Protocol::Scanner, "S08F4006381333931\r", Scan::Unsolicited, 0, 18},
        {"scanner barcode half", Protocol::Scanner, "S08A01234", Scan::Incomplete, 0, 0},
        {"scanner another reply", Protocol::Scanner, "S00\r", Scan::Unsolicited, 0, 4},
        {"scanner stray LF", Protocol::Scanner, "\nS141\r", Scan::Complete, 1, 5},
        {"scanner stray S", Protocol::Scanner, "xSxS141\r", Scan::Complete, 3, 5},
        {"scanner too long", Protocol::Scanner, "S08" + std::string(130, 'A'), Scan::Malformed, 0, 0},
        {"cas whole", Protocol::Cas, casBlock, Scan::Complete, 0, 15},
        {"cas after the handshake's ACK", Protocol::Cas, "\x06" + casBlock, Scan::Complete, 1, 15},
        {"cas seven digits", Protocol::Cas, cas('S', ' ', "001.250", "kg", '\x81'), Scan::Complete, 0, 16},
        {"cas BCC equal to ETX", Protocol::Cas, casEtx, Scan::Complete, 0, 16},
        {"cas BCC equal to EOT", Protocol::Cas, casEot, Scan::Complete, 0, 16},
        {"cas BCC equal to ETX, first 15 bytes", Protocol::Cas, casEtx.substr(0, 15), Scan::Incomplete, 0, 0},
        {"cas half", Protocol::Cas, casBlock.substr(0, 9), Scan::Incomplete, 0, 0},
        {"cas no ETX EOT where the block ends", Protocol::Cas, "\x01\x02" + std::string(14, '0'), Scan::Malformed, 0, 0},
        {"cas a stray SOH", Protocol::Cas, "\x01" + casBlock, Scan::Complete, 1, 15},
        {"continuous whole", Protocol::Continuous, "ST,GS,+  1.250kg\r\n", Scan::Complete, 0, 18},
        {"continuous CR at the end", Protocol::Continuous, "ST,GS,+  1.250kg\r", Scan::Complete, 0, 17},
        {"continuous caught mid-line", Protocol::Continuous, "1.250kg\r\nST,GS,+  1.250kg\r\n", Scan::Complete, 9, 18},
        {"continuous LF left of the line before", Protocol::Continuous, "\nUS,GS,+  1.250kg\r\n", Scan::Complete, 1, 18},
        {"continuous half", Protocol::Continuous, "ST,GS,+  1.", Scan::Incomplete, 0, 0},
        {"continuous a state begun", Protocol::Continuous, "0kg\r\nS", Scan::Incomplete, 0, 0},
        {"continuous noise past the bound", Protocol::Continuous, std::string(41, 'x'), Scan::Malformed, 0, 0},
        {"continuous too long", Protocol::Continuous, "ST,GS," + std::string(40, '1'), Scan::Malformed, 0, 0},
        {"continuous A&D line whole", Protocol::Continuous, "ST,+0001.234 kg\r\n", Scan::Complete, 0, 17},
        {"continuous A&D line caught mid-line", Protocol::Continuous, "234 kg\r\nUS,+0001.234 kg\r\n", Scan::Complete, 8,
         17},
        {"continuous empty lines", Protocol::Continuous, "\r\n\r\nOL,+9999.999 kg\r\n", Scan::Complete, 4, 17},
        // A line in a format this protocol does not read is still a line,
        // once a line end shows where it starts.
        {"continuous another format after a line end", Protocol::Continuous, "\r\nWT   +123.45  g\r\n", Scan::Complete,
         2, 17},
        {"continuous another format after a line", Protocol::Continuous, "kg\r\n+0001.278\r\n", Scan::Complete, 4, 11},
        {"continuous another format at the start", Protocol::Continuous, "WT   +123.45  g\r\nST,+0001.234 kg\r\n",
         Scan::Complete, 17, 17},
        {"continuous another format, its end not yet", Protocol::Continuous, "\nWT   +123.4", Scan::Incomplete, 0, 0},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Scan gets the whole buffer and returns offsets into it; nothing is removed, so passing
        // over what was found is the caller's task.
        const Found f = Def(c.protocol).scan(c.bytes);
        EXPECT_EQ(f.scan, c.scan) << f.why;
        // A position has a meaning only for a frame that was found. An unsolicited one needs it
        // just as much, since the caller steps over it by start plus length.
        if (c.scan == Scan::Complete || c.scan == Scan::Unsolicited) {
            EXPECT_EQ(f.start, c.start);
            EXPECT_EQ(f.length, c.length);
        }
        // Giving up on the bytes has to come with a reason. Incomplete needs none, because more
        // bytes may still settle it.
        if (c.scan == Scan::Malformed) {
            EXPECT_FALSE(f.why.empty());
        }
    }
}

// A frame arriving a byte at a time is found exactly once, when its last
// byte is there, and decodes as it does whole.
TEST(ScaleProtocol, SplitFramesCompleteOnTheirLastByte) {
    // Each frame here must end on the byte that completes it. The continuous lines therefore stop
    // at CR: the scan calls a line complete there, so with CR LF it would be complete one byte
    // early and the check below would fail.
    const struct {
        Protocol protocol;
        std::string frame;
        bool kilogram;
        // -1 stands for "do not compare": the weight in the cas_with_bcc blocks comes out of a
        // search, and only their layout matters here.
        int32_t value;
    } frames[] = {
        {Protocol::Ecr, "\n01.250KG\r\n00\r\x03", kKg, 1250},
        {Protocol::Ecr, "\n02.46LB\r\n0pp0\r\x03", kLb, 2460},
        {Protocol::Stx, "\x02" "01.250\r", kKg, 1250},
        {Protocol::Stx, "\x02" "002.46N\r", kLb, 2460},
        {Protocol::Scanner, "S14401250\r", kKg, 1250},
        {Protocol::Cas, cas('S', ' ', "01.250", "kg"), kKg, 1250},
        {Protocol::Cas, cas_with_bcc(0x03), kKg, -1},
        {Protocol::Cas, cas_with_bcc(0x04), kKg, -1},
        {Protocol::Cas, cas('S', ' ', "0002.46", "lb", '\x81'), kLb, 2460},
        {Protocol::Continuous, "ST,GS,+  1.250kg\r", kKg, 1250},
        {Protocol::Continuous, "ST,+0001.235 lb\r", kLb, 1235},
    };
    for (const auto& f : frames) {
        // The brackets are needed: name is a C string, and two C strings cannot be added. Joining
        // ": " to the std::string first makes the outer sum a string too.
        SCOPED_TRACE(Def(f.protocol).name + (": " + f.frame));
        std::string got;
        for (std::size_t i = 0; i < f.frame.size(); ++i) {
            // The scan gets everything received so far each time, not the new byte alone, the way
            // a reader's buffer grows.
            got += f.frame[i];
            const Found found = Def(f.protocol).scan(got);
            // For the first frame, 15 bytes long, this means Incomplete fourteen times and
            // Complete at i = 14. It is fatal, because after one wrong answer the later ones say
            // nothing new.
            ASSERT_EQ(found.scan, i + 1 == f.frame.size() ? Scan::Complete : Scan::Incomplete) << "after byte " << i;
        }
        // The whole buffer can be decoded without cutting, since these frames have no stray bytes
        // before them.
        const Decoded d = Def(f.protocol).decode(got, f.kilogram);
        ASSERT_TRUE(d.ok) << d.why;
        if (f.value >= 0) {
            EXPECT_EQ(d.record.Value, f.value);
        }
    }
}

// Whatever arrives, a scan stays inside the bytes it was given and a decode
// answers (a record or a failed read) without throwing: every cut of every
// frame in the tables, and noise from a fixed seed.
TEST(ScaleProtocol, AnyBytesAreScannedAndDecodedSafely) {
    // All inputs are gathered first, each with the protocol that has to cope with it, so cut
    // frames and noise pass through the same checks below.
    std::vector<std::pair<Protocol, std::string>> inputs;
    // The limit is inclusive, so each frame appears empty, at every partial length and whole: 15
    // bytes give 16 inputs. New rows in kFrames are covered without a change here.
    for (const FrameCase& c : kFrames)
        for (std::size_t n = 0; n <= c.frame.size(); ++n) inputs.emplace_back(c.protocol, c.frame.substr(0, n));
    // A constant start makes the noise the same on every run, so a failure can be repeated.
    // Changing it changes every noise input after it.
    uint32_t seed = 20261224;
    // 2000 strings with lengths running from 0 to 199, ten of each. The longer ones go well past
    // the scan bounds that the tables test, such as 41 bytes for ecr.
    for (int i = 0; i < 2000; ++i) {
        std::string noise(static_cast<std::size_t>(i % 200), '\0');
        for (char& ch : noise) {
            // A linear congruential step. The arithmetic is unsigned and wraps at 32 bits, which
            // the language defines; with a signed type the overflow would be undefined.
            seed = seed * 1103515245u + 12345u;
            // Takes the top eight bits, because the low bits of such a generator repeat after very
            // few steps: the lowest one simply alternates.
            ch = static_cast<char>(seed >> 24);
        }
        // The number of protocols, which holds only while kProtocols is a true array whose size is
        // visible here. A protocol added to that array gets its share of the noise without a
        // change.
        constexpr int kCount = sizeof devconfig::kProtocols / sizeof devconfig::kProtocols[0];
        // The protocols take turns, so one kind of noise is not tied to one decoder.
        inputs.emplace_back(devconfig::kProtocols[i % kCount], noise);
    }
    for (const auto& [protocol, bytes] : inputs) {
        const serialproto::ProtocolDef& d = Def(protocol);
        // Declared outside the macro because ASSERT_NO_THROW wraps its statement in a block of its
        // own, and the checks below need the result.
        Found f;
        ASSERT_NO_THROW(f = d.scan(bytes)) << d.name;
        if (f.scan == Scan::Complete || f.scan == Scan::Unsolicited) {
            // A found frame of length 0 would keep a caller that skips unsolicited frames on the
            // same spot for ever, as the loop in TheReplyIsFoundBehindWhatIsNotIt shows.
            ASSERT_GT(f.length, 0u) << d.name;
            // Keeps the frame inside the bytes given. A caller cuts the frame out by these two
            // numbers, and they must not reach past what was received.
            ASSERT_LE(f.start + f.length, bytes.size()) << d.name;
            // Ties the table's maxFrame to what scan really accepts: raising a length limit in a
            // scan without raising maxFrame fails here.
            ASSERT_LE(f.length, d.maxFrame) << d.name;
        }
        // Decode is given the raw input, not the part scan found, and in both units. It has to
        // turn empty, cut and meaningless bytes into an answer by its own checks.
        for (bool kilogram : {true, false}) {
            Decoded r;
            ASSERT_NO_THROW(r = d.decode(bytes, kilogram)) << d.name;
            if (!r.ok) {
                // 0 is the error value that goes with a good record, so a failure reporting 0
                // could pass for success.
                ASSERT_NE(r.error, 0) << d.name;
            }
            // The pointer is null where the protocol has no zero reply to decode. The result is
            // dropped on purpose: what counts here is that the call returns without throwing.
            if (d.decodeZeroReply) {
                ASSERT_NO_THROW(d.decodeZeroReply(bytes, kilogram)) << d.name;
            }
        }
    }
}

// What the table says of each protocol agrees with the configuration, and
// the requests are those the scales know.
TEST(ScaleProtocol, TableAgreesWithTheConfiguration) {
    // What each protocol sends, written out by hand as the expected value. A null request means
    // that the protocol has none, which is different from an empty string.
    struct Row {
        Protocol protocol;
        const char* weight;
        const char* status;
        const char* zero;
        const char* handshake;
        bool continuous;
    };
    // The loop goes over these rows, not over the list of protocols, so a new protocol is checked
    // only after it gets a row of its own. Scanner and cas share one request for weight and
    // status; a continuous scale is sent nothing at all.
    const Row rows[] = {
        {Protocol::Ecr, "W\r", "S\r", "Z\r", nullptr, false},
        {Protocol::Stx, "W", "W", "Z", nullptr, false},
        {Protocol::Scanner, "S14\r", "S14\r", nullptr, nullptr, false},
        {Protocol::Cas, "\x11", "\x11", nullptr, "\x05", false},
        {Protocol::Continuous, nullptr, nullptr, nullptr, nullptr, true},
        // A checkout scale's read is the price dialogue; the acquire and the
        // probe send the status request (record 08), which starts no weighing.
        {Protocol::Dialog04, "\x04\x02" "08\x03", "\x04\x02" "08\x03", nullptr, nullptr, false},
        {Protocol::Dialog06, "\x04\x02" "08\x03", "\x04\x02" "08\x03", nullptr, nullptr, false},
    };
    // Equal pointers cover the case where both are null. strcmp runs only when neither is, since
    // it must not be given a null pointer; one null against a text falls through to false.
    auto same = [](const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); };
    for (const Row& r : rows) {
        const serialproto::ProtocolDef& d = Def(r.protocol);
        SCOPED_TRACE(d.name);
        // Shows that Def returned the entry asked for. If it looks entries up by position, a table
        // in the wrong order is caught here first.
        EXPECT_EQ(d.id, r.protocol);
        // Compares the characters, not the pointers, as the name in the protocol table and the
        // configuration's name may be two separate literals.
        EXPECT_STREQ(d.name, devconfig::ProtocolName(r.protocol));
        EXPECT_TRUE(same(d.weightRequest, r.weight));
        EXPECT_TRUE(same(d.statusRequest, r.status));
        EXPECT_TRUE(same(d.zeroRequest, r.zero));
        EXPECT_TRUE(same(d.handshake, r.handshake));
        EXPECT_EQ(d.continuous, r.continuous);
        // The same fact is held in two places: a null request in the protocol table and a yes or
        // no in the configuration. Scanner, for example, has a null zero request, so
        // HasZeroCommand must be false for it.
        EXPECT_EQ(d.zeroRequest != nullptr, devconfig::HasZeroCommand(r.protocol));
        EXPECT_EQ(d.computesPrice, devconfig::ComputesPrice(r.protocol));
        EXPECT_EQ(d.checksumDialogue, devconfig::HasChecksumDialogue(r.protocol));
        // The usual line settings are reachable through the protocol table and through the
        // configuration. Comparing them field by field stops one from being changed without the
        // other.
        const devconfig::LineDefaults& line = devconfig::DefaultLine(r.protocol);
        EXPECT_EQ(d.line.baudRate, line.baudRate);
        EXPECT_EQ(d.line.dataBits, line.dataBits);
        EXPECT_EQ(d.line.parity, line.parity);
        EXPECT_EQ(d.line.stopBits, line.stopBits);
        EXPECT_EQ(d.line.replyTimeoutMs, line.replyTimeoutMs);
        // Callers use scan and decode without testing them first, unlike decodeZeroReply, so every
        // protocol here has to supply both.
        EXPECT_NE(d.scan, nullptr);
        EXPECT_NE(d.decode, nullptr);
        EXPECT_GT(d.maxFrame, 0u);
    }
    // The ACK a cas scale answers to the ENQ of the handshake. The same byte left before a weight
    // block is passed over by scan, as the row "cas after the handshake's ACK" expects.
    EXPECT_EQ(Def(Protocol::Cas).handshakeReply, '\x06');
}

// The two-protocol callers' functions find the reply behind stray bytes and
// barcodes, and decode it.
TEST(ScaleProtocol, TheReplyIsFoundBehindWhatIsNotIt) {
    const struct {
        Protocol protocol;
        std::string bytes;
        // Counted in the whole buffer: for the scanner row the barcode takes 18 bytes and the
        // reply 10, which makes 28.
        std::size_t end;  // where the reply ends
        int32_t value;
    } cases[] = {
        {Protocol::Ecr, "W\r\n01.250KG\r\n00\r\x03", 17, 1250},
        {Protocol::Stx, "W\x02" "01.250\r", 9, 1250},
        {Protocol::Scanner, "S08A0123456789012\rS14401250\r", 28, 1250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto& def = serialproto::Def(c.protocol);
        // As the serial device reads: unsolicited frames are passed over.
        std::size_t offset = 0;
        Found f;
        for (;;) {
            // The scan sees only the bytes from offset on, so its start counts from there. Adding
            // offset on the next line turns it back into a position in the whole buffer, which the
            // cut for decode relies on.
            f = def.scan(c.bytes.substr(offset));
            f.start += offset;
            if (f.scan != Scan::Unsolicited) break;
            // Steps over the barcode and scans again. In the scanner row the first pass finds 0
            // and 18, so offset becomes 18; the second finds the reply at 18 with length 10 and
            // the loop ends. It moves on only because an unsolicited frame is never empty.
            offset = f.start + f.length;
        }
        // Fatal, because the bytes cut out below mean nothing unless a whole frame was found.
        ASSERT_EQ(f.scan, Scan::Complete) << f.why;
        EXPECT_EQ(f.start + f.length, c.end);
        const Decoded d = def.decode(c.bytes.substr(f.start, f.length), kKg);
        ASSERT_TRUE(d.ok) << d.why;
        EXPECT_EQ(d.record.Value, c.value);
    }
}

TEST(DeviceConfig, ValuesThatCannotWorkAreRefused) {
    // Shared by the ports and the framings. Only the ports have a normalised form to compare; the
    // framings leave it empty.
    struct Case {
        const char* text;
        bool ok;
        const char* normalised;
    };
    // Accepted are COM1 to COM256 in any case, returned in capitals. The number must be written
    // plainly: "COM05" is refused, as are a device path and anything after the digits, so one port
    // has one spelling.
    const Case ports[] = {{"COM5", true, "COM5"}, {"com12", true, "COM12"}, {"COM256", true, "COM256"},
                          {"COM0", false, ""},    {"COM257", false, ""},    {"COM05", false, ""},
                          {"LPT1", false, ""},    {"COM", false, ""},       {"\\\\.\\COM5", false, ""},
                          {"COM5x", false, ""}};
    for (const Case& c : ports) {
        SCOPED_TRACE(c.text);
        std::string out, why;
        EXPECT_EQ(devconfig::ParseComPort(c.text, &out, &why), c.ok);
        // The output is compared only after a success; a refusal must give its reason instead.
        if (c.ok) EXPECT_EQ(out, c.normalised);
        else EXPECT_FALSE(why.empty());
    }
    // Shows only which texts are accepted: 7 or 8 data bits, a parity letter in either case, and
    // nothing after the stop bits, not even a blank. How an accepted framing comes out is compared
    // through FramingText in the registry test.
    const Case framings[] = {{"7E1", true, ""}, {"8N1", true, ""}, {"7o2", true, ""}, {"9N1", false, ""},
                             {"8X1", false, ""}, {"8N3", false, ""}, {"8N", false, ""}, {"8N1 ", false, ""}};
    for (const Case& c : framings) {
        SCOPED_TRACE(c.text);
        uint8_t bits = 0, stop = 0;
        char parity = 0;
        std::string why;
        EXPECT_EQ(devconfig::ParseFraming(c.text, &bits, &parity, &stop, &why), c.ok);
    }
    // Names match in any case but must be whole, so "scanners" is refused. Refused rows name Ecr
    // only to fill the field, which is not compared for them.
    const struct {
        const char* text;
        bool ok;
        Protocol protocol;
    } protocols[] = {{"ecr", true, Protocol::Ecr},          {"STX", true, Protocol::Stx},
                     {"scanner", true, Protocol::Scanner},  {"Cas", true, Protocol::Cas},
                     {"continuous", true, Protocol::Continuous}, {"dialog04", true, Protocol::Dialog04},
                     {"Dialog06", true, Protocol::Dialog06},     {"dialog02", false, Protocol::Ecr},
                     {"toledo", false, Protocol::Ecr},
                     {"", false, Protocol::Ecr},            {"scanners", false, Protocol::Ecr}};
    for (const auto& c : protocols) {
        SCOPED_TRACE(c.text);
        Protocol p = Protocol::Ecr;
        std::string why;
        EXPECT_EQ(devconfig::ParseProtocol(c.text, &p, &why), c.ok);
        if (c.ok) {
            EXPECT_EQ(p, c.protocol);
        } else {
            // None of the refused texts contains "continuous", so finding it shows that the reason
            // lists the names one may use and does not merely repeat the bad one.
            EXPECT_NE(why.find("continuous"), std::string::npos) << why;
        }
    }
    // Not a plain range check: 9601 lies inside 300 to 115200 and is still refused. 299 and 128000
    // stand just outside the two ends, and 0 must not slip through as "not given".
    const struct {
        uint32_t baud;
        bool ok;
    } bauds[] = {{110, false}, {150, false}, {299, false}, {300, true},     {1200, true},   {9600, true},
                 {9601, false}, {19200, true}, {115200, true}, {128000, false}, {230400, false}, {0, false}};
    for (const auto& c : bauds) {
        SCOPED_TRACE(c.baud);
        std::string why;
        EXPECT_EQ(devconfig::CheckBaud(c.baud, &why), c.ok);
        if (!c.ok) {
            // The reason names the permitted range for every refused rate, 9601 included.
            EXPECT_NE(why.find("300 to 115200"), std::string::npos) << why;
        }
    }
    // Each of the three numbers becomes two lower-case hex digits, padded with a zero: 0xa gives
    // "0a". The name is the registry key of an entry, so a change in this format would leave
    // existing entries unread.
    EXPECT_EQ(devconfig::DeviceSubkey(1, 2, 0), "Devices\\01-02-00");
    EXPECT_EQ(devconfig::DeviceSubkey(0x1f, 0xff, 0xa), "Devices\\1f-ff-0a");
}

// A serial entry as the control finds it in the registry: defaults for what
// is missing, and an entry that cannot work told apart from none at all.
TEST(DeviceConfig, RegistryEntriesAreReadWithDefaultsOrRefused) {
    // The test writes a real key below HKEY_LOCAL_MACHINE, which normally takes an elevated
    // process. The numbers 7e-7e-7e give it a subkey of its own, which is deleted before each case
    // and after the last.
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(0x7e, 0x7e, 0x7e);
    // One registry value to store. A text that is not null wins over the number; with a null text
    // the type decides how many bytes of the number are written.
    struct Value {
        const char* name;
        DWORD type;
        const char* text;  // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ
        DWORD number;      // REG_DWORD; REG_BINARY and REG_QWORD take its bytes too
    };
    // The expected port, baud rate, timeout and framing count only for Configured, and the reason
    // only for Invalid; the other group holds empty values.
    struct Case {
        const char* name;
        std::vector<Value> values;
        devconfig::Lookup lookup;
        const char* port;
        uint32_t baud, timeout;
        const char* framing;
        const char* reason;  // a part of the refusal's reason
    };
    using devconfig::Lookup;
    constexpr DWORD SZ = REG_SZ, DW = REG_DWORD;
    // Every row is a complete key, since nothing is left over from the row before. Rows that omit
    // BaudRate, Framing or ReplyTimeoutMs expect the defaults of their protocol, while ComPort and
    // Protocol have no default. Text comes back normalised: "com3" as COM3 and "8n1" as 8N1.
    const Case cases[] = {
        {"the two values needed, defaults for the rest", {{"ComPort", SZ, "com3", 0}, {"Protocol", SZ, "STX", 0}},
         Lookup::Configured, "COM3", 9600, 300, "7E1", ""},
        {"scanner's usual line", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "scanner", 0}},
         Lookup::Configured, "COM4", 9600, 300, "7O1", ""},
        {"cas's usual line", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "cas", 0}},
         Lookup::Configured, "COM4", 9600, 300, "8N1", ""},
        {"continuous's usual line", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "continuous", 0}},
         Lookup::Configured, "COM4", 9600, 300, "8N1", ""},
        // Ohaus Aviator 7000 service manual: Dialog 04 at 4800 7O1 (Dialog 02
        // the same at 2400); Dialog 06 at 9600 7O1.
        {"dialog04's usual line", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "dialog04", 0}},
         Lookup::Configured, "COM4", 4800, 300, "7O1", ""},
        {"Dialog 02: dialog04 at 2400", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "dialog04", 0}, {"BaudRate", DW, nullptr, 2400}},
         Lookup::Configured, "COM4", 2400, 300, "7O1", ""},
        {"dialog06's usual line", {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "dialog06", 0}},
         Lookup::Configured, "COM4", 9600, 300, "7O1", ""},
        {"a value given beats the protocol's usual one",
         {{"ComPort", SZ, "COM4", 0}, {"Protocol", SZ, "cas", 0}, {"Framing", SZ, "7E1", 0}, {"BaudRate", DW, nullptr, 4800}},
         Lookup::Configured, "COM4", 4800, 300, "7E1", ""},
        {"every value", {{"ComPort", SZ, "COM12", 0}, {"Protocol", SZ, "ecr", 0}, {"BaudRate", DW, nullptr, 19200},
                         {"Framing", SZ, "8n1", 0}, {"ReplyTimeoutMs", DW, nullptr, 500}},
         Lookup::Configured, "COM12", 19200, 500, "8N1", ""},
        {"REG_EXPAND_SZ text", {{"ComPort", REG_EXPAND_SZ, "COM3", 0}, {"Protocol", REG_EXPAND_SZ, "ecr", 0}},
         Lookup::Configured, "COM3", 9600, 300, "7E1", ""},
        {"no port", {{"Protocol", SZ, "ecr", 0}}, Lookup::Invalid, "", 0, 0, "", "ComPort missing"},
        {"no protocol", {{"ComPort", SZ, "COM3", 0}}, Lookup::Invalid, "", 0, 0, "", "Protocol missing"},
        {"a port name that is not one", {{"ComPort", SZ, "C:\\scale", 0}, {"Protocol", SZ, "ecr", 0}}, Lookup::Invalid,
         "", 0, 0, "", "COM port"},
        {"an unknown protocol", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "toledo", 0}}, Lookup::Invalid, "", 0, 0,
         "", "toledo"},
        {"a bad framing", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "ecr", 0}, {"Framing", SZ, "7E", 0}},
         Lookup::Invalid, "", 0, 0, "", "framing"},
        {"a bad baud rate", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "ecr", 0}, {"BaudRate", DW, nullptr, 0}},
         Lookup::Invalid, "", 0, 0, "", "baud"},
        {"baud 110", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "ecr", 0}, {"BaudRate", DW, nullptr, 110}},
         Lookup::Invalid, "", 0, 0, "", "300 to 115200"},
        {"a reply timeout of 0", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "ecr", 0}, {"ReplyTimeoutMs", DW, nullptr, 0}},
         Lookup::Invalid, "", 0, 0, "", "reply timeout"},
        // A value of the wrong registry type is refused, never read as absent.
        {"BaudRate as REG_SZ", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "stx", 0}, {"BaudRate", SZ, "4800", 0}},
         Lookup::Invalid, "", 0, 0, "", "BaudRate is stored as REG_SZ, expected REG_DWORD"},
        {"BaudRate as REG_BINARY", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "stx", 0}, {"BaudRate", REG_BINARY, nullptr, 4800}},
         Lookup::Invalid, "", 0, 0, "", "BaudRate is stored as REG_BINARY, expected REG_DWORD"},
        {"BaudRate as REG_QWORD", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "stx", 0}, {"BaudRate", REG_QWORD, nullptr, 4800}},
         Lookup::Invalid, "", 0, 0, "", "BaudRate is stored as REG_QWORD, expected REG_DWORD"},
        {"ReplyTimeoutMs as REG_SZ", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "stx", 0}, {"ReplyTimeoutMs", SZ, "500", 0}},
         Lookup::Invalid, "", 0, 0, "", "ReplyTimeoutMs is stored as REG_SZ, expected REG_DWORD"},
        {"Framing as REG_DWORD", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "stx", 0}, {"Framing", DW, nullptr, 701}},
         Lookup::Invalid, "", 0, 0, "", "Framing is stored as REG_DWORD, expected REG_SZ"},
        {"ComPort as REG_DWORD", {{"ComPort", DW, nullptr, 3}, {"Protocol", SZ, "stx", 0}},
         Lookup::Invalid, "", 0, 0, "", "ComPort is stored as REG_DWORD, expected REG_SZ"},
        {"Protocol as REG_MULTI_SZ", {{"ComPort", SZ, "COM3", 0}, {"Protocol", REG_MULTI_SZ, "stx", 0}},
         Lookup::Invalid, "", 0, 0, "", "Protocol is stored as REG_MULTI_SZ, expected REG_SZ"},
        {"a protocol name far too long", {{"ComPort", SZ, "COM3", 0}, {"Protocol", SZ, "continuouscontinuouscontinuouscontinuouscontinuouscontinuouscontinuous", 0}},
         Lookup::Invalid, "", 0, 0, "", "Protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
        // Owns the key's handle for this round, so it is closed even when an assertion leaves the
        // test early.
        plat::unique_hkey key;
        // Fatal, because if the key cannot be created, for example for want of rights, every row
        // would fail for a reason that has nothing to do with it.
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        for (const Value& v : c.values) {
            // The number widened to 64 bits, because a REG_QWORD is eight bytes long and the field
            // holds four. A REG_BINARY value gets the same four bytes as a REG_DWORD, so the type
            // alone tells the two apart and the refusal must come from the type.
            const uint64_t wide = v.number;
            // Text is stored with its closing NUL counted in the size, as the registry expects of
            // string types. The size therefore comes from the std::string, not from strlen.
            if (v.text) {
                // REG_MULTI_SZ ends with an empty string: two NULs.
                std::string data = std::string(v.text) + '\0' + (v.type == REG_MULTI_SZ ? std::string(1, '\0') : "");
                ::RegSetValueExA(key.get(), v.name, 0, v.type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size()));
            } else if (v.type == REG_QWORD) {
                ::RegSetValueExA(key.get(), v.name, 0, v.type, reinterpret_cast<const BYTE*>(&wide), sizeof wide);
            } else {
                ::RegSetValueExA(key.get(), v.name, 0, v.type, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
            }
        }
        // Closes the write handle before ReadSerial looks at the key and before the next round
        // deletes it. Windows keeps a deleted key until its last handle is closed, so a handle
        // still open could disturb the next case.
        key.reset();
        // Fresh for each row, so a value or reason left from the row before cannot satisfy the
        // checks.
        devconfig::SerialSettings s;
        std::string why;
        // Tells apart three results: Configured, Invalid for a key that is there but cannot work,
        // and NotConfigured for no key, which is checked after the loop. It is fatal, as the
        // settings mean something only for the expected result.
        ASSERT_EQ(devconfig::ReadSerial(0x7e, 0x7e, 0x7e, &s, &why), c.lookup) << why;
        if (c.lookup == Lookup::Configured) {
            EXPECT_EQ(s.comPort, c.port);
            EXPECT_EQ(s.baudRate, c.baud);
            EXPECT_EQ(s.replyTimeoutMs, c.timeout);
            // Puts data bits, parity and stop bits back into one text, so "7E1" checks three
            // fields at once.
            EXPECT_EQ(devconfig::FramingText(s), c.framing);
        } else {
            // Only a part of the reason is compared, so the wording around it may change. The part
            // names the value at fault, and for a wrong type both the type found and the one
            // expected.
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            // A reason has to stay on a single line, whatever text the registry value brought into
            // it.
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    devconfig::SerialSettings s;
    std::string why;
    // With the key deleted, the same call must report that there is no entry. Had the absence come
    // back as Invalid, a device nobody set up would look like a broken setup.
    EXPECT_EQ(devconfig::ReadSerial(0x7e, 0x7e, 0x7e, &s, &why), Lookup::NotConfigured);
}
