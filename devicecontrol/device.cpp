#include "device.h"
#include "config.h"
#include "scaledevice.h"

namespace simstate {

std::shared_ptr<Device> DeviceFor(Address a, long* error) {
    // A production machine never weighs with a simulated scale by mistake:
    // an address nobody configured is a device that is not there, unless the
    // simulator is switched on for this machine.
    if (devconfig::SimulatedScalesOn()) return SimulatedDevice(a);
    *error = POS_ERR_OFFLINE;
    return nullptr;
}

}  // namespace simstate
