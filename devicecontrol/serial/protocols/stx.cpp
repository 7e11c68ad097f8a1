// 8213/8217 scales (Toledo's protocol, also spoken by scanner-scales' second
// cable and by most counter scales as "SASI" or "8213").
//   request "W"; reply STX weight [N] CR ("N": a net weight), or STX "?" status CR
//   when there is no valid weight. "Z" zeroes; its reply is STX "?" status CR,
//   the status after the request, whether the scale zeroed or not.
// The status character's bits: 6 always 1; 5 net (8217) or always 1 (8213
// emulations), so it never decides the state; 4 centre of zero; 3 outside
// the zero capture range; 2 under zero; 1 over capacity; 0 motion; 7 parity.
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"

namespace serialproto {
namespace {

using namespace decoding;

constexpr std::size_t kMaxStxFrame = 20;

enum : unsigned {
    STATUS_MOTION = 0x01,
    STATUS_OVER = 0x02,
    STATUS_UNDER_ZERO = 0x04,
    STATUS_OUTSIDE_ZERO_RANGE = 0x08,
    STATUS_CENTRE_OF_ZERO = 0x10,
    STATUS_ALWAYS_SET = 0x40,
};

// The body between STX and CR, or a failure when the frame is not one.
bool body_of(const std::string& frame, std::string* body, Decoded* failure) {
    if (frame.size() < 3 || frame[0] != STX || frame[frame.size() - 1] != CR) {
        *failure = Fail(SER_ERR_BAD_REPLY, "not a frame STX ... CR");
        return false;
    }
    *body = frame.substr(1, frame.size() - 2);
    if (body->find_first_of("\r\n\x02\x03") != std::string::npos) {
        *failure = Fail(SER_ERR_BAD_REPLY, "a control character in the frame");
        return false;
    }
    return true;
}

// "?" and one status character: *bits, or a failure.
bool status_of(const std::string& body, unsigned* bits, Decoded* failure) {
    if (body == "?") {
        *failure = Fail(SER_ERR_REFUSED, "the scale does not know the command");
        return false;
    }
    if (body.size() != 2) {
        *failure = Fail(SER_ERR_BAD_REPLY, "not one status character after '?'");
        return false;
    }
    *bits = Bits(body[1]);
    if (!(*bits & STATUS_ALWAYS_SET)) {
        *failure = Fail(SER_ERR_BAD_REPLY, "a bad status character");
        return false;
    }
    return true;
}

Decoded decode_status(unsigned u) {
    if (u & STATUS_OVER) return OverCapacity();
    if (u & STATUS_MOTION) return Motion();
    if (u & STATUS_UNDER_ZERO) return UnderZero();
    if (u & STATUS_OUTSIDE_ZERO_RANGE) return Fail(SER_ERR_ZERO, "the scale is outside its zero capture range");
    if (u & STATUS_CENTRE_OF_ZERO) return StableZero();
    return Fail(SER_ERR_BAD_REPLY, "a status without a weight and without a reason for it");
}

Decoded decode(const std::string& frame, bool kilogram) {
    std::string body;
    Decoded bad;
    if (!body_of(frame, &body, &bad)) return bad;
    if (!body.empty() && body[0] == '?') {
        unsigned bits = 0;
        if (!status_of(body, &bits, &bad)) return bad;
        return decode_status(bits);
    }
    // A net weight is followed by "N"; it is a weight like any other.
    const std::size_t last = body.find_last_not_of(' ');
    if (last != std::string::npos && body[last] == 'N') body.erase(last);
    int32_t value = 0;
    if (!ParseWeight(body, false, kilogram, &value, &bad)) return bad;
    return Weight(value);
}

// The scale answers "Z" with its status whether it zeroed or not (when the
// zero cannot be activated, the reply is the current status all the same):
// the zero is done only when that status shows the centre of zero and no
// state that keeps a scale from zeroing. Any such state refuses it, named in
// the reason; a status with neither says the scale did not zero either.
Decoded decode_zero_reply(const std::string& frame, bool kilogram) {
    std::string body;
    Decoded bad;
    if (!body_of(frame, &body, &bad)) return bad;
    if (body.empty() || body[0] != '?') {
        // A weight instead of the status: done only when it reads zero.
        const Decoded d = decode(frame, kilogram);
        if (!d.ok || d.stableZero) return d;
        if (d.record.Flags & FLAG_UNDER_ZERO) return Fail(SER_ERR_ZERO_REFUSED, "the scale refused to zero: under zero");
        return Fail(SER_ERR_ZERO_REFUSED, "the scale did not zero: it still shows a weight");
    }
    unsigned u = 0;
    if (!status_of(body, &u, &bad)) return bad;
    static const struct {
        unsigned bit;
        const char* what;
    } kRefusing[] = {
        {STATUS_MOTION, "in motion"},
        {STATUS_OVER, "over capacity"},
        {STATUS_UNDER_ZERO, "under zero"},
        {STATUS_OUTSIDE_ZERO_RANGE, "outside its zero capture range"},
    };
    std::string states;
    for (const auto& r : kRefusing)
        if (u & r.bit) states += (states.empty() ? "" : ", ") + std::string(r.what);
    if (!states.empty()) return Fail(SER_ERR_ZERO_REFUSED, "the scale refused to zero: " + states);
    if (!(u & STATUS_CENTRE_OF_ZERO))
        return Fail(SER_ERR_ZERO_REFUSED, "the scale did not zero: its status after the request shows no centre of zero");
    return StableZero();
}

// Stray bytes (an echoed "W", noise) before the STX are skipped; the frame
// is the last STX before the first CR that follows one.
Found scan(const std::string& buf) {
    const std::size_t first = buf.find(STX);
    if (first == std::string::npos) return WaitForStart(buf.size(), kMaxStxFrame);
    const std::size_t end = buf.find(CR, first);
    if (end == std::string::npos) return WaitForEnd(buf, buf.rfind(STX), kMaxStxFrame);
    const std::size_t start = buf.rfind(STX, end);
    if (start > kMaxStxFrame) return WaitForStart(start, kMaxStxFrame);
    if (end + 1 - start > kMaxStxFrame) return Malformed("a frame too long");
    return Complete(start, end + 1 - start);
}

}  // namespace

const ProtocolDef kStxProtocol = {
    Protocol::Stx, "stx",
    "W", "W", "Z",
    nullptr, 0,
    false, kMaxStxFrame, devconfig::kStxLine,
    scan, DecodeForEntry<decode>, DecodeForEntry<decode_zero_reply>,
};

}  // namespace serialproto
