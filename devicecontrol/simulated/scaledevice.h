// What one simulated scale does with each call, applied to its shared state
// (the caller holds the device's lock). Injected failures come first, then
// the offline check, then the device's own behaviour.
#pragma once
#include "core/device.h"
#include <memory>

namespace simscale {

using devctl::Address;
using devctl::CallDelay;
using devctl::Device;
using devctl::DeviceState;
using devctl::Injection;
using devctl::Outcome;
using devctl::ProcessId;

// Fires an armed injection: true and the injected outcome when it did.
bool TakeInjection(Injection& inj, Outcome* out);
// The wait an armed delay asks for (0 when none), counted as applied.
uint32_t TakeDelay(CallDelay& delay);
Injection* IoctlInjectionFor(DeviceState& d, long request, bool create);

Outcome DeviceInitialize(DeviceState& d);
Outcome DeviceOpen(DeviceState& d, const ProcessId& p, long handle, uint32_t instance);
Outcome DeviceClose(DeviceState& d, const ProcessId& p, long handle);
// Places the next record in *rec; result is the number of bytes to copy.
Outcome DeviceRead(DeviceState& d, uint64_t now, ScaleData* rec);
Outcome DeviceIoctl(DeviceState& d, const ProcessId& p, long handle, long request, uint64_t now);

// The simulated scale of one address behind the control's device interface.
std::shared_ptr<Device> SimulatedDevice(Address a);

bool Zeroing(const DeviceState& d, uint64_t now);

}  // namespace simscale
