#include "serial/pricedialogue.h"
#include "wire/serialerrors.h"
#include "serial/protocols/dialog.h"
#include <vector>

namespace serialdev {

namespace dialog = serialproto::dialog;
using dialog::Answer;
using dialog::Kind;

namespace {

long ErrorOf(Result e) {
    switch (e) {
    case Result::NoReply: return SER_ERR_NO_REPLY;
    case Result::LineError: return SER_ERR_LINE;
    case Result::PortGone: return SER_ERR_PORT;
    default: return SER_ERR_BAD_REPLY;
    }
}

const char* KindName(Kind k) {
    switch (k) {
    case Kind::Ack: return "ACK";
    case Kind::Nak: return "NAK";
    case Kind::Result: return "a result (record 02)";
    case Kind::Status: return "a status (record 09)";
    case Kind::ChecksumRequest: return "a request for the checksums (record 11)";
    case Kind::ChecksumAnswer: return "the checksums' verdict (record 11)";
    }
    return "an answer";
}

// "No weight yet" as the entry's records carry it.
ScaleData ForEntryRecord(bool kilogram) {
    return ScaleData{1, static_cast<uint16_t>(SCALE_FLAG_NOT_READY | (kilogram ? 0 : SCALE_FLAG_THOUSANDTHS)), 0};
}

bool SameRequest(const PriceRequest& a, const PriceRequest& b) {
    return a.unitPrice == b.unitPrice && a.withTare == b.withTare && (!a.withTare || a.tare == b.tare);
}

}  // namespace

// The dialogue of one read so far: its end, the scale's answers and what the
// exchanges noted on the way.
struct PriceDialogue::Step {
    Exchange& ex;
    uint64_t end;
    std::vector<std::string> answers;
    std::vector<std::string> notes;

    // Sends request and reads the answer: true with *a; false with *failed
    // (no answer, a line error, a port that went away, bytes that are no
    // answer).
    bool Ask(const std::string& request, const char* what, Answer* a, Weighing* failed) {
        if (ex.Now() >= end) {
            *failed = Fail(SER_ERR_NO_REPLY, std::string("no time left for ") + what + " within the read's time",
                           Heard::Failure);
            return false;
        }
        const Reply r = ex.Ask(request, end);
        for (const std::string& n : r.notes) notes.push_back(n);
        if (!r.frame.empty()) answers.push_back(Printable(r.frame));
        if (r.result != Result::Frame) {
            *failed = Fail(ErrorOf(r.result), std::string(what) + ": " + r.why,
                           r.result == Result::PortGone ? Heard::PortGone : Heard::Failure);
            return false;
        }
        serialproto::Decoded bad;
        if (!dialog::ParseAnswer(r.frame, a, &bad)) {
            *failed = Fail(bad.error, std::string(what) + ": " + bad.why, Heard::Failure);
            return false;
        }
        return true;
    }

    // An answer that reads but is not one the step allows: the scale and the
    // driver are out of step, which a line fault can cause too.
    Weighing OutOfTurn(const Answer& a, const char* what) {
        return Fail(SER_ERR_BAD_REPLY, std::string(KindName(a.kind)) + " where the answer to " + what + " was due",
                    Heard::Failure);
    }

    Weighing Fail(long error, std::string why, Heard heard) {
        Weighing w;
        w.outcome = Weighing::Outcome::Failed;
        w.error = error;
        w.why = std::move(why);
        w.heard = heard;
        return w;
    }

    // The weighing as the call log shows it.
    Weighing Finish(Weighing w) {
        for (const std::string& n : notes) w.why += (w.why.empty() ? "" : "; ") + n;
        for (const std::string& a : answers) w.wire += (w.wire.empty() ? "" : " ") + a;
        return w;
    }
};

PriceDialogue::PriceDialogue(Exchange& exchange, const serialproto::ProtocolDef& def, const Timing& t)
    : m_exchange(exchange), m_def(def), m_t(t) {}

Weighing PriceDialogue::Weigh(const PriceRequest& r, bool kilogram, const std::function<ChecksumKeys()>& keys) {
    const uint64_t now = m_exchange.Now();
    Step s{m_exchange, now + m_t.BudgetMs(), {}, {}};
    bool enquireOnly = m_open && SameRequest(r, m_openRequest) && now < m_openUntil;
    m_open = false;
    const std::string price = r.withTare ? dialog::PriceTareRecord(r.unitPrice, r.tare) : dialog::PriceRecord(r.unitPrice);
    bool checked = false;  // the checksum dialogue ran in this read
    Answer a;
    Weighing failed;
    for (;;) {
        if (!enquireOnly) {
            if (!s.Ask(price, "the price record", &a, &failed)) return s.Finish(failed);
            if (a.kind == Kind::Nak) return s.Finish(Status(s, kilogram, false, r));
            if (a.kind == Kind::ChecksumRequest) {
                if (checked)
                    return s.Finish(s.Fail(SER_ERR_CHECKSUM_REFUSED,
                                           "the scale asked for the checksums again after a checksum dialogue",
                                           Heard::Reading));
                checked = true;
                bool passed = false;
                Weighing w = Checksums(s, a.random, keys, kilogram, &passed);
                if (!passed) return s.Finish(w);
                s.notes.push_back("the checksum dialogue passed");
                if (m_exchange.Now() + 2 * m_t.AllowedMs() > s.end) {
                    // No time left for a weighing: no weight yet; the next
                    // read weighs, the scale satisfied.
                    Weighing later;
                    later.outcome = Weighing::Outcome::State;
                    later.record = ForEntryRecord(kilogram);
                    later.heard = Heard::Reading;
                    later.why = "the weighing follows at the next read";
                    return s.Finish(later);
                }
                continue;  // the weighing again, from the price record
            }
            if (a.kind != Kind::Ack) return s.Finish(s.OutOfTurn(a, "the price record"));
        }
        enquireOnly = false;
        if (!s.Ask(dialog::ResultRequest(), "EOT ENQ", &a, &failed)) return s.Finish(failed);
        if (a.kind == Kind::Nak) return s.Finish(Status(s, kilogram, true, r));
        if (a.kind != Kind::Result) return s.Finish(s.OutOfTurn(a, "EOT ENQ"));
        const dialog::Weighed got = dialog::ResultFor(a, kilogram);
        if (!got.decoded.ok) return s.Finish(s.Fail(got.decoded.error, got.decoded.why, Heard::Reading));
        Weighing w;
        w.outcome = Weighing::Outcome::Weighed;
        w.record = got.decoded.record;
        w.unitPrice = got.unitPrice;
        w.salesPrice = got.salesPrice;
        w.heard = Heard::Reading;
        if (got.unitPrice != r.unitPrice)
            w.why = "the scale's unit price " + std::to_string(got.unitPrice) + " is not the one sent, " +
                    std::to_string(r.unitPrice);
        return s.Finish(w);
    }
}

// After a NAK: the status request and what its status means.
Weighing PriceDialogue::Status(Step& s, bool kilogram, bool enquired, const PriceRequest& r) {
    Answer a;
    Weighing failed;
    if (!s.Ask(dialog::StatusRequest(), "the status request after NAK", &a, &failed)) return failed;
    if (a.kind != Kind::Status) return s.OutOfTurn(a, "the status request");
    const dialog::StatusMeaning m = dialog::MeaningOf(a.status, kilogram);
    if (!m.decoded.ok) return s.Fail(m.decoded.error, m.decoded.why, Heard::Reading);
    Weighing w;
    w.outcome = Weighing::Outcome::State;
    w.record = m.decoded.record;
    w.heard = Heard::Reading;
    w.why = (enquired ? "NAK to EOT ENQ: " : "NAK to the price record: ") + m.decoded.why;
    if (m.enquireAgain && enquired) {
        m_open = true;
        m_openRequest = r;
        m_openUntil = m_exchange.Now() + kReopenWithinMs;
    }
    return w;
}

// The checksum dialogue, after the scale answered the price record with
// record 11 "2" Z. *passed: the scale found the checksums valid.
Weighing PriceDialogue::Checksums(Step& s, uint8_t random, const std::function<ChecksumKeys()>& keys, bool kilogram,
                                  bool* passed) {
    *passed = false;
    if (!m_def.checksumDialogue)
        return s.Fail(SER_ERR_NO_POLYNOMIAL,
                      "the scale asks for the checksum dialogue of Dialog 06: configure the entry's protocol as "
                      "dialog06, and its polynomial",
                      Heard::Reading);
    const ChecksumKeys k = keys();
    if (k.secret == devconfig::Secret::None)
        return s.Fail(SER_ERR_NO_POLYNOMIAL, "the scale asks for the checksum dialogue; configure its polynomial",
                      Heard::Reading);
    if (k.secret == devconfig::Secret::Unreadable)
        return s.Fail(SER_ERR_NO_POLYNOMIAL, "the scale asks for the checksum dialogue; " + k.unreadable,
                      Heard::Reading);
    Answer a;
    Weighing failed;
    // Record 10 carries the checksums: it is sent, never logged.
    if (!s.Ask(dialog::ChecksumRecord(k.cs, k.polynomial, random), "the checksums (record 10)", &a, &failed))
        return failed;
    if (a.kind == Kind::Nak) return Status(s, kilogram, false, PriceRequest{});
    if (a.kind != Kind::Ack) return s.OutOfTurn(a, "the checksums");
    if (!s.Ask(dialog::ResultRequest(), "EOT ENQ after the checksums", &a, &failed)) return failed;
    if (a.kind == Kind::Nak) return Status(s, kilogram, false, PriceRequest{});
    if (a.kind != Kind::ChecksumAnswer) return s.OutOfTurn(a, "EOT ENQ after the checksums");
    if (!a.valid)
        return s.Fail(SER_ERR_CHECKSUM_REFUSED,
                      "the scale found the checksums invalid: it gives no weight until a valid check (is the "
                      "configured polynomial this scale maker's?)",
                      Heard::Reading);
    *passed = true;
    return Weighing{};
}

}  // namespace serialdev
