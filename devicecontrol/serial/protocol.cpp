#include "protocol.h"
#include "simerrors.h"
#include <cctype>

namespace serialproto {
namespace {

constexpr char LF = '\n', CR = '\r', STX = '\x02', ETX = '\x03';
constexpr std::size_t kMaxStxFrame = 20;
constexpr int kMaxIntegerDigits = 6;  // 999999 kg or lb: far above any counter scale, far below overflow
constexpr uint16_t kRecordType = 1;

Decoded fail(long error, std::string why) {
    Decoded d;
    d.error = error;
    d.why = std::move(why);
    return d;
}

Decoded record(uint16_t flags, int32_t value) {
    Decoded d;
    d.ok = true;
    d.record = ScaleData{kRecordType, flags, value};
    return d;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A weight as the scale writes it: optional spaces, an optional sign, digits
// with at most one decimal point, optional spaces, then the units (letters).
// *value is in the record's unit: grams (kilogram) or hundredths of a pound,
// rounded to the nearest unit when the scale sends more decimals.
bool parse_weight(const std::string& text, bool unitRequired, bool kilogram, int32_t* value, Decoded* failure) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    while (i < text.size() && text[i] == ' ') ++i;
    std::string whole, fraction;
    bool point = false;
    for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            if (point) {
                *failure = fail(SER_ERR_BAD_REPLY, "two decimal points in the weight");
                return false;
            }
            point = true;
        } else {
            (point ? fraction : whole) += text[i];
        }
    }
    if (whole.empty() && fraction.empty()) {
        *failure = fail(SER_ERR_BAD_REPLY, "no digits in the weight");
        return false;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    std::string unit;
    for (; i < text.size() && is_letter(text[i]); ++i) unit += text[i];
    const std::string rest = lower(text.substr(i));
    unit = lower(unit);
    if (unit == "lb" && rest.find("oz") != std::string::npos) {
        *failure = fail(SER_ERR_UNITS, "a pound-ounce weight");
        return false;
    }
    // Trailing spaces only (grams are often written "_1250g_").
    for (char c : rest) {
        if (c != ' ') {
            *failure = fail(SER_ERR_BAD_REPLY, "unexpected characters in the weight");
            return false;
        }
    }
    const char* expected = kilogram ? "kg" : "lb";
    if (unit.empty() && unitRequired) {
        *failure = fail(SER_ERR_BAD_REPLY, "no units after the weight");
        return false;
    }
    if (!unit.empty() && unit != expected) {
        *failure = fail(SER_ERR_UNITS, "units '" + unit + "' on a " + (kilogram ? "kilogram" : "pound") + " entry");
        return false;
    }
    if (!point && unit.empty()) {
        // Without units the point tells the weight's scale; a whole number is
        // a gram or ounce count, which this entry cannot take.
        *failure = fail(SER_ERR_UNITS, "a weight without a decimal point (grams or ounces)");
        return false;
    }
    std::size_t lead = 0;
    while (lead + 1 < whole.size() && whole[lead] == '0') ++lead;
    whole.erase(0, lead);
    if (static_cast<int>(whole.size()) > kMaxIntegerDigits) {
        *failure = fail(SER_ERR_BAD_REPLY, "a weight too large for any scale");
        return false;
    }
    const int decimals = kilogram ? 3 : 2;
    int64_t v = 0;
    for (char c : whole) v = v * 10 + (c - '0');
    for (int k = 0; k < decimals; ++k)
        v = v * 10 + (k < static_cast<int>(fraction.size()) ? fraction[k] - '0' : 0);
    if (static_cast<int>(fraction.size()) > decimals && fraction[decimals] >= '5') ++v;
    *value = static_cast<int32_t>(negative ? -v : v);
    return true;
}

// Status characters carry four bits; bits 4 and 5 are set, bit 6 clear, and
// bit 7 is parity (cleared here, as a 7-bit line delivers them).
bool ecr_status_char(char c, unsigned* bits) {
    const unsigned u = static_cast<unsigned char>(c) & 0x7Fu;
    if ((u & 0x70u) != 0x30u) return false;
    *bits = u & 0x0Fu;
    return true;
}

Decoded decode_ecr(const std::string& frame, bool kilogram) {
    if (frame.size() < 4 || frame[0] != LF || frame[frame.size() - 1] != ETX || frame[frame.size() - 2] != CR)
        return fail(SER_ERR_BAD_REPLY, "not a frame LF ... CR ETX");
    const std::string body = frame.substr(1, frame.size() - 3);
    if (body == "?") return fail(SER_ERR_REFUSED, "the scale does not know the command");
    std::string weightPart, statusPart = body;
    bool hasWeight = false;
    const std::size_t split = body.find("\r\n");
    if (split != std::string::npos) {
        hasWeight = true;
        weightPart = body.substr(0, split);
        statusPart = body.substr(split + 2);
    }
    if (weightPart.find_first_of("\r\n\x02\x03") != std::string::npos ||
        statusPart.find_first_of("\r\n\x02\x03") != std::string::npos)
        return fail(SER_ERR_BAD_REPLY, "a frame with more lines than weight and status");
    std::size_t s = 0;
    if (!statusPart.empty() && statusPart[0] == 'S') s = 1;
    const std::size_t count = statusPart.size() - s;
    unsigned st[3] = {};
    if (count < 2 || count > 3) return fail(SER_ERR_BAD_REPLY, "not two status characters");
    for (std::size_t k = 0; k < count; ++k)
        if (!ecr_status_char(statusPart[s + k], &st[k])) return fail(SER_ERR_BAD_REPLY, "a bad status character");
    int32_t value = 0;
    Decoded bad;
    if (hasWeight && !parse_weight(weightPart, true, kilogram, &value, &bad)) return bad;

    const unsigned s1 = st[0], s2 = st[1];
    if (s1 & 0x4u) return fail(SER_ERR_MEMORY, "the scale reports a RAM error");
    if (s1 & 0x8u) return fail(SER_ERR_MEMORY, "the scale reports an EEPROM error");
    if (s2 & 0x4u) return fail(SER_ERR_MEMORY, "the scale reports a ROM error");
    if (s2 & 0x8u) return fail(SER_ERR_CALIBRATION, "the scale reports a faulty calibration");
    if (s2 & 0x2u) return record(SCALE_FLAG_OVERWEIGHT, 0);
    if (s1 & 0x1u) return record(FLAG_MOTION, 0);
    if ((s2 & 0x1u) || value < 0) return record(FLAG_UNDER_ZERO, 0);
    if (!hasWeight) {
        // Status only, and nothing in it says why: a zero error. Settled at
        // zero is the exception some scales send instead of "0.000".
        if (s1 & 0x2u) {
            Decoded d = record(0, 0);
            d.stableZero = true;
            return d;
        }
        return fail(SER_ERR_ZERO, "the scale reports a zero error");
    }
    Decoded d = record(0, value);
    d.stableZero = value == 0;
    return d;
}

Decoded decode_stx(const std::string& frame, bool kilogram) {
    if (frame.size() < 3 || frame[0] != STX || frame[frame.size() - 1] != CR)
        return fail(SER_ERR_BAD_REPLY, "not a frame STX ... CR");
    const std::string body = frame.substr(1, frame.size() - 2);
    if (body.find_first_of("\r\n\x02\x03") != std::string::npos) return fail(SER_ERR_BAD_REPLY, "a control character in the frame");
    if (!body.empty() && body[0] == '?') {
        if (body.size() != 2) return fail(SER_ERR_BAD_REPLY, "not one status character after '?'");
        const unsigned u = static_cast<unsigned char>(body[1]) & 0x7Fu;
        if ((u & 0x60u) != 0x60u) return fail(SER_ERR_BAD_REPLY, "a bad status character");
        if (u & 0x08u) return fail(SER_ERR_ZERO, "the scale is outside its zero capture range");
        if (u & 0x02u) return record(SCALE_FLAG_OVERWEIGHT, 0);
        if (u & 0x01u) return record(FLAG_MOTION, 0);
        if (u & 0x04u) return record(FLAG_UNDER_ZERO, 0);
        Decoded d = record(0, 0);
        d.stableZero = (u & 0x10u) != 0;
        return d;
    }
    int32_t value = 0;
    Decoded bad;
    if (!parse_weight(body, false, kilogram, &value, &bad)) return bad;
    if (value < 0) return record(FLAG_UNDER_ZERO, 0);
    Decoded d = record(0, value);
    d.stableZero = value == 0;
    return d;
}

}  // namespace

Scan ScanFrame(Protocol p, const std::string& buf, std::size_t* length, std::string* why) {
    if (buf.empty()) return Scan::Incomplete;
    const char start = p == Protocol::Ecr ? LF : STX;
    const char end = p == Protocol::Ecr ? ETX : CR;
    const std::size_t limit = p == Protocol::Ecr ? kMaxFrame : kMaxStxFrame;
    if (buf[0] != start) {
        *why = "noise before the frame";
        return Scan::Malformed;
    }
    const std::size_t e = buf.find(end);
    if (e == std::string::npos) {
        if (buf.size() >= limit) {
            *why = "a frame too long";
            return Scan::Malformed;
        }
        return Scan::Incomplete;
    }
    if (e + 1 > limit) {
        *why = "a frame too long";
        return Scan::Malformed;
    }
    *length = e + 1;
    return Scan::Complete;
}

Decoded DecodeFrame(Protocol p, const std::string& frame, bool kilogram) {
    return p == Protocol::Ecr ? decode_ecr(frame, kilogram) : decode_stx(frame, kilogram);
}

std::string WeightRequest(Protocol p) { return p == Protocol::Ecr ? "W\r" : "W"; }
std::string StatusRequest(Protocol p) { return p == Protocol::Ecr ? "S\r" : "W"; }
std::string ZeroRequest(Protocol p) { return p == Protocol::Ecr ? "Z\r" : "Z"; }

}  // namespace serialproto
