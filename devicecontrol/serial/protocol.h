// The two request/response protocols of counter scales, as pure functions on
// bytes: finding a reply frame in what the port delivered, and turning the
// frame into the 8-byte record (or a failed read with its error number).
//
//   ecr  request "W" CR; reply LF weight-with-units CR LF [S] status status CR ETX,
//        or only LF [S] status status CR ETX when there is no valid weight;
//        LF "?" CR ETX for a command the scale does not know. "S" CR asks for
//        the status, "Z" CR zeroes (both answered with the status frame).
//   stx  request "W"; reply STX weight CR, or STX "?" status CR. "Z" zeroes.
#pragma once
#include "device/poswire.h"
#include "config.h"
#include <cstddef>
#include <string>

namespace serialproto {

using devconfig::Protocol;

// The record's "no weight yet" bits: the service object keeps polling.
enum : uint16_t {
    FLAG_MOTION = 0x0001,
    FLAG_UNDER_ZERO = 0x0002,
};

constexpr std::size_t kMaxFrame = 40;

enum class Scan { Incomplete, Complete, Malformed };
// Looks for a whole reply frame at the start of buf (what arrived since the
// request). Complete: *length is the frame's size. Malformed: the bytes
// cannot become a frame (noise before it, too long), with *why.
Scan ScanFrame(Protocol p, const std::string& buf, std::size_t* length, std::string* why);

struct Decoded {
    bool ok = false;      // a record; otherwise a failed read
    ScaleData record{};   // Type 1
    long error = 0;       // the failed read's error number
    std::string why;      // for the call log
    bool stableZero = false;  // a settled reading at zero (ends zeroing)
};

// Decodes a whole frame. kilogram: the entry's weight mode (grams in the
// record), otherwise pound (hundredths of a pound).
Decoded DecodeFrame(Protocol p, const std::string& frame, bool kilogram);

// The requests.
std::string WeightRequest(Protocol p);
std::string StatusRequest(Protocol p);  // stx has none: the weight request serves
std::string ZeroRequest(Protocol p);

}  // namespace serialproto
