// One request to a scale that is asked, and its reply: the protocol's
// handshake (CAS: ENQ, answered ACK, or NAK when the scale is not ready),
// the request, and one reply frame within the reply timeout plus the wire
// time of the longest reply. Stray bytes before the frame are skipped and
// unsolicited frames (a scanner-scale's barcodes) dropped on the way; what
// arrived before the request is dropped too. All of it is named in the
// reply's notes for the call log.
//
// A reply that comes after its deadline must never be taken as the answer
// to the next request. So a request without a reply leaves one reply owed:
// before the next request the exchange waits, up to one reply timeout past
// the missed deadline, for what may still come, and drops it. Ask, for the
// requests that only read (weight, status), then asks once more, so that
// one late or lost reply does not fail the read; only a second miss does.
// A reply later still than that wait can arrive after the next request: a
// frame received while a reply is still owed is taken only when no second
// frame follows it at once (a scale that fell behind answers the queued
// request right after the old one); when one does, the first was the late
// one and is dropped. A handshake orders the exchange by itself: a frame
// that arrives before the answer to the handshake was sent before it.
//
// The caller serialises the calls (one exchange at a time on the port).
#pragma once
#include "serial/port.h"
#include "serial/protocol.h"
#include <string>
#include <vector>

namespace serialdev {

// What asking the scale gave.
enum class Result {
    Frame,      // a whole frame, in Reply::frame
    NotReady,   // the scale answered the handshake with NAK: it has nothing to send yet
    NoReply,
    BadReply,   // bytes that do not make a frame
    LineError,  // a parity, framing or overrun error
    PortGone,   // the COM port is not there or went away
};

struct Reply {
    Result result = Result::NoReply;
    std::string frame;               // the frame; what arrived when there is none
    std::string why;                 // a failure's reason
    std::vector<std::string> notes;  // what was dropped or done on the way
};

// The call log's reason: why, then the reply's notes, "; " between them.
std::string Described(const std::string& why, const Reply& r);

struct Timing {
    uint32_t replyTimeoutMs = 0;  // the entry's: how long the scale may take to begin its reply
    uint32_t frameWireMs = 0;     // one frame of the protocol's size bound on the wire
    // Stray bytes before a frame count toward its size bound: twice the
    // bound is the most one reply can take on the wire.
    uint32_t wireMs = 0;
    // How long a request waits for its reply.
    uint32_t AllowedMs() const { return replyTimeoutMs + wireMs; }
    // The most one Ask takes: two requests' waits and the wait for a late reply between them.
    uint32_t BudgetMs() const { return 2 * AllowedMs() + replyTimeoutMs; }
};
Timing TimingOf(const devconfig::SerialSettings& s, const serialproto::ProtocolDef& def);

class Exchange {
public:
    Exchange(Port& port, const serialproto::ProtocolDef& def, const Timing& t);

    // A request that only reads: asked a second time when the first gets no
    // whole reply within its time (but not when the reply cannot be read,
    // the line fails or the scale says it is not ready).
    Reply Ask(const std::string& request);
    // The same, every wait ending by end (the port's clock): one step of a
    // dialogue that has one budget for all its requests.
    Reply Ask(const std::string& request, uint64_t end);
    // The port's clock, for the ends above.
    uint64_t Now() { return m_port.Now(); }
    // A request asked once (a zero: asked twice it could zero twice).
    // answered false: nothing comes back (the result is Frame once sent).
    Reply AskOnce(const std::string& request, bool answered);
    // The port was opened again: nothing is owed on it.
    void Reset();

private:
    bool Attempt(const std::string& request, bool answered, uint64_t end, Reply* r);
    bool Handshake(uint64_t end, Reply* r, bool* missed);
    bool Collect(uint64_t deadline, Reply* r);
    bool WaitOutLate(uint64_t until, Reply* r);
    void DropQueued(Reply* r);
    int DropFrames(std::string* bytes, Reply* r, const char* what);
    void Missed(uint64_t deadline, const std::string& partial);

    Port& m_port;
    const serialproto::ProtocolDef& m_def;
    const Timing m_t;
    // Replies missed whose frames have not come since; they count until
    // m_owedUntil, and what arrives until m_lateUntil is waited for and dropped.
    int m_owed = 0;
    uint64_t m_lateUntil = 0;
    uint64_t m_owedUntil = 0;
    std::string m_partial;  // the beginning of a reply that missed its deadline
};

}  // namespace serialdev
