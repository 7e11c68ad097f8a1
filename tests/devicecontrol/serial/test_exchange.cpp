// The request/reply exchange's timing rules on a scripted scale: late
// replies are waited out and dropped, a read is asked once more after a
// miss and fails only on the second, a frame received while a reply is owed
// is dropped when the queued reply follows it, a NAK is an answer, and a
// read never takes longer than its budget. The frames are the manuals'
// (NCI: LF weight units CR LF status CR ETX; CAS AP-1: SOH STX state sign
// weight units BCC ETX EOT).
#include "serial/exchange.h"
#include "devicecontrol/serial/scriptedport.h"
#include <gtest/gtest.h>

using serialdev::Exchange;
using serialdev::Reply;
using serialdev::Result;
using serialtest::Answer;
using serialtest::ScriptedPort;

namespace {

const std::string kEcr1250 = "\n01.250KG\r\n00\r\x03";
const std::string kEcr2500 = "\n02.500KG\r\n00\r\x03";
const std::string kEcrTooLong = "\n0000000000000000000000000000001.250KG\r\n00\r\x03";
const std::string kAck = "\x06", kNak = "\x15";

std::string cas_block(const std::string& weight) {
    const std::string data = "S " + weight + "kg";
    char bcc = 0;
    for (char c : data) bcc ^= c;
    return std::string("\x01\x02") + data + bcc + "\x03\x04";
}
const std::string kCas1250 = cas_block("01.250"), kCas2500 = cas_block("02.500");

devconfig::SerialSettings settings(devconfig::Protocol p) {
    devconfig::SerialSettings s;
    s.comPort = "COM9";
    s.protocol = p;
    s.dataBits = 8;
    s.parity = 'N';
    s.stopBits = 1;
    s.baudRate = 9600;
    s.replyTimeoutMs = 300;
    return s;
}

struct Scripted {
    explicit Scripted(devconfig::Protocol p, std::vector<Answer> answers)
        : def(serialproto::Def(p)), timing(serialdev::TimingOf(settings(p), def)), port(std::move(answers)),
          exchange(port, def, timing) {}
    const serialproto::ProtocolDef& def;
    serialdev::Timing timing;
    ScriptedPort port;
    Exchange exchange;
};

struct AskCase {
    const char* name;
    devconfig::Protocol protocol;
    std::vector<Answer> answers;  // the scale's answer to each byte run sent, in order
    Result result;
    std::string frame;  // checked for Frame
    std::size_t sent;   // byte runs sent (CAS: ENQ and DC1 each)
    const char* text;   // in the call log's reason, or nullptr
};

using devconfig::Protocol;

const AskCase kAskCases[] = {
    {"a reply in time", Protocol::Ecr, {{{20, kEcr1250}}}, Result::Frame, kEcr1250, 1, nullptr},
    {"a reply 530 ms late lands in the wait and is dropped; the second request's reply is taken", Protocol::Ecr,
     {{{530, kEcr1250}}, {{10, kEcr2500}}}, Result::Frame, kEcr2500, 2, "dropped a late reply \\x0a01.250KG"},
    {"a reply later than the wait, with the second request's reply right behind it", Protocol::Ecr,
     {{{800, kEcr1250}, {805, kEcr2500}}, {}}, Result::Frame, kEcr2500, 2, "dropped a late reply \\x0a01.250KG"},
    {"a lost request: the second one's reply is the reading", Protocol::Ecr, {{}, {{20, kEcr2500}}}, Result::Frame,
     kEcr2500, 2, "no reply within 300 ms: asked again"},
    {"a reply whose end comes after its deadline is waited for and dropped", Protocol::Ecr,
     {{{370, kEcr1250.substr(0, 5)}, {400, kEcr1250.substr(5)}}, {{10, kEcr2500}}}, Result::Frame, kEcr2500, 2,
     "dropped a late reply"},
    {"no reply to either request fails the read", Protocol::Ecr, {{}, {}}, Result::NoReply, "", 2,
     "no reply within 300 ms (asked twice)"},
    {"a reply that can be no frame is not asked again", Protocol::Ecr, {{{20, kEcrTooLong}}}, Result::BadReply, "", 1,
     "a frame too long"},
    {"NAK to ENQ: not ready, and nothing more asked", Protocol::Cas, {{{5, kNak}}}, Result::NotReady, "", 1,
     "the scale answered NAK: not ready"},
    {"a late block before the second handshake's ACK was sent before it", Protocol::Cas,
     {{{5, kAck}}, {{800, kCas1250}}, {{170, kAck}}, {{10, kCas2500}}}, Result::Frame, kCas2500, 4,
     "dropped a late reply \\x01\\x02S 01.250kg"},
    {"ENQ unanswered twice", Protocol::Cas, {{}, {}}, Result::NoReply, "", 2,
     "no answer to the handshake (\\x05) within 300 ms (asked twice)"},
};

TEST(Exchange, LateAndLostRepliesNeverBecomeTheReading) {
    for (const AskCase& k : kAskCases) {
        SCOPED_TRACE(k.name);
        Scripted s(k.protocol, k.answers);
        const Reply r = s.exchange.Ask(s.def.weightRequest);
        EXPECT_EQ(r.result, k.result) << serialdev::Described(r.why, r);
        if (k.result == Result::Frame) {
            EXPECT_EQ(serialdev::Printable(r.frame), serialdev::Printable(k.frame));
        }
        EXPECT_EQ(s.port.sent().size(), k.sent);
        const std::string text = serialdev::Described(r.why, r);
        if (k.text) {
            EXPECT_NE(text.find(k.text), std::string::npos) << text;
        }
        // The service object's read waits for this call: two requests' waits
        // and one late reply's at most.
        EXPECT_LE(s.port.Now(), s.timing.BudgetMs());
    }
}

TEST(Exchange, AFailedReadLeavesItsLateReplyToBeDroppedBeforeTheNextRequest) {
    Scripted s(Protocol::Ecr, {{}, {}, {{20, kEcr2500}}});
    ASSERT_EQ(s.exchange.Ask(s.def.weightRequest).result, Result::NoReply);
    // The reply to the failed read's second request, 100 ms after it gave up.
    s.port.ArriveAt(s.port.Now() + 100, kEcr1250);
    const Reply r = s.exchange.Ask(s.def.weightRequest);
    ASSERT_EQ(r.result, Result::Frame);
    EXPECT_EQ(serialdev::Printable(r.frame), serialdev::Printable(kEcr2500));
    EXPECT_NE(serialdev::Described("", r).find("dropped a late reply"), std::string::npos) << serialdev::Described("", r);
}

TEST(Exchange, WhatArrivedBeforeTheRequestIsDropped) {
    Scripted s(Protocol::Ecr, {{{20, kEcr2500}}});
    s.port.ArriveAt(0, kEcr1250);
    s.port.Advance(10);
    const Reply r = s.exchange.Ask(s.def.weightRequest);
    ASSERT_EQ(r.result, Result::Frame);
    EXPECT_EQ(serialdev::Printable(r.frame), serialdev::Printable(kEcr2500));
    EXPECT_NE(serialdev::Described("", r).find("dropped before the request \\x0a01.250KG"), std::string::npos);
}

TEST(Exchange, ARequestAskedOnceIsNeverRepeated) {
    // A zero request: asked twice, the scale could zero twice.
    Scripted s(Protocol::Ecr, {{}, {{20, kEcr1250}}});
    EXPECT_EQ(s.exchange.AskOnce(s.def.zeroRequest, true).result, Result::NoReply);
    EXPECT_EQ(s.port.sent().size(), 1u);
}

TEST(Exchange, AReopenedPortOwesNothing) {
    Scripted s(Protocol::Ecr, {{}, {}, {{20, kEcr1250}}});
    ASSERT_EQ(s.exchange.Ask(s.def.weightRequest).result, Result::NoReply);
    s.exchange.Reset();
    const uint64_t before = s.port.Now();
    ASSERT_EQ(s.exchange.Ask(s.def.weightRequest).result, Result::Frame);
    EXPECT_EQ(s.port.Now() - before, 20u) << "no wait for a late reply on a new opening";
}

}  // namespace
