/*
 * Sets up and inspects simulated scales through the state they share with the device side. A Scale
 * method enters WithDevice for its address, changes or copies what it needs, and returns false
 * when the state could not be reached or the request was refused. Status and ReadLog copy raw data
 * inside the callback and build their strings and lists after it, which keeps the time in the
 * shared state short. Notices are posted after the state change, outside the callback. The parsing
 * and formatting functions work on their arguments alone.
 */
#include "simulated/simclient.h"
#include "core/notices.h"
#include "core/sharedstate.h"
#include "simulated/scaledevice.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace devctl;

namespace simclient {
static_assert(kDefaultRecordType == devctl::kDefaultRecordType, "one default record type");
namespace {

Address to_state(const DeviceAddress& a) { return Address{a.slot, a.port, a.device, 0}; }
DeviceAddress from_state(const Address& a) {
    DeviceAddress d;
    d.slot = a.slot;
    d.port = a.port;
    d.device = a.device;
    return d;
}

// Accepts one or two digits and nothing else, so a sign, blank or 0x prefix fails and the value
// cannot exceed 255. "1f" gives 1 * 16 + 15 = 31. *out is written only on success.
bool parse_hex_byte(const std::string& s, uint8_t* out) {
    if (s.empty() || s.size() > 2) return false;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *out = static_cast<uint8_t>(v);
    return true;
}

// The four plain operations have one fixed injection each, so request and create matter only for
// ioctl, where the result can be null.
Injection* injection_for(DeviceState& d, Op op, long request, bool create) {
    switch (op) {
    case Op::Initialize: return &d.initialize;
    case Op::Open: return &d.open;
    case Op::Read: return &d.read;
    case Op::Close: return &d.close;
    case Op::IOCtl: return simscale::IoctlInjectionFor(d, request, create);
    }
    return nullptr;
}

std::string hex(uint64_t v) {
    // The longest text is 0x, 16 digits and the terminator: 19 characters.
    char buf[24];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

bool operator==(const DeviceAddress& a, const DeviceAddress& b) {
    return a.slot == b.slot && a.port == b.port && a.device == b.device;
}

// Needs exactly two colons and leaves *out unchanged on failure. For "1f:2:0" the colons are at 2
// and 4, so the parts are "1f", "2" and "0": slot 31, port 2, device 0.
bool ParseAddress(const std::string& text, DeviceAddress* out, std::string* error) {
    const std::size_t c1 = text.find(':');
    const std::size_t c2 = c1 == std::string::npos ? std::string::npos : text.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos || text.find(':', c2 + 1) != std::string::npos) {
        if (error) *error = "device address '" + text + "' is not SLOT:PORT:DEVICE (hexadecimal, e.g. 1f:2:0)";
        return false;
    }
    DeviceAddress a;
    if (!parse_hex_byte(text.substr(0, c1), &a.slot) || !parse_hex_byte(text.substr(c1 + 1, c2 - c1 - 1), &a.port) ||
        !parse_hex_byte(text.substr(c2 + 1), &a.device)) {
        if (error) *error = "device address '" + text + "': each part must be a hexadecimal number from 0 to ff";
        return false;
    }
    *out = a;
    return true;
}

// Writes lower-case hexadecimal without padding, which ParseAddress reads back to the same
// address.
std::string FormatAddress(const DeviceAddress& a) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x:%x:%x", a.slot, a.port, a.device);
    return buf;
}

const char* OpName(Op op) {
    switch (op) {
    case Op::Initialize: return "initialize";
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Close: return "close";
    case Op::IOCtl: return "ioctl";
    }
    return "?";
}

// Names match in either case. Other text must be a positive decimal request number, with or
// without the prefix: "ioctl:105" and "105" both give Op::IOCtl with request 105. The outputs are
// written only on success.
bool ParseOp(const std::string& text, Op* op, long* request, std::string* error) {
    static const struct { const char* name; Op op; } kOps[] = {
        {"initialize", Op::Initialize}, {"open", Op::Open}, {"read", Op::Read}, {"close", Op::Close}};
    for (const auto& o : kOps) {
        if (_stricmp(text.c_str(), o.name) == 0) {
            *op = o.op;
            *request = 0;
            return true;
        }
    }
    std::string code = text;
    if (_strnicmp(code.c_str(), "ioctl:", 6) == 0) code = code.substr(6);
    char* end = nullptr;
    const long v = code.empty() ? 0 : std::strtol(code.c_str(), &end, 10);
    // The empty test must come first: strtol is not called for empty text, so end is still null
    // then.
    if (code.empty() || *end != '\0' || v <= 0) {
        if (error) *error = "operation '" + text + "' is not initialize, open, read, close or ioctl:REQUEST";
        return false;
    }
    *op = Op::IOCtl;
    *request = v;
    return true;
}

// --- Scale -----------------------------------------------------------------

bool Scale::SetRecord(uint16_t flags, int32_t value, uint16_t type) {
    // Queued script records are still read first; this record shows once they run out.
    return WithDevice(to_state(m_address), [&](DeviceState& d) { d.current = ScaleData{type, flags, value}; });
}

bool Scale::SetWeight(int32_t value) {
    // Keeps the record type but clears the flags along with setting the value.
    return WithDevice(to_state(m_address), [&](DeviceState& d) { d.current = ScaleData{d.current.Type, 0, value}; });
}

// Adds either the whole batch or nothing. False covers both an unreachable state and a batch that
// does not fit beside the records already queued.
bool Scale::PushScript(const std::vector<ScaleData>& records) {
    bool fits = false;
    bool ok = WithDevice(to_state(m_address), [&](DeviceState& d) {
        // Checked before the first record is stored, since a partly added script could not be told
        // from a full one by the caller.
        if (d.scriptCount + records.size() > static_cast<std::size_t>(kScriptCapacity)) return;
        for (const ScaleData& r : records) {
            // The script is a ring: the next free place is head plus count, wrapped. With the head
            // in the last place and one record queued, the new one goes to index 0.
            d.script[(d.scriptHead + d.scriptCount) % kScriptCapacity] = r;
            ++d.scriptCount;
        }
        fits = true;
    });
    return ok && fits;
}

bool Scale::ClearScript() {
    return WithDevice(to_state(m_address), [&](DeviceState& d) {
        d.scriptHead = 0;
        d.scriptCount = 0;
    });
}

// The subtype is picked up in the same callback as the change, so the notice carries the value
// that was in force then. If posting fails the result is false, but the online state has already
// changed.
bool Scale::SetOnline(bool online, bool notify) {
    int32_t subtype = 0;
    if (!WithDevice(to_state(m_address), [&](DeviceState& d) {
            d.online = online ? 1 : 0;
            subtype = d.subtype;
        }))
        return false;
    return !notify || PostNotice(online ? kNoticeOnline : kNoticeOffline, to_state(m_address), subtype);
}

// Accepts 0 to 255. With notify set, the new subtype is announced by an online notice, whether or
// not the scale is marked online.
bool Scale::SetSubtype(unsigned subtype, bool notify) {
    if (subtype > 0xFF) return false;
    if (!WithDevice(to_state(m_address), [&](DeviceState& d) { d.subtype = static_cast<int32_t>(subtype); }))
        return false;
    return !notify || PostNotice(kNoticeOnline, to_state(m_address), static_cast<int32_t>(subtype));
}

bool Scale::SetDisplayAttached(bool attached) {
    return WithDevice(to_state(m_address), [&](DeviceState& d) { d.displayAttached = attached ? 1 : 0; });
}

bool Scale::SetZeroTime(unsigned ms) {
    return WithDevice(to_state(m_address), [&](DeviceState& d) { d.zeroMs = ms; });
}

// The holder is cleared before the notice goes out, so a program that answers the notice by
// acquiring the scale does not find the old holder there.
bool Scale::NotifyReleased() {
    if (!WithDevice(to_state(m_address), [&](DeviceState& d) {
            d.holder = ProcessId{};
            d.holderHandle = 0;
        }))
        return false;
    return PostNotice(kNoticeReleased, to_state(m_address), 0);
}

bool Scale::Inject(Op op, long result, long error, Repeat repeat, long request) {
    // A request of 0 would mark the ioctl slot as unused, so the injection could never be found
    // again.
    if (op == Op::IOCtl && request <= 0) return false;
    bool stored = false;
    bool ok = WithDevice(to_state(m_address), [&](DeviceState& d) {
        // Asks for a slot to be created. For ioctl this gives null when all slots are armed, and
        // the method then returns false. An injection already present for the same operation is
        // replaced and its hit count starts again at 0.
        Injection* inj = injection_for(d, op, request, true);
        if (!inj) return;
        *inj = Injection{repeat == Repeat::Once ? kInjectOnce : kInjectSticky, static_cast<int32_t>(result),
                         static_cast<int32_t>(error), 0};
        stored = true;
    });
    return ok && stored;
}

bool Scale::ClearFailure(Op op, long request) {
    return WithDevice(to_state(m_address), [&](DeviceState& d) {
        // Does not create a slot, so clearing a request that was never injected changes nothing
        // and still succeeds.
        if (Injection* inj = injection_for(d, op, request, false)) *inj = Injection{};
    });
}

bool Scale::ClearFailures() {
    return WithDevice(to_state(m_address), [&](DeviceState& d) {
        d.initialize = d.open = d.read = d.close = Injection{};
        // Resets the whole slot including its request number, where ClearFailure resets just the
        // injection inside it.
        for (auto& e : d.ioctl) e = IoctlInjection{};
    });
}

// The call name is looked up first, and an unknown one is refused without touching the state. A
// wait of 0 ms removes the delay instead of storing one.
bool Scale::SetDelay(const std::string& call, unsigned ms, Repeat repeat) {
    const int name = ControlNameIndex(call.c_str());
    if (name < 0) return false;
    return WithDevice(to_state(m_address), [&](DeviceState& d) {
        d.delays[name] = ms == 0 ? CallDelay{}
                                 : CallDelay{repeat == Repeat::Once ? kInjectOnce : kInjectSticky, ms, 0, 0};
    });
}

bool Scale::ClearDelays() {
    return WithDevice(to_state(m_address), [&](DeviceState& d) {
        for (auto& e : d.delays) e = CallDelay{};
    });
}

bool Scale::Reset() {
    return WithDevice(to_state(m_address), [&](DeviceState& d) { ResetDevice(d, to_state(m_address)); });
}

// Takes one copy of the state and fills the result from it, so the fields all belong to the same
// moment. *out is assigned at the end and stays as it was on failure.
bool Scale::Status(DeviceStatus* out) const {
    DeviceState copy;
    if (!WithDevice(to_state(m_address), [&](DeviceState& d) {
            // Done before the copy, so that a process that has ended is not reported as still
            // holding the scale.
            DropDeadHolder(d);
            copy = d;
        }))
        return false;
    DeviceStatus s;
    s.address = m_address;
    s.online = copy.online != 0;
    s.displayAttached = copy.displayAttached != 0;
    s.subtype = static_cast<unsigned>(copy.subtype);
    s.current = copy.current;
    // Walks the ring from its head, which lists the records in the order reads will return them.
    for (uint32_t i = 0; i < copy.scriptCount; ++i) s.script.push_back(copy.script[(copy.scriptHead + i) % kScriptCapacity]);
    s.acquired = copy.holder.pid != 0;
    s.holderPid = copy.holder.pid;
    s.holderHandle = copy.holderHandle;
    s.zeroing = simscale::Zeroing(copy, NowTicks());
    s.zeroMs = copy.zeroMs;
    s.reads = copy.reads;
    // Lists armed injections only, so a one-time failure disappears from the status once it has
    // fired.
    auto add = [&](const Injection& inj, Op op, long request) {
        if (inj.mode == kInjectNone) return;
        s.failures.push_back(Failure{op, request, inj.result, inj.error,
                                     inj.mode == kInjectOnce ? Repeat::Once : Repeat::UntilCleared, inj.hits});
    };
    add(copy.initialize, Op::Initialize, 0);
    add(copy.open, Op::Open, 0);
    add(copy.read, Op::Read, 0);
    add(copy.close, Op::Close, 0);
    for (const auto& e : copy.ioctl)
        if (e.request != 0) add(e.inj, Op::IOCtl, e.request);
    for (int i = 0; i < kNameCount; ++i) {
        const CallDelay& e = copy.delays[i];
        if (e.mode == kInjectNone) continue;
        s.delays.push_back(Delay{plat::narrow(kControlNames[i]), e.ms,
                                 e.mode == kInjectOnce ? Repeat::Once : Repeat::UntilCleared, e.hits});
    }
    // Opens left behind by ended processes are left out of the list but stay in the shared state.
    for (const auto& o : copy.opens)
        if (o.handle != 0 && ProcessAlive(o.process)) s.opens.push_back(OpenInfo{o.process.pid, o.handle, o.instance});
    *out = std::move(s);
    return true;
}

// --- global ----------------------------------------------------------------

std::vector<DeviceAddress> KnownDevices() {
    std::vector<DeviceAddress> out;
    // An unreachable state gives an empty list, the same as no known devices.
    WithGlobal([&](GlobalState& g) {
        // The second bound keeps the index inside the devices array whatever the stored count
        // says.
        for (uint32_t i = 0; i < g.deviceCount && i < kMaxDevices; ++i) out.push_back(from_state(g.devices[i]));
    });
    return out;
}

// An empty name stores -1, which means that no name is missing. An unknown name is refused and the
// earlier setting stays.
bool SetMissingName(const std::string& name) {
    int index = -1;
    if (!name.empty()) {
        index = ControlNameIndex(name.c_str());
        if (index < 0) return false;
    }
    return WithGlobal([&](GlobalState& g) { g.missingName = index; });
}

std::string MissingName() {
    int32_t index = -1;
    WithGlobal([&](GlobalState& g) { index = g.missingName; });
    // The range check guards the name table; an index outside it, including the initial -1 of an
    // unreachable state, gives an empty string.
    return index >= 0 && index < kNameCount ? plat::narrow(kControlNames[index]) : std::string();
}

const Attribute* LogEntry::Find(const char* attrName) const {
    for (const Attribute& a : attributes)
        if (a.name == attrName) return &a;
    return nullptr;
}

// Returns entries numbered above after, oldest first. With lastLog 10 and logFloor 4, passing 7
// gives entries 8 to 10, while passing 0 starts at the floor and gives 5 to 10. *out is emptied
// even when the call fails.
bool ReadLog(std::vector<LogEntry>* out, uint32_t after) {
    out->clear();
    std::vector<LogRecord> records;
    if (!WithGlobal([&](GlobalState& g) {
            uint32_t from = after > g.logFloor ? after : g.logFloor;
            // The ring holds only the latest kLogCapacity records, so a start further back is
            // moved up to the oldest one that can still be there.
            if (g.lastLog - from > static_cast<uint32_t>(kLogCapacity)) from = g.lastLog - kLogCapacity;
            for (uint32_t s = from + 1; s != g.lastLog + 1; ++s) {
                const LogRecord& r = g.log[(s - 1) % kLogCapacity];
                // Sequence 1 lives in slot 0, and later numbers reuse the slots in turn. A slot
                // whose record carries another number does not hold the wanted entry and is
                // skipped.
                if (r.seq == s) records.push_back(r);
            }
        }))
        return false;
    for (const LogRecord& r : records) {
        LogEntry e;
        e.seq = r.seq;
        e.pid = r.pid;
        e.tid = r.tid;
        e.instance = r.instance;
        e.op = LogOpName(r.op);
        e.handle = r.handle;
        e.request = r.request;
        e.length = r.length;
        e.result = r.result;
        e.error = r.error;
        e.hresult = r.hresult;
        e.buffer = r.buffer;
        e.pointer = r.pointer;
        e.wparam = r.wparam;
        e.time = r.time;
        e.record = r.record;
        // The length is bounded by the array size because the text may fill it without a
        // terminator.
        e.name.assign(r.text[0], strnlen(r.text[0], kLogTextSize));
        e.second.assign(r.text[1], strnlen(r.text[1], kLogTextSize));
        // The stored count is limited to the array size before it is used as an index.
        for (int i = 0; i < r.attrCount && i < kLogAttrs; ++i)
            e.attributes.push_back(
                Attribute{std::string(r.attrs[i].name, strnlen(r.attrs[i].name, sizeof r.attrs[i].name)), r.attrs[i].value});
        e.initList = r.initList;
        out->push_back(std::move(e));
    }
    return true;
}

// Taken before an action and passed to ReadLog as after, this number selects what was logged
// since. It is 0 when the state cannot be reached.
uint32_t LastLogSeq() {
    uint32_t seq = 0;
    WithGlobal([&](GlobalState& g) { seq = g.lastLog; });
    return seq;
}

// Raises the floor to the last entry and erases nothing. Numbering goes on from there, so sequence
// numbers kept by a caller remain usable.
bool ClearLog() {
    return WithGlobal([&](GlobalState& g) { g.logFloor = g.lastLog; });
}

// Builds one line from the parts that suit the operation. Name lookups and messages have a layout
// of their own and return early; the rest share the tail from the result onwards. An ioctl reads
// like "#7 pid 40 tid 41 inst 1 PosIOCtl request 105 handle 3 at 0x0 length 0 -> 0".
std::string FormatLogEntry(const LogEntry& e) {
    char head[96];
    snprintf(head, sizeof head, "#%u pid %u tid %u inst %u %s", e.seq, e.pid, e.tid, e.instance, e.op.c_str());
    std::string s = head;
    char buf[160];
    if (e.op == "GetIDsOfNames") {
        snprintf(buf, sizeof buf, " \"%s\" -> dispid %ld hr 0x%08lx", e.name.c_str(), e.result,
                 static_cast<unsigned long>(e.hresult));
        return s + buf;
    }
    // For these entries request holds the message number and pointer the destination.
    if (e.op == "Notify" || e.op == "PosEventMessage") {
        snprintf(buf, sizeof buf, " msg 0x%lx wParam 0x%llx to %s hr 0x%08lx", e.request,
                 static_cast<unsigned long long>(e.wparam), hex(e.pointer).c_str(), static_cast<unsigned long>(e.hresult));
        return s + buf;
    }
    // Appended straight to the string, so the names are not limited by the size of buf.
    if (e.op == "PosOpen") s += " \"" + e.name + "\" \"" + e.second + "\"";
    if (e.op == "PosIOCtl") {
        snprintf(buf, sizeof buf, " request %ld", e.request);
        s += buf;
    }
    if (e.op == "PosClose" || e.op == "PosRead" || e.op == "PosIOCtl") {
        snprintf(buf, sizeof buf, " handle %ld", e.handle);
        s += buf;
    }
    if (e.op == "PosRead" || e.op == "PosIOCtl" || e.op == "PosInitialize" || e.op == "PosOpen") {
        snprintf(buf, sizeof buf, " at %s length %ld", hex(e.buffer).c_str(), e.length);
        s += buf;
    }
    if (e.op == "PosTerm") s += " object " + hex(e.pointer);
    snprintf(buf, sizeof buf, " -> %ld", e.result);
    s += buf;
    if (e.error) {
        snprintf(buf, sizeof buf, " errno %ld", e.error);
        s += buf;
    }
    // The record is shown only when the read returned bytes; after a failed or empty read it would
    // say nothing about the call.
    if (e.op == "PosRead" && e.result > 0) {
        snprintf(buf, sizeof buf, " [type %u flags 0x%04x value %ld]", e.record.Type, e.record.Flags,
                 static_cast<long>(e.record.Value));
        s += buf;
    }
    // A serial scale's reason for a failure and the bytes it sent.
    if ((e.op == "PosRead" || e.op == "PosIOCtl") && !e.name.empty()) s += " (" + e.name + ")";
    if ((e.op == "PosRead" || e.op == "PosIOCtl") && !e.second.empty()) s += " reply \"" + e.second + "\"";
    // Comes after the result because the handle is something the open produced; 0 is not shown.
    if (e.op == "PosOpen" && e.handle) {
        snprintf(buf, sizeof buf, " handle %ld", e.handle);
        s += buf;
    }
    if (!e.attributes.empty()) {
        s += " {";
        for (std::size_t i = 0; i < e.attributes.size(); ++i) {
            if (i) s += ", ";
            s += e.attributes[i].name + "=" + hex(e.attributes[i].value);
        }
        s += "}";
    }
    if (e.initList == 0) s += " (initialize list changed)";
    return s;
}

// The first two lines are always written, and the others appear only when there is something to
// list. Every line ends with a newline, including the last.
std::string FormatStatus(const DeviceStatus& st) {
    char buf[200];
    std::string s = "scale " + FormatAddress(st.address) + ":";
    snprintf(buf, sizeof buf, " %s, subtype %u, display %s, zeroing %s (%u ms)\n", st.online ? "online" : "OFFLINE",
             st.subtype, st.displayAttached ? "attached" : "not attached", st.zeroing ? "now" : "no", st.zeroMs);
    s += buf;
    snprintf(buf, sizeof buf, "  record: type %u flags 0x%04x value %ld; %u record(s) read\n", st.current.Type,
             st.current.Flags, static_cast<long>(st.current.Value), st.reads);
    s += buf;
    if (!st.script.empty()) {
        snprintf(buf, sizeof buf, "  script: %u record(s):", static_cast<unsigned>(st.script.size()));
        s += buf;
        for (const ScaleData& r : st.script) {
            // A script entry is value/flags: a value of 1250 with flags 1 prints as 1250/0x1.
            snprintf(buf, sizeof buf, " %ld/0x%x", static_cast<long>(r.Value), r.Flags);
            s += buf;
        }
        s += "\n";
    }
    if (st.acquired) {
        snprintf(buf, sizeof buf, "  acquired by process %u handle %ld\n", st.holderPid, st.holderHandle);
        s += buf;
    }
    for (const OpenInfo& o : st.opens) {
        snprintf(buf, sizeof buf, "  open: process %u handle %ld (instance %u)\n", o.pid, o.handle, o.instance);
        s += buf;
    }
    for (const Failure& f : st.failures) {
        snprintf(buf, sizeof buf, "  fail %s", OpName(f.op));
        s += buf;
        // Adding the request gives the form ParseOp accepts, such as ioctl:105, so the text can be
        // used to name the same failure again.
        if (f.op == Op::IOCtl) {
            snprintf(buf, sizeof buf, ":%ld", f.request);
            s += buf;
        }
        snprintf(buf, sizeof buf, " -> %ld errno %ld (%s, fired %u time(s))\n", f.result, f.error,
                 f.repeat == Repeat::Once ? "once" : "until cleared", f.hits);
        s += buf;
    }
    for (const Delay& d : st.delays) {
        snprintf(buf, sizeof buf, "  delay %s %u ms (%s, applied %u time(s))\n", d.call.c_str(), d.ms,
                 d.repeat == Repeat::Once ? "once" : "until cleared", d.hits);
        s += buf;
    }
    return s;
}

}  // namespace simclient
