// NCI counter scales (the "ECR" protocol; also Weigh-Tronix, Brecknell,
// Avery Berkel and scanner-scales set to NCI).
//   request "W" CR; reply LF weight-with-units CR LF [S] status... CR ETX, or
//   LF [S] status... CR ETX when there is no weight to send; LF "?" CR ETX for
//   a command the scale does not know. "S" CR asks for the status, "Z" CR
//   zeroes (both answered with the status frame).
// The status is a chain of at least two bytes, bits 4 and 5 always set, bit
// 7 parity. Byte 1 (bit 6 always 0): 0 motion, 1 at zero, 2 RAM error, 3
// EEPROM error. Byte 2: 0 under capacity, 1 over capacity, 2 ROM error, 3
// faulty calibration. From byte 2 on bit 6 says another byte follows; byte
// 3: 0-1 range, 2 net, 3 initial zero error; byte 4: weight change, zero
// seen, metric. Out of range the weight field is filled: "^" over capacity,
// "_" under capacity, "-" zero error.
// Scales that end the status without CR before ETX invert byte 1 (0 =
// motion); that layout is refused rather than read as stable.
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"

namespace serialproto {
namespace {

using namespace decoding;

constexpr std::size_t kMaxEcrFrame = 40;
constexpr std::size_t kMinStatusBytes = 2;
constexpr std::size_t kMaxStatusBytes = 4;  // the bytes defined; later ones would carry nothing we read
constexpr char kFills[] = "^_-";

enum : unsigned {
    STATUS_FIXED_MASK = 0x30,  // bits 4 and 5: always set
    STATUS_FOLLOWS = 0x40,     // byte 1: always clear; later bytes: another byte follows
    // byte 1
    S1_MOTION = 0x01,
    S1_AT_ZERO = 0x02,
    S1_RAM_ERROR = 0x04,
    S1_EEPROM_ERROR = 0x08,
    // byte 2
    S2_UNDER = 0x01,
    S2_OVER = 0x02,
    S2_ROM_ERROR = 0x04,
    S2_CALIBRATION = 0x08,
    // byte 3
    S3_NET = 0x04,
    S3_INITIAL_ZERO_ERROR = 0x08,
};

struct Reply {
    bool hasWeight = false;
    std::string weight;  // the weight line, without LF and CR
    unsigned status[kMaxStatusBytes] = {};
    std::size_t statusCount = 0;
};

bool status_chain(const std::string& text, Reply* r, Decoded* failure) {
    const std::size_t s = !text.empty() && text[0] == 'S' ? 1 : 0;
    const std::size_t count = text.size() - s;
    if (count < kMinStatusBytes || count > kMaxStatusBytes) {
        *failure = Fail(SER_ERR_BAD_REPLY, "not a status chain of 2 to 4 bytes");
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned u = Bits(text[s + k]);
        const bool fixedOk = (u & STATUS_FIXED_MASK) == STATUS_FIXED_MASK;
        if (!fixedOk || (k == 0 && (u & STATUS_FOLLOWS))) {
            *failure = Fail(SER_ERR_BAD_REPLY, "a bad status character");
            return false;
        }
        r->status[k] = u;
    }
    r->statusCount = count;
    return true;
}

bool parse_reply(const std::string& frame, Reply* r, Decoded* failure) {
    if (frame.size() < 4 || frame[0] != LF || frame[frame.size() - 1] != ETX || frame[frame.size() - 2] != CR) {
        *failure = Fail(SER_ERR_BAD_REPLY, "not a frame LF ... CR ETX");
        return false;
    }
    const std::string body = frame.substr(1, frame.size() - 3);
    if (body == "?" || body == "? ") {
        *failure = Fail(SER_ERR_REFUSED, "the scale does not know the command");
        return false;
    }
    std::string statusPart = body;
    const std::size_t split = body.find("\r\n");
    if (split != std::string::npos) {
        r->hasWeight = true;
        r->weight = body.substr(0, split);
        statusPart = body.substr(split + 2);
    }
    if (r->weight.find_first_of("\r\n\x02\x03") != std::string::npos ||
        statusPart.find_first_of("\r\n\x02\x03") != std::string::npos) {
        *failure = Fail(SER_ERR_BAD_REPLY, "a frame with more lines than weight and status");
        return false;
    }
    return status_chain(statusPart, r, failure);
}

// The faults the scale reports about itself, before any state.
bool scale_fault(const Reply& r, Decoded* failure) {
    const unsigned s1 = r.status[0], s2 = r.status[1];
    if (s1 & S1_RAM_ERROR) *failure = Fail(SER_ERR_MEMORY, "the scale reports a RAM error");
    else if (s1 & S1_EEPROM_ERROR) *failure = Fail(SER_ERR_MEMORY, "the scale reports an EEPROM error");
    else if (s2 & S2_ROM_ERROR) *failure = Fail(SER_ERR_MEMORY, "the scale reports a ROM error");
    else if (s2 & S2_CALIBRATION) *failure = Fail(SER_ERR_CALIBRATION, "the scale reports a faulty calibration");
    else return false;
    return true;
}

bool initial_zero_error(const Reply& r) { return r.statusCount >= 3 && (r.status[2] & S3_INITIAL_ZERO_ERROR); }

Decoded decode(const std::string& frame, bool kilogram) {
    Reply r;
    Decoded bad;
    if (!parse_reply(frame, &r, &bad)) return bad;
    if (scale_fault(r, &bad)) return bad;
    const char fill = r.hasWeight ? FillCharacter(r.weight, kFills) : 0;
    int32_t value = 0;
    if (r.hasWeight && !fill && !ParseWeight(r.weight, true, kilogram, &value, &bad)) return bad;

    const unsigned s1 = r.status[0], s2 = r.status[1];
    if ((s2 & S2_OVER) || fill == '^') return OverCapacity();
    if (s1 & S1_MOTION) return Motion();
    if ((s2 & S2_UNDER) || fill == '_' || value < 0) return UnderZero();
    if (initial_zero_error(r) || fill == '-') return Fail(SER_ERR_ZERO, "the scale reports a zero error");
    if (!r.hasWeight) {
        // Status only, and nothing in it says why: a zero error. Settled at
        // zero is the exception some scales send instead of "0.000".
        if (s1 & S1_AT_ZERO) return StableZero();
        return Fail(SER_ERR_ZERO, "the scale reports a zero error");
    }
    return Weight(value);
}

// The status after "Z": refused while in motion, over capacity or with a
// zero error; otherwise the zero was done.
Decoded decode_zero_reply(const std::string& frame, bool) {
    Reply r;
    Decoded bad;
    if (!parse_reply(frame, &r, &bad)) return bad;
    if (scale_fault(r, &bad)) return bad;
    const unsigned s1 = r.status[0], s2 = r.status[1];
    const char fill = r.hasWeight ? FillCharacter(r.weight, kFills) : 0;
    if (s1 & S1_MOTION) return Fail(SER_ERR_ZERO_REFUSED, "the scale refused to zero: in motion");
    if ((s2 & S2_OVER) || fill == '^') return Fail(SER_ERR_ZERO_REFUSED, "the scale refused to zero: over capacity");
    if (initial_zero_error(r) || fill == '-')
        return Fail(SER_ERR_ZERO_REFUSED, "the scale refused to zero: a zero error");
    Decoded d = Record(0, 0);
    d.stableZero = (s1 & S1_AT_ZERO) != 0;
    return d;
}

// The frame ends at an ETX; it starts at the LF of its status line, or at the
// LF of the weight line before it. Whatever came before (an echoed "W" CR, a
// stray ETX, noise) is skipped.
Found scan(const std::string& buf) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = buf.find(ETX, from);
        if (end == std::string::npos) break;
        const std::size_t statusLine = end == 0 ? std::string::npos : buf.rfind(LF, end - 1);
        if (statusLine == std::string::npos || statusLine < from) {
            from = end + 1;  // an ETX with no frame before it: noise
            continue;
        }
        std::size_t start = statusLine;
        if (statusLine >= 2 && buf[statusLine - 1] == CR) {
            const std::size_t weightLine = buf.rfind(LF, statusLine - 2);
            if (weightLine != std::string::npos && weightLine >= from &&
                buf.find_first_of("\r\n\x02\x03", weightLine + 1) == statusLine - 1)
                start = weightLine;
        }
        if (start > kMaxEcrFrame) return WaitForStart(start, kMaxEcrFrame);
        if (end + 1 - start > kMaxEcrFrame) return Malformed("a frame too long");
        return Complete(start, end + 1 - start);
    }
    // The latest LF (after any stray ETX) is the last place a frame can start.
    const std::size_t lastStart = buf.rfind(LF);
    if (lastStart == std::string::npos || lastStart < from) return WaitForStart(buf.size(), kMaxEcrFrame);
    return WaitForEnd(buf, lastStart, kMaxEcrFrame);
}

}  // namespace

const ProtocolDef kEcrProtocol = {
    Protocol::Ecr, "ecr",
    "W\r", "S\r", "Z\r",
    nullptr, 0,
    false, kMaxEcrFrame, devconfig::kEcrLine,
    scan, DecodeForEntry<decode>, DecodeForEntry<decode_zero_reply>,
};

}  // namespace serialproto
