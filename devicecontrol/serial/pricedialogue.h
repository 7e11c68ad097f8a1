// One weighing on a price-computing checkout scale (the Dialog records,
// serial/protocols/dialog.h): the dialogue of one read, over the exchange.
//
//   the price record (01, or 03 with a tare)  -> ACK
//       or NAK -> 08 -> 09: the status, which ends the read
//       or (Dialog 06) record 11 "2" Z: the checksum dialogue, 10 -> ACK,
//          EOT ENQ -> 11 "1" (valid: the price record again) or "0"
//   EOT ENQ -> record 02: the net weight, the scale's unit price and price
//       or NAK -> 08 -> 09: the status
//
// One read is one weighing attempt within the budget of one read of the
// other protocols (two requests' waits and one reply timeout, Timing::
// BudgetMs), whatever the dialogue asks on the way: the service object polls
// and bounds the application's wait itself. When the result was refused in
// motion or with the measurement not finished (status 20 or 22), the scale
// keeps the weighing open, and the next read for the same price and tare
// asks for the result alone (EOT ENQ), as the manuals allow; after a result
// or any other status the next read starts again from the price record.
//
// The caller serialises the calls with the exchange's (one use of the port
// at a time).
#pragma once
#include "config/polynomial.h"
#include "serial/exchange.h"
#include "serial/linkstate.h"
#include "serial/protocol.h"
#include <functional>
#include <string>

namespace serialdev {

// What one weighing is to use.
struct PriceRequest {
    int32_t unitPrice = 0;  // the currency's smallest unit per weight unit, 0 .. dialog::kMaxUnitPrice
    bool withTare = false;
    int32_t tare = 0;  // grams, 0 .. dialog::kMaxTare
};

// What the checksum dialogue needs, asked for only when the scale asks.
struct ChecksumKeys {
    devconfig::Secret secret = devconfig::Secret::None;
    uint32_t polynomial = 0;
    std::string unreadable;  // why a stored polynomial cannot be read
    uint16_t cs = 0;         // the checksum of the driver's modules
};

struct Weighing {
    enum class Outcome {
        Weighed,  // a result: record, unitPrice and salesPrice are the scale's
        State,    // a record with the state bits the scale's status means (motion, same weight, ...)
        Failed,   // a failed read: error
    };
    Outcome outcome = Outcome::Failed;
    ScaleData record{};
    int32_t unitPrice = 0;
    int32_t salesPrice = 0;
    long error = 0;
    Heard heard = Heard::Failure;  // as the link counts it
    std::string why;   // for the call log
    std::string wire;  // the scale's answers, in order
};

// How long after a result refused in motion the next read may ask for the
// result alone: the service object polls every 200 ms; a read later than
// this sends the price again, which the scale takes in any case.
constexpr uint32_t kReopenWithinMs = 2000;

class PriceDialogue {
public:
    PriceDialogue(Exchange& exchange, const serialproto::ProtocolDef& def, const Timing& t);

    // One weighing attempt. kilogram: the entry's weight mode.
    Weighing Weigh(const PriceRequest& r, bool kilogram, const std::function<ChecksumKeys()>& keys);
    // The port was opened again or let go: the next weighing starts from the price record.
    void Reset() { m_open = false; }

private:
    struct Step;
    Weighing Status(Step& s, bool kilogram, bool enquired, const PriceRequest& r);
    Weighing Checksums(Step& s, uint8_t random, const std::function<ChecksumKeys()>& keys, bool kilogram,
                       bool* passed);

    Exchange& m_exchange;
    const serialproto::ProtocolDef& m_def;
    const Timing m_t;
    // A weighing the scale keeps open (status 20 or 22 to EOT ENQ).
    bool m_open = false;
    PriceRequest m_openRequest;
    uint64_t m_openUntil = 0;
};

}  // namespace serialdev
