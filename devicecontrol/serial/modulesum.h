// CS of the checksum dialogue: the checksum of this driver's verified parts,
// its modules as this process loaded them.
#pragma once
#include <cstdint>

namespace serialdev {

// The CRC-16 of the checksum dialogue's method (serial/protocols/dialog.h:
// CRC-16/XMODEM) over the files of the service object (VarnOposScale.dll),
// when this process has loaded it, and then of the module this code is part
// of (the device control, VarnOposSim.dll). Read once per process, at the
// first checksum dialogue; a module file that cannot be read is left out.
uint16_t DriverChecksum();

}  // namespace serialdev
