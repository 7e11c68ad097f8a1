#include "scaledevice.h"

namespace simstate {

bool TakeInjection(Injection& inj, Outcome* out) {
    if (inj.mode == kInjectNone) return false;
    *out = {inj.result, inj.error, true};
    ++inj.hits;
    if (inj.mode == kInjectOnce) inj.mode = kInjectNone;
    return true;
}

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

void DropDeadHolder(DeviceState& d) {
    if (d.holder.pid != 0 && !ProcessAlive(d.holder)) {
        d.holder = ProcessId{};
        d.holderHandle = 0;
    }
}

bool Zeroing(const DeviceState& d, uint64_t now) {
    return d.zeroStarted != 0 && now >= d.zeroStarted && now - d.zeroStarted < uint64_t{d.zeroMs} * kTicksPerMs;
}

namespace {
bool holds(const DeviceState& d, const ProcessId& p, long handle) {
    return d.holder.pid != 0 && SameProcess(d.holder, p) && d.holderHandle == handle;
}
bool held_by_other(DeviceState& d, const ProcessId& p, long handle) {
    DropDeadHolder(d);
    return d.holder.pid != 0 && !holds(d, p, handle);
}
}  // namespace

Outcome DeviceInitialize(DeviceState& d) {
    Outcome o;
    if (TakeInjection(d.initialize, &o)) return o;
    return {0, 0};
}

Outcome DeviceOpen(DeviceState& d, const ProcessId& p, long handle, uint32_t instance) {
    Outcome o;
    if (TakeInjection(d.open, &o)) return o;
    if (!d.online) return {-1, POS_ERR_OFFLINE};
    OpenRecord* slot = nullptr;
    for (auto& r : d.opens) {
        if (r.handle != 0 && !ProcessAlive(r.process)) r = OpenRecord{};
        if (!slot && r.handle == 0) slot = &r;
    }
    if (!slot) return {-1, SIM_ERR_TOO_MANY_OPENS};
    *slot = OpenRecord{p, static_cast<int32_t>(handle), instance};
    return {handle, 0};
}

Outcome DeviceClose(DeviceState& d, const ProcessId& p, long handle) {
    // A closed handle gives up the device whatever the outcome.
    if (holds(d, p, handle)) {
        d.holder = ProcessId{};
        d.holderHandle = 0;
    }
    for (auto& r : d.opens)
        if (r.handle == handle && SameProcess(r.process, p)) r = OpenRecord{};
    Outcome o;
    if (TakeInjection(d.close, &o)) return o;
    return {0, 0};
}

Outcome DeviceRead(DeviceState& d, uint64_t now, ScaleData* rec) {
    Outcome o;
    if (TakeInjection(d.read, &o)) {
        *rec = d.current;
        return o;
    }
    if (!d.online) return {0, POS_ERR_OFFLINE};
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
        if (holds(d, p, handle)) return {-1, POS_ERR_ALREADY_ACQUIRED};
        if (held_by_other(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
        d.holder = p;
        d.holderHandle = static_cast<int32_t>(handle);
        return {0, 0};
    case POS_IOCTL_RELEASE:
        if (!holds(d, p, handle)) return {-1, SIM_ERR_NOT_ACQUIRED};
        d.holder = ProcessId{};
        d.holderHandle = 0;
        return {0, 0};
    case POS_IOCTL_ZERO:
        if (held_by_other(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
        d.current = ScaleData{d.current.Type, 0, 0};
        d.zeroStarted = now;
        return {0, 0};
    case POS_IOCTL_DISPLAY:
        if (held_by_other(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
        if (!d.displayAttached) return {-1, SIM_ERR_NO_DISPLAY};
        return {0, 0};
    }
    return {-1, SIM_ERR_UNKNOWN_REQUEST};
}

}  // namespace simstate
