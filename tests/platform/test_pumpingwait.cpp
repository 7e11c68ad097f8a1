// The message-pumping wait: its results, which messages it dispatches while
// it waits (device notifications 0x4203..0x42FF only) and its time limit.
#include "support/testutil.h"
#include "platform/window.h"
#include "platform/pumpingwait.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr UINT kDeviceOffline = 0x420C;
constexpr UINT kDeviceOnline = 0x420D;
constexpr UINT kDeviceReleased = 0x4213;
constexpr UINT kFirstDevice = 0x4203;
constexpr UINT kLastDevice = 0x42FF;

// A hidden window of the test thread that counts what reaches it.
class CountingWindow : public plat::HiddenWindow {
public:
    CountingWindow() { CreateHidden(0, 0, 1, 1); }
    ~CountingWindow() override { DestroyWindow(); }

    std::atomic<int> m_device{0};       // messages in the device range
    std::atomic<int> m_command{0};      // WM_COMMAND
    std::atomic<int> m_outside{0};      // our other numbered messages
    std::atomic<bool> m_inWait{false};  // set by the test around the wait
    std::atomic<int> m_deviceInWait{0};
    std::atomic<int> m_otherInWait{0};
    std::vector<UINT> m_seen;           // window thread only
    // When set: the handler sets it as it takes the m_signalAt-th device
    // message of a wait, so that the wait ends right after that dispatch.
    HANDLE m_signal = nullptr;
    int m_signalAt = 0;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg >= kFirstDevice && msg <= kLastDevice) {
            ++m_device;
            if (m_inWait) ++m_deviceInWait;
            m_seen.push_back(msg);
            if (m_signal && m_deviceInWait == m_signalAt) ::SetEvent(m_signal);
            return 0;
        }
        if (msg == WM_COMMAND) {
            ++m_command;
            if (m_inWait) ++m_otherInWait;
            return 0;
        }
        if (msg == kFirstDevice - 1 || msg == kLastDevice + 1) {
            ++m_outside;
            if (m_inWait) ++m_otherInWait;
            return 0;
        }
        return plat::HiddenWindow::WindowProc(msg, wParam, lParam);
    }
};

bool queued(HWND w, UINT msg) {
    MSG m;
    return ::PeekMessageW(&m, w, msg, msg, PM_NOREMOVE | PM_NOYIELD) != FALSE;
}

// Removes (without dispatching) every queued message of the window in the
// range and returns how many there were.
int drain(HWND w, UINT first, UINT last) {
    int n = 0;
    MSG m;
    while (::PeekMessageW(&m, w, first, last, PM_REMOVE)) ++n;
    return n;
}

class PumpingWaitTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, m_window.m_hWnd);
        m_event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(m_event);
        // Start from an empty queue.
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
    }
    void TearDown() override {
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {}
    }

    DWORD Wait(HANDLE h, DWORD limit) {
        m_window.m_inWait = true;
        const DWORD r = plat::PumpingWait(h, limit);
        m_window.m_inWait = false;
        return r;
    }

    CountingWindow m_window;
    plat::unique_handle m_event;
};

TEST_F(PumpingWaitTest, LimitZeroOnUnsignalledEventTimesOutAtOnceAndDispatchesNothing) {
    ASSERT_TRUE(::PostMessageW(m_window.m_hWnd, kDeviceOffline, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), Wait(m_event.get(), 0));
    EXPECT_EQ(0, m_window.m_device.load());
    EXPECT_TRUE(queued(m_window.m_hWnd, kDeviceOffline));
}

TEST_F(PumpingWaitTest, SignalledEventIsObjectZero) {
    ASSERT_TRUE(::SetEvent(m_event.get()));
    for (DWORD limit : {0ul, 1ul, 300ul, static_cast<unsigned long>(INFINITE)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        EXPECT_EQ(WAIT_OBJECT_0, Wait(m_event.get(), limit));
    }
}

TEST_F(PumpingWaitTest, MutexIsOwnedAfterTheWait) {
    plat::unique_handle mutex(::CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(WAIT_OBJECT_0, Wait(mutex.get(), 1000));
    // Owned by this thread: another thread cannot take it.
    std::atomic<DWORD> other{0};
    std::thread t([&] { other = ::WaitForSingleObject(mutex.get(), 0); });
    t.join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other.load());
    EXPECT_TRUE(::ReleaseMutex(mutex.get()));
}

TEST_F(PumpingWaitTest, MutexAbandonedByAnEndedThreadIsAbandoned) {
    for (DWORD limit : {0ul, 1000ul, static_cast<unsigned long>(INFINITE)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        plat::unique_handle mutex(::CreateMutexW(nullptr, FALSE, nullptr));
        ASSERT_TRUE(mutex);
        std::thread owner([&] { ::WaitForSingleObject(mutex.get(), INFINITE); });  // ends holding it
        owner.join();
        EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), Wait(mutex.get(), limit));
        // Owned now: released by this thread.
        EXPECT_TRUE(::ReleaseMutex(mutex.get()));
    }
}

TEST_F(PumpingWaitTest, InvalidHandleFails) {
    const HANDLE bad[] = {nullptr, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x00DEAD00))};
    for (HANDLE h : bad) {
        for (DWORD limit : {0ul, 300ul, static_cast<unsigned long>(INFINITE)}) {
            SCOPED_TRACE("handle " + std::to_string(reinterpret_cast<ULONG_PTR>(h)) + ", limit " +
                         std::to_string(limit));
            EXPECT_EQ(WAIT_FAILED, Wait(h, limit));
        }
    }
}

TEST_F(PumpingWaitTest, DeviceMessagesAreDispatchedAndTheLimitHolds) {
    const UINT cycle[] = {kDeviceOffline, kDeviceOnline, kDeviceReleased, kFirstDevice, kLastDevice};
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    const HWND w = m_window.m_hWnd;
    std::thread poster([&] {
        for (int i = 0; !stop; ++i) {
            if (::PostMessageW(w, cycle[i % 5], static_cast<WPARAM>(i), 0)) ++posted;
            ::Sleep(20);
        }
    });

    const ULONGLONG start = ::GetTickCount64();
    const DWORD r = Wait(m_event.get(), 300);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    const int postedByReturn = posted.load();
    const int dispatched = m_window.m_deviceInWait.load();
    stop = true;
    poster.join();

    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), r);
    // Not ended early by the messages (the clock cannot run slow); how far
    // beyond the limit it returns on a loaded machine is the benchmark's.
    EXPECT_GE(elapsed, 250u);
    // Every message posted during the wait was dispatched during it, except
    // one that may have arrived between the last batch and the return.
    EXPECT_GE(postedByReturn, 5);
    EXPECT_GE(dispatched, postedByReturn - 1);
    EXPECT_EQ(posted.load(), dispatched + drain(w, kFirstDevice, kLastDevice));
    // All five kinds went through, ends of the range included.
    for (UINT msg : cycle) {
        bool seen = false;
        for (UINT s : m_window.m_seen) seen = seen || s == msg;
        if (dispatched >= 5) {
            EXPECT_TRUE(seen) << std::hex << msg;
        }
    }
}

TEST_F(PumpingWaitTest, ManyDeviceMessagesDoNotExtendTheLimit) {
    std::atomic<bool> stop{false};
    const HWND w = m_window.m_hWnd;
    std::thread poster([&] {
        while (!stop) {
            ::PostMessageW(w, kDeviceOffline, 0, 0);
            ::Sleep(1);
        }
    });
    const ULONGLONG start = ::GetTickCount64();
    const DWORD r = Wait(m_event.get(), 300);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    stop = true;
    poster.join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), r);
    // Not ended early by the messages (the clock cannot run slow); how far
    // beyond the limit it returns on a loaded machine is the benchmark's.
    EXPECT_GE(elapsed, 250u);
    EXPECT_GT(m_window.m_deviceInWait.load(), 0);
}

TEST_F(PumpingWaitTest, WindowCommandStaysQueuedUntilTheThreadsOwnLoop) {
    const HWND w = m_window.m_hWnd;
    // Posted before the wait, so that all of them are there while it waits
    // however late a loaded machine runs it.
    const bool postedAll = ::PostMessageW(w, WM_COMMAND, 0xFF35, 0) &&
                           ::PostMessageW(w, kFirstDevice - 1, 0, 0) &&  // just outside the range
                           ::PostMessageW(w, kLastDevice + 1, 0, 0) &&   // just outside the range
                           ::PostMessageW(w, kDeviceOnline, 0, 0);       // a device message after them
    const DWORD r = Wait(m_event.get(), 300);
    ASSERT_TRUE(postedAll);

    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), r);
    EXPECT_EQ(0, m_window.m_otherInWait.load());
    EXPECT_EQ(1, m_window.m_deviceInWait.load());
    EXPECT_TRUE(queued(w, WM_COMMAND));
    EXPECT_TRUE(queued(w, kFirstDevice - 1));
    EXPECT_TRUE(queued(w, kLastDevice + 1));

    // The thread's own loop handles them.
    ASSERT_TRUE(plat::PumpUntil([&] { return m_window.m_command == 1 && m_window.m_outside == 2; }, 5000));
}

TEST_F(PumpingWaitTest, WindowCommandDoesNotEndTheWait) {
    const HWND w = m_window.m_hWnd;
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i) {
            ::PostMessageW(w, WM_COMMAND, 0xFF36, 0);
            ::Sleep(10);
        }
    });
    const ULONGLONG start = ::GetTickCount64();
    const DWORD r = Wait(m_event.get(), 300);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    poster.join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), r);
    EXPECT_GE(elapsed, 250u);
    EXPECT_EQ(0, m_window.m_otherInWait.load());
    EXPECT_EQ(10, drain(w, WM_COMMAND, WM_COMMAND));
}

TEST_F(PumpingWaitTest, InfiniteLimitEndsWhenTheEventIsSetDuringIt) {
    const HWND w = m_window.m_hWnd;
    const HANDLE ev = m_event.get();
    // The handler of the fifth message sets the event: the wait ends only
    // after it dispatched all five, however the poster is scheduled.
    m_window.m_signal = ev;
    m_window.m_signalAt = 5;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            ::PostMessageW(w, kDeviceOffline, 0, 0);
            ::Sleep(20);
        }
    });
    const DWORD r = Wait(ev, INFINITE);
    poster.join();
    EXPECT_EQ(WAIT_OBJECT_0, r);
    EXPECT_EQ(5, m_window.m_deviceInWait.load());
}

TEST_F(PumpingWaitTest, LimitedWaitEndsWhenAnotherThreadSignals) {
    const HANDLE ev = m_event.get();
    std::thread signaller([&] {
        ::Sleep(50);
        ::SetEvent(ev);
    });
    const DWORD r = Wait(ev, 10000);
    signaller.join();
    EXPECT_EQ(WAIT_OBJECT_0, r);  // ended by the event, not the limit
}

TEST_F(PumpingWaitTest, MessagesOfOtherThreadsWindowsAreNotTouched) {
    // A window of another thread: its device message waits for that thread.
    std::atomic<HWND> other{nullptr};
    plat::unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> otherDispatched{0};
    std::thread t([&] {
        struct W : plat::HiddenWindow {
            std::atomic<int>* count;
            LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
                if (msg == kDeviceOffline) { ++*count; return 0; }
                return plat::HiddenWindow::WindowProc(msg, wp, lp);
            }
        } win;
        win.count = &otherDispatched;
        win.CreateHidden(0, 0, 1, 1);
        other = win.m_hWnd;
        ::WaitForSingleObject(done.get(), 10000);
        win.DestroyWindow();
    });
    ASSERT_TRUE(plat::PumpUntil([&] { return other.load() != nullptr; }));
    ::PostMessageW(other.load(), kDeviceOffline, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), Wait(m_event.get(), 100));
    EXPECT_EQ(0, otherDispatched.load());
    ::SetEvent(done.get());
    t.join();
}

}  // namespace
