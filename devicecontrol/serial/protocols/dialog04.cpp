// Dialog 02 and 04: the weighing records of price-computing checkout scales
// (serial/protocols/dialog.h has the records). Frames and statuses as the
// Mettler Toledo DIVA service manual (Dialog 06 records, pages 53-55), the
// Ohaus Aviator 7000 service manual (Dialog 02/04 and Dialog 06, pages 38-45),
// the Dibal DPOS400 and the Cely PI100 manuals (Dialog 06) give them.
//
// A read is a dialogue, not one request (serial/pricedialogue.h runs it); the
// table's requests are the status request (record 08): what the acquire and
// the offline probe send, since asking for a result would start a weighing.
#include "serial/protocols/dialog.h"
#include "serial/protocols/decoding.h"
#include "wire/serialerrors.h"
#include <cstdio>
#include <vector>

namespace serialproto {
namespace dialog {
namespace {

using namespace decoding;

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int32_t number(const std::string& digits) {
    int32_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

std::string digits(int32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*ld", width, static_cast<long>(v));
    return text;
}

bool hex_byte(char hi, char lo, uint8_t* out) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    const int h = value(hi), l = value(lo);
    if (h < 0 || l < 0) return false;
    *out = static_cast<uint8_t>(h * 16 + l);
    return true;
}

// The fields between STX's record number and ETX, split at each ESC.
std::vector<std::string> fields(const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t esc = body.find(ESC, at);
        out.push_back(body.substr(at, esc == std::string::npos ? std::string::npos : esc - at));
        if (esc == std::string::npos) return out;
        at = esc + 1;
    }
}

// A record number as the call log may show it.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c >= ' ' && c <= '~') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

// Only ACK, NAK and STX ... ETX are answers; anything before them is stray.
// A frame begun again (a second STX before the ETX) starts at the later STX.
Found Scan(const std::string& buf) {
    const char starts[] = {ACK, NAK, STX, '\0'};
    std::size_t start = buf.find_first_of(starts);
    for (;;) {
        if (start == std::string::npos) return WaitForStart(buf.size(), kMaxDialogFrame);
        if (start > kMaxDialogFrame) return WaitForStart(start, kMaxDialogFrame);
        if (buf[start] != STX) return Complete(start, 1);
        const char ends[] = {ACK, NAK, STX, ETX, '\0'};
        const std::size_t next = buf.find_first_of(ends, start + 1);
        if (next == std::string::npos) return WaitForEnd(buf, start, kMaxDialogFrame);
        if (buf[next] != ETX) {
            start = next;
            continue;
        }
        if (next + 1 - start > kMaxDialogFrame) return Malformed("a frame too long");
        return Complete(start, next + 1 - start);
    }
}

Decoded DecodeAnswer(const std::string& frame, bool kilogram) {
    Answer a;
    Decoded bad;
    if (!ParseAnswer(frame, &a, &bad)) return bad;
    switch (a.kind) {
    case Kind::Status: return MeaningOf(a.status, kilogram).decoded;
    case Kind::Result: return ResultFor(a, kilogram).decoded;
    default: return ForEntry(Record(SCALE_FLAG_NOT_READY, 0), kilogram);
    }
}

std::string PriceRecord(int32_t unitPrice) {
    return std::string{EOT, STX} + "01" + ESC + digits(unitPrice, 6) + ESC + ETX;
}

std::string PriceTareRecord(int32_t unitPrice, int32_t tare) {
    return std::string{EOT, STX} + "03" + ESC + digits(unitPrice, 6) + ESC + digits(tare, 4) + ETX;
}

std::string StatusRequest() { return std::string{EOT, STX} + "08" + ETX; }
std::string ResultRequest() { return std::string{EOT, ENQ}; }

bool ParseAnswer(const std::string& frame, Answer* a, Decoded* failure) {
    *a = Answer{};
    if (frame.size() == 1 && (frame[0] == ACK || frame[0] == NAK)) {
        a->kind = frame[0] == ACK ? Kind::Ack : Kind::Nak;
        return true;
    }
    if (frame.size() < 4 || frame.front() != STX || frame.back() != ETX) {
        *failure = Fail(SER_ERR_BAD_REPLY, "not ACK, NAK or a record STX ... ETX");
        return false;
    }
    const std::string number = frame.substr(1, 2);
    const std::vector<std::string> f = fields(frame.substr(3, frame.size() - 4));
    // Every answer's record number is followed by ESC: the first field is empty.
    if (f.size() < 2 || !f[0].empty()) {
        *failure = Fail(SER_ERR_BAD_REPLY, "record " + shown(number) + " without ESC after its number");
        return false;
    }
    if (number == "02") {
        if (f.size() != 5 || f[1].size() != 1 || f[1][0] < '0' || f[1][0] > '3' || f[2].size() != 5 ||
            !all_digits(f[2]) || f[3].size() < 5 || f[3].size() > 6 || !all_digits(f[3]) || f[4].size() != 6 ||
            !all_digits(f[4])) {
            *failure = Fail(SER_ERR_BAD_REPLY,
                            "a result (record 02) that is not: unit, five weight digits, five or six unit price "
                            "digits, six price digits");
            return false;
        }
        a->kind = Kind::Result;
        a->unit = f[1][0];
        a->weight = f[2];
        a->unitPrice = f[3];
        a->salesPrice = f[4];
        return true;
    }
    if (number == "09") {
        if (f.size() != 2 || f[1].size() != 2 || !all_digits(f[1])) {
            *failure = Fail(SER_ERR_BAD_REPLY, "a status (record 09) that is not two digits");
            return false;
        }
        a->kind = Kind::Status;
        a->status = (f[1][0] - '0') * 10 + (f[1][1] - '0');
        return true;
    }
    if (number == "11" && f.size() == 2) {
        const std::string& d = f[1];
        if (d == "0" || d == "1") {
            a->kind = Kind::ChecksumAnswer;
            a->valid = d == "1";
            return true;
        }
        if (d.size() == 3 && d[0] == '2' && hex_byte(d[1], d[2], &a->random)) {
            a->kind = Kind::ChecksumRequest;
            return true;
        }
    }
    if (number == "11") {
        *failure = Fail(SER_ERR_BAD_REPLY, "a checksum record (11) that is not \"0\", \"1\" or \"2\" and a random number");
        return false;
    }
    *failure = Fail(SER_ERR_BAD_REPLY, "an unknown record " + shown(number));
    return false;
}

Weighed ResultFor(const Answer& a, bool kilogram) {
    Weighed w;
    const int32_t weight = number(a.weight);
    w.unitPrice = number(a.unitPrice);
    w.salesPrice = number(a.salesPrice);
    switch (a.unit) {
    case '3':
        w.decoded = kilogram ? Weight(weight) : Fail(SER_ERR_UNITS, "a weighing in kilograms on a pound entry");
        break;
    case '1':  // hundredths of a pound
        w.decoded = kilogram ? Fail(SER_ERR_UNITS, "a weighing in pounds on a kilogram entry") : Weight(weight * 10);
        break;
    case '2':  // thousandths: the scale weighs in 0.005 lb steps
        w.decoded = kilogram ? Fail(SER_ERR_UNITS, "a weighing in pounds on a kilogram entry") : Weight(weight);
        break;
    default:
        w.decoded = Fail(SER_ERR_UNITS, "a pound-ounce weighing");
        break;
    }
    w.decoded = ForEntry(w.decoded, kilogram);
    return w;
}

StatusMeaning MeaningOf(int status, bool kilogram) {
    // A status is either a state of the scale (a record with these flags)
    // or a refusal (a failed read with this error number).
    static const struct {
        int status;
        uint16_t flags;
        long error;
        bool enquireAgain;
        const char* why;
    } kStatuses[] = {
        {0, SCALE_FLAG_NOT_READY, 0, false, "NAK, and the status says no error"},
        {1, 0, SER_ERR_SCALE_ERROR, false, "the scale reports a general error"},
        {2, 0, SER_ERR_SCALE_LINE, false, "the scale reports a parity error or a buffer overflow"},
        {10, 0, SER_ERR_PRICE_RECORD, false, "the scale does not know the record sent"},
        {11, 0, SER_ERR_PRICE_UNIT_PRICE, false, "the scale refused the unit price"},
        {12, 0, SER_ERR_PRICE_TARE, false, "the scale refused the tare"},
        {13, 0, SER_ERR_PRICE_TEXT, false, "the scale refused the text"},
        {20, SCALE_FLAG_MOTION, 0, true, "in motion"},
        {21, SCALE_FLAG_SAME_WEIGHT, 0, false, "the weight has not changed since the last weighing"},
        {22, SCALE_FLAG_MOTION, 0, true, "the measurement is not finished"},
        {30, SCALE_FLAG_UNDERWEIGHT, 0, false, "below the minimum weight"},
        {31, SCALE_FLAG_UNDER_ZERO, 0, false, "below zero"},
        {32, SCALE_FLAG_OVERWEIGHT, 0, false, "overloaded"},
    };
    StatusMeaning m;
    const std::string code = " (status " + digits(status, 2) + ")";
    m.decoded = Fail(SER_ERR_SCALE_ERROR, "the scale reports a status the Dialog records do not define" + code);
    for (const auto& k : kStatuses) {
        if (k.status != status) continue;
        if (k.error != 0) {
            m.decoded = Fail(k.error, k.why + code);
        } else {
            m.decoded = Record(k.flags, 0);
            m.decoded.why = k.why + code;
        }
        m.enquireAgain = k.enquireAgain;
    }
    m.decoded = ForEntry(m.decoded, kilogram);
    return m;
}

}  // namespace dialog

const ProtocolDef kDialog04Protocol = {
    Protocol::Dialog04, "dialog04",
    "\x04\x02" "08\x03", "\x04\x02" "08\x03", nullptr,
    nullptr, 0,
    false, dialog::kMaxDialogFrame, devconfig::kDialog04Line,
    dialog::Scan, dialog::DecodeAnswer, nullptr,
    true, false,
};

}  // namespace serialproto
