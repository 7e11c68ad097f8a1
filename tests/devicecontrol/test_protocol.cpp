// The scale protocols' frames, decoded without a port: tables of frames as
// scales send them, good and bad, in both protocols and both units.
#include "serial/protocol.h"
#include "simerrors.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

using devconfig::Protocol;
using serialproto::Decoded;
using serialproto::DecodeFrame;
using serialproto::Scan;
using serialproto::ScanFrame;

namespace {

constexpr bool kKg = true, kLb = false;

struct FrameCase {
    const char* name;
    Protocol protocol;
    std::string frame;
    bool kilogram;
    bool ok;          // a record, not a failed read
    uint16_t flags;   // the record's
    int32_t value;
    long error;       // the failed read's
    bool stableZero;
};

const FrameCase kFrames[] = {
    // ecr: weights
    {"ecr kg weight", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", kKg, true, 0, 1250, 0, false},
    {"ecr lb weight", Protocol::Ecr, "\n02.46LB\r\n00\r\x03", kLb, true, 0, 246, 0, false},
    {"ecr lower-case units", Protocol::Ecr, "\n0001.25kg\r\n00\r\x03", kKg, true, 0, 1250, 0, false},
    {"ecr status after S", Protocol::Ecr, "\n01.250KG\r\nS00\r\x03", kKg, true, 0, 1250, 0, false},
    {"ecr more decimals rounded up", Protocol::Ecr, "\n1.2346KG\r\n00\r\x03", kKg, true, 0, 1235, 0, false},
    {"ecr more decimals rounded down", Protocol::Ecr, "\n2.464LB\r\n00\r\x03", kLb, true, 0, 246, 0, false},
    {"ecr leading spaces", Protocol::Ecr, "\n   0.500 KG\r\n00\r\x03", kKg, true, 0, 500, 0, false},
    {"ecr zero weight settled", Protocol::Ecr, "\n00.000KG\r\n20\r\x03", kKg, true, 0, 0, 0, true},
    {"ecr status chars with parity bit", Protocol::Ecr, "\n01.250KG\r\n\xb0\xb0\r\x03", kKg, true, 0, 1250, 0, false},
    // ecr: status only
    {"ecr motion", Protocol::Ecr, "\n11\r\x03", kKg, true, serialproto::FLAG_MOTION, 0, 0, false},
    {"ecr motion with weight", Protocol::Ecr, "\n01.250KG\r\n10\r\x03", kKg, true, serialproto::FLAG_MOTION, 0, 0, false},
    {"ecr under zero", Protocol::Ecr, "\n01\r\x03", kKg, true, serialproto::FLAG_UNDER_ZERO, 0, 0, false},
    {"ecr negative weight", Protocol::Ecr, "\n-0.020KG\r\n00\r\x03", kKg, true, serialproto::FLAG_UNDER_ZERO, 0, 0, false},
    {"ecr over capacity", Protocol::Ecr, "\n02\r\x03", kLb, true, SCALE_FLAG_OVERWEIGHT, 0, 0, false},
    {"ecr at zero status only", Protocol::Ecr, "\nS20\r\x03", kKg, true, 0, 0, 0, true},
    {"ecr zero error", Protocol::Ecr, "\n00\r\x03", kKg, false, 0, 0, SER_ERR_ZERO, false},
    {"ecr RAM error", Protocol::Ecr, "\n40\r\x03", kKg, false, 0, 0, SER_ERR_MEMORY, false},
    {"ecr EEPROM error", Protocol::Ecr, "\n80\r\x03", kKg, false, 0, 0, SER_ERR_MEMORY, false},
    {"ecr ROM error", Protocol::Ecr, "\n04\r\x03", kKg, false, 0, 0, SER_ERR_MEMORY, false},
    {"ecr faulty calibration", Protocol::Ecr, "\n08\r\x03", kKg, false, 0, 0, SER_ERR_CALIBRATION, false},
    {"ecr unknown command", Protocol::Ecr, "\n?\r\x03", kKg, false, 0, 0, SER_ERR_REFUSED, false},
    // ecr: units that are not the entry's
    {"ecr lb on a kg entry", Protocol::Ecr, "\n02.46LB\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_UNITS, false},
    {"ecr kg on a lb entry", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", kLb, false, 0, 0, SER_ERR_UNITS, false},
    {"ecr ounces", Protocol::Ecr, "\n12.5OZ\r\n00\r\x03", kLb, false, 0, 0, SER_ERR_UNITS, false},
    {"ecr grams", Protocol::Ecr, "\n 1250g \r\n00\r\x03", kKg, false, 0, 0, SER_ERR_UNITS, false},
    {"ecr pound-ounces", Protocol::Ecr, "\n1LB 2.5OZ\r\n00\r\x03", kLb, false, 0, 0, SER_ERR_UNITS, false},
    // ecr: malformed
    {"ecr two decimal points", Protocol::Ecr, "\n01.2.50KG\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr non-digits", Protocol::Ecr, "\n01.2x0KG\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr no digits", Protocol::Ecr, "\n.KG\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr no units", Protocol::Ecr, "\n01.250\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr one status character", Protocol::Ecr, "\n01.250KG\r\n0\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr bad status character", Protocol::Ecr, "\n01.250KG\r\n0A\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr no CR before ETX", Protocol::Ecr, "\n01.250KG\r\n00\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr a third line", Protocol::Ecr, "\n01.250KG\r\n00\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"ecr weight too large", Protocol::Ecr, "\n1234567.0KG\r\n00\r\x03", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    // stx
    {"stx kg weight", Protocol::Stx, "\x02" "01.250\r", kKg, true, 0, 1250, 0, false},
    {"stx lb weight", Protocol::Stx, "\x02" "002.46\r", kLb, true, 0, 246, 0, false},
    {"stx lb rounded", Protocol::Stx, "\x02" "02.455\r", kLb, true, 0, 246, 0, false},
    {"stx zero", Protocol::Stx, "\x02" "00.000\r", kKg, true, 0, 0, 0, true},
    {"stx motion", Protocol::Stx, "\x02?a\r", kKg, true, serialproto::FLAG_MOTION, 0, 0, false},
    {"stx over capacity", Protocol::Stx, "\x02?b\r", kKg, true, SCALE_FLAG_OVERWEIGHT, 0, 0, false},
    {"stx under zero", Protocol::Stx, "\x02?d\r", kLb, true, serialproto::FLAG_UNDER_ZERO, 0, 0, false},
    {"stx outside zero capture range", Protocol::Stx, "\x02?h\r", kKg, false, 0, 0, SER_ERR_ZERO, false},
    {"stx centre of zero", Protocol::Stx, "\x02?p\r", kKg, true, 0, 0, 0, true},
    {"stx status with parity bit", Protocol::Stx, "\x02?\xe1\r", kKg, true, serialproto::FLAG_MOTION, 0, 0, false},
    {"stx bad status character", Protocol::Stx, "\x02?1\r", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"stx two status characters", Protocol::Stx, "\x02?aa\r", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"stx whole number (grams)", Protocol::Stx, "\x02" "001250\r", kKg, false, 0, 0, SER_ERR_UNITS, false},
    {"stx two decimal points", Protocol::Stx, "\x02" "1.2.5\r", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"stx non-digits", Protocol::Stx, "\x02" "01.2#0\r", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"stx empty", Protocol::Stx, "\x02\r", kKg, false, 0, 0, SER_ERR_BAD_REPLY, false},
    {"stx lb units on a kg entry", Protocol::Stx, "\x02" "02.46LB\r", kKg, false, 0, 0, SER_ERR_UNITS, false},
};

}  // namespace

TEST(ScaleProtocol, FramesDecodeToRecordsOrFailedReads) {
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.name);
        const Decoded d = DecodeFrame(c.protocol, c.frame, c.kilogram);
        ASSERT_EQ(d.ok, c.ok) << d.why;
        if (c.ok) {
            EXPECT_EQ(d.record.Flags, c.flags);
            EXPECT_EQ(d.record.Value, c.value);
            EXPECT_EQ(d.stableZero, c.stableZero);
        } else {
            EXPECT_EQ(d.error, c.error) << d.why;
            EXPECT_FALSE(d.why.empty());
        }
    }
}

TEST(ScaleProtocol, FramesAreFoundInWhatArrives) {
    struct ScanCase {
        const char* name;
        Protocol protocol;
        std::string bytes;
        Scan scan;
        std::size_t length;
    };
    const std::string longEcr = "\n" + std::string(serialproto::kMaxFrame, '0');
    const ScanCase cases[] = {
        {"ecr nothing yet", Protocol::Ecr, "", Scan::Incomplete, 0},
        {"ecr first half of a split frame", Protocol::Ecr, "\n01.25", Scan::Incomplete, 0},
        {"ecr up to the last CR", Protocol::Ecr, "\n01.250KG\r\n00\r", Scan::Incomplete, 0},
        {"ecr whole", Protocol::Ecr, "\n01.250KG\r\n00\r\x03", Scan::Complete, 15},
        {"ecr whole and more", Protocol::Ecr, "\n02\r\x03\n02", Scan::Complete, 5},
        {"ecr noise before the frame", Protocol::Ecr, "xx\n01.250KG\r\n00\r\x03", Scan::Malformed, 0},
        {"ecr too long without ETX", Protocol::Ecr, longEcr, Scan::Malformed, 0},
        {"stx first half", Protocol::Stx, "\x02" "01.", Scan::Incomplete, 0},
        {"stx whole", Protocol::Stx, "\x02" "01.250\r", Scan::Complete, 8},
        {"stx noise before the frame", Protocol::Stx, "\x7f\x02" "01.250\r", Scan::Malformed, 0},
        {"stx too long", Protocol::Stx, "\x02" + std::string(30, '1'), Scan::Malformed, 0},
        {"stx too long with CR", Protocol::Stx, "\x02" + std::string(30, '1') + "\r", Scan::Malformed, 0},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t length = 0;
        std::string why;
        EXPECT_EQ(ScanFrame(c.protocol, c.bytes, &length, &why), c.scan);
        if (c.scan == Scan::Complete) {
            EXPECT_EQ(length, c.length);
        }
        if (c.scan == Scan::Malformed) {
            EXPECT_FALSE(why.empty());
        }
    }
}

// A frame arriving a byte at a time is found exactly once, when its last
// byte is there, and decodes as it does whole.
TEST(ScaleProtocol, SplitFramesCompleteOnTheirLastByte) {
    const struct {
        Protocol protocol;
        std::string frame;
    } frames[] = {{Protocol::Ecr, "\n01.250KG\r\n00\r\x03"}, {Protocol::Stx, "\x02" "01.250\r"}};
    for (const auto& f : frames) {
        std::string got;
        for (std::size_t i = 0; i < f.frame.size(); ++i) {
            got += f.frame[i];
            std::size_t length = 0;
            std::string why;
            const Scan s = ScanFrame(f.protocol, got, &length, &why);
            ASSERT_EQ(s, i + 1 == f.frame.size() ? Scan::Complete : Scan::Incomplete) << "after byte " << i;
        }
        const Decoded d = DecodeFrame(f.protocol, got, true);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.record.Value, 1250);
    }
}

TEST(DeviceConfig, ValuesThatCannotWorkAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* normalised;
    };
    const Case ports[] = {{"COM5", true, "COM5"}, {"com12", true, "COM12"}, {"COM256", true, "COM256"},
                          {"COM0", false, ""},    {"COM257", false, ""},    {"COM05", false, ""},
                          {"LPT1", false, ""},    {"COM", false, ""},       {"\\\\.\\COM5", false, ""},
                          {"COM5x", false, ""}};
    for (const Case& c : ports) {
        SCOPED_TRACE(c.text);
        std::string out, why;
        EXPECT_EQ(devconfig::ParseComPort(c.text, &out, &why), c.ok);
        if (c.ok) EXPECT_EQ(out, c.normalised);
        else EXPECT_FALSE(why.empty());
    }
    const Case framings[] = {{"7E1", true, ""}, {"8N1", true, ""}, {"7o2", true, ""}, {"9N1", false, ""},
                             {"8X1", false, ""}, {"8N3", false, ""}, {"8N", false, ""}, {"8N1 ", false, ""}};
    for (const Case& c : framings) {
        SCOPED_TRACE(c.text);
        uint8_t bits = 0, stop = 0;
        char parity = 0;
        std::string why;
        EXPECT_EQ(devconfig::ParseFraming(c.text, &bits, &parity, &stop, &why), c.ok);
    }
    devconfig::Protocol p;
    std::string why;
    EXPECT_TRUE(devconfig::ParseProtocol("STX", &p, &why));
    EXPECT_EQ(p, devconfig::Protocol::Stx);
    EXPECT_FALSE(devconfig::ParseProtocol("toledo", &p, &why));
    EXPECT_TRUE(devconfig::CheckBaud(9600, &why));
    EXPECT_FALSE(devconfig::CheckBaud(9601, &why));
    EXPECT_EQ(devconfig::DeviceSubkey(1, 2, 0), "Devices\\01-02-00");
    EXPECT_EQ(devconfig::DeviceSubkey(0x1f, 0xff, 0xa), "Devices\\1f-ff-0a");
}

// A serial entry as the control finds it in the registry: defaults for what
// is missing, and an entry that cannot work told apart from none at all.
TEST(DeviceConfig, RegistryEntriesAreReadWithDefaultsOrRefused) {
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(0x7e, 0x7e, 0x7e);
    struct Value {
        const char* name;
        const char* text;  // REG_SZ, or null for the DWORD
        DWORD number;
    };
    struct Case {
        const char* name;
        std::vector<Value> values;
        devconfig::Lookup lookup;
        const char* port;
        uint32_t baud, timeout;
        const char* framing;
    };
    using devconfig::Lookup;
    const Case cases[] = {
        {"the two values needed, defaults for the rest", {{"ComPort", "com3", 0}, {"Protocol", "STX", 0}},
         Lookup::Configured, "COM3", 9600, 300, "7E1"},
        {"every value", {{"ComPort", "COM12", 0}, {"Protocol", "ecr", 0}, {"BaudRate", nullptr, 19200},
                         {"Framing", "8n1", 0}, {"ReplyTimeoutMs", nullptr, 500}},
         Lookup::Configured, "COM12", 19200, 500, "8N1"},
        {"no port", {{"Protocol", "ecr", 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"no protocol", {{"ComPort", "COM3", 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"a port name that is not one", {{"ComPort", "C:\\scale", 0}, {"Protocol", "ecr", 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"an unknown protocol", {{"ComPort", "COM3", 0}, {"Protocol", "toledo", 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"a bad framing", {{"ComPort", "COM3", 0}, {"Protocol", "ecr", 0}, {"Framing", "7E", 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"a bad baud rate", {{"ComPort", "COM3", 0}, {"Protocol", "ecr", 0}, {"BaudRate", nullptr, 0}}, Lookup::Invalid, "", 0, 0, ""},
        {"a reply timeout of 0", {{"ComPort", "COM3", 0}, {"Protocol", "ecr", 0}, {"ReplyTimeoutMs", nullptr, 0}},
         Lookup::Invalid, "", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (const Value& v : c.values) {
            if (v.text)
                ::RegSetValueExA(key, v.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.text),
                                 static_cast<DWORD>(std::strlen(v.text) + 1));
            else
                ::RegSetValueExA(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
        }
        ::RegCloseKey(key);
        devconfig::SerialSettings s;
        std::string why;
        ASSERT_EQ(devconfig::ReadSerial(0x7e, 0x7e, 0x7e, &s, &why), c.lookup) << why;
        if (c.lookup == Lookup::Configured) {
            EXPECT_EQ(s.comPort, c.port);
            EXPECT_EQ(s.baudRate, c.baud);
            EXPECT_EQ(s.replyTimeoutMs, c.timeout);
            EXPECT_EQ(devconfig::FramingText(s), c.framing);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    devconfig::SerialSettings s;
    std::string why;
    EXPECT_EQ(devconfig::ReadSerial(0x7e, 0x7e, 0x7e, &s, &why), Lookup::NotConfigured);
}
