#include "serial/protocol.h"
#include "serial/protocols/decoding.h"

namespace serialproto {

const ProtocolDef& Def(Protocol p) {
    switch (p) {
    case Protocol::Ecr: return kEcrProtocol;
    case Protocol::Stx: return kStxProtocol;
    case Protocol::Scanner: return kScannerProtocol;
    case Protocol::Cas: return kCasProtocol;
    case Protocol::Continuous: return kContinuousProtocol;
    case Protocol::Dialog04: return kDialog04Protocol;
    case Protocol::Dialog06: return kDialog06Protocol;
    }
    return kEcrProtocol;
}

}  // namespace serialproto
