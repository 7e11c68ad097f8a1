// The Dialog records of the price-computing checkout scales, without a port:
// the records the POS sends and the answers of the scale, as the manuals
// give them; the checksum dialogue's arithmetic against a second
// computation; and the protected store of the checksum polynomial.
#include "serial/protocols/dialog.h"
#include "config/polynomial.h"
#include "config/config.h"
#include "wire/serialerrors.h"
#include "platform/owners.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

namespace dialog = serialproto::dialog;
using dialog::Answer;
using dialog::Kind;
using serialproto::Decoded;
using serialproto::Found;
using serialproto::Scan;

namespace {

constexpr bool kKg = true, kLb = false;

const char kDiva[] = "Mettler Toledo DIVA service manual p. 54";
const char kOhaus[] = "Ohaus Aviator 7000 service manual pp. 40, 45";
const char kCely[] = "Cely PI100 manual pp. 14-15";
const char kDibal[] = "Dibal DPOS400 manual p. 52";

std::string rec(const std::string& body) { return "\x02" + body + "\x03"; }

TEST(DialogRecords, ThePosSendsTheManualsBytes) {
    const struct {
        const char* name;
        std::string got, want;
        const char* source;
    } cases[] = {
        // EOT STX "01" ESC P5..P0 ESC ETX
        {"unit price 2.50", dialog::PriceRecord(250), "\x04\x02" "01\x1b" "000250\x1b\x03", kOhaus},
        {"unit price 0", dialog::PriceRecord(0), "\x04\x02" "01\x1b" "000000\x1b\x03", kDibal},
        {"the largest unit price", dialog::PriceRecord(999999), "\x04\x02" "01\x1b" "999999\x1b\x03", kCely},
        // EOT STX "03" ESC P5..P0 ESC T3..T0 ETX: no ESC after the tare
        {"unit price and tare", dialog::PriceTareRecord(250, 100), "\x04\x02" "03\x1b" "000250\x1b" "0100\x03", kCely},
        {"the largest tare", dialog::PriceTareRecord(1, 9999), "\x04\x02" "03\x1b" "000001\x1b" "9999\x03", kDibal},
        {"status request", dialog::StatusRequest(), "\x04\x02" "08\x03", kDiva},
        {"the result", dialog::ResultRequest(), "\x04\x05", kDiva},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.source + ")");
        EXPECT_EQ(c.got, c.want);
    }
}

// A result (record 02) as the entry takes it; statuses and the checksum
// records are below.
TEST(DialogRecords, ResultsAreTheScalesOwnDigits) {
    const struct {
        const char* name;
        std::string frame;
        bool kilogram;
        bool ok;
        uint16_t flags;  // state bits
        int32_t value, unitPrice, salesPrice;
        long error;
        const char* source;
    } cases[] = {
        {"1.234 kg at 2.50, 3.09 to pay", rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309"), kKg, true, 0, 1234,
         250, 309, 0, kDiva},
        {"a five-digit unit price", rec("02\x1b" "3\x1b" "01234\x1b" "00250\x1b" "000309"), kKg, true, 0, 1234, 250, 309,
         0, kDiva},
        {"the largest values", rec("02\x1b" "3\x1b" "99999\x1b" "999999\x1b" "999999"), kKg, true, 0, 99999, 999999,
         999999, 0, kCely},
        {"2.46 lb in 0.01 lb at 1.99/lb", rec("02\x1b" "1\x1b" "00246\x1b" "000199\x1b" "000490"), kLb, true, 0, 2460,
         199, 490, 0, kOhaus},
        {"1.235 lb in 0.005 lb", rec("02\x1b" "2\x1b" "01235\x1b" "000199\x1b" "000246"), kLb, true, 0, 1235, 199, 246,
         0, kOhaus},
        {"a zero weighing", rec("02\x1b" "3\x1b" "00000\x1b" "000250\x1b" "000000"), kKg, true, 0, 0, 250, 0, 0, kDibal},
        {"kilograms on a pound entry", rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309"), kLb, false, 0, 0, 0, 0,
         SER_ERR_UNITS, kDiva},
        {"pounds on a kilogram entry", rec("02\x1b" "1\x1b" "00246\x1b" "000199\x1b" "000490"), kKg, false, 0, 0, 0, 0,
         SER_ERR_UNITS, kDiva},
        {"pound-ounces", rec("02\x1b" "0\x1b" "02060\x1b" "000199\x1b" "000456"), kLb, false, 0, 0, 0, 0, SER_ERR_UNITS,
         kDiva},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.source + ")");
        Answer a;
        Decoded bad;
        ASSERT_TRUE(dialog::ParseAnswer(c.frame, &a, &bad)) << bad.why;
        ASSERT_EQ(a.kind, Kind::Result);
        const dialog::Weighed w = dialog::ResultFor(a, c.kilogram);
        ASSERT_EQ(w.decoded.ok, c.ok) << w.decoded.why;
        if (!c.ok) {
            EXPECT_EQ(w.decoded.error, c.error);
            continue;
        }
        EXPECT_EQ(w.decoded.record.Flags & kScaleStateFlags, c.flags);
        EXPECT_EQ(w.decoded.record.Flags & SCALE_FLAG_THOUSANDTHS, c.kilogram ? 0 : SCALE_FLAG_THOUSANDTHS);
        EXPECT_EQ(w.decoded.record.Value, c.value);
        EXPECT_EQ(w.unitPrice, c.unitPrice);
        EXPECT_EQ(w.salesPrice, c.salesPrice);
    }
}

TEST(DialogRecords, AnswersThatAreNoneOfTheRecordsFailAsUnreadable) {
    const std::string frames[] = {
        rec("02\x1b" "3\x1b" "1234\x1b" "000250\x1b" "000309"),      // four weight digits
        rec("02\x1b" "3\x1b" "012345\x1b" "000250\x1b" "000309"),    // six weight digits
        rec("02\x1b" "3\x1b" "01234\x1b" "0250\x1b" "000309"),       // four unit price digits
        rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "00309"),      // five price digits
        rec("02\x1b" "3\x1b" "01 34\x1b" "000250\x1b" "000309"),     // a blank in the weight
        rec("02\x1b" "4\x1b" "01234\x1b" "000250\x1b" "000309"),     // no such unit
        rec("02\x1b" "3\x1b" "01234\x1b" "000250"),                  // no price to pay
        rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309\x1b"), // a field too many
        rec("0203\x1b" "01234\x1b" "000250\x1b" "000309"),           // no ESC after the number
        rec("09\x1b" "2"),  rec("09\x1b" "2x"), rec("09\x1b" "201"), // statuses not of two digits
        rec("11\x1b" "3"),  rec("11\x1b" "2G7"), rec("11\x1b" "247\x1b"), rec("11\x1b" "24"),
        rec("07\x1b" "00"), rec(""), "\x02" "02", "\x06\x06", "\x07", "",
    };
    for (const std::string& f : frames) {
        SCOPED_TRACE(f);
        Answer a;
        Decoded bad;
        ASSERT_FALSE(dialog::ParseAnswer(f, &a, &bad));
        EXPECT_EQ(bad.error, SER_ERR_BAD_REPLY);
        EXPECT_FALSE(bad.why.empty());
    }
}

// Record 09, the answer to the status request after a NAK: every status
// the manuals list, and what the read makes of it.
TEST(DialogRecords, EveryStatusIsARefusalTheReadNames) {
    const struct {
        int status;
        bool record;
        uint16_t flags;
        long error;
        bool enquireAgain;
        const char* meaning;  // DIVA p. 54; Cely p. 15
    } cases[] = {
        {0, true, SCALE_FLAG_NOT_READY, 0, false, "no error"},
        {1, false, 0, SER_ERR_SCALE_ERROR, false, "general error"},
        {2, false, 0, SER_ERR_SCALE_LINE, false, "parity error or buffer overflow"},
        {10, false, 0, SER_ERR_PRICE_RECORD, false, "invalid record no."},
        {11, false, 0, SER_ERR_PRICE_UNIT_PRICE, false, "invalid unit price"},
        {12, false, 0, SER_ERR_PRICE_TARE, false, "invalid tare value"},
        {13, false, 0, SER_ERR_PRICE_TEXT, false, "invalid text"},
        {20, true, SCALE_FLAG_MOTION, 0, true, "still in motion"},
        {21, true, SCALE_FLAG_SAME_WEIGHT, 0, false, "not in motion since the last operation"},
        {22, true, SCALE_FLAG_MOTION, 0, true, "measurement not yet finished"},
        {30, true, SCALE_FLAG_UNDERWEIGHT, 0, false, "less than the minimum weight"},
        {31, true, SCALE_FLAG_UNDER_ZERO, 0, false, "less than 0"},
        {32, true, SCALE_FLAG_OVERWEIGHT, 0, false, "overloaded"},
        {99, false, 0, SER_ERR_SCALE_ERROR, false, "a status no manual lists"},
    };
    for (const auto& c : cases) {
        for (bool kilogram : {kKg, kLb}) {
            char body[16];
            std::snprintf(body, sizeof body, "09\x1b%02d", c.status);
            SCOPED_TRACE(std::string(body + 3) + " " + c.meaning + (kilogram ? ", kg" : ", lb"));
            Answer a;
            Decoded bad;
            ASSERT_TRUE(dialog::ParseAnswer(rec(body), &a, &bad)) << bad.why;
            ASSERT_EQ(a.kind, Kind::Status);
            EXPECT_EQ(a.status, c.status);
            const dialog::StatusMeaning m = dialog::MeaningOf(a.status, kilogram);
            ASSERT_EQ(m.decoded.ok, c.record) << m.decoded.why;
            EXPECT_EQ(m.enquireAgain, c.enquireAgain);
            EXPECT_FALSE(m.decoded.why.empty());
            if (c.record) {
                EXPECT_EQ(m.decoded.record.Flags & kScaleStateFlags, c.flags);
                EXPECT_EQ(m.decoded.record.Value, 0);
                EXPECT_EQ(m.decoded.record.Flags & SCALE_FLAG_THOUSANDTHS, kilogram ? 0 : SCALE_FLAG_THOUSANDTHS);
            } else {
                EXPECT_EQ(m.decoded.error, c.error);
            }
        }
    }
}

TEST(DialogRecords, TheChecksumRecordsOfTheScale) {
    const struct {
        const char* name;
        std::string frame;
        Kind kind;
        uint8_t random;
        bool valid;
        const char* source;
    } cases[] = {
        {"send the checksums, random number 47H", rec("11\x1b" "247"), Kind::ChecksumRequest, 0x47, false,
         "DIVA p. 55: STX 11 ESC 247 ETX"},
        {"a random number in lower case", rec("11\x1b" "2ab"), Kind::ChecksumRequest, 0xAB, false, kCely},
        {"valid", rec("11\x1b" "1"), Kind::ChecksumAnswer, 0, true, "DIVA p. 55: STX 11 ESC 1 ETX"},
        {"invalid", rec("11\x1b" "0"), Kind::ChecksumAnswer, 0, false, "DIVA p. 55: STX 11 ESC 0 ETX"},
        {"ACK", "\x06", Kind::Ack, 0, false, kDiva},
        {"NAK", "\x15", Kind::Nak, 0, false, kDiva},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.source + ")");
        Answer a;
        Decoded bad;
        ASSERT_TRUE(dialog::ParseAnswer(c.frame, &a, &bad)) << bad.why;
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.random, c.random);
        EXPECT_EQ(a.valid, c.valid);
    }
}

TEST(DialogRecords, AnswersAreFoundBehindStrayBytes) {
    const std::string result = rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309");
    const struct {
        const char* name;
        std::string bytes;
        Scan scan;
        std::size_t start, length;
    } cases[] = {
        {"nothing yet", "", Scan::Incomplete, 0, 0},
        {"ACK", "\x06", Scan::Complete, 0, 1},
        {"NAK behind noise", "\x7f\x7f\x15", Scan::Complete, 2, 1},
        {"a whole result", result, Scan::Complete, 0, result.size()},
        {"a result and more", result + "\x06", Scan::Complete, 0, result.size()},
        {"half a result", result.substr(0, 10), Scan::Incomplete, 0, 0},
        {"a result begun again", "\x02" "02\x1b" "3" + result, Scan::Complete, 5, result.size()},
        {"a broken record, then ACK", "\x02" "02\x1b" "3\x06", Scan::Complete, 5, 1},
        {"an echoed request before the answer", "\x04\x05" + result, Scan::Complete, 2, result.size()},
        {"a frame too long", "\x02" + std::string(40, '1'), Scan::Malformed, 0, 0},
        {"noise past the bound", std::string(33, 'x'), Scan::Malformed, 0, 0},
        {"noise within the bound", std::string(20, 'x'), Scan::Incomplete, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Found f = dialog::Scan(c.bytes);
        EXPECT_EQ(f.scan, c.scan) << f.why;
        if (c.scan == Scan::Complete) {
            EXPECT_EQ(f.start, c.start);
            EXPECT_EQ(f.length, c.length);
        }
    }
}

// --- the checksum dialogue --------------------------------------------------

TEST(ChecksumDialogue, TheArithmeticAgreesWithASecondComputation) {
    // The CRC catalogue's check value of CRC-16/XMODEM.
    const std::string check = "123456789";
    EXPECT_EQ(dialog::Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
    // In parts, as the modules' files are read.
    uint16_t parts = dialog::Crc16(reinterpret_cast<const uint8_t*>(check.data()), 4);
    parts = dialog::Crc16(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5, parts);
    EXPECT_EQ(parts, 0x31C3);
    const struct {
        uint16_t cs;
        uint32_t polynomial;
        uint16_t kw;
        const char* source;
    } cases[] = {
        // With x^16 + x^12 + x^5 + 1, KW is CRC-16/XMODEM of CS's two bytes
        // (Python's binascii.crc_hqx).
        {0x3132, 0x11021, 0x20B5, "crc_hqx(b'12', 0)"},
        {0x1234, 0x11021, 0x13C6, "crc_hqx(b'\\x12\\x34', 0)"},
        // Other polynomials: the Odoo Dialog 06 driver's _get_kw_value.
        {0x1234, 0x18005, 0xECBB, "Odoo _get_kw_value"},
        {0xA5C3, 0x1A2B3, 0x3410, "Odoo _get_kw_value"},
        {0xFFFF, 0x10001, 0xFFFF, "Odoo _get_kw_value"},
        {0x0001, 0x1FFFF, 0xFFFF, "Odoo _get_kw_value"},
        {0x0000, 0x1A2B3, 0x0000, "Odoo _get_kw_value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(dialog::CheckValue(c.cs, c.polynomial), c.kw);
    }
    EXPECT_EQ(dialog::RotateLeft(0x8001, 1), 0x0003);
    EXPECT_EQ(dialog::RotateRight(0x8001, 1), 0xC000);
    EXPECT_EQ(dialog::RotateLeft(0x1234, 0), 0x1234);
    EXPECT_EQ(dialog::RotateRight(0x1234, 15), dialog::RotateLeft(0x1234, 1));
}

TEST(ChecksumDialogue, Record10CarriesTheRotatedPair) {
    const struct {
        uint16_t cs;
        uint32_t polynomial;
        uint8_t random;
        const char* pair;
    } cases[] = {
        // CS 1234 rotated left by 4, KW 13C6 rotated right by 7.
        {0x1234, 0x11021, 0x47, "23418C27"},
        // Z F0: CS rotated left by 15, KW as it is.
        {0xA5C3, 0x1A2B3, 0xF0, "D2E13410"},
        {0xA5C3, 0x1A2B3, 0x00, "A5C33410"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        EXPECT_EQ(dialog::ChecksumRecord(c.cs, c.polynomial, c.random),
                  std::string("\x04\x02" "10\x1b") + c.pair + "\x03");
    }
}

// --- the protected polynomial -----------------------------------------------

TEST(ChecksumPolynomial, OnlySeventeenBitsWithTheTopBitSet) {
    const struct {
        const char* text;
        bool ok;
        uint32_t p;
    } cases[] = {
        {"1A2B3", true, 0x1A2B3}, {"1a2b3", true, 0x1A2B3}, {"0x18005", true, 0x18005}, {"10000", true, 0x10000},
        {"1FFFF", true, 0x1FFFF}, {"0001A2B3", true, 0x1A2B3}, {"FFFF", false, 0},    {"20000", false, 0},
        {"8005", false, 0},       {"", false, 0},           {"0x", false, 0},         {"1A2B3 ", false, 0},
        {"-1A2B3", false, 0},     {"1A2G3", false, 0},      {"0001A2B30", false, 0},  {"none", false, 0},
    };
    std::string refusal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t p = 0;
        std::string why;
        EXPECT_EQ(devconfig::ParsePolynomial(c.text, &p, &why), c.ok);
        if (c.ok) {
            EXPECT_EQ(p, c.p);
            continue;
        }
        // A refusal never repeats what was typed (it may be the secret,
        // mistyped): every one is the same sentence.
        EXPECT_FALSE(why.empty());
        if (refusal.empty()) refusal = why;
        EXPECT_EQ(why, refusal);
    }
}

class StoredPolynomial : public ::testing::Test {
protected:
    static constexpr unsigned kSlot = 0x7d, kPort = 0x7d, kDevice = 0x7d;
    void SetUp() override {
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_path.c_str());
        plat::unique_hkey key;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                                    nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override { ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_path.c_str()); }
    // The value as stored, and its type.
    std::string Raw(DWORD* type) {
        plat::unique_hkey key;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
        std::string data(8192, '\0');
        DWORD size = static_cast<DWORD>(data.size());
        if (::RegQueryValueExA(key.get(), devconfig::kPolynomialValue, nullptr, type, reinterpret_cast<BYTE*>(&data[0]),
                               &size) != ERROR_SUCCESS)
            return {};
        data.resize(size);
        return data;
    }
    void SetRaw(DWORD type, const std::string& data) {
        plat::unique_hkey key;
        ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
        ::RegSetValueExA(key.get(), devconfig::kPolynomialValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size()));
    }
    const std::string m_path =
        std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(kSlot, kPort, kDevice);
};

TEST_F(StoredPolynomial, ReadsBackAndIsNowhereInTheClear) {
    EXPECT_FALSE(devconfig::PolynomialStored(kSlot, kPort, kDevice));
    uint32_t p = 0;
    std::string why;
    EXPECT_EQ(devconfig::LoadPolynomial(kSlot, kPort, kDevice, &p, &why), devconfig::Secret::None);
    ASSERT_TRUE(devconfig::StorePolynomial(kSlot, kPort, kDevice, 0x1A2B3, 0, &why)) << why;
    EXPECT_TRUE(devconfig::PolynomialStored(kSlot, kPort, kDevice));
    DWORD type = 0;
    const std::string raw = Raw(&type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    ASSERT_FALSE(raw.empty());
    // Neither as text (8-bit or UTF-16, either case) nor as its bytes, in either order.
    const std::string clear[] = {"1A2B3", "1a2b3", std::string("1\0A\0" "2\0B\0" "3", 9), std::string("1\0a\0" "2\0b\0" "3", 9),
                                 "\xB3\xA2\x01", "\x01\xA2\xB3"};
    for (const std::string& c : clear) EXPECT_EQ(raw.find(c), std::string::npos) << "the clear form in the registry";
    ASSERT_EQ(devconfig::LoadPolynomial(kSlot, kPort, kDevice, &p, &why), devconfig::Secret::Configured) << why;
    EXPECT_EQ(p, 0x1A2B3u);
    // Stored again: a new polynomial replaces it.
    ASSERT_TRUE(devconfig::StorePolynomial(kSlot, kPort, kDevice, 0x18005, 0, &why)) << why;
    ASSERT_EQ(devconfig::LoadPolynomial(kSlot, kPort, kDevice, &p, &why), devconfig::Secret::Configured) << why;
    EXPECT_EQ(p, 0x18005u);
    EXPECT_TRUE(devconfig::ErasePolynomial(kSlot, kPort, kDevice, 0));
    EXPECT_FALSE(devconfig::PolynomialStored(kSlot, kPort, kDevice));
    EXPECT_EQ(devconfig::LoadPolynomial(kSlot, kPort, kDevice, &p, &why), devconfig::Secret::None);
    EXPECT_TRUE(devconfig::ErasePolynomial(kSlot, kPort, kDevice, 0)) << "none left: done";
}

TEST_F(StoredPolynomial, AValueThatDoesNotDecryptHereIsUnreadable) {
    const struct {
        const char* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"the clear bytes, not protected", REG_BINARY, std::string("P\x01\xB3\xA2\x01", 5)},
        {"noise", REG_BINARY, std::string(64, '\x5a')},
        {"a DWORD", REG_DWORD, std::string("\xB3\xA2\x01\x00", 4)},
        {"text", REG_SZ, std::string("1A2B3\0", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetRaw(c.type, c.data);
        uint32_t p = 0;
        std::string why;
        EXPECT_EQ(devconfig::LoadPolynomial(kSlot, kPort, kDevice, &p, &why), devconfig::Secret::Unreadable);
        EXPECT_NE(why.find("configure it again"), std::string::npos) << why;
        EXPECT_EQ(p, 0u);
    }
}

TEST_F(StoredPolynomial, NeedsTheAddresssSerialSettingsAndAPolynomial) {
    std::string why;
    EXPECT_FALSE(devconfig::StorePolynomial(kSlot, kPort, kDevice, 0xFFFF, 0, &why)) << "16 bits";
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, m_path.c_str());
    EXPECT_FALSE(devconfig::StorePolynomial(kSlot, kPort, kDevice, 0x1A2B3, 0, &why));
    EXPECT_NE(why.find("serial settings"), std::string::npos) << why;
}

}  // namespace
