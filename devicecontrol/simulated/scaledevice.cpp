/*
 * Carries out device calls on a simulated scale's DeviceState and returns an Outcome holding a
 * result and an error code. The free functions change a state that the caller has already locked.
 * The class at the end puts them behind the Device interface and enters WithDevice once per call,
 * so that the checks and changes of one call are made together. Injections and delays share one
 * pattern: an armed mode is counted when it fires, and a one-time mode then disarms itself.
 */
#include "simulated/scaledevice.h"
#include "simulated/errors.h"

using namespace devctl;

namespace simscale {

// Leaves *out alone when nothing is armed. A one-time injection keeps its values and hit count
// after firing; only its mode is cleared.
bool TakeInjection(Injection& inj, Outcome* out) {
    if (inj.mode == kInjectNone) return false;
    *out = {inj.result, inj.error, true};
    ++inj.hits;
    if (inj.mode == kInjectOnce) inj.mode = kInjectNone;
    return true;
}

uint32_t TakeDelay(CallDelay& delay) {
    if (delay.mode == kInjectNone) return 0;
    const uint32_t ms = delay.ms;
    ++delay.hits;
    if (delay.mode == kInjectOnce) delay.mode = kInjectNone;
    return ms;
}

// Request 0 marks an unused slot, so it is never matched. With create set, a disarmed slot is
// taken over as well as an unused one, so a spent one-time injection does not block a new request.
// Null means no match or, when creating, that every slot is armed.
Injection* IoctlInjectionFor(DeviceState& d, long request, bool create) {
    for (auto& e : d.ioctl)
        if (e.request == request && request != 0) return &e.inj;
    if (!create) return nullptr;
    for (auto& e : d.ioctl) {
        if (e.request == 0 || e.inj.mode == kInjectNone) {
            e = IoctlInjection{};
            e.request = static_cast<int32_t>(request);
            return &e.inj;
        }
    }
    return nullptr;
}

// The check that now is not before the start keeps the unsigned subtraction from wrapping. The end
// is exclusive: with zeroMs 500, a read 499 ms after the start is still zeroing and one at 500 ms
// is not.
bool Zeroing(const DeviceState& d, uint64_t now) {
    return d.zeroStarted != 0 && now >= d.zeroStarted && now - d.zeroStarted < uint64_t{d.zeroMs} * kTicksPerMs;
}


Outcome DeviceInitialize(DeviceState& d) {
    Outcome o;
    if (TakeInjection(d.initialize, &o)) return o;
    return {0, 0};
}

Outcome DeviceOpen(DeviceState& d, const ProcessId& p, long handle, uint32_t instance) {
    Outcome o;
    if (TakeInjection(d.open, &o)) return o;
    if (!d.online) return {-1, POS_ERR_OFFLINE};
    return RecordOpen(d, p, handle, instance);
}

Outcome DeviceClose(DeviceState& d, const ProcessId& p, long handle) {
    // A closed handle gives up the device whatever the outcome.
    ForgetHandle(d, p, handle);
    Outcome o;
    if (TakeInjection(d.close, &o)) return o;
    return {0, 0};
}

Outcome DeviceRead(DeviceState& d, uint64_t now, ScaleData* rec) {
    Outcome o;
    // An injected read hands out the current record but takes nothing from the script and does not
    // count in reads.
    if (TakeInjection(d.read, &o)) {
        *rec = d.current;
        return o;
    }
    // Offline is reported as zero bytes, unlike the -1 of open and ioctl, and *rec is not written.
    if (!d.online) return {0, POS_ERR_OFFLINE};
    // Zeroing goes before the script, so queued records wait until the zeroing time is over.
    if (Zeroing(d, now)) {
        *rec = ScaleData{d.current.Type, SCALE_FLAG_ZEROING, 0};
    } else if (d.scriptCount > 0) {
        *rec = d.script[d.scriptHead % kScriptCapacity];
        d.scriptHead = (d.scriptHead + 1) % kScriptCapacity;
        --d.scriptCount;
    } else {
        *rec = d.current;
    }
    ++d.reads;
    return {static_cast<long>(sizeof(ScaleData)), 0};
}

Outcome DeviceIoctl(DeviceState& d, const ProcessId& p, long handle, long request, uint64_t now) {
    Outcome o;
    if (Injection* inj = IoctlInjectionFor(d, request, false); inj && TakeInjection(*inj, &o)) return o;
    if (!d.online) return {-1, POS_ERR_OFFLINE};
    switch (request) {
    case POS_IOCTL_ACQUIRE:
        return TakeHolder(d, p, handle);
    case POS_IOCTL_RELEASE:
        return GiveBackHolder(d, p, handle);
    case POS_IOCTL_ZERO:
        if (HeldByOther(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
        // The weight becomes 0 at once; zeroStarted only makes reads report zeroing for a while
        // before showing it.
        d.current = ScaleData{d.current.Type, 0, 0};
        d.zeroStarted = now;
        return {0, 0};
    case POS_IOCTL_DISPLAY:
        if (HeldByOther(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
        if (!d.displayAttached) return {-1, SIM_ERR_NO_DISPLAY};
        return {0, 0};
    }
    return {-1, DEVCTL_ERR_UNKNOWN_REQUEST};
}

}  // namespace simscale

namespace simscale {
namespace {

class Simulated : public Device {
public:
    explicit Simulated(Address a) : m_address(a) {}
    Outcome Initialize() override { return With([&](DeviceState& s) { return DeviceInitialize(s); }); }
    Outcome Open(const ProcessId& p, long handle, uint32_t instance, long) override {
        return With([&](DeviceState& s) { return DeviceOpen(s, p, handle, instance); });
    }
    Outcome Close(const ProcessId& p, long handle) override {
        // Starts as success, so a close still succeeds when the state cannot be reached.
        Outcome o{0, 0};
        WithDevice(m_address, [&](DeviceState& s) { o = DeviceClose(s, p, handle); });
        return o;
    }
    Outcome Read(long, ScaleData* rec) override {
        Outcome o{0, DEVCTL_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& s) { o = DeviceRead(s, NowTicks(), rec); });
        return o;
    }
    Outcome Ioctl(const ProcessId& p, long handle, long request) override {
        return With([&](DeviceState& s) { return DeviceIoctl(s, p, handle, request, NowTicks()); });
    }

private:
    // The preset failure is what the caller gets if WithDevice never runs f.
    template <typename F>
    Outcome With(F&& f) {
        Outcome o{-1, DEVCTL_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& s) { o = f(s); });
        return o;
    }
    const Address m_address;
};

}  // namespace

std::shared_ptr<Device> SimulatedDevice(Address a) { return std::make_shared<Simulated>(a); }

}  // namespace simscale
