// The line reader of a scale that sends on its own: only lines of the
// port's current opening are taken, never a line kept from before it or one
// whose first bytes came on an earlier opening; each line once, and only
// while it is fresh. Lines in the CAS 22-byte form (NT-200 manual: state,
// mode, weight, units, CR LF).
#include "serial/linereader.h"
#include <gtest/gtest.h>
#include <condition_variable>
#include <deque>
#include <mutex>

using serialdev::NewestLine;
using serialdev::Reply;
using serialdev::Result;

namespace {

const std::string kLine9999 = "ST,GS,+  9.999kg\r\n";
const std::string kLine1250 = "ST,GS,+  1.250kg\r\n";
constexpr uint32_t kNoPeriodLimit = 300, kLineWire = 20;

TEST(NewestLine, OnlyLinesOfTheCurrentOpeningAreTaken) {
    NewestLine n(kNoPeriodLimit, kLineWire);
    const uint64_t first = n.Opened();
    n.Publish(first, Result::Frame, kLine9999, "", 1000);
    const uint64_t second = n.Opened();
    Reply r;
    EXPECT_FALSE(n.Take(1001, &r)) << "a line from before the port was opened again";
    // The reader found it on the earlier opening and publishes it late.
    n.Publish(first, Result::Frame, kLine9999, "", 1002);
    EXPECT_FALSE(n.Take(1003, &r));
    n.Publish(second, Result::Frame, kLine1250, "", 1100);
    ASSERT_TRUE(n.Take(1101, &r));
    EXPECT_EQ(r.frame, kLine1250);
    EXPECT_FALSE(n.Take(1102, &r)) << "each line is taken once";
}

TEST(NewestLine, ALineIsTakenOnlyWhileFresh) {
    NewestLine n(kNoPeriodLimit, kLineWire);
    const uint64_t o = n.Opened();
    for (uint64_t at = 1000; at <= 1400; at += 100) n.Publish(o, Result::Frame, kLine1250, "", at);
    EXPECT_EQ(n.LimitMs(), 3 * 100 + kLineWire) << "three periods of 100 ms";
    Reply r;
    EXPECT_FALSE(n.Take(1400 + n.LimitMs() + 1, &r)) << "older than three periods";
    n.Publish(o, Result::PortGone, "", "the COM port went away", 1500);
    EXPECT_TRUE(n.Take(9000, &r)) << "a failure is reported however late it is taken";
    EXPECT_EQ(r.result, Result::PortGone);
}

TEST(NewestLine, ThePeriodIsMeasuredAnewAfterAReopen) {
    NewestLine n(kNoPeriodLimit, kLineWire);
    uint64_t o = n.Opened();
    n.Publish(o, Result::Frame, kLine1250, "", 1000);
    n.Publish(o, Result::Frame, kLine1250, "", 1100);
    o = n.Opened();
    // The port was away for eight seconds: that gap is no period of the
    // scale's, and would keep an old line fresh for seconds.
    n.Publish(o, Result::Frame, kLine1250, "", 9100);
    EXPECT_EQ(n.LimitMs(), kNoPeriodLimit + kLineWire);
}

// A port whose bytes the test feeds, for the reader's thread: Receive waits
// (really) until bytes are fed or its deadline passes.
class FedPort : public serialdev::Port {
public:
    uint64_t Now() override { return ::GetTickCount64(); }
    bool IsOpen() const override { return true; }
    serialdev::Io Send(const std::string&, std::string*) override { return serialdev::Io::Data; }
    serialdev::Io Receive(uint64_t deadline, std::string* got, std::string*) override {
        std::unique_lock<std::mutex> l(m_lock);
        const uint64_t now = Now();
        if (m_queue.empty() && deadline > now)
            m_fed.wait_for(l, std::chrono::milliseconds(deadline - now), [this] { return !m_queue.empty(); });
        if (m_queue.empty()) return serialdev::Io::Timeout;
        *got += m_queue.front();
        m_queue.pop_front();
        m_taken.notify_all();
        return serialdev::Io::Data;
    }
    void TakeQueued(std::string*) override {}
    void Feed(const std::string& bytes) {
        std::lock_guard<std::mutex> l(m_lock);
        m_queue.push_back(bytes);
        m_fed.notify_all();
    }
    // Until the reader has taken everything fed.
    bool WaitTaken() {
        std::unique_lock<std::mutex> l(m_lock);
        return m_taken.wait_for(l, std::chrono::seconds(10), [this] { return m_queue.empty(); });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_fed, m_taken;
    std::deque<std::string> m_queue;
};

TEST(LineReader, TheLineInProgressAtAReopenIsNeverJoinedToTheNextOpening) {
    FedPort port;
    std::mutex io;
    const auto& def = serialproto::Def(devconfig::Protocol::Continuous);
    serialdev::Timing t;
    t.replyTimeoutMs = 300;
    serialdev::LineReader reader(port, io, def, t);
    {
        std::lock_guard<std::mutex> g(io);
        reader.Opened();
    }
    reader.Start();
    // The port goes away in the middle of a line and comes back.
    port.Feed(kLine9999.substr(0, 12));
    ASSERT_TRUE(port.WaitTaken());
    {
        std::lock_guard<std::mutex> g(io);
        reader.Opened();
    }
    port.Feed(kLine9999.substr(12));
    ASSERT_TRUE(port.WaitTaken());
    Reply r = reader.Take();
    EXPECT_NE(r.result, Result::Frame) << serialdev::Printable(r.frame);
    port.Feed(kLine1250);
    r = reader.Take();
    ASSERT_EQ(r.result, Result::Frame) << r.why;
    EXPECT_EQ(r.frame, kLine1250);
    reader.Stop();
}

}  // namespace
