// Scanner-scales in single-cable mode: the scale's requests and replies share
// the port that carries the barcodes. Every frame is "S" digits ... CR.
//   request "S14" CR (scale monitor: answered at once; "S11" would wait for a
//   stable weight and can block). Reply "S14" and a state: "0" cannot find
//   zero, "1" motion, "2" over capacity, "3" stable zero, "4" a stable weight
//   followed by its digits without a decimal point (4 digits, hundredths of
//   a pound, on a scale set to pounds; 5 digits, grams, on a metric scale),
//   "5" under zero.
//   Barcodes arrive unasked as "S08" symbology data CR. The scale has no zero
//   command on this cable.
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"

namespace serialproto {
namespace {

using namespace decoding;

constexpr std::size_t kMaxScannerFrame = 128;  // the longest barcodes (GS1 DataBar Expanded, 74 characters) with room
constexpr std::size_t kPoundDigits = 4;        // hundredths of a pound
constexpr std::size_t kGramDigits = 5;
constexpr int32_t kThousandthsPerHundredth = 10;
constexpr char kWeightReply[] = "S14";
constexpr std::size_t kPrefix = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Decoded decode(const std::string& frame, bool kilogram) {
    if (frame.size() < kPrefix + 2 || frame.compare(0, kPrefix, kWeightReply) != 0 || frame.back() != CR)
        return Fail(SER_ERR_BAD_REPLY, "not a frame S14 ... CR");
    const char state = frame[kPrefix];
    const std::string digits = frame.substr(kPrefix + 1, frame.size() - kPrefix - 2);
    if (state != '4' && !digits.empty()) return Fail(SER_ERR_BAD_REPLY, "digits after a state without a weight");
    switch (state) {
    case '0': return Fail(SER_ERR_ZERO, "the scale cannot find zero");
    case '1': return Motion();
    case '2': return OverCapacity();
    case '3': return StableZero();
    case '5': return UnderZero();
    case '4': break;
    default: return Fail(SER_ERR_BAD_REPLY, std::string("an unknown scale state '") + state + "'");
    }
    for (char c : digits)
        if (!is_digit(c)) return Fail(SER_ERR_BAD_REPLY, "a weight with characters other than digits");
    if (digits.size() != kPoundDigits && digits.size() != kGramDigits)
        return Fail(SER_ERR_BAD_REPLY, "a weight of " + std::to_string(digits.size()) + " digits (4 or 5)");
    const bool grams = digits.size() == kGramDigits;
    if (grams != kilogram)
        return Fail(SER_ERR_UNITS, std::string(grams ? "a metric weight (grams)" : "a weight in pounds") + " on a " +
                                       (kilogram ? "kilogram" : "pound") + " entry");
    // Grams are the record's unit already; hundredths of a pound become
    // thousandths.
    int32_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return Weight(grams ? value : value * kThousandthsPerHundredth);
}

// A frame starts at "S" and a digit; anything before it is stray. A weight
// reply ("S14") is the frame asked for; every other whole frame (a barcode,
// a reply the scanner sends on its own) is unsolicited.
Found scan(const std::string& buf) {
    std::size_t start = 0;
    for (;; ++start) {
        start = buf.find('S', start);
        if (start == std::string::npos) return WaitForStart(buf.size(), kMaxScannerFrame);
        if (start + 1 == buf.size() || is_digit(buf[start + 1])) break;
    }
    if (start > kMaxScannerFrame) return WaitForStart(start, kMaxScannerFrame);
    const std::size_t end = buf.find(CR, start);
    if (end == std::string::npos) return WaitForEnd(buf, start, kMaxScannerFrame);
    const std::size_t length = end + 1 - start;
    if (length > kMaxScannerFrame) return Malformed("a frame too long");
    if (buf.compare(start, kPrefix, kWeightReply) == 0) return Complete(start, length);
    return Unsolicited(start, length);
}

}  // namespace

const ProtocolDef kScannerProtocol = {
    Protocol::Scanner, "scanner",
    "S14\r", "S14\r", nullptr,
    nullptr, 0,
    false, kMaxScannerFrame, devconfig::kScannerLine,
    scan, DecodeForEntry<decode>, nullptr,
};

}  // namespace serialproto
