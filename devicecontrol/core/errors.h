// The error numbers PosErrno reports for the device control, whatever the
// kind of device. 313, 314 and 317 are the device subsystem's own
// (wire/poswire.h):
//   313 POS_ERR_TIMEOUT           the device is acquired by another handle
//   314 POS_ERR_ALREADY_ACQUIRED  this handle has acquired it already
//   317 POS_ERR_OFFLINE           the device is offline
// The others are the control's; the serial scale adds its own (wire/serialerrors.h).
#pragma once

enum : long {
    DEVCTL_ERR_NO_DISPLAY = 6,           // 6102 while no remote display is attached
    DEVCTL_ERR_BAD_HANDLE = 901,         // the handle is not open in this control instance
    DEVCTL_ERR_NOT_INITIALIZED = 902,    // PosOpen / PosTerm before PosInitialize (or after PosTerm)
    DEVCTL_ERR_BAD_ATTRIBUTES = 903,     // attribute list missing, unreadable, or without the device address
    DEVCTL_ERR_BAD_BUFFER = 904,         // PosRead buffer missing, unwritable or shorter than a record
    DEVCTL_ERR_UNKNOWN_REQUEST = 905,    // PosIOCtl request code not supported
    DEVCTL_ERR_NOT_ACQUIRED = 906,       // 304 by a handle that does not hold the device
    DEVCTL_ERR_TOO_MANY_OPENS = 907,     // no free device handle
    DEVCTL_ERR_STATE_UNAVAILABLE = 908,  // the shared state could not be reached
    DEVCTL_ERR_UNKNOWN_QUEUE = 909,      // PosTerm with an object other than the queueHandle
};
