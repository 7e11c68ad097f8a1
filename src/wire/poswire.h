// Memory layouts shared with the device access control: it reads and writes
// these blocks at the addresses it is given, in the caller's process.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <cstdint>

// One entry of an open attribute list: the address of a NUL-terminated
// 8-bit name and a value. Entries are contiguous, with no terminator.
//
// The 32-bit form is the control's original layout: 8-byte entries, and
// addresses and handles travel as 32-bit numbers (VT_UI4 address variants).
// The 64-bit form keeps the content and order with pointer-sized fields:
// 16-byte entries, whole pointers and handles, VT_UI8 address variants.
#if defined(_WIN64)
using PosValue = uint64_t;
constexpr VARTYPE kPosAddressType = VT_UI8;
#else
using PosValue = uint32_t;
constexpr VARTYPE kPosAddressType = VT_UI4;
#endif

struct PosAttribute {
    PosValue name;   // address of the name
    PosValue value;  // the value; addresses and handles are carried whole
};
static_assert(sizeof(PosValue) == sizeof(void*), "attribute fields are pointer-sized");
static_assert(sizeof(PosAttribute) == 2 * sizeof(void*), "8-byte entries in 32-bit, 16-byte in 64-bit");

inline PosValue PosAddressValue(const void* p) { return static_cast<PosValue>(reinterpret_cast<uintptr_t>(p)); }
inline const char* PosAttributeName(const PosAttribute& a) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(a.name));
}

// The address of a buffer as the control receives it.
inline void PosSetAddressVariant(VARIANT* v, const void* p) {
    VariantInit(v);
    V_VT(v) = kPosAddressType;
#if defined(_WIN64)
    V_UI8(v) = PosAddressValue(p);
#else
    V_UI4(v) = PosAddressValue(p);
#endif
}
// The control's side: the address an address variant carries.
inline void* PosAddressFromVariant(const VARIANT* v) {
    switch (V_VT(v)) {
    case VT_UI4: return reinterpret_cast<void*>(static_cast<uintptr_t>(V_UI4(v)));
    case VT_I4: return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(V_I4(v))));
#if defined(_WIN64)
    case VT_UI8: return reinterpret_cast<void*>(static_cast<uintptr_t>(V_UI8(v)));
    case VT_I8: return reinterpret_cast<void*>(static_cast<uintptr_t>(V_I8(v)));
#endif
    default: return nullptr;
    }
}

// The 8-byte scale record that PosRead fills (little-endian, no padding).
#pragma pack(push, 1)
struct ScaleData {
    uint16_t Type;   // record type, only traced
    uint16_t Flags;  // status bits
    int32_t Value;   // the reading
};
#pragma pack(pop)
static_assert(sizeof(ScaleData) == 8, "scale records are 8 bytes");

enum : uint16_t {
    SCALE_FLAG_MOTION = 0x0001,      // the weight is still settling
    SCALE_FLAG_UNDER_ZERO = 0x0002,  // the scale reads below zero
    SCALE_FLAG_OVERWEIGHT = 0x0004,
    SCALE_FLAG_ZEROING = 0x0008,
    // The scale answered that it is not ready (busy, e.g. a NAK to the
    // request): no weight yet, as with motion, and no failure of the line.
    SCALE_FLAG_NOT_READY = 0x0010,
    // Not a state: Value counts thousandths of a pound on a pound entry
    // (without it a pound entry's Value counts hundredths). Our device
    // control sets it on every reading of a pound entry, so that a scale
    // that weighs in 0.005 lb steps is read as it shows; a control that
    // does not know it never sets it, and its hundredths read as before.
    // On a kilogram entry Value counts grams either way.
    SCALE_FLAG_THOUSANDTHS = 0x0100,
};
// The bits of Flags that tell the scale's state.
constexpr uint16_t kScaleStateFlags = static_cast<uint16_t>(~SCALE_FLAG_THOUSANDTHS);

// Device requests (PosIOCtl) and the error numbers callers tell apart.
enum : long {
    POS_IOCTL_ACQUIRE = 301,
    POS_IOCTL_RELEASE = 304,
    POS_IOCTL_ZERO = 6101,
    POS_IOCTL_DISPLAY = 6102,
    POS_ERR_TIMEOUT = 313,
    POS_ERR_ALREADY_ACQUIRED = 314,
    POS_ERR_OFFLINE = 317,
};

// The serial scale's own error numbers are in wire/serialerrors.h.

// --- Price-computing scales --------------------------------------------------
//
// A scale that computes the price itself (the checkout scales of the Dialog
// protocols) weighs with the unit price and tare it is told and answers the
// weight, its unit price and the price to pay together. The service object
// asks once whether the device can do that (POS_IOCTL_PRICE_CAPS: a control
// that does not know the request answers 905, so the scale computes no
// price), then reads priced: PosRead with a ScalePricedRead of
// sizeof(ScalePricedRead) bytes. The caller fills the request half (the unit
// price and tare this weighing is to use); the device sends them to the
// scale as it needs to and fills the answer half with what the scale
// answered. Prices are whole numbers in the currency's smallest unit as the
// scale's digits carry them (with two currency decimals, 250 is 2.50), the
// unit price per weight unit of the entry (kilogram or pound); the tare is
// in the entry's thousandths (grams, or thousandths of a pound).
enum : long {
    POS_IOCTL_PRICE_CAPS = 6110,  // buffer: ScalePriceCaps, which the device fills; length its size
};
enum : uint32_t {
    SCALE_PRICE_CALCULATING = 0x0001,  // caps: the scale computes the price
    SCALE_PRICE_TARE = 0x0002,         // caps: it takes a tare with the price; request: send this tare
    SCALE_PRICE_ANSWERED = 0x0001,     // answer: unitPrice and salesPrice are the scale's own
};
#pragma pack(push, 1)
struct ScalePriceCaps {
    uint32_t size;          // set by the caller: sizeof(ScalePriceCaps)
    uint32_t flags;         // SCALE_PRICE_CALCULATING, SCALE_PRICE_TARE
    int32_t maxUnitPrice;   // the largest unit price the scale's digits carry (999999 for six)
    int32_t maxTare;        // the largest tare, entry's thousandths (9999 g for four digits)
    int32_t minimumWeight;  // the scale's minimum weight, entry's thousandths; 0 when not known
    int32_t unused;
};
struct ScalePricedRead {
    // in: what this weighing is to use
    uint32_t size;           // sizeof(ScalePricedRead)
    uint32_t requestFlags;   // SCALE_PRICE_TARE: send tare with the price
    int32_t unitPrice;       // smallest currency unit per weight unit, 0 .. maxUnitPrice
    int32_t tare;            // entry's thousandths, 0 .. maxTare
    // out: as an ordinary read's record, and the scale's own prices
    ScaleData record;        // Value: the net weight as the scale sent it
    uint32_t answerFlags;    // SCALE_PRICE_ANSWERED when unitPrice/salesPrice below are the scale's
    int32_t answeredUnitPrice;
    int32_t salesPrice;      // the price to pay, as the scale computed it
    int32_t unused;
};
#pragma pack(pop)
static_assert(sizeof(ScalePricedRead) == 40, "priced reads are 40 bytes");

// What a price-computing scale refuses, in the record's state bits (a
// service object that does not know them keeps polling, as for any bit it
// does not know): the weight did not change since the last weighing, and
// the weight is below the scale's minimum weight. Below zero and over
// capacity use SCALE_FLAG_UNDER_ZERO and SCALE_FLAG_OVERWEIGHT; motion and
// a measurement not finished SCALE_FLAG_MOTION.
enum : uint16_t {
    SCALE_FLAG_SAME_WEIGHT = 0x0020,
    SCALE_FLAG_UNDERWEIGHT = 0x0040,
};

// Device subsystem notifications posted to the event window. wParam packs
// slot (bits 24-31), port (16-23), device (8-15) and subtype (0-7).
enum : UINT {
    POSM_SYS_DEVICE_OFFLINE = 0x420C,
    POSM_SYS_DEVICE_ONLINE = 0x420D,
    POSM_SYS_DEVICE_RELEASED = 0x4213,
};
inline WPARAM PosPackDevice(unsigned slot, unsigned port, unsigned device, unsigned subtype) {
    return static_cast<WPARAM>(((slot & 0xFFu) << 24) | ((port & 0xFFu) << 16) | ((device & 0xFFu) << 8) |
                               (subtype & 0xFFu));
}
