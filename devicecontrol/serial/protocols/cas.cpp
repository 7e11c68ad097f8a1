// CAS scales' request protocol (also spoken by many price-computing scales).
//   host ENQ, scale ACK (NAK: not ready); host DC1, scale
//   SOH STX state sign weight units BCC ETX EOT
//   SOH 0x01 (0x81 on some models); state "S" stable, "U" unstable; sign space,
//   "-" negative or "F" overload (the weight filled with "F"); weight six
//   characters with the decimal point (seven on some models); units "kg",
//   "lb" or "g" padded to two; BCC the XOR of every byte from the state up to
//   the last unit byte.
//   The protocol has no zero command (DC1 asks for the weight, DC2 for all
//   data): the scale is zeroed at its own key.
// The BCC may take any value (ETX and EOT included), so a frame is found by
// its fixed layout, not by searching for its end.
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"

namespace serialproto {
namespace {

using namespace decoding;

constexpr char kSohHigh = '\x81';
constexpr std::size_t kHeader = 2;      // SOH STX
constexpr std::size_t kFixed = 2 + 2 + 3;  // state sign, units, BCC ETX EOT
constexpr std::size_t kShortWeight = 6, kLongWeight = 7;
constexpr std::size_t kShortFrame = kHeader + kFixed + kShortWeight;  // 15
constexpr std::size_t kLongFrame = kHeader + kFixed + kLongWeight;    // 16
constexpr std::size_t kMaxCasFrame = kLongFrame;

bool is_soh(char c) { return c == SOH || c == kSohHigh; }

// Whether the frame of this length at start ends as a frame must.
bool ends_at(const std::string& buf, std::size_t start, std::size_t length) {
    return buf.size() - start >= length && buf[start + length - 2] == ETX && buf[start + length - 1] == EOT;
}

Decoded decode(const std::string& frame, bool kilogram) {
    const std::size_t n = frame.size();
    if ((n != kShortFrame && n != kLongFrame) || !is_soh(frame[0]) || frame[1] != STX || frame[n - 2] != ETX ||
        frame[n - 1] != EOT)
        return Fail(SER_ERR_BAD_REPLY, "not a frame SOH STX ... BCC ETX EOT");
    const std::size_t bccAt = n - 3;
    unsigned bcc = 0;
    for (std::size_t i = kHeader; i < bccAt; ++i) bcc ^= static_cast<unsigned char>(frame[i]);
    if (bcc != static_cast<unsigned char>(frame[bccAt])) return Fail(SER_ERR_BAD_REPLY, "a block check (BCC) that does not match");
    const char state = frame[kHeader];
    const char sign = frame[kHeader + 1];
    const std::string weight = frame.substr(kHeader + 2, bccAt - kHeader - 4);
    const std::string units = frame.substr(bccAt - 2, 2);
    if (state != 'S' && state != 'U') return Fail(SER_ERR_BAD_REPLY, std::string("an unknown state '") + state + "'");
    if (sign == 'F') return OverCapacity();
    if (sign != ' ' && sign != '-') return Fail(SER_ERR_BAD_REPLY, "an unknown sign character");
    if (state == 'U') return Motion();
    int32_t value = 0;
    Decoded bad;
    if (weight.find('.') == std::string::npos) return Fail(SER_ERR_BAD_REPLY, "a weight without its decimal point");
    if (!ParseWeight((sign == '-' ? "-" : "") + weight + units, true, kilogram, &value, &bad)) return bad;
    return Weight(value);
}

// SOH STX begins a frame; bytes before it (the ACK of the handshake, noise)
// are stray.
Found scan(const std::string& buf) {
    std::size_t start = 0;
    for (;; ++start) {
        while (start < buf.size() && !is_soh(buf[start])) ++start;
        if (start >= buf.size()) return WaitForStart(buf.size(), kMaxCasFrame);
        if (start + 1 == buf.size() || buf[start + 1] == STX) break;
    }
    if (start > kMaxCasFrame) return WaitForStart(start, kMaxCasFrame);
    if (ends_at(buf, start, kShortFrame)) return Complete(start, kShortFrame);
    if (ends_at(buf, start, kLongFrame)) return Complete(start, kLongFrame);
    if (buf.size() - start < kLongFrame) return Incomplete();
    return Malformed("not a CAS weight block (no ETX EOT where the block ends)");
}

}  // namespace

const ProtocolDef kCasProtocol = {
    Protocol::Cas, "cas",
    "\x11", "\x11", nullptr,
    "\x05", '\x06',
    false, kMaxCasFrame, devconfig::kCasLine,
    scan, DecodeForEntry<decode>, nullptr,
};

}  // namespace serialproto
