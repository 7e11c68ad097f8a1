// The control's serial scale called the way the service object calls it,
// against the scale emulator (started by serial_session.sh, which passes the
// emulator's state file, its log and the COM port in SCALEEMU_STATE,
// SCALEEMU_LOG and SCALEEMU_PORT): acquire exclusivity, zeroing, offline
// after three failures and back online through the probe, the reasons of
// failed reads in the call log, and what must never be read as the weight
// now: a reply after its deadline, lines sent while the port was closed.
#include "devicecontrol/controltest.h"
#include "platform/opos.h"
#include "platform/owners.h"
#include "platform/pump.h"
#include "config/polynomial.h"
#include "wire/serialerrors.h"
#include "serial/linkstate.h"
#include "serial/protocol.h"
#include "support/testco.h"
#include "support/testutil.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace controltest;

namespace {

constexpr simclient::DeviceAddress kSerialScale = Address(0x2c, 0x01, 0x00);
const char kDeviceKey[] = "SOFTWARE\\VarnOpos\\DeviceControl\\Devices\\2c-01-00";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// How often text occurs in the emulator's log (one line per request, and one
// per line sent unasked).
std::size_t EmulatorLogCount(const std::string& text) {
    std::ifstream f(env("SCALEEMU_LOG"), std::ios::binary);
    std::stringstream all;
    all << f.rdbuf();
    const std::string log = all.str();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// Waits until text occurs in the emulator's log more often than `than`.
bool WaitForEmulator(const std::string& text, std::size_t than, DWORD limitMs = 10000) {
    const ULONGLONG end = ::GetTickCount64() + limitMs;
    while (EmulatorLogCount(text) <= than) {
        if (::GetTickCount64() >= end) return false;
        ::Sleep(10);
    }
    return true;
}

void set_text(HKEY key, const char* name, const std::string& v) {
    ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
}

class SerialControl : public SimTest {
protected:
    void SetUp() override {
        m_state = env("SCALEEMU_STATE");
        if (m_state.empty()) GTEST_SKIP() << "run by serial_session.sh, with the scale emulator";
        SimTest::SetUp();
        ASSERT_TRUE(simclient::Scale(kSerialScale).Reset());
        plat::unique_hkey key;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        set_text(key.get(), "ComPort", env("SCALEEMU_PORT"));
        set_text(key.get(), "Protocol", "ecr");
        set_text(key.get(), "Framing", "8N1");  // see serial_session.sh
        key.reset();
        State(R"({"weight": "01.250", "units": "KG"})");
    }
    void TearDown() override {
        if (m_state.empty()) return;
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kDeviceKey);
        State(R"({"weight": "01.250", "units": "KG"})");
        SimTest::TearDown();
    }
    // The emulator reads its state file before every reply.
    void State(const char* json) { WriteState(m_state, json); }
    // The entry's protocol, and the emulator's state in it; the emulator
    // takes up the protocol at its next look at the state file.
    void Protocol(const char* name, const std::string& json) {
        plat::unique_hkey key;
        ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
        set_text(key.get(), "Protocol", name);
        key.reset();
        State(json.c_str());
        ::Sleep(150);
    }
    static void WriteState(const std::string& path, const char* json) {
        const std::string tmp = path + ".w";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        ASSERT_NE(f, nullptr) << tmp;
        std::fputs(json, f);
        std::fclose(f);
        ASSERT_TRUE(::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
    std::string m_state;
};

TEST_F(SerialControl, ReadsNeedTheAcquireWhichIsExclusive) {
    OpenDevice first(kSerialScale);
    ASSERT_GT(first.handle, 0);
    ScaleData rec = {};
    EXPECT_EQ(first.control.Read(first.handle, &rec), 0);
    EXPECT_EQ(first.control.Errno(), SER_ERR_NOT_ACQUIRED);
    ASSERT_EQ(first.control.IOCtl(first.handle, POS_IOCTL_ACQUIRE), 0);
    ASSERT_EQ(first.control.Read(first.handle, &rec), 8);
    EXPECT_EQ(rec.Flags, 0);
    EXPECT_EQ(rec.Value, 1250);

    OpenDevice second(kSerialScale);
    ASSERT_GT(second.handle, 0);
    EXPECT_EQ(second.control.IOCtl(second.handle, POS_IOCTL_ACQUIRE), -1);
    EXPECT_EQ(second.control.Errno(), POS_ERR_TIMEOUT);
    ASSERT_EQ(first.control.IOCtl(first.handle, POS_IOCTL_RELEASE), 0);
    ASSERT_EQ(second.control.IOCtl(second.handle, POS_IOCTL_ACQUIRE), 0) << "the port is free again";
    EXPECT_EQ(second.control.Read(second.handle, &rec), 8);
    EXPECT_EQ(second.control.IOCtl(second.handle, POS_IOCTL_DISPLAY), -1);
    EXPECT_EQ(second.control.Errno(), DEVCTL_ERR_NO_DISPLAY);
}

TEST_F(SerialControl, ZeroingShowsUntilTheScaleSettlesAtZero) {
    State(R"({"weight": "01.250", "units": "KG", "zeroMs": 700})");
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ZERO), 0);
    ScaleData rec = {};
    ASSERT_EQ(d.control.Read(d.handle, &rec), 8);
    EXPECT_EQ(rec.Flags, SCALE_FLAG_ZEROING);
    EXPECT_EQ(rec.Value, 0);
    int zeroing = 0;
    ASSERT_TRUE(WaitFor([&] {
        rec = {};
        if (d.control.Read(d.handle, &rec) != 8) return false;
        if (rec.Flags == SCALE_FLAG_ZEROING) ++zeroing;
        return rec.Flags != SCALE_FLAG_ZEROING;
    }, 10000));
    EXPECT_EQ(rec.Flags, 0);
    EXPECT_EQ(rec.Value, 0) << "a stable zero ends the zeroing";
}

TEST_F(SerialControl, ThreeFailuresInARowGoOfflineAndTheProbeBringsItBack) {
    Listener l(kSerialScale);
    ASSERT_GT(l.device.handle, 0);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    ScaleData rec = {};
    // Two failures and an answer: the count starts again.
    State(R"({"mode": "silent"})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.Read(h, &rec), 0);
        EXPECT_EQ(c.Errno(), SER_ERR_NO_REPLY);
    }
    State(R"({"weight": "01.250", "units": "KG"})");
    ASSERT_EQ(c.Read(h, &rec), 8);
    State(R"({"mode": "garbage", "modeFor": "W"})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c.Read(h, &rec), 0);
        EXPECT_EQ(c.Errno(), SER_ERR_BAD_REPLY);
    }
    WaitFor([] { return false; }, 300);  // a notice would have arrived by now
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 0u);
    // The third failure in a row.
    State(R"({"mode": "silent"})");
    EXPECT_EQ(c.Read(h, &rec), 0);
    EXPECT_EQ(c.Errno(), SER_ERR_NO_REPLY);
    ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_OFFLINE) == 1; }));
    EXPECT_EQ(l.window.messages().back().wParam, PosPackDevice(0x2c, 0x01, 0x00, 0));
    EXPECT_EQ(c.Read(h, &rec), 0);
    EXPECT_EQ(c.Errno(), POS_ERR_OFFLINE) << "offline reads fail at once";
    // The scale answers again: online, through the window and the queue.
    State(R"({"weight": "00.500", "units": "KG"})");
    ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_ONLINE) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !l.queue->Calls().empty(); }));
    EXPECT_EQ(l.queue->Calls()[0].msg, static_cast<long>(POSM_SYS_DEVICE_ONLINE));
    ASSERT_EQ(c.Read(h, &rec), 8);
    EXPECT_EQ(rec.Value, 500);
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 1u);
}

TEST_F(SerialControl, APortVanishingDuringAReadFailsThatReadAsPortGone) {
    Listener l(kSerialScale);
    ASSERT_GT(l.device.handle, 0);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    // A silent scale; the port goes away while the read waits for the reply.
    State(R"({"mode": "silent"})");
    std::thread vanish([path = m_state] {
        ::Sleep(100);
        WriteState(path, R"({"mode": "silent", "present": false})");
    });
    ScaleData rec = {};
    EXPECT_EQ(c.Read(h, &rec), 0);
    vanish.join();
    EXPECT_EQ(c.Errno(), SER_ERR_PORT) << "the read the port vanished in, not the next one";
    ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_OFFLINE) == 1; }));
    State(R"({"weight": "01.250", "units": "KG"})");
    ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_ONLINE) == 1; }, 10000));
    ASSERT_EQ(c.Read(h, &rec), 8);
    EXPECT_EQ(rec.Value, 1250);
}

TEST_F(SerialControl, AnAcquireWithoutAnAnswerSaysWhy) {
    plat::unique_hkey key;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
    set_text(key.get(), "ComPort", "COM200");  // no such port
    key.reset();
    struct Case {
        const char* port;
        const char* state;
        const char* reason;
    } cases[] = {
        {"COM200", R"({"weight": "01.250", "units": "KG"})", "the COM port COM200 cannot be opened (ERROR_"},
        {nullptr, R"({"mode": "silent"})", "no reply within 300 ms"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state);
        if (!k.port) {
            ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
            set_text(key.get(), "ComPort", env("SCALEEMU_PORT"));
            key.reset();
        }
        State(k.state);
        OpenDevice d(kSerialScale);
        ASSERT_GT(d.handle, 0);
        ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0) << "acquired, and offline";
        const auto ioctls = Log("PosIOCtl");
        ASSERT_FALSE(ioctls.empty());
        const std::string prefix = "no answer at acquire: ";
        EXPECT_EQ(ioctls.back().name.compare(0, prefix.size(), prefix), 0) << ioctls.back().name;
        EXPECT_NE(ioctls.back().name.find(k.reason), std::string::npos) << ioctls.back().name;
        ScaleData rec = {};
        EXPECT_EQ(d.control.Read(d.handle, &rec), 0);
        EXPECT_EQ(d.control.Errno(), POS_ERR_OFFLINE);
    }
}

TEST_F(SerialControl, FailedReadsNameTheirReasonAndTheBytesInTheLog) {
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    struct Case {
        const char* state;
        long error;
    } cases[] = {
        {R"({"weight": "02.46", "units": "LB"})", SER_ERR_UNITS},
        {R"({"mode": "ramerror"})", SER_ERR_MEMORY},
        {R"({"mode": "calerror"})", SER_ERR_CALIBRATION},
        {R"({"mode": "zeroerror"})", SER_ERR_ZERO},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state);
        State(k.state);
        ScaleData rec = {};
        EXPECT_EQ(d.control.Read(d.handle, &rec), 0);
        EXPECT_EQ(d.control.Errno(), k.error);
        const auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().error, k.error);
        EXPECT_FALSE(reads.back().name.empty()) << "the reason";
        EXPECT_EQ(reads.back().second.compare(0, 4, "\\x0a"), 0) << reads.back().second;
    }
}

// The emulator takes up a new state at its next look at the state file,
// later on a loaded machine: reads until a read answers as wanted (a record,
// or a failure) or limitMs pass; returns the last read's result.
long ReadOnceTakenUp(Control& c, long h, ScaleData* rec, bool wantRecord, DWORD limitMs = 5000) {
    const ULONGLONG end = ::GetTickCount64() + limitMs;
    long got = 0;
    for (;;) {
        got = c.Read(h, rec);
        if ((got > 0) == wantRecord || ::GetTickCount64() >= end) return got;
        ::Sleep(50);
    }
}

TEST_F(SerialControl, SilenceAndGarbageAreLineFailuresInEveryProtocol) {
    struct Case {
        const char* protocol;
        const char* stable;
        bool garbage;  // a scale that sends on its own drops garbage as stray bytes until the line limit
    } cases[] = {
        {"ecr", R"("weight": "01.250", "units": "KG")", true},
        {"stx", R"("weight": "01.250")", true},
        {"scanner", R"("weight": "01.250", "units": "KG")", true},
        {"cas", R"("weight": "01.250", "units": "KG")", true},
        {"continuous", R"("weight": "1.250", "units": "kg")", false},
        {"dialog04", R"("weight": "01.250", "units": "KG")", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.protocol);
        plat::unique_hkey key;
        ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
        set_text(key.get(), "Protocol", k.protocol);
        key.reset();
        const std::string head = std::string(R"({"protocol": ")") + k.protocol + R"(", )" + k.stable;
        State((head + "}").c_str());
        ::Sleep(150);  // the emulator takes up the protocol at its next poll
        OpenDevice d(kSerialScale);
        ASSERT_GT(d.handle, 0);
        ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
        ScaleData rec = {};
        ASSERT_EQ(ReadOnceTakenUp(d.control, d.handle, &rec, true), 8);
        EXPECT_EQ(rec.Value, 1250);
        State((head + R"(, "mode": "silent"})").c_str());
        ::Sleep(150);
        EXPECT_EQ(ReadOnceTakenUp(d.control, d.handle, &rec, false), 0);
        EXPECT_EQ(d.control.Errno(), SER_ERR_NO_REPLY);
        if (k.garbage) {
            State((head + R"(, "mode": "garbage"})").c_str());
            EXPECT_EQ(d.control.Read(d.handle, &rec), 0);
            EXPECT_EQ(d.control.Errno(), SER_ERR_BAD_REPLY);
        }
        ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_RELEASE), 0);
    }
}

TEST_F(SerialControl, BarcodesOnTheScannerScalesLineAreSkippedAndLogged) {
    plat::unique_hkey key;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
    set_text(key.get(), "Protocol", "scanner");
    key.reset();
    // A barcode read while the scale was asked, ahead of the weight.
    State(R"({"protocol": "scanner", "mode": "raw", "modeFor": "W", "raw": "S08A012345678905\rS14401250\r"})");
    ::Sleep(150);
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_GT(h, 0);
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    ScaleData rec = {};
    ASSERT_EQ(c.Read(h, &rec), 8);
    EXPECT_EQ(rec.Value, 1250);
    auto reads = Log("PosRead");
    ASSERT_FALSE(reads.empty());
    EXPECT_NE(reads.back().name.find("skipped unsolicited S08A012345678905"), std::string::npos) << reads.back().name;
    // Barcodes between the reads, many of them: no read fails, none counts.
    State(R"({"protocol": "scanner", "weight": "01.250", "units": "KG", "barcodeEveryMs": 5})");
    for (int i = 0; i < 20; ++i) {
        rec = {};
        ASSERT_EQ(c.Read(h, &rec), 8) << "read " << i;
        EXPECT_EQ(rec.Value, 1250);
    }
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 0u);
}

TEST_F(SerialControl, AReplyAfterItsDeadlineIsNeverTakenAsTheNextOne) {
    // The scale answers one weight request late, and the load changes from
    // 1.250 kg to 2.500 kg while that reply is on its way.
    struct Case {
        const char* name;
        const char* state;
    } cases[] = {
        {"530 ms late: after the reply timeout, within the wait for it",
         R"({"weight": "01.250", "units": "KG", "lateOnceMs": 530})"},
        {"800 ms late: after the second request, its reply right behind",
         R"({"weight": "01.250", "units": "KG", "lateOnceMs": 800})"},
    };
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t lates = EmulatorLogCount(" late ");
        State(k.state);
        std::thread change([this, lates] {
            WaitForEmulator(" late ", lates);
            State(R"({"weight": "02.500", "units": "KG"})");
        });
        ScaleData rec = {};
        const long got = d.control.Read(d.handle, &rec);
        change.join();
        const auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        ASSERT_EQ(got, 8) << "one late reply does not fail the read: " << reads.back().name;
        EXPECT_EQ(rec.Value, 2500) << "the weight the scale shows now, not the late reply's";
        EXPECT_NE(reads.back().name.find("dropped a late reply"), std::string::npos) << reads.back().name;
        rec = {};
        ASSERT_EQ(d.control.Read(d.handle, &rec), 8);
        EXPECT_EQ(rec.Value, 2500) << "nor the next read's";
    }
}

TEST_F(SerialControl, ANakToTheHandshakeIsNotReadyAndNeverAFailure) {
    Protocol("cas", R"({"protocol": "cas", "weight": "01.250", "units": "KG"})");
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    State(R"({"protocol": "cas", "weight": "01.250", "units": "KG", "nak": true})");
    for (int i = 0; i < serialdev::kFailuresBeforeOffline + 2; ++i) {
        SCOPED_TRACE(i);
        ScaleData rec = {};
        ASSERT_EQ(c.Read(h, &rec), 8);
        EXPECT_EQ(rec.Flags, SCALE_FLAG_NOT_READY) << "no weight yet: the service object keeps polling";
        EXPECT_EQ(rec.Value, 0);
        const auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        EXPECT_NE(reads.back().name.find("the scale answered NAK: not ready"), std::string::npos) << reads.back().name;
    }
    State(R"({"protocol": "cas", "weight": "01.250", "units": "KG"})");
    ScaleData rec = {};
    ASSERT_EQ(c.Read(h, &rec), 8);
    EXPECT_EQ(rec.Flags, 0);
    EXPECT_EQ(rec.Value, 1250);
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 0u);
}

TEST_F(SerialControl, AScaleAnsweringGarbageStaysOfflineUntilItsRepliesRead) {
    struct Case {
        const char* name;
        const char* state;
    } cases[] = {
        {"every reply framed, its weight unreadable", R"({"weight": "1.2.50", "units": "KG"})"},
        {"garbage to the weight request, a good reply to the status request",
         R"({"mode": "garbage", "modeFor": "W"})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        State(R"({"weight": "01.250", "units": "KG"})");
        Listener l(kSerialScale);
        Control& c = l.device.control;
        const long h = l.device.handle;
        ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
        State(k.state);
        ScaleData rec = {};
        for (int i = 0; i < serialdev::kFailuresBeforeOffline; ++i) {
            EXPECT_EQ(c.Read(h, &rec), 0);
            EXPECT_EQ(c.Errno(), SER_ERR_BAD_REPLY);
        }
        ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_OFFLINE) == 1; }));
        // Three probes answered as before: each was a reply, none reads.
        const std::size_t asked = EmulatorLogCount(" -> ");
        ASSERT_TRUE(WaitFor([&] {
            return EmulatorLogCount(" -> ") > asked + 2 || l.window.Count(POSM_SYS_DEVICE_ONLINE) != 0;
        }, 15000));
        WaitFor([] { return false; }, 300);  // an online notice would have arrived by now
        EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_ONLINE), 0u) << "online on a reply that does not read";
        State(R"({"weight": "01.250", "units": "KG"})");
        ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_ONLINE) == 1; }));
        ASSERT_EQ(c.Read(h, &rec), 8);
        EXPECT_EQ(rec.Value, 1250);
        EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 1u);
    }
}

TEST_F(SerialControl, LinesSentWhileThePortWasClosedAreNeverRead) {
    // The scale showed 9.999 kg while nobody held the port: the pseudo-
    // terminal keeps those lines, as a USB adapter can, until its buffer is
    // full (about 20 KB here: 1500 lines are more). Then the load moves.
    Protocol("continuous", R"({"protocol": "continuous", "weight": "9.999", "units": "kg", "periodMs": 1})");
    const std::size_t old = EmulatorLogCount("9.999kg");
    ASSERT_TRUE(WaitForEmulator("9.999kg", old + 1500, 30000));
    const std::size_t moving = EmulatorLogCount("US,GS");
    State(R"({"protocol": "continuous", "weight": "1.250", "units": "kg", "periodMs": 50, "mode": "motion"})");
    ASSERT_TRUE(WaitForEmulator("US,GS", moving));
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ScaleData rec = {};
        ASSERT_EQ(d.control.Read(d.handle, &rec), 8);
        EXPECT_EQ(rec.Flags, serialproto::FLAG_MOTION) << "value " << rec.Value;
        EXPECT_NE(rec.Value, 9999);
    }
}

TEST_F(SerialControl, AContinuousScaleWhosePortComesBackIsOnlineAgain) {
    const struct {
        const char* text;
        int32_t grams;
    } weights[] = {{"1.250", 1250}, {"2.000", 2000}, {"0.750", 750}};
    auto state = [](const char* weight, bool present) {
        return std::string(R"({"protocol": "continuous", "units": "kg", "periodMs": 100, "weight": ")") + weight +
               R"(", "present": )" + (present ? "true" : "false") + "}";
    };
    Protocol("continuous", state(weights[0].text, true));
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    ScaleData rec = {};
    ASSERT_EQ(ReadOnceTakenUp(c, h, &rec, true), 8);
    // The adapter is pulled and plugged in again, a few times: each time the
    // scale is picked up again, and weighs what it shows now.
    for (std::size_t round = 1; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto& w = weights[round % 3];
        State(state(w.text, false).c_str());
        ASSERT_TRUE(WaitFor([&] {
            c.Read(h, &rec);  // as the service object polls
            return l.window.Count(POSM_SYS_DEVICE_OFFLINE) == round;
        }));
        State(state(w.text, true).c_str());
        ASSERT_TRUE(WaitFor([&] { return l.window.Count(POSM_SYS_DEVICE_ONLINE) == round; }, 15000));
        rec = {};
        ASSERT_EQ(ReadOnceTakenUp(c, h, &rec, true), 8);
        EXPECT_EQ(rec.Value, w.grams);
    }
}

// --- price-computing checkout scales (Dialog 04 and 06) --------------------

// The scale maker's polynomial of these tests (the emulator checks the
// checksums with the one its state names), and another one.
constexpr uint32_t kPolynomial = 0x1A2B3;
const char kPolynomialText[] = "1A2B3";

// A Dialog 06 entry (or Dialog 04, Dialog 02) with its polynomial stored as
// the scale tool stores it, acquired by a listening control.
class DialogControl : public SerialControl {
protected:
    void SetUp() override {
        SerialControl::SetUp();
        if (IsSkipped()) return;
        std::string why;
        ASSERT_TRUE(devconfig::StorePolynomial(0x2c, 0x01, 0x00, kPolynomial, 0, &why)) << why;
        Dialog("dialog06", "");
    }
    // The entry's protocol and the emulator's state: a Dialog 06 scale that
    // knows kPolynomial and asks for the checksums now, weighing 1.234 kg.
    void Dialog(const char* protocol, const std::string& extra) {
        std::string json = std::string(R"({"protocol": ")") + protocol +
                           R"(", "weight": "1.234", "units": "KG", "polynomial": ")" + kPolynomialText + R"(")";
        if (!extra.empty()) json += ", " + extra;
        Protocol(protocol, json + "}");
    }
    void Step(const std::string& extra) {
        State((std::string(R"({"protocol": "dialog06", "weight": "1.234", "units": "KG", "polynomial": ")") +
               kPolynomialText + R"(")" + (extra.empty() ? "" : ", " + extra) + "}")
                  .c_str());
    }
    static ScalePricedRead Priced(int32_t unitPrice, int32_t tare = -1) {
        ScalePricedRead r = {};
        r.size = sizeof r;
        r.unitPrice = unitPrice;
        if (tare >= 0) {
            r.requestFlags = SCALE_PRICE_TARE;
            r.tare = tare;
        }
        return r;
    }
    // The log's texts since the test began: the reasons and the bytes received.
    std::string LogText() {
        std::string all;
        for (const auto& e : Log()) all += e.name + "\n" + e.second + "\n";
        return all;
    }
};

TEST_F(DialogControl, ADialog06ScaleWeighsWithThePriceAsTheScaleComputedIt) {
    Step(R"("checksumNow": true)");
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    ScalePriceCaps caps = {};
    caps.size = sizeof caps;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_PRICE_CAPS, &caps, sizeof caps), 0);
    EXPECT_EQ(caps.size, sizeof caps);
    EXPECT_EQ(caps.flags, static_cast<uint32_t>(SCALE_PRICE_CALCULATING | SCALE_PRICE_TARE));
    EXPECT_EQ(caps.maxUnitPrice, 999999);
    EXPECT_EQ(caps.maxTare, 9999);
    EXPECT_EQ(caps.minimumWeight, 0);
    const struct {
        const char* name;
        ScalePricedRead request;
        int32_t weight, salesPrice;
    } cases[] = {
        // 1.234 kg at 2.50/kg: 3.085, the scale's 3.09.
        {"1.234 kg at 2.50, after the checksum dialogue", Priced(250), 1234, 309},
        {"with a 100 g tare: the net weight and its price", Priced(250, 100), 1134, 284},
        {"again without a tare", Priced(250), 1234, 309},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScalePricedRead r = k.request;
        ASSERT_EQ(c.ReadInto(h, &r, sizeof r), static_cast<long>(sizeof r)) << c.Errno() << " " << LogText();
        EXPECT_EQ(r.record.Flags, 0);
        EXPECT_EQ(r.record.Value, k.weight);
        EXPECT_EQ(r.answerFlags, static_cast<uint32_t>(SCALE_PRICE_ANSWERED));
        EXPECT_EQ(r.answeredUnitPrice, 250);
        EXPECT_EQ(r.salesPrice, k.salesPrice);
        EXPECT_EQ(r.size, sizeof r) << "the request half is the caller's";
        EXPECT_EQ(r.unitPrice, 250);
        EXPECT_EQ(r.requestFlags, k.request.requestFlags);
        const auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back().record.Value, k.weight);
        EXPECT_EQ(reads.back().length, static_cast<long>(sizeof r));
    }
    EXPECT_NE(LogText().find("the checksum dialogue passed"), std::string::npos);
    EXPECT_GT(EmulatorLogCount(" 03\x1b" "000250\x1b" "0100 -> "), 0u) << "record 03 with the tare";
    // An application without prices: the scale weighs at unit price 0.
    ScaleData rec = {};
    ASSERT_EQ(c.Read(h, &rec), 8);
    EXPECT_EQ(rec.Value, 1234);
    EXPECT_GT(EmulatorLogCount(" 01\x1b" "000000\x1b -> "), 0u);
}

// Every refusal of the scale is its record (or its failed read) within one
// read, and none of them is a line failure.
TEST_F(DialogControl, EveryRefusalIsItsRecordWithinOneRead) {
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    const struct {
        const char* state;
        uint16_t flags;  // the record's, when error is 0
        long error;
    } cases[] = {
        {R"("mode": "motion")", SCALE_FLAG_MOTION, 0},
        {R"("mode": "measuring")", SCALE_FLAG_MOTION, 0},
        {R"("weight": "0.020")", SCALE_FLAG_UNDERWEIGHT, 0},
        {R"("mode": "under")", SCALE_FLAG_UNDER_ZERO, 0},
        {R"("mode": "over")", SCALE_FLAG_OVERWEIGHT, 0},
        {R"("status": "21")", SCALE_FLAG_SAME_WEIGHT, 0},
        {R"("status": "01")", 0, SER_ERR_SCALE_ERROR},
        {R"("status": "02")", 0, SER_ERR_SCALE_LINE},
        {R"("priceStatus": "10")", 0, SER_ERR_PRICE_RECORD},
        {R"("priceStatus": "11")", 0, SER_ERR_PRICE_UNIT_PRICE},
        {R"("priceStatus": "12")", 0, SER_ERR_PRICE_TARE},
        {R"("priceStatus": "13")", 0, SER_ERR_PRICE_TEXT},
        {R"("status": "00")", SCALE_FLAG_NOT_READY, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.state);
        Step(k.state);
        ScalePricedRead r = Priced(250);
        // A scale asking for the checksums (after an error it does) passes
        // them within the read too.
        const long got = c.ReadInto(h, &r, sizeof r);
        const auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        if (k.error != 0) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(c.Errno(), k.error) << reads.back().name;
        } else {
            ASSERT_EQ(got, static_cast<long>(sizeof r)) << c.Errno() << " " << reads.back().name;
            EXPECT_EQ(r.record.Flags, k.flags) << reads.back().name;
            EXPECT_EQ(r.record.Value, 0);
            EXPECT_EQ(r.answerFlags, 0u);
            EXPECT_EQ(r.salesPrice, 0);
        }
        EXPECT_FALSE(reads.back().name.empty()) << "the status named in the call log";
    }
    Step("");
    ScalePricedRead r = Priced(250);
    ASSERT_EQ(c.ReadInto(h, &r, sizeof r), static_cast<long>(sizeof r)) << c.Errno();
    EXPECT_EQ(r.record.Value, 1234);
    WaitFor([] { return false; }, 300);  // an offline notice would have arrived by now
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 0u) << "no refusal is a line failure";
}

TEST_F(DialogControl, AWrongPolynomialLetsNoWeightThrough) {
    std::string why;
    ASSERT_TRUE(devconfig::StorePolynomial(0x2c, 0x01, 0x00, 0x18005, 0, &why)) << why;
    Step(R"("checksumNow": true)");
    Listener l(kSerialScale);
    Control& c = l.device.control;
    const long h = l.device.handle;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    for (int i = 0; i < serialdev::kFailuresBeforeOffline + 2; ++i) {
        SCOPED_TRACE(i);
        ScalePricedRead r = Priced(250);
        EXPECT_EQ(c.ReadInto(h, &r, sizeof r), 0);
        EXPECT_EQ(c.Errno(), SER_ERR_CHECKSUM_REFUSED);
        EXPECT_EQ(r.record.Value, 0) << "nothing placed";
        ScaleData rec = {};
        EXPECT_EQ(c.Read(h, &rec), 0) << "no weight without a price either";
        EXPECT_EQ(c.Errno(), SER_ERR_CHECKSUM_REFUSED);
    }
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(l.window.Count(POSM_SYS_DEVICE_OFFLINE), 0u) << "the scale answers: it is online";
    // The right one, configured; the next acquire takes it up.
    ASSERT_TRUE(devconfig::StorePolynomial(0x2c, 0x01, 0x00, kPolynomial, 0, &why)) << why;
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_RELEASE), 0);
    ASSERT_EQ(c.IOCtl(h, POS_IOCTL_ACQUIRE), 0);
    ScalePricedRead r = Priced(250);
    ASSERT_EQ(c.ReadInto(h, &r, sizeof r), static_cast<long>(sizeof r)) << c.Errno();
    EXPECT_EQ(r.record.Value, 1234);
    EXPECT_EQ(r.salesPrice, 309);
}

TEST_F(DialogControl, WithoutAPolynomialAScaleThatAsksSaysWhatToConfigure) {
    ASSERT_TRUE(devconfig::ErasePolynomial(0x2c, 0x01, 0x00, 0));
    Step(R"("checksumNow": true)");
    const std::size_t checksums = EmulatorLogCount(" 10\x1b");
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    ScalePricedRead r = Priced(250);
    EXPECT_EQ(d.control.ReadInto(d.handle, &r, sizeof r), 0);
    EXPECT_EQ(d.control.Errno(), SER_ERR_NO_POLYNOMIAL);
    const auto reads = Log("PosRead");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().name.rfind("the scale asks for the checksum dialogue; configure its polynomial", 0), 0u)
        << reads.back().name;
    EXPECT_EQ(EmulatorLogCount(" 10\x1b"), checksums) << "no checksums sent";
}

// Not in the registry's clear value, not in the call log: neither the
// polynomial nor the checksums sent (record 10, as the emulator got it).
TEST_F(DialogControl, ThePolynomialAndTheChecksumsAppearNowhereInTheClear) {
    Step(R"("checksumNow": true)");
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    ScalePricedRead r = Priced(250);
    ASSERT_EQ(d.control.ReadInto(d.handle, &r, sizeof r), static_cast<long>(sizeof r)) << d.control.Errno();
    std::ifstream f(env("SCALEEMU_LOG"), std::ios::binary);
    std::stringstream all;
    all << f.rdbuf();
    const std::string emu = all.str();
    const std::size_t at = emu.rfind(" 10\x1b");
    ASSERT_NE(at, std::string::npos) << "the emulator got record 10";
    const std::string cs = emu.substr(at + 4, 4), kw = emu.substr(at + 8, 4);
    const std::string log = LogText();
    EXPECT_EQ(log.find(kw), std::string::npos) << "KW in the call log";
    EXPECT_EQ(log.find(cs + kw), std::string::npos);
    EXPECT_EQ(log.find(kPolynomialText), std::string::npos);
    EXPECT_EQ(log.find("1a2b3"), std::string::npos);
    plat::unique_hkey key;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
    std::string value(4096, '\0');
    DWORD size = static_cast<DWORD>(value.size()), type = 0;
    ASSERT_EQ(::RegQueryValueExA(key.get(), "ChecksumPolynomial", nullptr, &type, reinterpret_cast<BYTE*>(&value[0]),
                                 &size),
              ERROR_SUCCESS);
    value.resize(size);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(value.find(kPolynomialText), std::string::npos);
    EXPECT_EQ(value.find("\xB3\xA2\x01"), std::string::npos);
}

TEST_F(DialogControl, RequestsTheRecordsCannotCarryAreRefusedUnsent) {
    Dialog("dialog04", "");
    OpenDevice d(kSerialScale);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    const std::size_t sent = EmulatorLogCount(" -> ");
    ScalePricedRead wrongSize = Priced(250);
    wrongSize.size = 36;
    const struct {
        const char* name;
        ScalePricedRead request;
        long error;
    } cases[] = {
        {"a unit price of seven digits", Priced(1000000), SER_ERR_PRICE_UNIT_PRICE},
        {"a negative unit price", Priced(-1), SER_ERR_PRICE_UNIT_PRICE},
        {"a tare of five digits", Priced(250, 10000), SER_ERR_PRICE_TARE},
        {"a size that is not a priced read's", wrongSize, DEVCTL_ERR_BAD_BUFFER},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScalePricedRead r = k.request;
        EXPECT_EQ(d.control.ReadInto(d.handle, &r, sizeof r), 0);
        EXPECT_EQ(d.control.Errno(), k.error);
    }
    ScalePriceCaps caps = {};
    caps.size = 8;
    EXPECT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_PRICE_CAPS, &caps, sizeof caps), -1);
    EXPECT_EQ(d.control.Errno(), DEVCTL_ERR_BAD_BUFFER);
    EXPECT_EQ(EmulatorLogCount(" -> "), sent) << "nothing was sent to the scale";
}

// Dialog 04 (and 02) on a pound entry: the weight in thousandths of a pound
// as the scale's unit says, and no tare (the records carry grams).
TEST_F(DialogControl, ADialog04PoundEntry) {
    Protocol("dialog04", R"({"protocol": "dialog04", "weight": "2.46", "units": "LB"})");
    OpenDevice d(kSerialScale, 0x1000, 0x2000);
    // OpenDevice opens a kilogram entry: a pound entry's open list says weightMode 0.
    d.open.Set("weightMode", 0);
    ASSERT_EQ(d.control.Close(d.handle), 0);
    d.handle = d.control.Open(d.open);
    ASSERT_GT(d.handle, 0);
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0);
    ScalePriceCaps caps = {};
    caps.size = sizeof caps;
    ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_PRICE_CAPS, &caps, sizeof caps), 0);
    EXPECT_EQ(caps.flags, static_cast<uint32_t>(SCALE_PRICE_CALCULATING)) << "no tare for pounds";
    EXPECT_EQ(caps.maxTare, 0);
    ScalePricedRead r = Priced(199);
    ASSERT_EQ(d.control.ReadInto(d.handle, &r, sizeof r), static_cast<long>(sizeof r)) << d.control.Errno();
    EXPECT_EQ(r.record.Flags, SCALE_FLAG_THOUSANDTHS);
    EXPECT_EQ(r.record.Value, 2460);
    EXPECT_EQ(r.salesPrice, 490);  // 2.46 lb at 1.99/lb: 4.8954, the scale's 4.90
    r = Priced(199, 100);
    EXPECT_EQ(d.control.ReadInto(d.handle, &r, sizeof r), 0);
    EXPECT_EQ(d.control.Errno(), SER_ERR_PRICE_TARE);
    EXPECT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ZERO), -1);
    EXPECT_EQ(d.control.Errno(), SER_ERR_NO_ZERO_COMMAND);
}

// --- one claimed session per protocol, through the service object ---------

constexpr DWORD kEmulatorPollMs = 50;

// A protocol's session: the emulator's state for each step is the
// protocol's own keys plus the step's.
struct ProtocolSession {
    const char* protocol;
    const char* stable;  // 1.250 kg as this scale sends it
    const char* settled; // 0.750 kg
    bool zeroes;         // the protocol has a zero command
    DWORD showsMs;       // how long after a change of state the scale's frames show it
    bool echoes;         // the scales have an echo mode (counter scales; not scanner-scales)
    bool polynomial = false;  // the entry's checksum polynomial is configured (Dialog 06)
};

const ProtocolSession kSessions[] = {
    {"ecr", R"("weight": "01.250", "units": "KG")", R"("weight": "00.750", "units": "KG")", true, 0, true},
    {"stx", R"("weight": "01.250")", R"("weight": "00.750")", true, 0, true},
    {"scanner", R"("weight": "01.250", "units": "KG", "barcodeEveryMs": 150)", R"("weight": "00.750", "units": "KG")",
     false, 0, false},
    {"cas", R"("weight": "01.250", "units": "KG")", R"("weight": "00.750", "units": "KG")", false, 0, true},
    // A line sent before the change may still be the newest: two periods.
    {"continuous", R"("weight": "1.250", "units": "kg", "periodMs": 100)", R"("weight": "0.750", "units": "kg")",
     false, 200, true},
    // A checkout scale read by an application that sets no price: the scale
    // weighs at unit price 0 (Dialog 06 after its checksum dialogue).
    {"dialog04", R"("weight": "01.250", "units": "KG")", R"("weight": "00.750", "units": "KG")", false, 0, false},
    {"dialog06", R"("weight": "01.250", "units": "KG", "polynomial": "1A2B3", "checksumNow": true)",
     R"("weight": "00.750", "units": "KG", "polynomial": "1A2B3")", false, 0, false, true},
};

class SerialSession : public SerialControl, public ::testing::WithParamInterface<ProtocolSession> {
protected:
    void SetUp() override {
        SerialControl::SetUp();
        if (IsSkipped()) return;
        plat::unique_hkey key;
        ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, key.put()), ERROR_SUCCESS);
        set_text(key.get(), "Protocol", GetParam().protocol);
        key.reset();
        if (GetParam().polynomial) {
            std::string why;
            ASSERT_TRUE(devconfig::StorePolynomial(0x2c, 0x01, 0x00, kPolynomial, 0, &why)) << why;
        }
        Step("stable");
        // The emulator reads its state between polls of the port: a request
        // that arrived before it took up the new protocol would be parsed as
        // the old one's.
        ::Sleep(kEmulatorPollMs * 3);
        m_key.Set(nullptr, "VARNOPOS.SCALE.SO");
        m_key.SetAddress(0x2c, 0x01, 0x00);
        m_key.Set("weightMode", "1");
        m_key.Set("ZeroScale", "1");
        m_co = new TestControlObject();
        m_co->AllowAny();
        ASSERT_HRESULT_SUCCEEDED(m_so.Create());
        ASSERT_EQ(m_so.Open(m_key.name(), m_co->GetIDispatch()), 0);
        m_so.SetNumber(PIDX_PowerNotify, OPOS_PN_ENABLED);
        ASSERT_EQ(m_so.Claim(1000), 0);
        m_so.SetNumber(PIDX_DeviceEnabled, 1);
        ASSERT_EQ(m_so.GetNumber(PIDX_ResultCode), 0);
    }
    void TearDown() override {
        if (m_so.get()) {
            m_so.Close();
            m_so.Reset();
        }
        if (m_co) m_co->ExternalRelease();
        SerialControl::TearDown();
    }
    // The emulator's state: the protocol, and "stable", "settled", "echo" or a mode.
    std::string StateOf(const std::string& step) const {
        const ProtocolSession& p = GetParam();
        std::string json = std::string(R"({"protocol": ")") + p.protocol + R"(", )";
        if (step == "stable") return json + p.stable + "}";
        if (step == "settled") return json + p.settled + "}";
        if (step == "echo") return json + p.stable + R"(, "echo": true})";
        return json + p.stable + R"(, "mode": ")" + step + R"("})";
    }
    void Step(const std::string& step) {
        State(StateOf(step).c_str());
        ::Sleep(GetParam().showsMs);
    }
    long Read(long timeout, long* weight) {
        *weight = -1;
        return m_so.ReadWeight(weight, timeout);
    }

    ScaleKey m_key{"SerialSession"};
    ScaleClient m_so;
    TestControlObject* m_co = nullptr;
};

TEST_P(SerialSession, EveryStateAsTheScaleMeansIt) {
    struct Case {
        const char* step;
        long timeout;
        long rc;
        long extended;  // checked when rc is not 0
        long weight;    // checked when rc is 0
    } cases[] = {
        {"stable", 0, OPOS_SUCCESS, 0, 1250},
        {"echo", 0, OPOS_SUCCESS, 0, 1250},  // a scale left echoing every request
        {"over", 0, OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT, 0},
        {"under", 300, OPOS_E_TIMEOUT, 0, 0},
        {"motion", 300, OPOS_E_TIMEOUT, 0, 0},
        {"settled", 0, OPOS_SUCCESS, 0, 750},
    };
    // A checkout scale computes the price: the service object reads it
    // priced, and its status 31 (under zero) ends the read at every level.
    const bool priced = m_so.GetNumber(PIDXScal_CapPriceCalculating) == 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.step);
        if (std::string(k.step) == "echo" && !GetParam().echoes) continue;
        const bool underZero = priced && std::string(k.step) == "under";
        const long rc = underZero ? OPOS_E_EXTENDED : k.rc;
        const long extended = underZero ? OPOS_ESCAL_UNDER_ZERO : k.extended;
        Step(k.step);
        long weight = -1;
        EXPECT_EQ(Read(k.timeout, &weight), rc);
        if (rc == OPOS_SUCCESS) {
            EXPECT_EQ(weight, k.weight);
        }
        if (rc == OPOS_E_EXTENDED) {
            EXPECT_EQ(m_so.GetNumber(PIDX_ResultCodeExtended), extended);
        }
    }
}

TEST_P(SerialSession, MotionThenSettleWhileTheReadWaits) {
    Step("motion");
    std::thread settle([this, settled = StateOf("settled")] {
        ::Sleep(500);
        WriteState(m_state, settled.c_str());
    });
    long weight = -1;
    EXPECT_EQ(Read(5000, &weight), OPOS_SUCCESS);
    settle.join();
    EXPECT_EQ(weight, 750);
}

TEST_P(SerialSession, ALongMotionNeverTakesTheScaleOffline) {
    Step("motion");
    long weight = -1;
    EXPECT_EQ(Read(4000, &weight), OPOS_E_TIMEOUT);
    Step("under");
    const bool priced = m_so.GetNumber(PIDXScal_CapPriceCalculating) == 1;
    EXPECT_EQ(Read(1000, &weight), priced ? OPOS_E_EXTENDED : OPOS_E_TIMEOUT);
    Step("stable");
    EXPECT_EQ(Read(0, &weight), OPOS_SUCCESS) << "not offline";
    EXPECT_EQ(weight, 1250);
    plat::PumpUntil([] { return false; }, 200);  // status events are delivered by the pump
    for (const auto& c : m_co->CallsOf("SOStatusUpdate")) {
        EXPECT_NE(c.args[0], OPOS_SUE_POWER_OFFLINE);
        EXPECT_NE(c.args[0], OPOS_SUE_POWER_OFF_OFFLINE);
    }
}

TEST_P(SerialSession, ZeroingWhereTheProtocolHasIt) {
    const long rc = m_so.ZeroScale();
    long weight = -1;
    if (!GetParam().zeroes) {
        EXPECT_EQ(rc, OPOS_E_FAILURE);
        EXPECT_EQ(m_so.GetNumber(PIDX_ResultCodeExtended), SER_ERR_NO_ZERO_COMMAND);
        EXPECT_EQ(Read(0, &weight), OPOS_SUCCESS) << "the refusal is not a line failure";
        return;
    }
    ASSERT_EQ(rc, OPOS_SUCCESS);
    // Zeroing until the scale settles at zero; a zero weight is then no
    // reading (the read waits for a load), and the next load weighs from zero.
    EXPECT_EQ(Read(0, &weight), OPOS_E_FAILURE);
    EXPECT_EQ(m_so.GetNumber(PIDX_ResultCodeExtended), SCAL_EXT_ZEROING);
    long last = -1;
    ASSERT_TRUE(plat::PumpUntil([&] {
        last = Read(0, &weight);
        return last != OPOS_E_FAILURE;
    }, 10000)) << "still zeroing";
    EXPECT_EQ(last, OPOS_E_TIMEOUT) << "settled at zero";
    Step("settled");
    EXPECT_EQ(Read(0, &weight), OPOS_SUCCESS);
    EXPECT_EQ(weight, 750);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SerialSession, ::testing::ValuesIn(kSessions),
                         [](const ::testing::TestParamInfo<ProtocolSession>& i) { return std::string(i.param.protocol); });

}  // namespace
