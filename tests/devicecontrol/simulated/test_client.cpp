// The client library on its own: addresses, operations, status, reset and
// the log.
#include "devicecontrol/controltest.h"
#include "core/sharedstate.h"
#include <cstring>

using namespace controltest;

namespace {
// Checks the simulator's client library in three areas: turning text into addresses and
// operations, changing and resetting a scale's settings, and reading the shared call log. The
// parse tests run without a fixture because they touch no scale, while the rest run on SimTest and
// work on scale A. Settings go in through simclient::Scale and are read back with Status. Log
// tests either note LastLogSeq before acting and read from there, or clear the log first, so that
// entries from setup do not disturb their counts.
class Client : public SimTest {};

TEST(ClientParse, Addresses) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t slot, port, device;
    };
    // Fields are hexadecimal in either case, so "FF:ff:0A" gives 255, 255 and 10, while "100:0:0"
    // fails because 0x100 does not fit in a byte. The leading space, the minus sign and the 0x
    // prefix are listed because strtoul would accept all three.
    const Case cases[] = {
        {"1f:2:0", true, 0x1f, 2, 0}, {"FF:ff:0A", true, 0xff, 0xff, 0x0a}, {"0:0:0", true, 0, 0, 0},
        {"1f:2", false}, {"1f:2:0:1", false}, {"100:0:0", false}, {"1f::0", false}, {"g:0:0", false},
        {"", false}, {" 1:2:3", false}, {"-1:2:3", false}, {"0x1:2:3", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        simclient::DeviceAddress a;
        std::string error;
        ASSERT_EQ(simclient::ParseAddress(k.text, &a, &error), k.ok);
        if (k.ok) {
            EXPECT_TRUE(a == Address(k.slot, k.port, k.device));
            simclient::DeviceAddress back;
            // The round trip compares addresses, not text, since the formatted form may differ
            // from the input in case or padding. This call also passes no error string, which the
            // parser has to allow.
            EXPECT_TRUE(simclient::ParseAddress(simclient::FormatAddress(a), &back, nullptr));
            EXPECT_TRUE(back == a);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
        }
    }
}

TEST(ClientParse, Operations) {
    struct Case {
        const char* text;
        bool ok;
        simclient::Op op;
        long request;
    };
    // A bare number means an IOCtl request, so "301" and "ioctl:301" name the same call.
    // Operations without a request code report 0, which replaces the -1 set before parsing.
    const Case cases[] = {
        {"initialize", true, simclient::Op::Initialize, 0}, {"OPEN", true, simclient::Op::Open, 0},
        {"read", true, simclient::Op::Read, 0},             {"close", true, simclient::Op::Close, 0},
        {"ioctl:6101", true, simclient::Op::IOCtl, 6101},   {"301", true, simclient::Op::IOCtl, 301},
        {"ioctl:", false},                                   {"ioctl:-3", false},
        {"write", false},                                    {"", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        simclient::Op op;
        long request = -1;
        ASSERT_EQ(simclient::ParseOp(k.text, &op, &request, nullptr), k.ok);
        // op is uninitialised until a parse succeeds, so refused texts must leave the loop before
        // it is compared.
        if (!k.ok) continue;
        EXPECT_EQ(op, k.op);
        EXPECT_EQ(request, k.request);
    }
}

TEST_F(Client, ResetRestoresEverySetting) {
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetRecord(4, 12, 3));
    ASSERT_TRUE(s.PushScript({{1, 0, 5}}));
    ASSERT_TRUE(s.SetOnline(false, false));
    ASSERT_TRUE(s.SetSubtype(7, false));
    ASSERT_TRUE(s.SetDisplayAttached(true));
    ASSERT_TRUE(s.SetZeroTime(5));
    ASSERT_TRUE(s.Inject(simclient::Op::Read, 0, 1, simclient::Repeat::UntilCleared));
    simclient::DeviceStatus st;
    // Status is read before the reset as well, so the defaults checked later cannot pass merely
    // because the setters had no effect.
    ASSERT_TRUE(s.Status(&st));
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.subtype, 7u);
    EXPECT_EQ(st.script.size(), 1u);
    EXPECT_EQ(st.failures.size(), 1u);

    ASSERT_TRUE(s.Reset());
    ASSERT_TRUE(s.Status(&st));
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.subtype, 0u);
    EXPECT_FALSE(st.displayAttached);
    EXPECT_EQ(st.current.Flags, 0);
    EXPECT_EQ(st.current.Value, 0);
    EXPECT_EQ(st.current.Type, simclient::kDefaultRecordType);
    EXPECT_TRUE(st.script.empty());
    EXPECT_TRUE(st.failures.empty());
    EXPECT_FALSE(st.acquired);
    EXPECT_EQ(st.zeroMs, 600u);
    // 256 is one more than a byte can hold, and the setter reports the refusal through its return
    // value.
    EXPECT_FALSE(s.SetSubtype(256));

    auto known = simclient::KnownDevices();
    EXPECT_NE(std::find(known.begin(), known.end(), kScaleA), known.end());
}

TEST_F(Client, LogCanBeClearedAndReadFromAPoint) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    // Taken after the device is opened, so the entries made by opening it lie before the mark and
    // exactly one entry, the read, follows it.
    const uint32_t mark = simclient::LastLogSeq();
    ScaleData r;
    d.control.Read(d.handle, &r);
    std::vector<simclient::LogEntry> log;
    ASSERT_TRUE(simclient::ReadLog(&log, mark));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, "PosRead");
    EXPECT_FALSE(simclient::FormatLogEntry(log[0]).empty());

    ASSERT_TRUE(simclient::ClearLog());
    ASSERT_TRUE(simclient::ReadLog(&log));
    EXPECT_TRUE(log.empty());
    // Asking for the error number is itself a logged call, which makes it the single entry after
    // the clear.
    d.control.Errno();
    ASSERT_TRUE(simclient::ReadLog(&log));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, "PosErrno");
}

// A serial scale's reason and the reply that failed reach the log whole,
// however long: the longest reason and a longest frame of unprintable bytes.
TEST_F(Client, LogKeepsWholeReasonsAndReplies) {
    const std::string reason = "no answer at acquire: bad framing '" + std::string(63, '7') +
                               "' (data bits 5 to 8, parity N E O M S, stop bits 1 or 2, as in 7E1)";
    std::string reply;
    // Each round adds the four characters of an escaped byte, not the byte itself, so the reply is
    // 160 characters long.
    for (int i = 0; i < 40; ++i) reply += "\\x03";
    devctl::LogRecord rec{};
    rec.op = devctl::kLogPosRead;
    rec.result = -1;
    // The copies include the terminating null and check no bounds: text[0] has to hold 166 bytes
    // here and text[1] 161. Longer samples need larger fields in LogRecord.
    std::memcpy(rec.text[0], reason.c_str(), reason.size() + 1);
    std::memcpy(rec.text[1], reply.c_str(), reply.size() + 1);
    const uint32_t mark = simclient::LastLogSeq();
    devctl::AppendLog(rec);
    std::vector<simclient::LogEntry> log;
    ASSERT_TRUE(simclient::ReadLog(&log, mark));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, reason);
    EXPECT_EQ(log[0].second, reply);
    const std::string line = simclient::FormatLogEntry(log[0]);
    EXPECT_NE(line.find(" (" + reason + ") reply \"" + reply + "\""), std::string::npos) << line;
}

TEST_F(Client, CallSequenceOfAServiceObjectSessionIsInTheLog) {
    {
        OpenDevice d(kScaleA, 0x1000, 0);
        ScaleData r;
        d.control.IOCtl(d.handle, 301);
        d.control.IOCtl(d.handle, 301);  // fails: already acquired
        d.control.Errno();
        d.control.Read(d.handle, &r);
        d.control.IOCtl(d.handle, 304);
        d.control.Close(d.handle);
        d.control.Term(reinterpret_cast<IDispatch*>(static_cast<uintptr_t>(0x1000)));
    }
    std::vector<std::string> ops;
    for (auto& e : Log())
        if (e.op != "GetIDsOfNames") ops.push_back(e.op);
    // Close and Term are called explicitly above, and each is expected once, so the end of the
    // block must not log them again.
    const std::vector<std::string> expected = {"PosInitialize", "PosOpen", "PosIOCtl", "PosIOCtl", "PosErrno",
                                               "PosRead",       "PosIOCtl", "PosClose", "PosTerm"};
    EXPECT_EQ(ops, expected);
    // PosErrno follows the failed call.
    auto log = Log();
    // Starts at 1 because each PosErrno is compared with the entry before it. This runs over the
    // unfiltered log, so nothing may be logged between the failed acquire and the PosErrno.
    for (std::size_t i = 1; i < log.size(); ++i)
        if (log[i].op == "PosErrno") {
            EXPECT_EQ(log[i - 1].error, POS_ERR_ALREADY_ACQUIRED);
        }
}
}  // namespace
