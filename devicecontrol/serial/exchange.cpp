#include "serial/exchange.h"
#include <algorithm>

namespace serialdev {
namespace {

using serialproto::Found;
using serialproto::Scan;

// The answer of a scale that has nothing to send yet (CAS and its kin
// answer ENQ with ACK when they are ready to send, NAK when they are not).
constexpr char kNak = '\x15';
// How soon a scale that fell behind sends the reply to the request queued
// behind the one it answered late, counted from the end of the late frame:
// it has the request already and needs only its usual turnaround.
constexpr uint32_t kFollowMs = 50;

}  // namespace

std::string Described(const std::string& why, const Reply& r) {
    std::string out = why;
    for (const std::string& n : r.notes) out += (out.empty() ? "" : "; ") + n;
    return out;
}

Timing TimingOf(const devconfig::SerialSettings& s, const serialproto::ProtocolDef& def) {
    const unsigned parityBit = s.parity == 'N' ? 0 : 1;
    const unsigned bitsPerChar = 1 + s.dataBits + parityBit + s.stopBits;
    const uint64_t bits = static_cast<uint64_t>(def.maxFrame) * bitsPerChar * 1000;
    Timing t;
    t.replyTimeoutMs = s.replyTimeoutMs;
    t.frameWireMs = static_cast<uint32_t>((bits + s.baudRate - 1) / s.baudRate);
    t.wireMs = static_cast<uint32_t>((2 * bits + s.baudRate - 1) / s.baudRate);
    return t;
}

Exchange::Exchange(Port& port, const serialproto::ProtocolDef& def, const Timing& t)
    : m_port(port), m_def(def), m_t(t) {}

void Exchange::Reset() {
    m_owed = 0;
    m_lateUntil = m_owedUntil = 0;
    m_partial.clear();
}

Reply Exchange::Ask(const std::string& request) { return Ask(request, m_port.Now() + m_t.BudgetMs()); }

Reply Exchange::Ask(const std::string& request, uint64_t end) {
    Reply r;
    if (!Attempt(request, true, end, &r) || m_port.Now() >= end) return r;
    const std::size_t askedAgain = r.notes.size();
    r.notes.push_back(r.why + ": asked again");
    r.result = Result::NoReply;
    r.frame.clear();
    r.why.clear();
    if (Attempt(request, true, end, &r)) {
        r.notes.erase(r.notes.begin() + static_cast<std::ptrdiff_t>(askedAgain));
        r.why += " (asked twice)";
    }
    return r;
}

Reply Exchange::AskOnce(const std::string& request, bool answered) {
    Reply r;
    Attempt(request, answered, m_port.Now() + m_t.BudgetMs(), &r);
    return r;
}

// One request and its reply, all waits ending by end. True when the reply
// (or the handshake's answer) missed its deadline: the caller may ask again.
bool Exchange::Attempt(const std::string& request, bool answered, uint64_t end, Reply* r) {
    if (!m_port.IsOpen()) {
        r->result = Result::PortGone;
        r->why = "the COM port is not there";
        return false;
    }
    const uint64_t now = m_port.Now();
    if (m_owed > 0 && now >= m_owedUntil) Reset();
    if (m_owed > 0 && now < m_lateUntil && !WaitOutLate(std::min(m_lateUntil, end), r)) return false;
    m_partial.clear();
    DropQueued(r);
    bool missed = false;
    if (m_def.handshake && !Handshake(end, r, &missed)) return missed;
    std::string why;
    const Io sent = m_port.Send(request, &why);
    if (sent != Io::Data) {
        r->result = sent == Io::Gone ? Result::PortGone : Result::NoReply;
        r->why = why;
        return false;
    }
    if (!answered) {
        r->result = Result::Frame;
        return false;
    }
    return Collect(std::min(m_port.Now() + m_t.AllowedMs(), end), r);
}

// The handshake before a request; true when the scale answered that it is
// ready. Frames before its answer were sent before the handshake: late
// replies, dropped. A scale answers in order, so once it answered nothing
// earlier is still owed. *missed: no answer came in time.
bool Exchange::Handshake(uint64_t end, Reply* r, bool* missed) {
    std::string why;
    const Io sent = m_port.Send(m_def.handshake, &why);
    if (sent != Io::Data) {
        r->result = sent == Io::Gone ? Result::PortGone : Result::NoReply;
        r->why = why;
        return false;
    }
    const uint64_t deadline = std::min(m_port.Now() + m_t.AllowedMs(), end);
    std::string got;
    for (;;) {
        const Io e = m_port.Receive(deadline, &got, &why);
        if (e == Io::Timeout) break;
        if (e != Io::Data) {
            r->result = e == Io::Gone ? Result::PortGone : Result::LineError;
            r->frame = got;
            r->why = why;
            return false;
        }
        DropFrames(&got, r, "dropped a late reply ");
        const std::size_t at = got.find_first_of(std::string{m_def.handshakeReply, kNak});
        if (at == std::string::npos) continue;
        const char answer = got[at];
        got.erase(at, 1);
        if (!got.empty()) r->notes.push_back("dropped with the handshake's answer " + Printable(got));
        m_owed = 0;
        if (answer == kNak) {
            r->result = Result::NotReady;
            r->why = "the scale answered NAK: not ready";
            return false;
        }
        return true;
    }
    r->result = Result::NoReply;
    r->frame = got;
    r->why = "no answer to the handshake (" + Printable(m_def.handshake) + ") within " +
             std::to_string(m_t.replyTimeoutMs) + " ms";
    Missed(deadline, "");
    *missed = true;
    return false;
}

// The reply frame, until deadline. True when none came whole in time.
bool Exchange::Collect(uint64_t deadline, Reply* r) {
    std::string got;
    std::string held;  // a frame that may be the reply owed to an earlier request
    uint64_t heldUntil = 0;
    for (;;) {
        // A held frame is taken when nothing follows it at once; once bytes
        // follow, they are waited for until the deadline.
        const uint64_t until = held.empty() || !got.empty() ? deadline : std::min(heldUntil, deadline);
        std::string why;
        const Io e = m_port.Receive(until, &got, &why);
        if (e == Io::Timeout) break;
        if (e != Io::Data) {
            r->result = e == Io::Gone ? Result::PortGone : Result::LineError;
            r->frame = held + got;
            r->why = why;
            return false;
        }
        for (;;) {
            const Found f = m_def.scan(got);
            if (f.scan == Scan::Incomplete) break;
            if (f.scan == Scan::Unsolicited) {
                r->notes.push_back("skipped unsolicited " + Printable(got.substr(f.start, f.length)));
                got.erase(0, f.start + f.length);
                continue;
            }
            if (f.scan == Scan::Malformed) {
                // After a frame that may be a late one, neither can be told
                // to be the reply.
                r->result = Result::BadReply;
                r->frame = held + got;
                r->why = f.why;
                return false;
            }
            std::string frame = got.substr(f.start, f.length);
            got.erase(0, f.start + f.length);
            if (!held.empty()) {
                r->notes.push_back("dropped a late reply " + Printable(held));
                held.clear();
                --m_owed;
            }
            if (m_owed > 0) {
                held = std::move(frame);
                heldUntil = m_port.Now() + m_t.frameWireMs + kFollowMs;
                continue;
            }
            r->result = Result::Frame;
            r->frame = std::move(frame);
            return false;
        }
    }
    if (!held.empty()) {
        // Nothing followed: the frame answers this request, and what was
        // owed is not coming (or comes so late that it is dropped before a
        // later request).
        if (!got.empty()) r->notes.push_back("dropped after the reply " + Printable(got));
        m_owed = 0;
        r->result = Result::Frame;
        r->frame = std::move(held);
        return false;
    }
    r->frame = got;
    r->result = got.empty() ? Result::NoReply : Result::BadReply;
    r->why = got.empty() ? "no reply within " + std::to_string(m_t.replyTimeoutMs) + " ms" : "a reply without its end";
    Missed(deadline, got);
    return true;
}

// A reply (or the handshake's answer) missed its deadline: it is owed, and
// what may still come is waited for before the next request.
void Exchange::Missed(uint64_t deadline, const std::string& partial) {
    ++m_owed;
    m_lateUntil = deadline + m_t.replyTimeoutMs;
    m_owedUntil = deadline + m_t.BudgetMs();
    m_partial = partial;
}

// Until `until`, or until the replies owed have come: what arrives is
// dropped and named.
bool Exchange::WaitOutLate(uint64_t until, Reply* r) {
    std::string got = std::move(m_partial);
    m_partial.clear();
    while (m_owed > 0) {
        std::string why;
        const Io e = m_port.Receive(until, &got, &why);
        if (e == Io::Timeout) break;
        if (e == Io::Gone) {
            r->result = Result::PortGone;
            r->frame = got;
            r->why = why;
            return false;
        }
        // A line error damaged what was late anyway: it is dropped with it.
        m_owed -= DropFrames(&got, r, "dropped a late reply ");
        if (m_def.handshake) {
            const std::size_t at = got.find_first_of(std::string{m_def.handshakeReply, kNak});
            if (at != std::string::npos) {
                r->notes.push_back("dropped a late answer to the handshake " + Printable(got.substr(0, at + 1)));
                got.erase(0, at + 1);
                --m_owed;
            }
        }
    }
    if (m_owed < 0) m_owed = 0;
    if (!got.empty()) r->notes.push_back("dropped late bytes " + Printable(got));
    return true;
}

// What arrived since the last exchange is no reply to the next request: it
// is dropped (named in the notes), and line errors noted on the way are
// cleared. The output is never purged: a request without a reply may still
// be on its way to the scale, and a pseudo-terminal holds it until the
// other end reads it.
void Exchange::DropQueued(Reply* r) {
    std::string queued;
    m_port.TakeQueued(&queued);
    if (queued.empty()) return;
    r->notes.push_back("dropped before the request " + Printable(queued));
    // The frames among it: replies owed that came after all.
    std::string rest = queued;
    Reply ignored;
    m_owed = std::max(0, m_owed - DropFrames(&rest, &ignored, ""));
}

// Takes the whole frames (and the unsolicited ones) off the front of
// *bytes, naming each in r's notes after what; returns how many whole
// frames that were not unsolicited it took.
int Exchange::DropFrames(std::string* bytes, Reply* r, const char* what) {
    int frames = 0;
    for (;;) {
        const Found f = m_def.scan(*bytes);
        if (f.scan == Scan::Unsolicited) {
            r->notes.push_back("skipped unsolicited " + Printable(bytes->substr(f.start, f.length)));
        } else if (f.scan == Scan::Complete) {
            if (*what) r->notes.push_back(what + Printable(bytes->substr(0, f.start + f.length)));
            ++frames;
        } else {
            if (f.scan == Scan::Malformed) {
                if (*what) r->notes.push_back("dropped " + Printable(*bytes));
                bytes->clear();
            }
            return frames;
        }
        bytes->erase(0, f.start + f.length);
    }
}

}  // namespace serialdev
