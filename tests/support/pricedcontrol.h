// A device access control of the tests for a price-computing checkout
// scale. Registered for this process under the installed control's class id
// (COM looks at the process's registered classes first), it stands in for
// it while the registration lives: it answers the price caps (6110) and
// priced reads from a script of what the scale answers, and records what
// each priced read asked for. The answers are the Dialog records' values as
// the scale manuals give them (record 02: the net weight, the scale's unit
// price and the price to pay; record 09: the statuses), in the form the
// device control hands them over (src/wire/poswire.h).
#pragma once
#include "wire/poswire.h"
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pricedcontrol {

// What one read gives.
struct Answer {
    long bytes = sizeof(ScalePricedRead);  // PosRead's result; 0 for a failed read
    long posErrno = 0;                      // PosErrno after a failed read
    uint16_t flags = 0;
    int32_t value = 0;
    bool answered = false;
    int32_t unitPrice = 0;
    int32_t salesPrice = 0;
};
// Record 02: the scale weighed and computed the price.
inline Answer Weighed(int32_t weight, int32_t unitPrice, int32_t salesPrice) {
    Answer a;
    a.value = weight;
    a.answered = true;
    a.unitPrice = unitPrice;
    a.salesPrice = salesPrice;
    return a;
}
// Record 09 with a status the device turns into state bits.
inline Answer Status(uint16_t flags) {
    Answer a;
    a.flags = flags;
    return a;
}
// A read the device failed with its number.
inline Answer Failed(long posErrno) {
    Answer a;
    a.bytes = 0;
    a.posErrno = posErrno;
    return a;
}

// What a priced read asked for.
struct Request {
    long length = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    int32_t unitPrice = 0;
    int32_t tare = 0;
};

struct State;

// One registration at a time: the class it registers creates its controls
// over the state of the registration that lives now.
class Registration {
public:
    // computesPrice false: the control answers 6110 with 905, as every
    // control of a scale without price calculation does.
    explicit Registration(bool computesPrice = true);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool Registered() const { return m_cookie != 0; }
    // The answers of the next reads, in order; the last one repeats.
    void Script(std::vector<Answer> answers);
    void SetCaps(const ScalePriceCaps& caps);
    // The priced reads made so far (the 40-byte ones), and the 8-byte reads.
    std::vector<Request> Requests() const;
    long RecordReads() const;
    long PriceCapsAsked() const;

private:
    std::shared_ptr<State> m_state;
    DWORD m_cookie = 0;
    IUnknown* m_factory = nullptr;
};

}  // namespace pricedcontrol
