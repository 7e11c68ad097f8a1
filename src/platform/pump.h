// Waiting for a condition while the calling thread's messages are dispatched:
// the one such wait of the tools, the tests, the benchmark and the
// device-control tests, for threads whose windows (the service object's
// event window among them) must keep running while they wait.
#pragma once
#include <windows.h>
#include <functional>

namespace plat {

enum class PumpCheck {
    // pred() once the queue is empty, and every few ms: another thread's
    // work may make it hold.
    AfterEachBatch,
    // pred() after every message, and no polling in between: only this
    // thread's messages make it hold (the benchmark's latency, which must
    // not pay for wake-ups of its own).
    AfterEachMessage,
};

// The longest pause between two tests of pred() in AfterEachBatch mode,
// unless PumpOptions name another.
constexpr DWORD kPumpPollMs = 5;

struct PumpOptions {
    PumpCheck check = PumpCheck::AfterEachBatch;
    // The longest pause between two tests of pred() in AfterEachBatch mode.
    DWORD pollMs = kPumpPollMs;
    // Handles whose signal ends a pause early (a stop request), as many as
    // MsgWaitForMultipleObjectsEx takes.
    const HANDLE* wakeHandles = nullptr;
    DWORD wakeCount = 0;
    // Called after each pause, before the next pass dispatches; false ends
    // the wait, and PumpUntil returns false.
    std::function<bool()> afterPause;
};

// Pumps the calling thread's messages until pred() holds or ms pass
// (INFINITE: no limit); true when pred() held.
bool PumpUntil(const std::function<bool()>& pred, DWORD ms, const PumpOptions& options);
bool PumpUntil(const std::function<bool()>& pred, DWORD ms = 5000, PumpCheck check = PumpCheck::AfterEachBatch);
// Pumps messages for ms (to let posted work settle before checking that
// something did NOT happen).
void PumpFor(DWORD ms);

}  // namespace plat
