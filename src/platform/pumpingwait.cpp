// The wait used on the Control Object's thread: it keeps the device
// subsystem's notifications (messages 0x4203 to 0x42FF) flowing while it
// waits, and lets nothing else through.
#include "pumpingwait.h"

namespace {
constexpr UINT kFirstDeviceMessage = 0x4203;
constexpr UINT kLastDeviceMessage = 0x42FF;
}  // namespace

namespace plat {

DWORD PumpingWait(HANDLE handle, DWORD limit) {
    const ULONGLONG start = ::GetTickCount64();
    // A handle that is already signalled (an uncontended mutex, nearly
    // always) is taken with one plain wait: there is no wait to keep the
    // notifications flowing through, and the message-aware wait costs a
    // second round trip to the system. Pending notifications go to the
    // thread's own message loop as usual.
    const DWORD first = ::WaitForMultipleObjects(1, &handle, FALSE, 0);
    if (limit == 0 || first != WAIT_TIMEOUT) return first;

    DWORD remaining = limit;
    for (;;) {
        const DWORD r = ::MsgWaitForMultipleObjects(1, &handle, FALSE, remaining, QS_POSTMESSAGE);
        if (r != WAIT_OBJECT_0 + 1) return r;
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, kFirstDeviceMessage, kLastDeviceMessage, PM_REMOVE))
            ::DispatchMessageA(&msg);
        if (limit == INFINITE) continue;
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed > limit) return WAIT_TIMEOUT;
        remaining = static_cast<DWORD>(limit - elapsed);
    }
}

void DispatchDeviceMessages(HWND window) {
    if (!window) return;
    MSG msg;
    while (::PeekMessageA(&msg, window, kFirstDeviceMessage, kLastDeviceMessage, PM_REMOVE)) ::DispatchMessageA(&msg);
}

}  // namespace plat
