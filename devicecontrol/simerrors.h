// The error numbers PosErrno reports for the simulated control. 313, 314 and
// 317 are the device subsystem's own (device/poswire.h):
//   313 POS_ERR_TIMEOUT           the device is acquired by another handle
//   314 POS_ERR_ALREADY_ACQUIRED  this handle has acquired it already
//   317 POS_ERR_OFFLINE           the device is offline
// The others are the simulator's.
#pragma once

enum : long {
    SIM_ERR_NO_DISPLAY = 6,           // 6102 while no remote display is attached
    SIM_ERR_BAD_HANDLE = 901,         // the handle is not open in this control instance
    SIM_ERR_NOT_INITIALIZED = 902,    // PosOpen / PosTerm before PosInitialize (or after PosTerm)
    SIM_ERR_BAD_ATTRIBUTES = 903,     // attribute list missing, unreadable, or without the device address
    SIM_ERR_BAD_BUFFER = 904,         // PosRead buffer missing, unwritable or shorter than a record
    SIM_ERR_UNKNOWN_REQUEST = 905,    // PosIOCtl request code not supported
    SIM_ERR_NOT_ACQUIRED = 906,       // 304 by a handle that does not hold the device
    SIM_ERR_TOO_MANY_OPENS = 907,     // no free device handle
    SIM_ERR_STATE_UNAVAILABLE = 908,  // the shared state could not be reached
    SIM_ERR_UNKNOWN_QUEUE = 909,      // PosTerm with an object other than the queueHandle
};

// The serial scale's error numbers (a failed PosRead or PosIOCtl; PosErrno).
enum : long {
    SER_ERR_NO_REPLY = 920,          // no reply within the reply timeout
    SER_ERR_BAD_REPLY = 921,         // a reply that cannot be parsed (noise, too long, no terminator, bad digits)
    SER_ERR_LINE = 922,              // parity, framing or overrun error on the line
    SER_ERR_UNITS = 923,             // units other than the entry's weight mode (ounces, pound-ounces, grams)
    SER_ERR_MEMORY = 924,            // the scale reports a RAM, EEPROM or ROM error
    SER_ERR_CALIBRATION = 925,       // the scale reports a faulty calibration
    SER_ERR_ZERO = 926,              // the scale reports a zero error (outside the zero capture range)
    SER_ERR_PORT = 927,              // the COM port cannot be opened, or it went away
    SER_ERR_REFUSED = 928,           // the scale answered that it does not know the command
    SER_ERR_CONFIG = 929,            // the address's serial configuration cannot work
    SER_ERR_NOT_ACQUIRED = 930,      // a read or zero request while the port is not held (no 301 yet)
    SER_ERR_NO_ZERO_COMMAND = 931,   // a zero request to a scale whose protocol has no zero command (scanner, continuous)
    SER_ERR_ZERO_REFUSED = 932,      // the scale refused to zero (in motion, over capacity, outside its zero range)
};
