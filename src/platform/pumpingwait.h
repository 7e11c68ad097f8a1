// The wait used on the Control Object's thread: it keeps the device
// subsystem's notifications (messages 0x4203 to 0x42FF) flowing while it
// waits, and lets nothing else through. Returns what the wait returned
// (WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED).
#pragma once
#include "owners.h"
#include <windows.h>

namespace plat {

DWORD PumpingWait(HANDLE handle, DWORD limit);

// Dispatches the device subsystem's notifications already waiting for
// window (the same range PumpingWait lets through), and nothing else.
void DispatchDeviceMessages(HWND window);

// PumpingWait for a kernel mutex: the guard holds it when the wait took it
// (an abandoned mutex counts as taken), and is empty otherwise.
inline mutex_guard PumpingAcquire(HANDLE mutex, DWORD limit) {
    const DWORD r = PumpingWait(mutex, limit);
    return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? mutex_guard(mutex) : mutex_guard();
}

}  // namespace plat
