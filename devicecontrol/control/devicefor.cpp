#include "control/devicefor.h"
#include "config/config.h"
#include "wire/serialerrors.h"
#include "serial/serialscale.h"
#include "simulated/scaledevice.h"

namespace devctl {

std::shared_ptr<Device> DeviceFor(Address a, long* error) {
    devconfig::SerialSettings serial;
    std::string why;
    switch (devconfig::ReadSerial(a.slot, a.port, a.device, &serial, &why)) {
    case devconfig::Lookup::Configured:
        return serialdev::SerialScale(a, serial);
    case devconfig::Lookup::Invalid:
        *error = SER_ERR_CONFIG;
        return nullptr;
    case devconfig::Lookup::NotConfigured:
        break;
    }
    // A production machine never weighs with a simulated scale by mistake:
    // an address nobody configured is a device that is not there, unless the
    // simulator is switched on for this machine.
    if (devconfig::SimulatedScalesOn()) return simscale::SimulatedDevice(a);
    *error = POS_ERR_OFFLINE;
    return nullptr;
}

}  // namespace devctl
