// Acquire (301) and release (304): exclusive per device between handles,
// control instances and processes.
#include "devicecontrol/controltest.h"
#include <cstdlib>
#include <cstring>

using namespace controltest;

// The second process: opens kScaleA, acquires it, signals `ready`, waits for
// `go` and then releases and closes (mode "release") or just ends (mode
// "exit", leaving the acquire to a process that is gone).
// argv: --hold-acquire READY GO MODE
int HoldAcquireChild(int argc, char** argv) {
    // Each step that can fail has its own exit code, 10 to 16, so the parent's failed check on the
    // code shows where the child stopped. 0 means the whole sequence worked.
    if (argc < 5) return 10;
    // The events are opened and not created, so the parent must have made them first. Each is
    // opened with just the right it needs: setting one, waiting on the other.
    plat::unique_handle ready(::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]));
    plat::unique_handle go(::OpenEventA(SYNCHRONIZE, FALSE, argv[3]));
    if (!ready || !go) return 11;
    OpenDevice d(kScaleA);
    if (d.handle <= 0) return 12;
    if (d.control.IOCtl(d.handle, POS_IOCTL_ACQUIRE) != 0) return 13;
    ::SetEvent(ready.get());
    // The limit of two minutes ends the child even if the parent dies without setting the event.
    if (::WaitForSingleObject(go.get(), 120000) != WAIT_OBJECT_0) return 14;
    // ExitProcess does not unwind the stack, so d's destructor does not run and the control is not
    // released by this code either.
    if (std::strcmp(argv[4], "exit") == 0) ::ExitProcess(0);  // no release, no close
    if (d.control.IOCtl(d.handle, POS_IOCTL_RELEASE) != 0) return 15;
    return d.control.Close(d.handle) == 0 ? 0 : 16;
}

namespace {
class Acquire : public SimTest {};

// Two handles on kScaleA: of one instance, or of two.
struct Pair {
    const char* name;
    bool twoInstances;
};

TEST_F(Acquire, OnlyOneHandleHoldsTheDevice) {
    for (const Pair& p : {Pair{"one instance", false}, Pair{"two instances", true}}) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        OpenDevice a(kScaleA);
        OpenDevice b(kScaleA);
        ASSERT_GT(a.handle, 0);
        Control& cb = p.twoInstances ? b.control : a.control;
        // With one instance the second handle comes from opening the same list again on a.control;
        // with two it is b's own.
        const long hb = p.twoInstances ? b.handle : a.control.Open(a.open);
        ASSERT_GT(hb, 0);

        // 301 acquires and 304 releases. A further acquire fails in two ways: another handle gets
        // a timeout, the holder itself gets "already acquired". Errno is asked of the instance
        // whose call just failed.
        EXPECT_EQ(a.control.IOCtl(a.handle, 301), 0);
        EXPECT_EQ(cb.IOCtl(hb, 301), -1);
        EXPECT_EQ(cb.Errno(), POS_ERR_TIMEOUT);
        EXPECT_EQ(a.control.IOCtl(a.handle, 301), -1);
        EXPECT_EQ(a.control.Errno(), POS_ERR_ALREADY_ACQUIRED);
        EXPECT_EQ(cb.IOCtl(hb, 304), -1) << "only the holder releases";
        EXPECT_EQ(cb.Errno(), DEVCTL_ERR_NOT_ACQUIRED);

        simclient::DeviceStatus s;
        // The simulated scale's own view confirms who holds it, independently of what the control
        // returned.
        ASSERT_TRUE(simclient::Scale(kScaleA).Status(&s));
        EXPECT_TRUE(s.acquired);
        EXPECT_EQ(s.holderHandle, a.handle);
        EXPECT_EQ(s.holderPid, ::GetCurrentProcessId());

        EXPECT_EQ(a.control.IOCtl(a.handle, 304), 0);
        // The roles swap here: the second handle now holds the device and the first one times out.
        EXPECT_EQ(cb.IOCtl(hb, 301), 0);
        EXPECT_EQ(a.control.IOCtl(a.handle, 301), -1);
        EXPECT_EQ(a.control.Errno(), POS_ERR_TIMEOUT);
        // Closing the holder's handle gives the device up.
        EXPECT_EQ(cb.Close(hb), 0);
        EXPECT_EQ(a.control.IOCtl(a.handle, 301), 0);
    }
}

TEST_F(Acquire, ReleasingTheLastInstanceGivesTheDeviceUp) {
    {
        // No Close and no 304: the end of this block only destroys the Control, and its Release
        // has to be enough to free the device.
        OpenDevice a(kScaleA);
        ASSERT_EQ(a.control.IOCtl(a.handle, 301), 0);
    }
    OpenDevice b(kScaleA);
    EXPECT_EQ(b.control.IOCtl(b.handle, 301), 0);
}

TEST_F(Acquire, HeldDeviceRefusesZeroAndDisplayToOthers) {
    ASSERT_TRUE(simclient::Scale(kScaleA).SetDisplayAttached(true));
    OpenDevice a(kScaleA);
    OpenDevice b(kScaleA);
    ASSERT_EQ(a.control.IOCtl(a.handle, 301), 0);
    // The holder sends the same request right after the refusal, which shows that the refusal came
    // from the acquire and not from the request.
    for (long request : {6101L, 6102L}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(b.control.IOCtl(b.handle, request), -1);
        EXPECT_EQ(b.control.Errno(), POS_ERR_TIMEOUT);
        EXPECT_EQ(a.control.IOCtl(a.handle, request), 0);
    }
    ScaleData r;
    EXPECT_EQ(b.control.Read(b.handle, &r), 8) << "reading needs no acquire";
}

TEST_F(Acquire, ExclusiveBetweenProcesses) {
    for (const char* mode : {"release", "exit"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        // Process id and mode keep the event names apart between concurrent runs and between the
        // two rounds.
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"." + std::wstring(mode, mode + strlen(mode));
        const std::wstring readyName = L"Local\\VarnOposSimTest.Ready." + tag;
        const std::wstring goName = L"Local\\VarnOposSimTest.Go." + tag;
        // Manual-reset and unset at first, so a signal is not lost if it is given before the other
        // side waits.
        plat::unique_handle ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
        plat::unique_handle go(::CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
        ASSERT_TRUE(ready && go);

        const std::wstring exe = SelfPath();
        std::wstring cmd = L"\"" + exe + L"\" --hold-acquire " + readyName + L" " + goName + L" " +
                           std::wstring(mode, mode + strlen(mode));
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        plat::unique_handle child(pi.hProcess), thread(pi.hThread);
        // Waiting on the child as well makes an early exit fail at once, as index 1, instead of
        // after two minutes.
        HANDLE waits[2] = {ready.get(), child.get()};
        ASSERT_EQ(::WaitForMultipleObjects(2, waits, FALSE, 120000), WAIT_OBJECT_0) << "the child acquired";

        OpenDevice d(kScaleA);
        ASSERT_GT(d.handle, 0);
        EXPECT_EQ(d.control.IOCtl(d.handle, 301), -1);
        EXPECT_EQ(d.control.Errno(), POS_ERR_TIMEOUT);
        simclient::DeviceStatus s;
        ASSERT_TRUE(simclient::Scale(kScaleA).Status(&s));
        EXPECT_EQ(s.holderPid, pi.dwProcessId);

        ::SetEvent(go.get());
        // In "exit" mode the device is freed by the process ending, so the parent must not try to
        // acquire before this wait is over.
        ASSERT_EQ(::WaitForSingleObject(child.get(), 120000), WAIT_OBJECT_0);
        // Starts as 99 so that an exit code that could not be read does not pass for success.
        DWORD code = 99;
        ::GetExitCodeProcess(child.get(), &code);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(d.control.IOCtl(d.handle, 301), 0) << "free once the holder released or ended";
        EXPECT_EQ(d.control.IOCtl(d.handle, 304), 0);
    }
}
}  // namespace
