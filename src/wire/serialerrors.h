// The serial scale's error numbers (a failed PosRead or PosIOCtl; PosErrno).
// Our device control reports them; the service object tells them apart for
// the read's reasons, the statistics and the health check, and the scale
// tool names them for the technician, so they are part of what the two
// sides share.
#pragma once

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
    SER_ERR_NO_ZERO_COMMAND = 931,   // a zero request to a scale whose protocol has no zero command (scanner, cas, continuous)
    SER_ERR_ZERO_REFUSED = 932,      // the scale refused to zero (in motion, over capacity, outside its zero range)
    SER_ERR_UNKNOWN_FORMAT = 933,    // a well-formed line in a format this protocol does not read (not a line failure)
    // A price-computing scale's refusals of a weighing (its status record)
    // and its checksum dialogue; none of them is a line failure.
    SER_ERR_PRICE_RECORD = 940,      // the scale does not know the record sent (status 10)
    SER_ERR_PRICE_UNIT_PRICE = 941,  // the scale refused the unit price (status 11)
    SER_ERR_PRICE_TARE = 942,        // the scale refused the tare (status 12)
    SER_ERR_PRICE_TEXT = 943,        // the scale refused the text (status 13)
    SER_ERR_SCALE_ERROR = 944,       // the scale reports a general error (status 01)
    SER_ERR_SCALE_LINE = 945,        // the scale reports a parity error or a buffer overflow (status 02)
    SER_ERR_NO_POLYNOMIAL = 946,     // the scale asks for the checksum dialogue and no polynomial is configured
    SER_ERR_CHECKSUM_REFUSED = 947,  // the scale found the checksums invalid: it gives no weight until a valid check
    SER_ERR_NO_PRICE = 948,          // a priced read of a protocol whose scales compute no price
};
