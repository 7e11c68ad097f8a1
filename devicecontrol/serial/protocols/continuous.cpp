// Indicators and balances that send their weight without being asked, one
// line per period. Two families of line are read:
//   ST,GS,+  1.250kg CR LF   state, weighing mode, weight with its units (the
//       "CAS 22 byte" and "AND 18 byte" formats and their kin): state "ST"
//       stable, "US" unstable, "OL" out of range; mode "GS" gross, "NT" net;
//       some heads add a device id and a lamp byte as a third field
//       ("ST,NT,1\xc0,  1.250 kg"); the weight field is eight characters with
//       sign and point, then the units ("kg", "lb", " g").
//   ST,+0001.250 kg CR LF    A&D's standard format: a header, then the data
//       (polarity and eight characters with the point, zero-filled) and a
//       unit of three characters ("  g", " kg", " lb"; " PC" for a count,
//       "  %" for a percentage). Headers "ST" stable, "US" unstable, "QT" a
//       stable count, "OL" out of range (the data all 9s, or "9999999E+19"
//       on balances); a checkweigher may put its comparison result ("LO",
//       "OK", "HI", "--") between the header and the data.
// "OL" with a minus sign is out of range below zero, otherwise over capacity.
// A line of text in neither family is SER_ERR_UNKNOWN_FORMAT (the scale is
// set to an output format this protocol does not read), which the link does
// not count as a failure; bytes that are not text, and lines without their
// end or too long, are SER_ERR_BAD_REPLY.
// The scale is never asked: a read takes the newest whole line.
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"
#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace serialproto {
namespace {

using namespace decoding;

constexpr std::size_t kMaxLine = 40;
constexpr std::size_t kField = 3;    // two letters and a comma: "ST,", "GS,", "OK,"
constexpr std::size_t kIdField = 3;  // device id, lamp byte, comma

const std::initializer_list<const char*> kStates = {"ST", "US", "OL", "QT"};
const std::initializer_list<const char*> kModes = {"GS", "NT"};
const std::initializer_list<const char*> kComparisons = {"LO", "OK", "HI", "--"};

// Whether line holds one of the fields, comma included, at at.
bool field_at(const std::string& line, std::size_t at, std::initializer_list<const char*> fields) {
    if (line.size() < at + kField || line[at + 2] != ',') return false;
    for (const char* f : fields)
        if (line.compare(at, 2, f) == 0) return true;
    return false;
}

// Whether a line can begin at buf[at]: a state field, whole or, at the end
// of buf, begun.
bool begins_line(const std::string& buf, std::size_t at) {
    const std::size_t n = std::min(buf.size() - at, kField);
    for (const char* s : kStates) {
        const std::string field = std::string(s) + ',';
        if (buf.compare(at, n, field, 0, n) == 0) return true;
    }
    return false;
}

bool is_text(const std::string& line) {
    for (char c : line) {
        const unsigned u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

Decoded unknown_format(const std::string& line) {
    if (!is_text(line)) return Fail(SER_ERR_BAD_REPLY, "a line that is not text");
    return Fail(SER_ERR_UNKNOWN_FORMAT, "a line in a format this protocol does not read");
}

// Counts and percentages are well-formed readings of a scale set to another
// mode than weighing.
const char* not_a_weight(const std::string& weight) {
    std::size_t end = weight.find_last_not_of(' ');
    if (end == std::string::npos) return nullptr;
    if (weight[end] == '%') return "a percentage, not a weight";
    std::size_t begin = end + 1;
    while (begin > 0 && std::isalpha(static_cast<unsigned char>(weight[begin - 1]))) --begin;
    std::string unit = weight.substr(begin, end + 1 - begin);
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit == "pc" || unit == "pcs") return "a count of pieces, not a weight";
    return nullptr;
}

bool negative(const std::string& weight) {
    const std::size_t i = weight.find_first_not_of(' ');
    return i != std::string::npos && weight[i] == '-';
}

// What the state field says, with the weight field after it.
Decoded by_state(const std::string& state, const std::string& weight, bool kilogram) {
    if (weight.find(',') != std::string::npos) return unknown_format(weight);  // more fields than these
    if (state == "OL") return negative(weight) ? UnderZero() : OverCapacity();
    if (const char* what = not_a_weight(weight)) return Fail(SER_ERR_UNITS, what);
    if (state == "QT") return Fail(SER_ERR_UNITS, "a count of pieces, not a weight");
    int32_t value = 0;
    Decoded bad;
    if (!ParseWeight(weight, true, kilogram, &value, &bad)) return bad;
    if (state == "US") return Motion();
    return Weight(value);
}

Decoded decode(const std::string& frame, bool kilogram) {
    std::size_t n = frame.size();
    while (n > 0 && (frame[n - 1] == CR || frame[n - 1] == LF)) --n;
    if (n == frame.size()) return Fail(SER_ERR_BAD_REPLY, "a line without its end (CR LF)");
    const std::string line = frame.substr(0, n);
    if (line.find_first_of("\r\n") != std::string::npos) return Fail(SER_ERR_BAD_REPLY, "more than one line");
    if (!field_at(line, 0, kStates)) return unknown_format(line);
    const std::string state = line.substr(0, 2);
    if (field_at(line, kField, kModes)) {
        std::string weight = line.substr(2 * kField);
        if (weight.size() > kIdField && weight[2] == ',') weight.erase(0, kIdField);
        return by_state(state, weight, kilogram);
    }
    const std::size_t data = field_at(line, kField, kComparisons) ? 2 * kField : kField;
    if (data < line.size() && (line[data] == '+' || line[data] == '-')) {
        if (!is_text(line)) return Fail(SER_ERR_BAD_REPLY, "a line that is not text");
        return by_state(state, line.substr(data), kilogram);
    }
    return unknown_format(line);
}

// A line ends at CR (with the LF after it when it is there already) or at a
// lone LF. The port may have been opened in the middle of a line: the bytes
// before the first line end are the tail of that line, unless they begin
// with a state field, and are skipped, as are empty lines. Any other line is
// a line, whatever it holds: decode tells a line in another format from one
// that is not text.
Found scan(const std::string& buf) {
    std::size_t start = 0;
    if (buf.empty() || !begins_line(buf, 0)) {
        start = buf.find_first_of("\r\n");
        if (start == std::string::npos) return WaitForStart(buf.size(), kMaxLine);
    }
    while (start < buf.size() && (buf[start] == CR || buf[start] == LF)) ++start;
    if (start >= buf.size() || start > kMaxLine) return WaitForStart(start, kMaxLine);
    const std::size_t end = buf.find_first_of("\r\n", start);
    if (end == std::string::npos) return WaitForEnd(buf, start, kMaxLine);
    std::size_t length = end + 1 - start;
    if (buf[end] == CR && end + 1 < buf.size() && buf[end + 1] == LF) ++length;
    if (length > kMaxLine) return Malformed("a line too long");
    return Complete(start, length);
}

}  // namespace

const ProtocolDef kContinuousProtocol = {
    Protocol::Continuous, "continuous",
    nullptr, nullptr, nullptr,
    nullptr, 0,
    true, kMaxLine, devconfig::kContinuousLine,
    scan, DecodeForEntry<decode>, nullptr,
};

}  // namespace serialproto
