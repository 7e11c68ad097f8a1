// Waiting for a condition while this thread's messages are dispatched: the
// one wait of the tests, the benchmark and the device-control tests.
#pragma once
#include <windows.h>
#include <functional>

enum class PumpCheck {
    // pred() once the queue is empty, and every few ms: another thread's
    // work may make it hold.
    AfterEachBatch,
    // pred() after every message, and no polling in between: only this
    // thread's messages make it hold (the benchmark's latency, which must
    // not pay for wake-ups of its own).
    AfterEachMessage,
};

// Pumps the calling thread's messages until pred() holds or ms pass; true
// when pred() held.
bool PumpUntil(const std::function<bool()>& pred, DWORD ms = 5000, PumpCheck check = PumpCheck::AfterEachBatch);
// Pumps messages for ms (to let posted work settle before checking that
// something did NOT happen).
void PumpFor(DWORD ms);
