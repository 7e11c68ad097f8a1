// Acquire exclusivity and open records on an address's shared block, for
// every kind of device.
#include "core/device.h"

namespace devctl {

bool Holds(const DeviceState& d, const ProcessId& p, long handle) {
    return d.holder.pid != 0 && SameProcess(d.holder, p) && d.holderHandle == handle;
}

void DropDeadHolder(DeviceState& d) {
    if (d.holder.pid != 0 && !ProcessAlive(d.holder)) {
        d.holder = ProcessId{};
        d.holderHandle = 0;
    }
}

bool HeldByOther(DeviceState& d, const ProcessId& p, long handle) {
    DropDeadHolder(d);
    return d.holder.pid != 0 && !Holds(d, p, handle);
}

Outcome TakeHolder(DeviceState& d, const ProcessId& p, long handle) {
    if (Holds(d, p, handle)) return {-1, POS_ERR_ALREADY_ACQUIRED};
    if (HeldByOther(d, p, handle)) return {-1, POS_ERR_TIMEOUT};
    d.holder = p;
    d.holderHandle = static_cast<int32_t>(handle);
    return {0, 0};
}

Outcome GiveBackHolder(DeviceState& d, const ProcessId& p, long handle) {
    if (!Holds(d, p, handle)) return {-1, DEVCTL_ERR_NOT_ACQUIRED};
    d.holder = ProcessId{};
    d.holderHandle = 0;
    return {0, 0};
}

void ForgetHandle(DeviceState& d, const ProcessId& p, long handle) {
    if (Holds(d, p, handle)) {
        d.holder = ProcessId{};
        d.holderHandle = 0;
    }
    for (auto& r : d.opens)
        if (r.handle == handle && SameProcess(r.process, p)) r = OpenRecord{};
}

Outcome RecordOpen(DeviceState& d, const ProcessId& p, long handle, uint32_t instance) {
    OpenRecord* slot = nullptr;
    for (auto& r : d.opens) {
        if (r.handle != 0 && !ProcessAlive(r.process)) r = OpenRecord{};
        if (!slot && r.handle == 0) slot = &r;
    }
    if (!slot) return {-1, DEVCTL_ERR_TOO_MANY_OPENS};
    *slot = OpenRecord{p, static_cast<int32_t>(handle), instance};
    return {handle, 0};
}

}  // namespace devctl
