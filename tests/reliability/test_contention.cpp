// Several POS processes in one prefix competing for the claim: at no moment
// may two service objects hold it. Two independent witnesses: the
// simulator's call log (every acquire and release request with its process,
// in one global order) and the periods each racer measured itself.
//
// Short form: 4 racers for 8 s. By hand: --racers N --race-seconds S (or
// SCALE_RACERS / SCALE_RACE_SECONDS).
#include "reliability/relsupport.h"
#include "support/childproc.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace {

// Collects the simulator's log while racers run; false if entries were lost
// between two reads (the log is a ring).
class LogCollector {
public:
    LogCollector() : m_last(simclient::LastLogSeq()) {}
    bool Poll() {
        std::vector<simclient::LogEntry> batch;
        if (!simclient::ReadLog(&batch, m_last)) return true;
        for (auto& e : batch) {
            if (e.seq != m_last + 1) m_lost = true;
            m_last = e.seq;
            if (e.op == "PosIOCtl") m_entries.push_back(e);
        }
        return !m_lost;
    }
    bool lost() const { return m_lost; }
    const std::vector<simclient::LogEntry>& entries() const { return m_entries; }

private:
    uint32_t m_last;
    bool m_lost = false;
    std::vector<simclient::LogEntry> m_entries;
};

TEST(Contention, NoTwoProcessesHoldTheClaimAtOnce) {
    const unsigned racers = static_cast<unsigned>(rel::Param("racers", "SCALE_RACERS", 4));
    const unsigned seconds = static_cast<unsigned>(rel::Param("race-seconds", "SCALE_RACE_SECONDS", 8));
    rel::ClaimLock lock;
    SimScaleFixture f;
    ASSERT_TRUE(lock.Free());

    const std::string tag = "race" + std::to_string(::GetCurrentProcessId());
    std::vector<std::unique_ptr<ScaleChild>> children;
    std::vector<std::string> files;
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    for (unsigned i = 0; i < racers; ++i) {
        files.push_back(std::string(temp) + "scaleracer_" + tag + "_" + std::to_string(i) + ".txt");
        ::DeleteFileA(files.back().c_str());
        children.push_back(ScaleChild::Racer(f.key().name(), seconds, files.back()));
        ASSERT_TRUE(children.back()->started()) << "racer " << i;
    }
    // Every racer opens before the start, so that their first claims race.
    ASSERT_TRUE(plat::PumpUntil(
        [&] {
            std::vector<simclient::LogEntry> log;
            simclient::ReadLog(&log);
            std::map<uint32_t, bool> opened;
            for (const auto& e : log)
                if (e.op == "PosOpen" && e.result > 0) opened[e.pid] = true;
            unsigned n = 0;
            for (auto& c : children)
                if (opened.count(c->pid())) ++n;
            return n == racers;
        },
        30000))
        << "racers did not open";

    LogCollector log;
    for (auto& c : children) c->Signal("go");
    const ULONGLONG limit = ::GetTickCount64() + seconds * 1000ull + 60000;
    bool done = false;
    while (!done && ::GetTickCount64() < limit) {
        log.Poll();
        plat::PumpFor(15);
        done = std::all_of(children.begin(), children.end(), [](auto& c) { return c->Ended(); });
    }
    log.Poll();
    ASSERT_TRUE(done) << "racers did not finish";
    for (unsigned i = 0; i < racers; ++i) EXPECT_EQ(0, children[i]->Wait(1000)) << "racer " << i << " exit code";
    EXPECT_FALSE(log.lost()) << "the call log overflowed between reads; the log check is incomplete";

    // Witness 1: the simulator's log, in its global order. An acquire request
    // may only come while nobody holds the device; a release only from the holder.
    uint32_t holder = 0;
    unsigned long acquires = 0, violations = 0;
    std::map<uint32_t, unsigned long> perProcess;
    for (const auto& e : log.entries()) {
        if (e.request == POS_IOCTL_ACQUIRE) {
            if (holder != 0 && holder != e.pid) {
                ++violations;
                ADD_FAILURE() << "log seq " << e.seq << ": pid " << e.pid << " asked to acquire while pid " << holder
                              << " held the claim";
            }
            if (e.result == 0) {
                holder = e.pid;
                ++acquires;
                ++perProcess[e.pid];
            }
        } else if (e.request == POS_IOCTL_RELEASE) {
            if (e.result == 0 && e.pid == holder) holder = 0;
            else if (e.pid != holder) {
                ++violations;
                ADD_FAILURE() << "log seq " << e.seq << ": pid " << e.pid << " released a claim held by " << holder;
            }
        }
    }

    // Witness 2: the racers' own measured periods, merged and sorted.
    struct Owned {
        LONGLONG start, end;
        unsigned racer;
    };
    std::vector<Owned> periods;
    unsigned long claims = 0, timeouts = 0, others = 0;
    for (unsigned i = 0; i < racers; ++i) {
        std::ifstream in(files[i]);
        unsigned long c = 0, t = 0, o = 0;
        ASSERT_TRUE(static_cast<bool>(in >> c >> t >> o)) << "racer " << i << " wrote no results";
        claims += c;
        timeouts += t;
        others += o;
        LONGLONG s, e;
        while (in >> s >> e) periods.push_back({s, e, i});
        in.close();
        ::DeleteFileA(files[i].c_str());
    }
    std::sort(periods.begin(), periods.end(), [](const Owned& a, const Owned& b) { return a.start < b.start; });
    unsigned long overlaps = 0;
    for (std::size_t i = 1; i < periods.size(); ++i) {
        if (periods[i].start < periods[i - 1].end) {
            if (++overlaps <= 5)
                ADD_FAILURE() << "racers " << periods[i - 1].racer << " and " << periods[i].racer
                              << " held the claim at the same moment";
        }
    }
    printf("[contention] %u racers, %u s: %lu claims (log: %lu acquires), %lu timeouts, %lu other results, "
           "%lu log violations, %lu overlapping periods\n",
           racers, seconds, claims, acquires, timeouts, others, violations, overlaps);
    for (auto& [pid, n] : perProcess) printf("[contention]   pid %u: %lu claims\n", pid, n);
    EXPECT_EQ(claims, acquires) << "every claimed period has exactly one acquire request";
    EXPECT_EQ(claims, periods.size());
    EXPECT_GT(claims, racers) << "the racers hardly claimed";
    EXPECT_EQ(0u, others);
    EXPECT_EQ(0u, violations);
    EXPECT_EQ(0u, overlaps);
    EXPECT_TRUE(lock.Free()) << "the claim lock stayed taken after every racer ended";
}

// A Claim(-1) waiting for another process must return once that process ends
// its claim, whichever way it ends it. A process that ends while claimed
// gives the claim back before it has gone, while the device still counts it
// as its holder; "exit-slow" holds that moment open.
TEST(Contention, ForeverClaimReturnsWhenTheHolderEndsItsClaim) {
    using LetGo = ScaleChild::LetGo;
    struct Case {
        const char* mode;
        LetGo letGo;
    } cases[] = {{"release", LetGo::Release},
                 {"close", LetGo::Close},
                 {"drop", LetGo::Drop},
                 {"exit", LetGo::ExitHolding},
                 {"exit-slow", LetGo::ExitSlowly}};
    rel::ClaimLock lock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SimScaleFixture f;
        ASSERT_TRUE(lock.Free());
        ScaleChild holder(f.key().name(), 5000, c.letGo);
        ASSERT_TRUE(holder.WaitClaimed());
        ASSERT_EQ(0, f.Open());
        EXPECT_EQ(112, f.so().Claim(0));

        // The holder is told to end its claim once this thread waits; a
        // watchdog frees the lock should the wait never return, so that a
        // fault shows as a failure rather than a hung test.
        std::atomic<bool> returned{false}, hung{false};
        std::thread helper([&] {
            ::Sleep(300);
            holder.Signal("release");
            const ULONGLONG until = ::GetTickCount64() + 15000;
            while (!returned && ::GetTickCount64() < until) ::Sleep(20);
            if (!returned) {
                hung = true;
                ::SetEvent(lock.get());
            }
        });
        const long rc = f.so().Claim(-1);
        returned = true;
        helper.join();
        EXPECT_FALSE(hung) << "Claim(-1) did not return after the holder ended its claim";
        EXPECT_EQ(0, rc);
        EXPECT_EQ(1, f.so().GetNumber(PIDX_Claimed));
        EXPECT_EQ(0, holder.Wait(10000));
        EXPECT_EQ(0, f.so().Release());
        EXPECT_EQ(0, f.so().Close());
        EXPECT_TRUE(lock.Free());
    }
}

}  // namespace
