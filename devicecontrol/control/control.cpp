#include "control/control.h"
#include "control/devicefor.h"
#include "control/watcher.h"
#include "core/callermemory.h"
#include "simulated/scaledevice.h"
#include <cstddef>
#include <cstring>
#include <new>

using namespace devctl;

namespace {

using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

DeviceControl* self(plat::DispatchImpl* p) { return plat::self_as<DeviceControl>(p); }

// Indices into kControlNames, for the delays; the DISPIDs are these plus one.
enum : int { kNamePosClose, kNamePosRead, kNamePosWrite, kNamePosTerm, kNamePosVersion, kNamePosErrno,
             kNamePosInitialize, kNamePosOpen, kNamePosIOCtl };

const plat::MethodEntry kMethods[kNameCount] = {
    {L"PosClose", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = self(p)->PosClose(a.Long(0)); }},
    {L"PosRead", Ret::Long, 3, {Arg::Long, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = self(p)->PosRead(a.Long(0), a.Var(1), a.Long(2)); }},
    // PosWrite and PosVersion take any arguments and look at none.
    {L"PosWrite", Ret::Long, plat::kAnyArgs, {},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = self(p)->PosWrite(a.Count()); }},
    {L"PosTerm", Ret::Long, 1, {Arg::Any},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = self(p)->PosTerm(a.Var(0)); }},
    {L"PosVersion", Ret::Long, plat::kAnyArgs, {},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = self(p)->PosVersion(a.Count()); }},
    {L"PosErrno", Ret::Long, 0, {},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = self(p)->PosErrno(); }},
    {L"PosInitialize", Ret::Long, 3, {Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = self(p)->PosInitialize(a.Var(0), a.Var(1), a.Long(2));
     }},
    {L"PosOpen", Ret::Long, 5, {Arg::String, Arg::String, Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = self(p)->PosOpen(a.Str(0), a.Str(1), a.Var(2), a.Var(3), a.Long(4));
     }},
    {L"PosIOCtl", Ret::Long, 5, {Arg::Long, Arg::Long, Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = self(p)->PosIOCtl(a.Long(0), a.Long(1), a.Var(2), a.Var(3), a.Long(4));
     }},
};

std::atomic<uint32_t> g_nextInstance{0};
constexpr DWORD kNoticeWaitMs = 2000;

// Device handles are numbered per process (1 to 255: a released notice
// carries the handle in one byte), the most recently freed last, so that a
// stale handle is unlikely to name a new device at once.
std::mutex g_handleLock;
bool g_handleUsed[256] = {};
int g_handleCursor = 0;

long allocate_handle() {
    std::lock_guard<std::mutex> g(g_handleLock);
    for (int i = 0; i < 255; ++i) {
        g_handleCursor = g_handleCursor % 255 + 1;
        if (!g_handleUsed[g_handleCursor]) {
            g_handleUsed[g_handleCursor] = true;
            return g_handleCursor;
        }
    }
    return 0;
}

void free_handle(long h) {
    std::lock_guard<std::mutex> g(g_handleLock);
    if (h > 0 && h < 256) g_handleUsed[h] = false;
}

void copy_text(char (&dst)[kLogTextSize], const std::string& s) {
    std::strncpy(dst, s.c_str(), kLogTextSize - 1);
    dst[kLogTextSize - 1] = '\0';
}

// A decoded attribute list: the entries read from the caller's memory.
struct Decoded {
    const PosAttribute* list = nullptr;
    std::vector<std::pair<std::string, PosValue>> entries;
    bool ok = false;
};

constexpr long kMaxListEntries = 32;
constexpr std::size_t kMaxNameLength = 64;

Decoded decode_list(const VARIANT* v, long count) {
    Decoded d;
    d.list = v ? static_cast<const PosAttribute*>(PosAddressFromVariant(v)) : nullptr;
    if (!d.list || count < 1 || count > kMaxListEntries) return d;
    if (!Readable(d.list, sizeof(PosAttribute) * static_cast<std::size_t>(count))) return d;
    for (long i = 0; i < count; ++i) {
        std::string name;
        if (!ReadCString(PosAttributeName(d.list[i]), kMaxNameLength, &name)) return d;
        d.entries.emplace_back(std::move(name), d.list[i].value);
    }
    d.ok = true;
    return d;
}

const PosValue* find_attr(const std::vector<std::pair<std::string, PosValue>>& list, const char* name) {
    for (const auto& e : list)
        if (e.first == name) return &e.second;
    return nullptr;
}

// The device address a list names; false when an entry is missing or out of range.
bool list_address(const std::vector<std::pair<std::string, PosValue>>& list, Address* a) {
    const PosValue* s = find_attr(list, "slotNumber");
    const PosValue* p = find_attr(list, "portNumber");
    const PosValue* d = find_attr(list, "deviceNumber");
    if (!s || !p || !d || *s > 0xFF || *p > 0xFF || *d > 0xFF) return false;
    *a = Address{static_cast<uint8_t>(*s), static_cast<uint8_t>(*p), static_cast<uint8_t>(*d), 0};
    return true;
}

void log_attrs(LogRecord& rec, const Decoded& d) {
    rec.pointer = reinterpret_cast<uintptr_t>(d.list);
    rec.attrCount = 0;
    for (const auto& e : d.entries) {
        if (rec.attrCount >= kLogAttrs) break;
        LogAttr& a = rec.attrs[rec.attrCount++];
        std::strncpy(a.name, e.first.c_str(), sizeof a.name - 1);
        a.value = e.second;
    }
}

// A device's reason for a failure and the bytes it got, in the call's log
// record (PosRead and PosIOCtl have no strings of their own).
void note(LogRecord& rec, const Outcome& o) {
    copy_text(rec.text[0], o.why);
    copy_text(rec.text[1], o.wire);
}

// Handles and pointers travel whole in the list's pointer-sized values.
HWND window_from(PosValue v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }
IDispatch* queue_from(PosValue v) { return reinterpret_cast<IDispatch*>(static_cast<uintptr_t>(v)); }

}  // namespace

// --- construction and lifetime --------------------------------------------

DeviceControl::DeviceControl()
    : plat::DispatchImpl(kMethods, kNameCount, DIID_VarnOposDeviceControl), m_id(++g_nextInstance),
      m_idle(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

DeviceControl::~DeviceControl() = default;

HRESULT DeviceControl::Create(IUnknown** out) {
    *out = nullptr;
    DeviceControl* c = new (std::nothrow) DeviceControl();
    if (!c) return E_OUTOFMEMORY;
    if (!c->m_idle || !GlobalBlock() || !watcher::Add(c)) {
        watcher::Remove(c);
        delete c;
        return E_FAIL;
    }
    *out = c->GetIDispatch();
    return S_OK;
}

void DeviceControl::OnFinalRelease() {
    watcher::Remove(this);  // no delivery is collected for this instance any more
    CloseAll();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_queue = nullptr;
        m_window = nullptr;
        m_terminated = true;
        if (m_inflight > 0 && watcher::OnWatcherThread()) {
            // Released from inside a delivery to this very instance: the
            // watcher deletes it when that delivery is done.
            m_deleteWhenIdle = true;
            return;
        }
    }
    WaitIdle();
    delete this;
}

void DeviceControl::WaitIdle() { watcher::PumpingWait(m_idle.get()); }

void DeviceControl::CloseAll() {
    std::vector<OpenHandle> handles;
    {
        std::lock_guard<std::mutex> g(m_lock);
        handles.swap(m_handles);
    }
    const ProcessId me = SelfProcess();
    for (const OpenHandle& h : handles) {
        h.device->Close(me, h.handle);
        free_handle(h.handle);
    }
}

// --- name lookup and the calls that take any arguments ---------------------

HRESULT DeviceControl::NamesLookedUp(LPOLESTR* names, UINT count, DISPID* ids, HRESULT hr) {
    LogRecord rec = NewRecord(kLogGetIDsOfNames);
    const std::string name = (names && count > 0 && names[0]) ? plat::narrow(names[0]) : std::string();
    copy_text(rec.text[0], name);
    rec.length = static_cast<int32_t>(count);

    int32_t missing = -1;
    WithGlobal([&](GlobalState& g) { missing = g.missingName; });
    if (missing >= 0 && missing < kNameCount && names && ids && count > 0 &&
        ControlNameIndex(name.c_str()) == missing)
        hr = RefuseNames(count, ids);
    rec.hresult = hr;
    rec.result = (ids && count > 0) ? ids[0] : DISPID_UNKNOWN;
    AppendLog(rec);
    return hr;
}

long DeviceControl::AnyArgsCall(int name, int32_t op, UINT argc) {
    DelayCall(name, nullptr);
    LogRecord rec = NewRecord(op);
    rec.length = static_cast<int32_t>(argc);
    NoteInitAddress(rec);
    Finish(rec, 0, 0);
    return 0;
}

long DeviceControl::PosWrite(UINT argc) { return AnyArgsCall(kNamePosWrite, kLogPosWrite, argc); }
long DeviceControl::PosVersion(UINT argc) { return AnyArgsCall(kNamePosVersion, kLogPosVersion, argc); }

// --- log helpers -----------------------------------------------------------

LogRecord DeviceControl::NewRecord(int32_t op) const {
    LogRecord rec = {};
    rec.pid = ::GetCurrentProcessId();
    rec.tid = ::GetCurrentThreadId();
    rec.instance = m_id;
    rec.op = op;
    rec.initList = kInitListNone;
    return rec;
}

void DeviceControl::NoteInitAddress(LogRecord& rec) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_initialized) NoteAddress(rec, m_initAddress);
}

void DeviceControl::Finish(LogRecord& rec, long result, long error) {
    rec.result = static_cast<int32_t>(result);
    rec.error = static_cast<int32_t>(error);
    if (error != 0) m_errno = error;
    AppendLog(rec);
}

void DeviceControl::DelayCall(int name, const Address* device) {
    Address a;
    if (device) {
        a = *device;
    } else {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_initialized) return;
        a = m_initAddress;
    }
    uint32_t ms = 0;
    WithDevice(a, [&](DeviceState& d) { ms = simscale::TakeDelay(d.delays[name]); });
    if (ms > 0) ::Sleep(ms);
}

bool DeviceControl::FindHandle(long handle, OpenHandle* out) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const OpenHandle& h : m_handles) {
        if (h.handle == handle) {
            *out = h;
            return true;
        }
    }
    return false;
}

int32_t DeviceControl::InitListState() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initList) return kInitListNone;
    VARIANT v;
    PosSetAddressVariant(&v, m_initList);
    Decoded now = decode_list(&v, static_cast<long>(m_initCopy.size()));
    return (now.ok && now.entries == m_initCopy) ? kInitListIntact : kInitListChanged;
}

// --- the calls -------------------------------------------------------------

long DeviceControl::PosInitialize(const VARIANT* list, const VARIANT* extra, long count) {
    LogRecord rec = NewRecord(kLogPosInitialize);
    rec.length = count;
    const Decoded d = decode_list(list, count);
    rec.buffer = reinterpret_cast<uintptr_t>(d.list);
    log_attrs(rec, d);
    Address a;
    if (!d.ok || !list_address(d.entries, &a)) {
        Finish(rec, -1, DEVCTL_ERR_BAD_ATTRIBUTES);
        return -1;
    }
    NoteAddress(rec, a);
    DelayCall(kNamePosInitialize, &a);
    // An address no device answers initialises all the same: PosOpen tells.
    long missing = 0;
    const std::shared_ptr<Device> device = DeviceFor(a, &missing);
    const Outcome o = device ? device->Initialize() : Outcome{0, 0};
    if (o.result >= 0 && o.error == 0) {
        const PosValue* window = find_attr(d.entries, "windowHandle");
        const PosValue* queue = find_attr(d.entries, "queueHandle");
        std::lock_guard<std::mutex> g(m_lock);
        m_initialized = true;
        m_terminated = false;
        m_initAddress = a;
        m_window = window ? window_from(*window) : nullptr;
        m_queue = queue ? queue_from(*queue) : nullptr;
        m_initList = d.list;
        m_initCopy = d.entries;
    }
    Finish(rec, o.result, o.error);
    return o.result;
}

long DeviceControl::PosOpen(const std::string& first, const std::string& second, const VARIANT* list,
                         const VARIANT* extra, long count) {
    LogRecord rec = NewRecord(kLogPosOpen);
    rec.length = count;
    copy_text(rec.text[0], first);
    copy_text(rec.text[1], second);
    const Decoded d = decode_list(list, count);
    rec.buffer = reinterpret_cast<uintptr_t>(d.list);
    log_attrs(rec, d);
    rec.initList = InitListState();
    bool initialized;
    {
        std::lock_guard<std::mutex> g(m_lock);
        initialized = m_initialized && !m_terminated;
    }
    Address a;
    if (!initialized) {
        Finish(rec, -1, DEVCTL_ERR_NOT_INITIALIZED);
        return -1;
    }
    if (!d.ok || !list_address(d.entries, &a)) {
        Finish(rec, -1, DEVCTL_ERR_BAD_ATTRIBUTES);
        return -1;
    }
    NoteAddress(rec, a);
    DelayCall(kNamePosOpen, &a);
    long missing = 0;
    const std::shared_ptr<Device> device = DeviceFor(a, &missing);
    if (!device) {
        Finish(rec, -1, missing);
        return -1;
    }
    const long handle = allocate_handle();
    if (handle == 0) {
        Finish(rec, -1, DEVCTL_ERR_TOO_MANY_OPENS);
        return -1;
    }
    const PosValue* mode = find_attr(d.entries, "weightMode");
    const Outcome o = device->Open(SelfProcess(), handle, m_id, mode ? static_cast<long>(*mode) : -1);
    if (!o.injected && o.error == 0) {
        const PosValue* window = find_attr(d.entries, "windowHandle");
        const PosValue* queue = find_attr(d.entries, "queueHandle");
        std::lock_guard<std::mutex> g(m_lock);
        m_handles.push_back({handle, a, device});
        if (window) m_window = window_from(*window);
        if (queue) m_queue = queue_from(*queue);
    } else {
        free_handle(handle);
    }
    rec.handle = (!o.injected && o.error == 0) ? handle : 0;
    Finish(rec, o.result, o.error);
    return o.result;
}

long DeviceControl::PosClose(long handle) {
    LogRecord rec = NewRecord(kLogPosClose);
    rec.handle = handle;
    rec.initList = InitListState();
    OpenHandle h;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
            if (it->handle == handle) {
                h = *it;
                m_handles.erase(it);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        Finish(rec, -1, DEVCTL_ERR_BAD_HANDLE);
        return -1;
    }
    NoteAddress(rec, h.address);
    DelayCall(kNamePosClose, &h.address);
    const Outcome o = h.device->Close(SelfProcess(), handle);
    free_handle(handle);
    Finish(rec, o.result, o.error);
    return o.result;
}

long DeviceControl::PosRead(long handle, const VARIANT* buffer, long length) {
    LogRecord rec = NewRecord(kLogPosRead);
    rec.handle = handle;
    rec.length = length;
    void* buf = buffer ? PosAddressFromVariant(buffer) : nullptr;
    rec.buffer = reinterpret_cast<uintptr_t>(buf);
    rec.initList = InitListState();
    OpenHandle h;
    if (!FindHandle(handle, &h)) {
        Finish(rec, 0, DEVCTL_ERR_BAD_HANDLE);
        return 0;
    }
    if (!buf || length < static_cast<long>(sizeof(ScaleData)) || !Writable(buf, sizeof(ScaleData))) {
        Finish(rec, 0, DEVCTL_ERR_BAD_BUFFER);
        return 0;
    }
    NoteAddress(rec, h.address);
    DelayCall(kNamePosRead, &h.address);
    if (h.device->ComputesPrice() && length >= static_cast<long>(sizeof(ScalePricedRead)))
        return PricedRead(h, buf, rec);
    ScaleData data = {};
    const Outcome o = h.device->Read(handle, &data);
    note(rec, o);
    // A read that made the device offline: the caller hears of it before
    // the failed read returns, as after the acquire.
    if (o.notice != 0) watcher::WaitDelivered(o.notice, kNoticeWaitMs);
    long n = o.result;
    if (n > static_cast<long>(sizeof(ScaleData))) n = sizeof(ScaleData);
    if (n > 0) std::memcpy(buf, &data, static_cast<std::size_t>(n));
    rec.record = data;
    Finish(rec, o.result, o.error);
    return o.result;
}

// A priced read of a scale that computes the price: the caller's request
// half is copied, the device weighs with it, and only the answer half goes
// back; a failed read places nothing.
long DeviceControl::PricedRead(const OpenHandle& h, void* buf, LogRecord& rec) {
    ScalePricedRead priced;
    if (!Writable(buf, sizeof priced)) {
        Finish(rec, 0, DEVCTL_ERR_BAD_BUFFER);
        return 0;
    }
    std::memcpy(&priced, buf, sizeof priced);
    if (priced.size != sizeof priced) {
        copy_text(rec.text[0], "a priced read whose size field is not " + std::to_string(sizeof priced));
        Finish(rec, 0, DEVCTL_ERR_BAD_BUFFER);
        return 0;
    }
    const Outcome o = h.device->ReadPriced(h.handle, &priced);
    note(rec, o);
    if (o.notice != 0) watcher::WaitDelivered(o.notice, kNoticeWaitMs);
    if (o.result == static_cast<long>(sizeof priced)) {
        constexpr std::size_t answer = offsetof(ScalePricedRead, record);
        std::memcpy(static_cast<char*>(buf) + answer, reinterpret_cast<const char*>(&priced) + answer,
                    sizeof priced - answer);
        rec.record = priced.record;
    }
    Finish(rec, o.result, o.error);
    return o.result;
}

// The price capabilities of a scale that computes the price, in the
// caller's ScalePriceCaps.
Outcome DeviceControl::PriceCaps(const OpenHandle& h, void* buf, long length) {
    ScalePriceCaps caps;
    if (!buf || length < static_cast<long>(sizeof caps) || !Writable(buf, sizeof caps)) {
        Outcome o{-1, DEVCTL_ERR_BAD_BUFFER};
        o.why = "request 6110 needs a writable ScalePriceCaps of its size";
        return o;
    }
    std::memcpy(&caps, buf, sizeof caps);
    if (caps.size != sizeof caps) {
        Outcome o{-1, DEVCTL_ERR_BAD_BUFFER};
        o.why = "a ScalePriceCaps whose size field is not " + std::to_string(sizeof caps);
        return o;
    }
    const Outcome o = h.device->PriceCaps(SelfProcess(), h.handle, &caps);
    if (o.error == 0) {
        caps.size = sizeof caps;
        std::memcpy(buf, &caps, sizeof caps);
    }
    return o;
}

long DeviceControl::PosIOCtl(long handle, long request, const VARIANT* buffer, const VARIANT* extra, long length) {
    LogRecord rec = NewRecord(kLogPosIOCtl);
    rec.handle = handle;
    rec.request = request;
    rec.length = length;
    void* buf = buffer ? PosAddressFromVariant(buffer) : nullptr;
    rec.buffer = reinterpret_cast<uintptr_t>(buf);
    rec.initList = InitListState();
    OpenHandle h;
    if (!FindHandle(handle, &h)) {
        Finish(rec, -1, DEVCTL_ERR_BAD_HANDLE);
        return -1;
    }
    NoteAddress(rec, h.address);
    DelayCall(kNamePosIOCtl, &h.address);
    const Outcome o = request == POS_IOCTL_PRICE_CAPS && h.device->ComputesPrice()
                          ? PriceCaps(h, buf, length)
                          : h.device->Ioctl(SelfProcess(), handle, request);
    note(rec, o);
    // A device found offline by the acquire has posted the notification; it
    // is in the caller's window queue before the acquire returns, so the
    // caller hears of it before it goes on to use the device.
    if (o.notice != 0) watcher::WaitDelivered(o.notice, kNoticeWaitMs);
    Finish(rec, o.result, o.error);
    return o.result;
}

long DeviceControl::PosErrno() {
    DelayCall(kNamePosErrno, nullptr);
    LogRecord rec = NewRecord(kLogPosErrno);
    NoteInitAddress(rec);
    const long e = m_errno.load();
    Finish(rec, e, 0);
    return e;
}

long DeviceControl::PosTerm(const VARIANT* queue) {
    DelayCall(kNamePosTerm, nullptr);
    LogRecord rec = NewRecord(kLogPosTerm);
    NoteInitAddress(rec);
    IDispatch* p = nullptr;
    if (queue && (V_VT(queue) == VT_DISPATCH || V_VT(queue) == VT_UNKNOWN))
        p = reinterpret_cast<IDispatch*>(V_UNKNOWN(queue));
    else if (queue)
        p = static_cast<IDispatch*>(PosAddressFromVariant(queue));
    rec.pointer = reinterpret_cast<uintptr_t>(p);
    long error = 0;
    bool wait = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_initialized || m_terminated) {
            error = DEVCTL_ERR_NOT_INITIALIZED;
        } else if (p != m_queue) {
            error = DEVCTL_ERR_UNKNOWN_QUEUE;
        } else {
            m_terminated = true;
            m_queue = nullptr;
            m_window = nullptr;
            m_initList = nullptr;
            m_initCopy.clear();
            // A delivery under way ends before PosTerm returns, unless it is
            // the one calling (PosTerm from inside PosEventMessage).
            wait = m_inflight > 0 && !watcher::OnWatcherThread();
        }
    }
    if (wait) WaitIdle();
    const long result = error ? -1 : 0;
    Finish(rec, result, error);
    return result;
}

// --- notifications ---------------------------------------------------------

void DeviceControl::CollectDeliveries(const NoticeRecord& n, std::vector<Delivery>* out) {
    if (n.process != 0 && n.process != ::GetCurrentProcessId()) return;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_initialized || m_terminated || (!m_window && !m_queue)) return;
    const Address a = n.address;
    std::size_t before = out->size();
    if (n.kind == kNoticeReleased) {
        for (const OpenHandle& h : m_handles)
            if (h.address == a)
                out->push_back({this, m_window, nullptr, POSM_SYS_DEVICE_RELEASED,
                                PosPackDevice(a.slot, a.port, a.device, static_cast<unsigned>(h.handle) & 0xFF)});
    } else {
        bool concerned = m_initAddress == a;
        for (const OpenHandle& h : m_handles) concerned = concerned || h.address == a;
        if (!concerned) return;
        const bool online = n.kind == kNoticeOnline;
        out->push_back({this, m_window, online ? m_queue : nullptr,
                        online ? POSM_SYS_DEVICE_ONLINE : POSM_SYS_DEVICE_OFFLINE,
                        PosPackDevice(a.slot, a.port, a.device, static_cast<unsigned>(n.subtype))});
    }
    const int added = static_cast<int>(out->size() - before);
    if (added > 0) {
        if (m_inflight == 0) ::ResetEvent(m_idle.get());
        m_inflight += added;
    }
}

bool DeviceControl::Live() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_initialized && !m_terminated;
}

void DeviceControl::DeliveryDone() {
    bool destroy = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (--m_inflight == 0) {
            ::SetEvent(m_idle.get());
            destroy = m_deleteWhenIdle;
        }
    }
    if (destroy) delete this;
}
