// The wait that dispatches the thread's messages until a condition holds:
// when it tests the condition in each check mode, its time limit, and what
// the tools give it (handles that end a pause, a call after each pause).
#include "platform/pump.h"
#include "platform/owners.h"
#include "platform/window.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

namespace {

constexpr UINT kCounted = WM_APP + 1;

// A hidden window of the test thread that counts the kCounted messages it gets.
class CountingWindow : public plat::HiddenWindow {
public:
    CountingWindow() { CreateHidden(0, 0, 1, 1); }
    ~CountingWindow() override { DestroyWindow(); }
    int m_count = 0;  // window thread only

protected:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == kCounted) {
            ++m_count;
            return 0;
        }
        return plat::HiddenWindow::WindowProc(msg, wParam, lParam);
    }
};

// Three messages queued before the wait: AfterEachBatch dispatches all of
// them before it looks at the condition, AfterEachMessage stops at the
// first that makes it hold and leaves the rest queued.
TEST(Pump, ChecksTheConditionAfterTheBatchOrAfterEachMessage) {
    struct Case {
        plat::PumpCheck check;
        int dispatchedWhenItHeld;
    } const cases[] = {
        {plat::PumpCheck::AfterEachBatch, 3},
        {plat::PumpCheck::AfterEachMessage, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check == plat::PumpCheck::AfterEachBatch ? "AfterEachBatch" : "AfterEachMessage");
        CountingWindow window;
        ASSERT_NE(nullptr, window.m_hWnd);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(::PostMessageW(window.m_hWnd, kCounted, 0, 0));
        EXPECT_TRUE(plat::PumpUntil([&] { return window.m_count >= 1; }, 5000, c.check));
        EXPECT_EQ(c.dispatchedWhenItHeld, window.m_count);
        plat::PumpFor(0);
        EXPECT_EQ(3, window.m_count);
    }
}

// A condition that another thread makes hold, with no message to tell:
// AfterEachBatch finds it by polling, long before the limit.
TEST(Pump, AfterEachBatchSeesAnotherThreadsWork) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        ::Sleep(50);
        done = true;
    });
    const ULONGLONG start = ::GetTickCount64();
    const bool held = plat::PumpUntil([&] { return done.load(); }, 60000, plat::PumpCheck::AfterEachBatch);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    worker.join();
    EXPECT_TRUE(held);
    EXPECT_LT(elapsed, 60000u);
}

// At the limit the wait gives up with false, and not before it: the clock
// it reads is the one the limit is measured on. PumpFor waits the same.
TEST(Pump, GivesUpAtTheLimit) {
    for (const plat::PumpCheck check : {plat::PumpCheck::AfterEachBatch, plat::PumpCheck::AfterEachMessage}) {
        SCOPED_TRACE(check == plat::PumpCheck::AfterEachBatch ? "AfterEachBatch" : "AfterEachMessage");
        int tests = 0;
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_FALSE(plat::PumpUntil([&] { ++tests; return false; }, 100, check));
        EXPECT_GE(::GetTickCount64() - start, 100u);
        EXPECT_GE(tests, 1);
    }
    const ULONGLONG start = ::GetTickCount64();
    plat::PumpFor(100);
    EXPECT_GE(::GetTickCount64() - start, 100u);
}

// The call after each pause ends the wait with false when it answers false
// (the tools' stop request); a wake handle that is signalled ends the pause
// at once, so a long poll period does not hold the answer back.
TEST(Pump, TheCallAfterEachPauseEndsTheWait) {
    plat::unique_handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(stop);
    const HANDLE handles[] = {stop.get()};
    int calls = 0;
    plat::PumpOptions options;
    options.pollMs = INFINITE;
    options.wakeHandles = handles;
    options.wakeCount = 1;
    options.afterPause = [&] {
        ++calls;
        return ::WaitForSingleObject(stop.get(), 0) != WAIT_OBJECT_0;
    };
    std::thread stopper([&] {
        ::Sleep(50);
        ::SetEvent(stop.get());
    });
    const ULONGLONG start = ::GetTickCount64();
    const bool held = plat::PumpUntil([] { return false; }, 60000, options);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    stopper.join();
    EXPECT_FALSE(held);
    EXPECT_GE(calls, 1);
    EXPECT_LT(elapsed, 60000u);  // ended by the call, not by the limit

    // A condition that holds ends the wait before any pause.
    calls = 0;
    EXPECT_TRUE(plat::PumpUntil([] { return true; }, 60000, options));
    EXPECT_EQ(0, calls);
}

}  // namespace
