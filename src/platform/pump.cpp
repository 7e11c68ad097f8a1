#include "pump.h"

namespace {
// The longest sleep between two tests of a condition that no message
// changes (another thread's work).
constexpr DWORD kPollMs = 5;
}  // namespace

bool PumpUntil(const std::function<bool()>& pred, DWORD ms, PumpCheck check) {
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
            if (check == PumpCheck::AfterEachMessage && pred()) return true;
        }
        if (pred()) return true;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) return false;
        // A condition that only messages change needs no polling between them.
        const ULONGLONG left = end - now;
        const DWORD pause = static_cast<DWORD>(check == PumpCheck::AfterEachMessage || left < kPollMs ? left : kPollMs);
        ::MsgWaitForMultipleObjectsEx(0, nullptr, pause, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms, PumpCheck::AfterEachMessage);
}
