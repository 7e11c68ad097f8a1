#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"
#include <cctype>

namespace serialproto {
namespace decoding {
namespace {

constexpr std::size_t kMaxIntegerDigits = 6;  // 999999 kg or lb: far above any counter scale, far below overflow
constexpr std::size_t kRecordDecimals = 3;  // grams of a kilogram, thousandths of a pound
constexpr std::size_t kMinFillRun = 2;  // a single '-' is a sign, not a filled field

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Decoded Fail(long error, std::string why) {
    Decoded d;
    d.error = error;
    d.why = std::move(why);
    return d;
}

Decoded Record(uint16_t flags, int32_t value) {
    Decoded d;
    d.ok = true;
    d.record = ScaleData{kRecordType, flags, value};
    return d;
}

Decoded Weight(int32_t value) {
    if (value < 0) return UnderZero();
    Decoded d = Record(0, value);
    d.stableZero = value == 0;
    return d;
}

Decoded Motion() { return Record(FLAG_MOTION, 0); }
Decoded OverCapacity() { return Record(SCALE_FLAG_OVERWEIGHT, 0); }
Decoded UnderZero() { return Record(FLAG_UNDER_ZERO, 0); }

Decoded StableZero() {
    Decoded d = Record(0, 0);
    d.stableZero = true;
    return d;
}

Decoded ForEntry(Decoded d, bool kilogram) {
    if (d.ok && !kilogram) d.record.Flags |= SCALE_FLAG_THOUSANDTHS;
    return d;
}

bool ParseWeight(const std::string& text, bool unitRequired, bool kilogram, int32_t* value, Decoded* failure) {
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
                *failure = Fail(SER_ERR_BAD_REPLY, "two decimal points in the weight");
                return false;
            }
            point = true;
        } else {
            (point ? fraction : whole) += text[i];
        }
    }
    if (whole.empty() && fraction.empty()) {
        *failure = Fail(SER_ERR_BAD_REPLY, "no digits in the weight");
        return false;
    }
    while (i < text.size() && text[i] == ' ') ++i;
    std::string unit;
    for (; i < text.size() && is_letter(text[i]); ++i) unit += text[i];
    const std::string rest = lower(text.substr(i));
    unit = lower(unit);
    if (unit == "lb" && rest.find("oz") != std::string::npos) {
        *failure = Fail(SER_ERR_UNITS, "a pound-ounce weight");
        return false;
    }
    for (char c : rest) {
        if (c != ' ') {
            *failure = Fail(SER_ERR_BAD_REPLY, "unexpected characters in the weight");
            return false;
        }
    }
    if (unit.empty() && unitRequired) {
        *failure = Fail(SER_ERR_BAD_REPLY, "no units after the weight");
        return false;
    }
    const bool grams = unit == "g";
    const char* expected = kilogram ? "kg" : "lb";
    if (!unit.empty() && unit != expected && !(grams && kilogram)) {
        *failure = Fail(SER_ERR_UNITS, "units '" + unit + "' on a " + (kilogram ? "kilogram" : "pound") + " entry");
        return false;
    }
    if (!point && unit.empty()) {
        // Without units the point tells the weight's scale; a whole number is
        // a gram or ounce count, which this entry cannot take.
        *failure = Fail(SER_ERR_UNITS, "a weight without a decimal point (grams or ounces)");
        return false;
    }
    // The record carries grams or thousandths of a pound: a digit past that
    // is a reading the record cannot carry, and rounding it would bill a
    // weight the scale does not show.
    const std::size_t decimals = grams ? 0 : kRecordDecimals;
    if (fraction.size() > decimals && fraction.find_first_not_of('0', decimals) != std::string::npos) {
        *failure = Fail(SER_ERR_BAD_REPLY, std::string("a weight finer than the record's ") +
                                               (kilogram ? "1 g" : "0.001 lb") + " graduation");
        return false;
    }
    std::size_t lead = 0;
    while (lead + 1 < whole.size() && whole[lead] == '0') ++lead;
    whole.erase(0, lead);
    if (whole.size() > kMaxIntegerDigits + (grams ? kRecordDecimals : 0)) {
        *failure = Fail(SER_ERR_BAD_REPLY, "a weight too large for any scale");
        return false;
    }
    int64_t v = 0;
    for (char c : whole) v = v * 10 + (c - '0');
    for (std::size_t k = 0; k < decimals; ++k) v = v * 10 + (k < fraction.size() ? fraction[k] - '0' : 0);
    *value = static_cast<int32_t>(negative ? -v : v);
    return true;
}

char FillCharacter(const std::string& field, const char* fills) {
    std::size_t i = field.find_first_not_of(' ');
    if (i == std::string::npos) return 0;
    const char fill = field[i];
    if (std::string(fills).find(fill) == std::string::npos) return 0;
    const std::size_t runEnd = field.find_first_not_of(fill, i);
    const std::size_t run = (runEnd == std::string::npos ? field.size() : runEnd) - i;
    if (run < kMinFillRun) return 0;
    for (std::size_t k = runEnd; k != std::string::npos && k < field.size(); ++k)
        if (field[k] != ' ' && !is_letter(field[k])) return 0;
    return fill;
}

Found Complete(std::size_t start, std::size_t length) { return Found{Scan::Complete, start, length, {}}; }
Found Unsolicited(std::size_t start, std::size_t length) { return Found{Scan::Unsolicited, start, length, {}}; }
Found Malformed(std::string why) { return Found{Scan::Malformed, 0, 0, std::move(why)}; }
Found Incomplete() { return Found{}; }

Found WaitForStart(std::size_t strayBytes, std::size_t maxFrame) {
    if (strayBytes > maxFrame) return Malformed(std::to_string(strayBytes) + " bytes without the start of a frame");
    return Incomplete();
}

Found WaitForEnd(const std::string& buf, std::size_t start, std::size_t maxFrame) {
    if (start > maxFrame) return WaitForStart(start, maxFrame);
    if (buf.size() - start >= maxFrame) return Malformed("a frame too long");
    return Incomplete();
}

}  // namespace decoding
}  // namespace serialproto
