#include "serial/serialscale.h"
#include "wire/serialerrors.h"
#include "serial/exchange.h"
#include "serial/linereader.h"
#include "serial/linkstate.h"
#include "serial/modulesum.h"
#include "serial/port.h"
#include "serial/pricedialogue.h"
#include "serial/protocol.h"
#include "serial/protocols/dialog.h"
#include <map>
#include <mutex>

namespace serialdev {
namespace {

using namespace devctl;
using devconfig::SerialSettings;

// The record's type for what the device places itself (as the decoders do).
constexpr uint16_t kRecordType = 1;

class Serial : public Device {
public:
    Serial(Address a, const SerialSettings& s)
        : m_address(a), m_settings(s), m_def(serialproto::Def(s.protocol)), m_timing(TimingOf(s, m_def)),
          m_port(s, m_timing.AllowedMs()), m_exchange(m_port, m_def, m_timing), m_dialogue(m_exchange, m_def, m_timing),
          m_reader(m_port, m_io, m_def, m_timing), m_prober(m_link, [this] { Probe(); }) {}
    ~Serial() override { LetGo(); }

    const SerialSettings& settings() const { return m_settings; }

    Outcome Initialize() override { return {0, 0}; }

    Outcome Open(const ProcessId& p, long handle, uint32_t instance, long weightMode) override {
        Outcome o{-1, DEVCTL_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = RecordOpen(d, p, handle, instance); });
        if (o.error == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            m_modes[handle] = weightMode;
        }
        return o;
    }

    Outcome Close(const ProcessId& p, long handle) override {
        bool held = false;
        WithDevice(m_address, [&](DeviceState& d) {
            held = Holds(d, p, handle);
            ForgetHandle(d, p, handle);
        });
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_modes.erase(handle);
            held = held || m_holder == handle;
            if (held) m_holder = 0;
        }
        if (held) LetGo();
        return {0, 0};
    }

    Outcome Read(long handle, ScaleData* rec) override {
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return Failed(0, SER_ERR_NOT_ACQUIRED, "the port is not open (no acquire)");
            kilogram = KilogramLocked(handle);
        }
        if (m_link.Offline()) return Failed(0, POS_ERR_OFFLINE, "offline");
        if (m_def.computesPrice) {
            // A read without a price (an application that sets none): the
            // scale weighs with unit price 0, and only the weight is placed.
            const Weighing w = Weigh(PriceRequest{}, kilogram);
            if (w.outcome != Weighing::Outcome::Failed) *rec = w.record;
            return FromWeighing(w, sizeof(ScaleData));
        }
        const Reply r = AskForReading(m_def.weightRequest);
        if (r.result == Result::NotReady) {
            // An answer: the service object keeps polling, as while the load moves.
            *rec = ScaleData{kRecordType, SCALE_FLAG_NOT_READY, 0};
            Outcome o = Read8(Described(r.why, r), r);
            Note(Heard::NotReady);
            return o;
        }
        if (r.result != Result::Frame) {
            Outcome o = Failed(0, ErrorOf(r.result), Described(r.why, r));
            o.wire = Printable(r.frame);
            o.notice = Note(r.result == Result::PortGone ? Heard::PortGone : Heard::Failure);
            return o;
        }
        serialproto::Decoded d = m_def.decode(r.frame, kilogram);
        Outcome o;
        if (d.ok) {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_zeroStarted != 0) {
                const bool expired = ::GetTickCount64() - m_zeroStarted >= kZeroingLimitMs;
                if (d.stableZero || expired) m_zeroStarted = 0;
                else d.record = ScaleData{d.record.Type, SCALE_FLAG_ZEROING, 0};
            }
            *rec = d.record;
            o = Read8(Described("", r), r);
        } else {
            o = Failed(0, d.error, Described(d.why, r));
            o.wire = Printable(r.frame);
        }
        o.notice = Note(HeardOf(d));
        return o;
    }

    bool ComputesPrice() const override { return m_def.computesPrice; }

    Outcome ReadPriced(long handle, ScalePricedRead* r) override {
        if (!m_def.computesPrice) return Device::ReadPriced(handle, r);
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return Failed(0, SER_ERR_NOT_ACQUIRED, "the port is not open (no acquire)");
            kilogram = KilogramLocked(handle);
        }
        PriceRequest q;
        Outcome refused;
        if (!RequestOf(*r, kilogram, &q, &refused)) return refused;
        if (m_link.Offline()) return Failed(0, POS_ERR_OFFLINE, "offline");
        const Weighing w = Weigh(q, kilogram);
        if (w.outcome != Weighing::Outcome::Failed) {
            const bool weighed = w.outcome == Weighing::Outcome::Weighed;
            r->record = w.record;
            r->answerFlags = weighed ? static_cast<uint32_t>(SCALE_PRICE_ANSWERED) : 0u;
            r->answeredUnitPrice = weighed ? w.unitPrice : 0;
            r->salesPrice = weighed ? w.salesPrice : 0;
            r->unused = 0;
        }
        return FromWeighing(w, sizeof(ScalePricedRead));
    }

    Outcome PriceCaps(const ProcessId& p, long handle, ScalePriceCaps* caps) override {
        if (!m_def.computesPrice) return Device::PriceCaps(p, handle, caps);
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            kilogram = KilogramLocked(handle);
        }
        // The records carry a tare in grams: a pound entry weighs without one.
        caps->flags = SCALE_PRICE_CALCULATING | (kilogram ? SCALE_PRICE_TARE : 0u);
        caps->maxUnitPrice = serialproto::dialog::kMaxUnitPrice;
        caps->maxTare = kilogram ? serialproto::dialog::kMaxTare : 0;
        caps->minimumWeight = 0;  // neither the entry nor the records tell it
        caps->unused = 0;
        return {0, 0};
    }

    Outcome Ioctl(const ProcessId& p, long handle, long request) override {
        switch (request) {
        case POS_IOCTL_ACQUIRE: return Acquire(p, handle);
        case POS_IOCTL_RELEASE: return Release(p, handle);
        case POS_IOCTL_ZERO: return Zero(p, handle);
        case POS_IOCTL_DISPLAY: {
            bool other = false;
            WithDevice(m_address, [&](DeviceState& d) { other = HeldByOther(d, p, handle); });
            if (other) return {-1, POS_ERR_TIMEOUT};
            return Failed(-1, DEVCTL_ERR_NO_DISPLAY, "a serial scale has no remote display");
        }
        }
        return {-1, DEVCTL_ERR_UNKNOWN_REQUEST};
    }

private:
    // The request half of a priced read as the scale's records can carry
    // it; a value they cannot carry is refused as the scale would refuse it.
    static bool RequestOf(const ScalePricedRead& r, bool kilogram, PriceRequest* q, Outcome* refused) {
        namespace dialog = serialproto::dialog;
        if (r.requestFlags & ~static_cast<uint32_t>(SCALE_PRICE_TARE)) {
            *refused = Failed(0, DEVCTL_ERR_BAD_BUFFER, "a priced read with request flags this control does not know");
            return false;
        }
        if (r.unitPrice < 0 || r.unitPrice > dialog::kMaxUnitPrice) {
            *refused = Failed(0, SER_ERR_PRICE_UNIT_PRICE,
                              "the unit price " + std::to_string(r.unitPrice) + " is not one of the scale's six digits");
            return false;
        }
        q->unitPrice = r.unitPrice;
        q->withTare = (r.requestFlags & SCALE_PRICE_TARE) != 0;
        if (!q->withTare) return true;
        if (!kilogram) {
            *refused = Failed(0, SER_ERR_PRICE_TARE, "the scale takes a tare in grams: a pound entry weighs without one");
            return false;
        }
        if (r.tare < 0 || r.tare > dialog::kMaxTare) {
            *refused = Failed(0, SER_ERR_PRICE_TARE,
                              "the tare " + std::to_string(r.tare) + " g is not one of the scale's four digits");
            return false;
        }
        q->tare = r.tare;
        return true;
    }

    // One weighing of the price dialogue, the port held for all of it.
    Weighing Weigh(const PriceRequest& r, bool kilogram) {
        std::lock_guard<std::mutex> io(m_io);
        return m_dialogue.Weigh(r, kilogram, [this] { return Keys(); });
    }

    // The checksum dialogue's keys: the polynomial the acquire read and the
    // checksum of the driver's modules. Called with m_io held.
    ChecksumKeys Keys() {
        ChecksumKeys k;
        {
            std::lock_guard<std::mutex> g(m_lock);
            k.secret = m_secret;
            k.polynomial = m_polynomial;
            k.unreadable = m_unreadable;
        }
        if (k.secret == devconfig::Secret::Configured) k.cs = DriverChecksum();
        return k;
    }

    // A weighing's outcome as the call returns it, counted by the link.
    Outcome FromWeighing(const Weighing& w, long placed) {
        Outcome o = w.outcome == Weighing::Outcome::Failed ? Failed(0, w.error, w.why) : Outcome{placed, 0};
        o.why = w.why;
        o.wire = w.wire;
        o.notice = Note(w.heard);
        return o;
    }

    // The polynomial of a Dialog 06 entry, read at each acquire: the acquire
    // after a configure takes up the new one.
    void LoadKeys() {
        devconfig::Secret secret = devconfig::Secret::None;
        uint32_t p = 0;
        std::string why;
        if (m_def.checksumDialogue) secret = devconfig::LoadPolynomial(m_address.slot, m_address.port, m_address.device, &p, &why);
        std::lock_guard<std::mutex> g(m_lock);
        m_secret = secret;
        m_polynomial = p;
        m_unreadable = why;
    }

    void ForgetKeys() {
        std::lock_guard<std::mutex> g(m_lock);
        m_secret = devconfig::Secret::None;
        m_polynomial = 0;
        m_unreadable.clear();
    }

    static Outcome Failed(long result, long error, const std::string& why) {
        Outcome o{result, error};
        o.why = why;
        return o;
    }

    // A read that placed its record.
    static Outcome Read8(const std::string& why, const Reply& r) {
        Outcome o{static_cast<long>(sizeof(ScaleData)), 0};
        o.why = why;
        o.wire = Printable(r.frame);
        return o;
    }

    static long ErrorOf(Result e) {
        switch (e) {
        case Result::NoReply: return SER_ERR_NO_REPLY;
        case Result::LineError: return SER_ERR_LINE;
        case Result::PortGone: return SER_ERR_PORT;
        default: return SER_ERR_BAD_REPLY;
        }
    }

    // A decoded frame, as the link counts it: a reply the scale meant (a
    // weight, or a state such as motion, over capacity, a zero error or a
    // format this protocol does not read) shows that the line works; only
    // one that cannot be read is a failure.
    static Heard HeardOf(const serialproto::Decoded& d) {
        return d.ok || d.error != SER_ERR_BAD_REPLY ? Heard::Reading : Heard::Failure;
    }

    Heard HeardOf(const Reply& r, bool kilogram) const {
        switch (r.result) {
        case Result::Frame: return HeardOf(m_def.decode(r.frame, kilogram));
        case Result::NotReady: return Heard::NotReady;
        case Result::PortGone: return Heard::PortGone;
        default: return Heard::Failure;
        }
    }

    // Why an answer did not read, for the call log.
    std::string WhyNotReading(const Reply& r, bool kilogram) const {
        if (r.result != Result::Frame) return Described(r.why, r);
        return Described(m_def.decode(r.frame, kilogram).why, r);
    }

    bool KilogramLocked(long handle) const {
        auto it = m_modes.find(handle);
        return it == m_modes.end() || it->second == 1;
    }

    bool HolderKilogram() {
        std::lock_guard<std::mutex> g(m_lock);
        return KilogramLocked(m_holder);
    }

    bool Held() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_holder != 0;
    }

    // A read's outcome, counted by the link; the sequence number of the
    // offline notice it made the device post, 0 when none.
    uint32_t Note(Heard h) { return m_link.Note(h) ? WentOffline() : 0; }

    uint32_t WentOffline() {
        m_prober.Wake();
        if (!Held()) return 0;
        uint32_t seq = 0;
        if (!PostNotice(kNoticeOffline, m_address, 0, &seq, ::GetCurrentProcessId())) seq = 0;
        return seq;
    }

    // The reply to a request that reads; from a scale that sends on its own
    // (no request), the newest line.
    Reply AskForReading(const char* request) {
        if (m_def.continuous) return m_reader.Take();
        std::lock_guard<std::mutex> io(m_io);
        return m_exchange.Ask(request ? request : "");
    }

    // Opens the port unless it is open; a new opening owes nothing, and the
    // reader takes nothing from before it. The caller holds m_io.
    bool OpenPortLocked(DWORD* err, std::string* why) {
        if (m_port.IsOpen()) return true;
        if (!m_port.Open(err, why)) return false;
        m_exchange.Reset();
        m_dialogue.Reset();
        m_reader.Opened();
        return true;
    }

    Outcome Acquire(const ProcessId& p, long handle) {
        Outcome o{-1, DEVCTL_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = TakeHolder(d, p, handle); });
        if (o.error != 0) return o;
        DWORD err = 0;
        std::string why;
        bool opened;
        {
            std::lock_guard<std::mutex> io(m_io);
            opened = OpenPortLocked(&err, &why);
        }
        if (!opened && err == ERROR_ACCESS_DENIED) {
            // Another program (not one of ours) has the port.
            WithDevice(m_address, [&](DeviceState& d) { GiveBackHolder(d, p, handle); });
            return Failed(-1, POS_ERR_TIMEOUT, "the COM port is in use by another program");
        }
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_holder = handle;
            kilogram = KilogramLocked(handle);
        }
        LoadKeys();
        m_link.Reset();
        if (m_def.continuous) m_reader.Start();
        m_prober.Start();
        // One status request (or, from a scale that sends on its own, one
        // line) tells at once whether a scale answers there; a missing port,
        // a silent scale or one whose answer does not read make the device
        // offline, and the probing brings it back.
        Reply r;
        if (opened) r = AskForReading(m_def.statusRequest);
        const Heard heard = opened ? HeardOf(r, kilogram) : Heard::PortGone;
        Outcome done{0, 0};
        if (m_link.Acquired(heard)) {
            done.why = "no answer at acquire: " + (opened ? WhyNotReading(r, kilogram) : why);
            done.wire = Printable(r.frame);
            done.notice = WentOffline();
        }
        return done;
    }

    Outcome Release(const ProcessId& p, long handle) {
        Outcome o{-1, DEVCTL_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = GiveBackHolder(d, p, handle); });
        if (o.error != 0) return o;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_holder = 0;
        }
        LetGo();
        return {0, 0};
    }

    // The holder let the scale go: no more probing or listening, port closed.
    void LetGo() {
        m_prober.Stop();
        m_reader.Stop();
        {
            std::lock_guard<std::mutex> io(m_io);
            m_port.Close();
            m_exchange.Reset();
            m_dialogue.Reset();
        }
        ForgetKeys();
    }

    // One probe of an offline scale: the port (again, when it went away),
    // then the request the reads send, or a line from a scale that sends on
    // its own. Online means that a read would read: a scale whose status
    // replies read but whose weight replies do not stays offline.
    void Probe() {
        const bool kilogram = HolderKilogram();
        Reply r;
        {
            std::lock_guard<std::mutex> io(m_io);
            DWORD err = 0;
            std::string why;
            if (!OpenPortLocked(&err, &why)) return;
            if (!m_def.continuous) r = m_exchange.AskOnce(m_def.weightRequest ? m_def.weightRequest : "", true);
        }
        if (m_def.continuous) r = m_reader.Take();
        if (m_link.Probed(HeardOf(r, kilogram)) && Held())
            PostNotice(kNoticeOnline, m_address, 0, nullptr, ::GetCurrentProcessId());
    }

    Outcome Zero(const ProcessId& p, long handle) {
        bool other = false;
        WithDevice(m_address, [&](DeviceState& d) { other = HeldByOther(d, p, handle); });
        if (other) return {-1, POS_ERR_TIMEOUT};
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return Failed(-1, SER_ERR_NOT_ACQUIRED, "the port is not open (no acquire)");
            if (!m_def.zeroRequest) {
                return Failed(-1, SER_ERR_NO_ZERO_COMMAND,
                              std::string("a ") + m_def.name + " scale has no zero command: zero it at the scale");
            }
            kilogram = KilogramLocked(handle);
        }
        if (m_link.Offline()) return Failed(-1, POS_ERR_OFFLINE, "offline");
        // A protocol whose zero reply is not decoded has none to wait for:
        // the reads that follow show the scale settle at zero.
        const bool answered = m_def.decodeZeroReply != nullptr;
        Reply r;
        {
            std::lock_guard<std::mutex> io(m_io);
            r = m_exchange.AskOnce(m_def.zeroRequest, answered);
        }
        if (r.result == Result::NotReady) {
            Note(Heard::NotReady);
            Outcome o = Failed(-1, SER_ERR_ZERO_REFUSED, Described("the scale refused to zero: " + r.why, r));
            o.wire = Printable(r.frame);
            return o;
        }
        if (r.result != Result::Frame) {
            Outcome o = Failed(-1, ErrorOf(r.result), Described(r.why, r));
            o.wire = Printable(r.frame);
            o.notice = Note(r.result == Result::PortGone ? Heard::PortGone : Heard::Failure);
            return o;
        }
        if (answered) {
            const serialproto::Decoded d = m_def.decodeZeroReply(r.frame, kilogram);
            if (!d.ok) {
                // A zero the scale refused (in motion, outside its zero
                // range) is a state it reports, not a line failure.
                Outcome o = Failed(-1, d.error, Described(d.why, r));
                o.wire = Printable(r.frame);
                o.notice = Note(HeardOf(d));
                return o;
            }
        }
        Note(Heard::Reading);
        std::lock_guard<std::mutex> g(m_lock);
        m_zeroStarted = ::GetTickCount64();
        if (m_zeroStarted == 0) m_zeroStarted = 1;
        return {0, 0};
    }

    const Address m_address;
    const SerialSettings m_settings;
    const serialproto::ProtocolDef& m_def;
    const Timing m_timing;

    std::mutex m_io;  // one use of the port at a time; guards m_port, m_exchange and m_dialogue
    ComPort m_port;
    Exchange m_exchange;
    PriceDialogue m_dialogue;  // the reads of a price-computing scale
    LineReader m_reader;  // its thread uses the port under m_io

    LinkState m_link;
    Prober m_prober;

    std::mutex m_lock;             // guards the fields below; never held while the port is used
    std::map<long, long> m_modes;  // weight mode by open handle
    long m_holder = 0;             // the handle that has the port open
    ULONGLONG m_zeroStarted = 0;   // a zero request's time; reads show zeroing until a stable zero
    // A Dialog 06 scale's polynomial, from the acquire to the release.
    devconfig::Secret m_secret = devconfig::Secret::None;
    uint32_t m_polynomial = 0;
    std::string m_unreadable;  // why a stored polynomial cannot be read
};

std::mutex g_lock;
std::map<uint32_t, std::weak_ptr<Serial>> g_devices;

bool same(const SerialSettings& a, const SerialSettings& b) {
    return a.comPort == b.comPort && a.protocol == b.protocol && a.baudRate == b.baudRate && a.dataBits == b.dataBits &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.replyTimeoutMs == b.replyTimeoutMs;
}

}  // namespace

// One device per address and process while any handle uses it, so that the
// handles of one process share the port; a changed configuration gives the
// next open a device of its own.
std::shared_ptr<Device> SerialScale(Address a, const SerialSettings& s) {
    const uint32_t key = (uint32_t{a.slot} << 16) | (uint32_t{a.port} << 8) | a.device;
    std::lock_guard<std::mutex> g(g_lock);
    if (auto existing = g_devices[key].lock(); existing && same(existing->settings(), s)) return existing;
    auto created = std::make_shared<Serial>(a, s);
    g_devices[key] = created;
    return created;
}

}  // namespace serialdev
