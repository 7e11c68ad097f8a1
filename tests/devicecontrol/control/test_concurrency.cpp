// Several threads on one control interface pointer, as the service
// object's Control Object and weighing threads use it, while another
// changes the scale.
#include "devicecontrol/controltest.h"
#include <thread>

using namespace controltest;

namespace {
// Drives one simulated scale from several threads at once and checks that the control stays
// consistent. In turn the tests cover reads during record changes, competing claims on one scale,
// and instances made and destroyed while notices are being posted. Worker threads report through
// atomics or through a slot of their own, and the main thread reads these after joining. Counts
// taken from the log assume that it holds nothing but the running test's calls.
class Concurrency : public SimTest {};

TEST_F(Concurrency, ReadersSeeOnlyWholeRecordsWhileTheWeightChanges) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    simclient::Scale s(kScaleA);
    // A valid record must be in place before the readers start, because their first Read may come
    // before the writer loop's first SetRecord.
    ASSERT_TRUE(s.SetRecord(0, 100, 100));
    constexpr int kReaders = 4;
    constexpr int kReads = 300;
    std::atomic<int> bad{0}, shortReads{0}, finished{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kReads; ++i) {
                ScaleData r = {};
                // 8 is the result of a full record. A short read is counted apart and skipped, so
                // the zeroed r isn't also counted as a bad record.
                if (d.control.Read(d.handle, &r) != 8) {
                    ++shortReads;
                    continue;
                }
                // Every record written has Type == Value, 100 to 199.
                if (r.Flags != 0 || r.Value < 100 || r.Value > 199 || r.Type != r.Value) ++bad;
            }
            ++finished;
        });
    }
    // Writes go on until the last reader is done, so reads and changes overlap throughout. After
    // 199 the value returns to 100. Type and Value move together, so a mix of two records, such as
    // Type 150 with Value 151, shows up as bad.
    for (int v = 100; finished.load() < kReaders; v = v == 199 ? 100 : v + 1)
        ASSERT_TRUE(s.SetRecord(0, v, static_cast<uint16_t>(v)));
    for (auto& t : readers) t.join();
    EXPECT_EQ(shortReads.load(), 0);
    EXPECT_EQ(bad.load(), 0);

    // The log holds every read once, from the reader threads.
    auto reads = Log("PosRead");
    // 4 readers with 300 reads make 1200 entries; a lost or doubled entry changes the count.
    EXPECT_EQ(reads.size(), static_cast<std::size_t>(kReaders * kReads));
    for (std::size_t i = 1; i < reads.size(); ++i) ASSERT_GT(reads[i].seq, reads[i - 1].seq);
    for (auto& e : reads) ASSERT_NE(e.tid, ::GetCurrentThreadId());
}

TEST_F(Concurrency, RacingAcquiresHaveExactlyOneWinner) {
    constexpr int kContenders = 4;
    std::vector<std::unique_ptr<OpenDevice>> devices;
    for (int i = 0; i < kContenders; ++i) {
        devices.push_back(std::make_unique<OpenDevice>(kScaleA));
        ASSERT_GT(devices.back()->handle, 0);
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Manual reset, initially unset: one SetEvent frees the whole group together, where an
        // auto-reset event would let a single thread through.
        plat::unique_handle start(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // 99 is neither outcome of the request, so a slot that was not written fails the check for
        // -1 below.
        std::vector<long> results(kContenders, 99), errors(kContenders, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kContenders; ++i) {
            threads.emplace_back([&, i] {
                ::WaitForSingleObject(start.get(), 60000);
                // i is captured by value and picks this thread's own slot, so the vectors need no
                // lock. Request 301 claims the scale.
                results[i] = devices[i]->control.IOCtl(devices[i]->handle, 301);
                if (results[i] != 0) errors[i] = devices[i]->control.Errno();
            });
        }
        ::SetEvent(start.get());
        for (auto& t : threads) t.join();
        int winner = -1, winners = 0;
        for (int i = 0; i < kContenders; ++i) {
            if (results[i] == 0) {
                ++winners;
                winner = i;
            } else {
                EXPECT_EQ(results[i], -1);
                EXPECT_EQ(errors[i], POS_ERR_TIMEOUT);
            }
        }
        // Stops here unless there is one winner, which also keeps the -1 start value of winner
        // from being used as an index.
        ASSERT_EQ(winners, 1);
        // Request 304 gives the scale back. Without it the next round would begin with the scale
        // held and have no winner.
        EXPECT_EQ(devices[winner]->control.IOCtl(devices[winner]->handle, 304), 0);
    }
}

TEST_F(Concurrency, InstancesComeAndGoWhileNoticesFlow) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        while (!stop) {
            // Queue and window are both 0 here. The device is destroyed at the end of the pass, so
            // it is gone before the thread leaves COM.
            OpenDevice d(kScaleA, 0, 0);
            ScaleData r;
            d.control.Read(d.handle, &r);
        }
        ::CoUninitialize();
    });
    MessageWindow window;
    OpenDevice d(kScaleA, 0, window.value());
    // i = 0 takes the scale offline and i = 1 brings it back, giving ten notices of either kind,
    // with offline at the even positions.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(simclient::Scale(kScaleA).SetOnline(i % 2 == 1));
    EXPECT_TRUE(WaitFor([&] { return window.messages().size() == 20; }));
    // The flag has to be set before the join, or the churn loop would not end.
    stop = true;
    churn.join();
    for (std::size_t i = 0; i < window.messages().size(); ++i)
        EXPECT_EQ(window.messages()[i].msg, i % 2 ? POSM_SYS_DEVICE_ONLINE : POSM_SYS_DEVICE_OFFLINE) << i;
}
}  // namespace
