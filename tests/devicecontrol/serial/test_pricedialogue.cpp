// The price dialogue of a checkout scale on a scripted scale: the order of
// the records in the manuals' descriptions of a weighing (the Mettler Toledo
// DIVA service manual, p. 55, the Ohaus Aviator 7000 service manual, p. 40:
// price record, ACK, EOT ENQ, record 02; NAK, record 08, record 09; the
// checksum dialogue's order of events), the weighing the scale keeps open in
// motion, and one read within its budget whatever the scale does.
#include "serial/pricedialogue.h"
#include "wire/serialerrors.h"
#include "devicecontrol/serial/scriptedport.h"
#include "serial/protocols/dialog.h"
#include <gtest/gtest.h>

namespace dialog = serialproto::dialog;
using serialdev::ChecksumKeys;
using serialdev::Heard;
using serialdev::PriceRequest;
using serialdev::Weighing;
using serialtest::Answer;
using serialtest::ScriptedPort;

namespace {

const std::string kAck = "\x06", kNak = "\x15";
std::string rec(const std::string& body) { return "\x02" + body + "\x03"; }
const std::string kResult = rec("02\x1b" "3\x1b" "01234\x1b" "000250\x1b" "000309");
const std::string kAskChecksums = rec("11\x1b" "247");
const std::string kValid = rec("11\x1b" "1"), kInvalid = rec("11\x1b" "0");
std::string status(const char* s) { return rec(std::string("09\x1b") + s); }

const std::string kPrice = dialog::PriceRecord(250), kEnq = dialog::ResultRequest(), kStatus = dialog::StatusRequest();
constexpr uint32_t kPolynomial = 0x1A2B3;
constexpr uint16_t kCs = 0xA5C3;

// Every answer at once, as a scale that answers in a few milliseconds.
Answer now(const std::string& bytes) { return {{5, bytes}}; }

devconfig::SerialSettings settings(devconfig::Protocol p) {
    devconfig::SerialSettings s;
    s.comPort = "COM9";
    s.protocol = p;
    devconfig::ApplyDefaultLine(p, &s);
    return s;
}

ChecksumKeys configured() {
    ChecksumKeys k;
    k.secret = devconfig::Secret::Configured;
    k.polynomial = kPolynomial;
    k.cs = kCs;
    return k;
}
ChecksumKeys none() { return ChecksumKeys{}; }

struct Scripted {
    Scripted(devconfig::Protocol p, std::vector<Answer> answers)
        : def(serialproto::Def(p)), timing(serialdev::TimingOf(settings(p), def)), port(std::move(answers)),
          exchange(port, def, timing), dialogue(exchange, def, timing) {}
    // One read, which must keep to its budget.
    Weighing Weigh(const PriceRequest& r, ChecksumKeys (*keys)() = configured, bool kilogram = true) {
        const uint64_t start = port.Now();
        Weighing w = dialogue.Weigh(r, kilogram, keys);
        EXPECT_LE(port.Now() - start, timing.BudgetMs()) << "one read within the budget of one read";
        return w;
    }
    const serialproto::ProtocolDef& def;
    serialdev::Timing timing;
    ScriptedPort port;
    serialdev::Exchange exchange;
    serialdev::PriceDialogue dialogue;
};

PriceRequest price(int32_t unitPrice) {
    PriceRequest r;
    r.unitPrice = unitPrice;
    return r;
}

TEST(PriceDialogue, OneWeighingIsTheManualsSequence) {
    struct Case {
        const char* name;
        devconfig::Protocol protocol;
        PriceRequest request;
        std::vector<Answer> answers;
        std::vector<std::string> sent;
        Weighing::Outcome outcome;
        uint16_t flags;
        int32_t value;
        long error;
        ChecksumKeys (*keys)() = configured;
    };
    PriceRequest tare = price(250);
    tare.withTare = true;
    tare.tare = 100;
    const std::string check = dialog::ChecksumRecord(kCs, kPolynomial, 0x47);
    const Case cases[] = {
        {"a weighing", devconfig::Protocol::Dialog06, price(250), {now(kAck), now(kResult)}, {kPrice, kEnq},
         Weighing::Outcome::Weighed, 0, 1234, 0},
        {"with a tare: record 03", devconfig::Protocol::Dialog04, tare, {now(kAck), now(kResult)},
         {dialog::PriceTareRecord(250, 100), kEnq}, Weighing::Outcome::Weighed, 0, 1234, 0},
        {"in motion: NAK to EOT ENQ, then the status", devconfig::Protocol::Dialog04, price(250),
         {now(kAck), now(kNak), now(status("20"))}, {kPrice, kEnq, kStatus}, Weighing::Outcome::State,
         SCALE_FLAG_MOTION, 0, 0},
        {"the same weight as last time", devconfig::Protocol::Dialog04, price(250),
         {now(kAck), now(kNak), now(status("21"))}, {kPrice, kEnq, kStatus}, Weighing::Outcome::State,
         SCALE_FLAG_SAME_WEIGHT, 0, 0},
        {"the unit price refused: NAK to the price record", devconfig::Protocol::Dialog04, price(250),
         {now(kNak), now(status("11"))}, {kPrice, kStatus}, Weighing::Outcome::Failed, 0, 0, SER_ERR_PRICE_UNIT_PRICE},
        {"the checksum dialogue, then the weighing from the price record", devconfig::Protocol::Dialog06, price(250),
         {now(kAskChecksums), now(kAck), now(kValid), now(kAck), now(kResult)}, {kPrice, check, kEnq, kPrice, kEnq},
         Weighing::Outcome::Weighed, 0, 1234, 0},
        {"checksums found invalid", devconfig::Protocol::Dialog06, price(250),
         {now(kAskChecksums), now(kAck), now(kInvalid)}, {kPrice, check, kEnq}, Weighing::Outcome::Failed, 0, 0,
         SER_ERR_CHECKSUM_REFUSED},
        {"asked for the checksums again after a valid check", devconfig::Protocol::Dialog06, price(250),
         {now(kAskChecksums), now(kAck), now(kValid), now(kAskChecksums)}, {kPrice, check, kEnq, kPrice},
         Weighing::Outcome::Failed, 0, 0, SER_ERR_CHECKSUM_REFUSED},
        {"record 10 refused", devconfig::Protocol::Dialog06, price(250),
         {now(kAskChecksums), now(kNak), now(status("02"))}, {kPrice, check, kStatus}, Weighing::Outcome::Failed, 0, 0,
         SER_ERR_SCALE_LINE},
        {"no polynomial: nothing is sent for the checksums", devconfig::Protocol::Dialog06, price(250),
         {now(kAskChecksums)}, {kPrice}, Weighing::Outcome::Failed, 0, 0, SER_ERR_NO_POLYNOMIAL, none},
        {"a Dialog 04 entry asked for the checksums", devconfig::Protocol::Dialog04, price(250), {now(kAskChecksums)},
         {kPrice}, Weighing::Outcome::Failed, 0, 0, SER_ERR_NO_POLYNOMIAL},
        {"a status where ACK was due", devconfig::Protocol::Dialog04, price(250), {now(status("00"))}, {kPrice},
         Weighing::Outcome::Failed, 0, 0, SER_ERR_BAD_REPLY},
        {"ACK where the result was due", devconfig::Protocol::Dialog04, price(250), {now(kAck), now(kAck)},
         {kPrice, kEnq}, Weighing::Outcome::Failed, 0, 0, SER_ERR_BAD_REPLY},
        {"garbage", devconfig::Protocol::Dialog04, price(250), {now("\x02" "02\x1b" "3\x1b" "12x\x03")}, {kPrice},
         Weighing::Outcome::Failed, 0, 0, SER_ERR_BAD_REPLY},
        {"silence", devconfig::Protocol::Dialog06, price(250), {}, {kPrice, kPrice}, Weighing::Outcome::Failed, 0, 0,
         SER_ERR_NO_REPLY},
        {"silence after ACK", devconfig::Protocol::Dialog06, price(250), {now(kAck)}, {kPrice, kEnq, kEnq},
         Weighing::Outcome::Failed, 0, 0, SER_ERR_NO_REPLY},
        // An ACK after its deadline: the price record is sent again, the late
        // ACK waited out and dropped.
        {"a late ACK", devconfig::Protocol::Dialog06, price(250), {{{500, kAck}}, now(kAck), now(kResult)},
         {kPrice, kPrice, kEnq}, Weighing::Outcome::Weighed, 0, 1234, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s(c.protocol, c.answers);
        const Weighing w = s.Weigh(c.request, c.keys);
        EXPECT_EQ(s.port.sent(), c.sent);
        ASSERT_EQ(w.outcome, c.outcome) << w.why;
        EXPECT_FALSE(c.outcome != Weighing::Outcome::Weighed && w.why.empty()) << "a reason for the call log";
        switch (c.outcome) {
        case Weighing::Outcome::Weighed:
            EXPECT_EQ(w.record.Value, c.value);
            EXPECT_EQ(w.record.Flags, 0);
            EXPECT_EQ(w.unitPrice, 250);
            EXPECT_EQ(w.salesPrice, 309);
            EXPECT_EQ(w.heard, Heard::Reading);
            break;
        case Weighing::Outcome::State:
            EXPECT_EQ(w.record.Flags, c.flags);
            EXPECT_EQ(w.record.Value, 0);
            EXPECT_EQ(w.heard, Heard::Reading) << "a refusal is no line failure";
            break;
        case Weighing::Outcome::Failed:
            EXPECT_EQ(w.error, c.error) << w.why;
            EXPECT_EQ(w.heard == Heard::Reading, c.error != SER_ERR_BAD_REPLY && c.error != SER_ERR_NO_REPLY)
                << "only silence and garbage are line failures";
            break;
        }
    }
}

// The call log may show the answers and the reasons, never the checksums
// sent, nor the polynomial.
TEST(PriceDialogue, TheChecksumsAreNeverInTheCallLogsText) {
    Scripted s(devconfig::Protocol::Dialog06, {now(kAskChecksums), now(kAck), now(kValid), now(kAck), now(kResult)});
    const Weighing w = s.Weigh(price(250));
    ASSERT_EQ(w.outcome, Weighing::Outcome::Weighed) << w.why;
    EXPECT_NE(w.why.find("the checksum dialogue passed"), std::string::npos) << w.why;
    const std::string pair = dialog::ChecksumRecord(kCs, kPolynomial, 0x47).substr(5, 8);
    for (const std::string& text : {w.why, w.wire}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(pair.substr(0, 4)), std::string::npos);
        EXPECT_EQ(text.find(pair.substr(4)), std::string::npos);
        EXPECT_EQ(text.find("1A2B3"), std::string::npos);
        EXPECT_EQ(text.find("1a2b3"), std::string::npos);
    }
}

TEST(PriceDialogue, NoPolynomialSaysWhatToConfigure) {
    Scripted s(devconfig::Protocol::Dialog06, {now(kAskChecksums)});
    const Weighing w = s.Weigh(price(250), none);
    EXPECT_EQ(w.error, SER_ERR_NO_POLYNOMIAL);
    EXPECT_EQ(w.why.compare(0, 66, "the scale asks for the checksum dialogue; configure its polynomial"), 0) << w.why;
}

// In motion the scale keeps the weighing open: the next read for the same
// price asks for the result alone; a result, another status, another price
// or a read much later start from the price record.
TEST(PriceDialogue, InMotionTheNextReadAsksForTheResultAlone) {
    Scripted s(devconfig::Protocol::Dialog04,
               {now(kAck), now(kNak), now(status("22")),  // read 1: measurement not finished
                now(kNak), now(status("20")),             // read 2: EOT ENQ only, in motion
                now(kResult),                             // read 3: EOT ENQ only, the result
                now(kAck), now(kNak), now(status("20")),  // read 4: from the price record again
                now(kAck), now(kResult),                  // read 5: another price
                now(kAck), now(kNak), now(status("20")),  // read 6: in motion
                now(kAck), now(kResult)});                // read 7: much later, the price again
    EXPECT_EQ(s.Weigh(price(250)).record.Flags, SCALE_FLAG_MOTION);
    EXPECT_EQ(s.Weigh(price(250)).record.Flags, SCALE_FLAG_MOTION);
    EXPECT_EQ(s.Weigh(price(250)).outcome, Weighing::Outcome::Weighed);
    EXPECT_EQ(s.Weigh(price(250)).record.Flags, SCALE_FLAG_MOTION);
    EXPECT_EQ(s.Weigh(price(199)).outcome, Weighing::Outcome::Weighed);
    EXPECT_EQ(s.Weigh(price(250)).record.Flags, SCALE_FLAG_MOTION);
    s.port.Advance(serialdev::kReopenWithinMs + 1);
    EXPECT_EQ(s.Weigh(price(250)).outcome, Weighing::Outcome::Weighed);
    const std::vector<std::string> sent = {kPrice,  kEnq, kStatus, kEnq, kStatus, kEnq,
                                           kPrice,  kEnq, kStatus, dialog::PriceRecord(199), kEnq,
                                           kPrice,  kEnq, kStatus, kPrice, kEnq};
    EXPECT_EQ(s.port.sent(), sent);
}

// A scale slow on every answer: the dialogue's steps share one budget. A
// checksum dialogue that leaves no time for the weighing ends the read with
// no weight yet, and the next read weighs.
TEST(PriceDialogue, ASlowScaleKeepsTheReadWithinItsBudget) {
    const uint32_t slow = 280;  // within the 300 ms reply timeout, each
    Scripted fast(devconfig::Protocol::Dialog06, {{{slow, kAck}}, {{slow, kResult}}});
    EXPECT_EQ(fast.Weigh(price(250)).outcome, Weighing::Outcome::Weighed) << "two slow answers fit";
    Scripted s(devconfig::Protocol::Dialog06, {{{slow, kAskChecksums}}, {{slow, kAck}}, {{slow, kValid}},
                                               {{slow, kAck}}, {{slow, kResult}}});
    const Weighing first = s.Weigh(price(250));
    ASSERT_EQ(first.outcome, Weighing::Outcome::State) << first.why;
    EXPECT_EQ(first.record.Flags, SCALE_FLAG_NOT_READY);
    EXPECT_EQ(first.heard, Heard::Reading) << "the scale answered every request";
    const Weighing second = s.Weigh(price(250));
    EXPECT_EQ(second.outcome, Weighing::Outcome::Weighed) << second.why;
    const std::vector<std::string> sent = {kPrice, dialog::ChecksumRecord(kCs, kPolynomial, 0x47), kEnq, kPrice, kEnq};
    EXPECT_EQ(s.port.sent(), sent);
}

}  // namespace
