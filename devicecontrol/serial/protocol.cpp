#include "serial/protocol.h"
#include "serial/protocols/decoding.h"

namespace serialproto {
namespace {

// The first frame that is not unsolicited, searched behind those that are.
Found first_reply(Protocol p, const std::string& buf) {
    std::size_t offset = 0;
    for (;;) {
        Found f = Def(p).scan(buf.substr(offset));
        f.start += offset;
        if (f.scan != Scan::Unsolicited) return f;
        offset = f.start + f.length;
    }
}

}  // namespace

const ProtocolDef& Def(Protocol p) {
    switch (p) {
    case Protocol::Ecr: return kEcrProtocol;
    case Protocol::Stx: return kStxProtocol;
    case Protocol::Scanner: return kScannerProtocol;
    case Protocol::Cas: return kCasProtocol;
    case Protocol::Continuous: return kContinuousProtocol;
    }
    return kEcrProtocol;
}

Scan ScanFrame(Protocol p, const std::string& buf, std::size_t* length, std::string* why) {
    const Found f = first_reply(p, buf);
    if (f.scan == Scan::Complete) *length = f.start + f.length;
    if (f.scan == Scan::Malformed) *why = f.why;
    return f.scan;
}

Decoded DecodeFrame(Protocol p, const std::string& frame, bool kilogram) {
    const Found f = first_reply(p, frame);
    if (f.scan != Scan::Complete) return Def(p).decode(frame, kilogram);
    return Def(p).decode(frame.substr(f.start, f.length), kilogram);
}

std::string WeightRequest(Protocol p) { return Def(p).weightRequest ? Def(p).weightRequest : ""; }
std::string StatusRequest(Protocol p) { return Def(p).statusRequest ? Def(p).statusRequest : ""; }
std::string ZeroRequest(Protocol p) { return Def(p).zeroRequest ? Def(p).zeroRequest : ""; }

}  // namespace serialproto
