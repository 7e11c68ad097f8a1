// What our device control's own configuration says of a scale's address:
// whether it reaches the scale over a COM port, and the reply timeout it
// waits for. Read only to describe the scale (the statistics' interface, a
// health check's text); a device control of another make has no such key,
// and the scale then counts as not serial.
#pragma once
#include <string>

struct SerialEntry {
    bool serial = false;
    std::string comPort;    // "COM5"
    std::string protocol;   // "ecr"; empty when not configured
    long replyTimeoutMs = 0;  // 0: the protocol's usual one
};

SerialEntry ReadSerialEntry(long slot, long port, long device);
