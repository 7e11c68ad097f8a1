// The control's serial scale called the way the service object calls it,
// against the scale emulator (started by serial_session.sh, which passes the
// emulator's state file and COM port in SCALEEMU_STATE and SCALEEMU_PORT):
// acquire exclusivity, zeroing, offline after three failures and back online
// through the probe, and the reasons of failed reads in the call log.
#include "../sim/simtest.h"
#include "simerrors.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace simtest;

namespace {

constexpr simclient::DeviceAddress kSerialScale = Address(0x2c, 0x01, 0x00);
const char kDeviceKey[] = "SOFTWARE\\VarnOpos\\DeviceControl\\Devices\\2c-01-00";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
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
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        set_text(key, "ComPort", env("SCALEEMU_PORT"));
        set_text(key, "Protocol", "ecr");
        set_text(key, "Framing", "8N1");  // see serial_session.sh
        ::RegCloseKey(key);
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
    EXPECT_EQ(second.control.Errno(), SIM_ERR_NO_DISPLAY);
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
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    set_text(key, "ComPort", "COM200");  // no such port
    ::RegCloseKey(key);
    struct Case {
        const char* port;
        const char* state;
    } cases[] = {
        {"COM200", R"({"weight": "01.250", "units": "KG"})"},
        {nullptr, R"({"mode": "silent"})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.state);
        if (!k.port) {
            ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
            set_text(key, "ComPort", env("SCALEEMU_PORT"));
            ::RegCloseKey(key);
        }
        State(k.state);
        OpenDevice d(kSerialScale);
        ASSERT_GT(d.handle, 0);
        ASSERT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE), 0) << "acquired, and offline";
        const auto ioctls = Log("PosIOCtl");
        ASSERT_FALSE(ioctls.empty());
        const std::string prefix = "no answer at acquire: ";
        EXPECT_EQ(ioctls.back().name.compare(0, prefix.size(), prefix), 0) << ioctls.back().name;
        EXPECT_GT(ioctls.back().name.size(), prefix.size()) << "with its reason";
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

}  // namespace
