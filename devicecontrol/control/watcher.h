// The notification watcher of this process: a thread that runs while control
// instances exist, wakes on the process's notice event and delivers each
// notice to the instances it concerns (window message, and PosEventMessage
// on the queue object for online notices).
#pragma once
#include <windows.h>
#include <cstdint>

class DeviceControl;

namespace watcher {

// Registers an instance; the first one starts the thread.
bool Add(DeviceControl* c);
// Unregisters an instance; after the last one the thread ends by itself.
// Once Remove returns, no new delivery to c is collected.
void Remove(DeviceControl* c);
bool OnWatcherThread() noexcept;
// No watcher thread is running (nothing of this module executes there).
bool Idle();

// Waits (at most ms) until this process's watcher has delivered every notice
// up to seq; false when it has not by then.
bool WaitDelivered(uint32_t seq, DWORD ms);

// Waits for h while letting messages sent to this thread's windows through.
void PumpingWait(HANDLE h);

}  // namespace watcher
