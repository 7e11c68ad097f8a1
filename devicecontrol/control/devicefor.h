// Which device answers an address: the one place that picks the serial or
// the simulated scale.
#pragma once
#include "core/device.h"
#include <memory>

namespace devctl {

// The device that answers address a in this process: the serial scale the
// control's registry key configures for it, otherwise the simulated scale
// where the simulator is switched on for this machine. Null when neither,
// with the error number in *error (317, as for a device that is not there).
std::shared_ptr<Device> DeviceFor(Address a, long* error);

}  // namespace devctl
