/*
 * A background thread holds the port lock for one short slice at a time, appends what arrives to a
 * buffer, cuts it into lines with the protocol's scan and puts each outcome into a one-place
 * mailbox, which Take empties or waits on. io covers the port and the opening number the thread
 * reads; m_lock covers the mailbox. Opened takes m_lock while its caller holds io, so code holding
 * m_lock must not go on to take io. Opened has to run under the same hold of io as the opening
 * itself, or the thread would file new bytes under the old number.
 */
#include "serial/linereader.h"
#include <chrono>

namespace serialdev {
namespace {

using serialproto::Found;
using serialproto::Scan;

// How long one read of the port waits before the reader looks whether it
// is to stop (or whether the port is there again).
constexpr uint32_t kListenSliceMs = 50;

}  // namespace

NewestLine::NewestLine(uint32_t limitWithoutPeriodMs, uint32_t lineWireMs)
    : m_limitWithoutPeriodMs(limitWithoutPeriodMs), m_lineWireMs(lineWireMs) {}

uint64_t NewestLine::Opened() {
    ++m_opening;
    m_result = Result::NoReply;
    m_bytes.clear();
    m_why.clear();
    m_at = 0;
    // The sequence runs on across openings, so marking the newest number as taken is what empties
    // the mailbox until the next Publish.
    m_taken = m_seq;
    m_lastLineAt = 0;
    m_periodMs = 0;
    return m_opening;
}

void NewestLine::Publish(uint64_t opening, Result e, const std::string& bytes, const std::string& why, uint64_t at) {
    if (opening != m_opening) return;
    if (e == Result::Frame) {
        // The first line of an opening only starts a gap; the period is known from the second on.
        // With 400 ms known, a gap of 800 gives (1200 + 800) / 4 = 500.
        if (m_lastLineAt != 0) {
            const uint64_t gap = at - m_lastLineAt;
            // A smoothed period, so that one late line does not halve or
            // double the limit.
            m_periodMs = m_periodMs == 0 ? gap : (m_periodMs * 3 + gap) / 4;
        }
        m_lastLineAt = at;
    }
    m_result = e;
    m_bytes = bytes;
    m_why = why;
    m_at = at;
    ++m_seq;
}

uint64_t NewestLine::LimitMs() const {
    const uint64_t base = m_periodMs != 0 ? m_periodMs * kLinePeriodsBeforeSilence : m_limitWithoutPeriodMs;
    return base + m_lineWireMs;
}

bool NewestLine::Take(uint64_t now, Reply* r) {
    if (m_seq <= m_taken) return false;
    // A stale line is refused without being marked as taken; the next Publish replaces it.
    // Failures have no age limit. The difference is unsigned, so now must not lie before m_at.
    if (m_result == Result::Frame && now - m_at > LimitMs()) return false;
    m_taken = m_seq;
    r->result = m_result;
    r->frame = m_bytes;
    r->why = m_why;
    return true;
}

LineReader::LineReader(Port& port, std::mutex& io, const serialproto::ProtocolDef& def, const Timing& t)
    : m_port(port), m_io(io), m_def(def), m_newest(t.replyTimeoutMs, t.wireMs / 2),
      m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

LineReader::~LineReader() { Stop(); }

void LineReader::Start() {
    std::lock_guard<std::mutex> g(m_threadLock);
    if (m_thread) return;
    ::ResetEvent(m_stop.get());
    m_thread = plat::WorkerThread::Begin(&LineReader::Main, this);
}

// The caller must not hold io: the thread may be waiting for it before it looks at the stop event,
// and this wait has no limit.
void LineReader::Stop() {
    std::lock_guard<std::mutex> g(m_threadLock);
    if (!m_thread) return;
    ::SetEvent(m_stop.get());
    ::WaitForSingleObject(m_thread->handle(), INFINITE);
    m_thread.reset();
}

void LineReader::Opened() {
    std::lock_guard<std::mutex> l(m_lock);
    m_openingIo = m_newest.Opened();
}

unsigned LineReader::Main(void* self) {
    static_cast<LineReader*>(self)->Listen();
    return 0;
}

void LineReader::Listen() {
    std::string stream;
    uint64_t streamOpening = 0;  // the opening stream's bytes came on
    while (::WaitForSingleObject(m_stop.get(), 0) == WAIT_TIMEOUT) {
        std::unique_lock<std::mutex> io(m_io);
        if (!m_port.IsOpen()) {
            // Gone: the probe opens it again.
            io.unlock();
            stream.clear();
            ::WaitForSingleObject(m_stop.get(), kListenSliceMs);
            continue;
        }
        // Read under the same hold of io as the bytes below, so that number and bytes belong
        // together even if the port is reopened before they are published.
        const uint64_t opening = m_openingIo;
        if (opening != streamOpening) {
            // The line in progress began on the port's earlier opening.
            stream.clear();
            streamOpening = opening;
        }
        std::string why;
        const Io e = m_port.Receive(m_port.Now() + kListenSliceMs, &stream, &why);
        const uint64_t at = m_port.Now();
        io.unlock();
        // The start of a line stays in stream across quiet slices and is completed by a later
        // read.
        if (e == Io::Timeout) continue;
        if (e != Io::Data) {
            Publish(opening, e == Io::Gone ? Result::PortGone : Result::LineError, stream, why, at);
            stream.clear();
            continue;
        }
        for (;;) {
            const Found f = m_def.scan(stream);
            if (f.scan == Scan::Incomplete) break;
            if (f.scan == Scan::Malformed) {
                Publish(opening, Result::BadReply, stream, f.why, at);
                stream.clear();
                break;
            }
            if (f.scan == Scan::Complete) Publish(opening, Result::Frame, stream.substr(f.start, f.length), "", at);
            // Goes through the end of what the scan found, skipped bytes included: start 2 and
            // length 10 remove 12 bytes. One read can bring several lines, so the loop runs until
            // the rest is incomplete or malformed.
            stream.erase(0, f.start + f.length);
        }
    }
}

void LineReader::Publish(uint64_t opening, Result e, const std::string& bytes, const std::string& why, uint64_t at) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_newest.Publish(opening, e, bytes, why, at);
    }
    m_arrived.notify_all();
}

Reply LineReader::Take() {
    Reply r;
    std::unique_lock<std::mutex> l(m_lock);
    const uint64_t started = m_port.Now();
    for (;;) {
        if (m_newest.Take(m_port.Now(), &r)) return r;
        const uint64_t waited = m_port.Now() - started;
        // Asked for again on each turn, because a line published meanwhile can change the period.
        // The wait still counts from the start: with a limit of 600 ms, a wake after 250 leaves
        // 350.
        const uint64_t limit = m_newest.LimitMs();
        if (waited >= limit) break;
        m_arrived.wait_for(l, std::chrono::milliseconds(limit - waited));
    }
    r.result = Result::NoReply;
    r.why = "no line from the scale within " + std::to_string(m_newest.LimitMs()) + " ms";
    return r;
}

}  // namespace serialdev
