/*
 * Runs the calling thread's message loop until a condition holds, the limit passes or the
 * afterPause callback calls it off; the short overload only fills in the options, and PumpFor
 * passes a condition that never holds, so that the clock alone ends it.
 */
#include "pump.h"

namespace plat {

bool PumpUntil(const std::function<bool()>& pred, DWORD ms, const PumpOptions& options) {
    const bool limited = ms != INFINITE;
    const ULONGLONG end = ::GetTickCount64() + ms;
    const bool eachMessage = options.check == PumpCheck::AfterEachMessage;
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
            if (eachMessage && pred()) return true;
        }
        // Tested before the limit, so that even with ms at 0 the queued messages are dispatched
        // and pred() gets its chance.
        if (pred()) return true;
        // A condition that only messages change needs no polling between them.
        DWORD pause = eachMessage ? INFINITE : options.pollMs;
        if (limited) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= end) return false;
            // The pause is cut to what is left: with 3 ms to go, a poll of 5 ms becomes 3.
            const ULONGLONG left = end - now;
            if (left < pause) pause = static_cast<DWORD>(left);
        }
        ::MsgWaitForMultipleObjectsEx(options.wakeCount, options.wakeHandles, pause, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (options.afterPause && !options.afterPause()) return false;
    }
}

bool PumpUntil(const std::function<bool()>& pred, DWORD ms, PumpCheck check) {
    PumpOptions options;
    options.check = check;
    return PumpUntil(pred, ms, options);
}

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms, PumpCheck::AfterEachMessage);
}

}  // namespace plat
