// A scale that sends on its own, one line per period, is never asked: while
// the port is held a reader thread takes every line it sends and keeps the
// newest (or the failure that came instead of it: a line that cannot be
// read, a line error, the port going away). A read takes that line once; it
// waits for the next one when it has been taken already or is older than
// the line limit: three line periods as measured between the lines, or the
// reply timeout while no period is known, plus the wire time of a line.
//
// Only lines of the port's current opening count. A line kept from before
// the port was opened (again), or a line whose first bytes came on an
// earlier opening, tells what the scale weighed then: the port throws away
// its input at each opening (ComPort::Open), and the reader drops the line
// in progress and everything it kept. What the reader found on an earlier
// opening but publishes only after the new one is dropped too.
#pragma once
#include "serial/exchange.h"
#include "platform/owners.h"
#include "platform/thread.h"
#include <condition_variable>
#include <memory>
#include <mutex>

namespace serialdev {

// A scale that sends on its own is silent when no line came for this many of its periods.
constexpr uint64_t kLinePeriodsBeforeSilence = 3;

// The newest line of one opening of the port, and whether a read may take
// it. Not thread-safe: the reader guards it.
class NewestLine {
public:
    // limitWithoutPeriodMs: the line limit while no period is known;
    // lineWireMs: a line's wire time, added to every limit.
    NewestLine(uint32_t limitWithoutPeriodMs, uint32_t lineWireMs);

    // The port was opened (again): nothing from before is taken, and the
    // period is measured anew. Returns the opening's number.
    uint64_t Opened();
    uint64_t Opening() const { return m_opening; }
    // A line (or the failure that came instead) found on the given opening,
    // complete at `at`; dropped when the port has been opened since.
    void Publish(uint64_t opening, Result e, const std::string& bytes, const std::string& why, uint64_t at);
    // The newest line, when it has not been taken yet and is fresh at now:
    // a line complete within the line limit, or a failure.
    bool Take(uint64_t now, Reply* r);
    uint64_t LimitMs() const;

private:
    const uint32_t m_limitWithoutPeriodMs;
    const uint32_t m_lineWireMs;
    uint64_t m_opening = 0;
    Result m_result = Result::NoReply;
    std::string m_bytes;
    std::string m_why;
    uint64_t m_at = 0;
    uint64_t m_seq = 0;    // of the newest line; 0: none yet
    uint64_t m_taken = 0;  // the seq of the line a read took last
    uint64_t m_lastLineAt = 0;
    uint64_t m_periodMs = 0;  // between the scale's lines; 0 while not known
};

class LineReader {
public:
    // io: the lock under which the port is used (opened, closed, read).
    LineReader(Port& port, std::mutex& io, const serialproto::ProtocolDef& def, const Timing& t);
    ~LineReader();

    void Start();
    void Stop();  // waits for the thread
    // The port was opened (again). The caller holds io.
    void Opened();
    // The newest whole line not taken yet, waiting for the next one up to
    // the line limit.
    Reply Take();

private:
    static unsigned Main(void* self);
    void Listen();
    void Publish(uint64_t opening, Result e, const std::string& bytes, const std::string& why, uint64_t at);

    Port& m_port;
    std::mutex& m_io;
    const serialproto::ProtocolDef& m_def;
    uint64_t m_openingIo = 0;  // guarded by m_io: the port's current opening, as the thread reads it

    std::mutex m_lock;  // guards m_newest
    std::condition_variable m_arrived;
    NewestLine m_newest;

    std::mutex m_threadLock;  // Start and Stop
    plat::unique_handle m_stop;
    std::unique_ptr<plat::WorkerThread> m_thread;
};

}  // namespace serialdev
