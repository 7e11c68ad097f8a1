// Memory layouts shared with the device access control: it reads and writes
// these blocks at the addresses it is given, in the caller's process.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <cstdint>

// One entry of an open attribute list: the address of a NUL-terminated
// 8-bit name and a value. Entries are contiguous, with no terminator.
#if defined(_WIN64)
#error "the 64-bit attribute layout is not defined yet"
#else
struct PosAttribute {
    uint32_t name;   // address of the name
    uint32_t value;  // the value; addresses and handles travel as 32 bits
};
static_assert(sizeof(PosAttribute) == 8, "32-bit attribute entries are 8 bytes");

inline uint32_t PosAddressValue(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline const char* PosAttributeName(const PosAttribute& a) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(a.name));
}

// The address of a buffer as the control receives it: a VT_UI4 VARIANT.
inline void PosSetAddressVariant(VARIANT* v, const void* p) {
    VariantInit(v);
    V_VT(v) = VT_UI4;
    V_UI4(v) = PosAddressValue(p);
}
// The control's side: the address a VT_UI4 (or VT_I4) VARIANT carries.
inline void* PosAddressFromVariant(const VARIANT* v) {
    if (V_VT(v) == VT_UI4) return reinterpret_cast<void*>(static_cast<uintptr_t>(V_UI4(v)));
    if (V_VT(v) == VT_I4) return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(V_I4(v))));
    return nullptr;
}
#endif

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
    SCALE_FLAG_OVERWEIGHT = 0x0004,
    SCALE_FLAG_ZEROING = 0x0008,
};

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
