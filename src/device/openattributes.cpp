// The attribute list with which the scale is initialised and opened.
#include "openattributes.h"
#include "platform/owners.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace openattr {
const char kNameTable[6][48] = {"slotNumber", "portNumber", "deviceNumber", "queueHandle", "windowHandle", "oposType"};
const char kWeightModeName[] = "weightMode";

PosAttribute* BuildOpenForm(const PosAttribute* list, PosValue weightMode) {
    auto* open = static_cast<PosAttribute*>(calloc(kOpenCount, sizeof(PosAttribute)));
    if (!open) return nullptr;
    memcpy(open, list, kInitializeCount * sizeof(PosAttribute));
    open[kInitializeCount].name = PosAddressValue(kWeightModeName);
    open[kInitializeCount].value = weightMode;
    return open;
}

void FreeList(PosAttribute* list) noexcept { free(list); }

PosAttribute* BuildInitializeForm(const char* path, long* count, PosValue queueHandle, PosValue windowHandle,
                                  long* slot, long* port, long* device, PosValue oposType) {
    auto* list = static_cast<PosAttribute*>(calloc(kInitializeCount, sizeof(PosAttribute)));
    if (!list) {
        *count = kInitializeCount;
        return nullptr;
    }
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        FreeList(list);
        return nullptr;
    }
    long* outs[3] = {slot, port, device};
    for (int i = 0; i < 3; ++i) {
        // Up to nine characters and the terminator; the buffer has room for
        // a terminator of our own, so the text always ends before parsing.
        char text[12] = {};
        DWORD size = 10;
        DWORD type = 0;
        if (::RegQueryValueExA(key.get(), kNameTable[i], nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS) {
            FreeList(list);
            return nullptr;
        }
        text[10] = '\0';
        // A value stored as a number rather than text is taken as it is;
        // text that is not hexadecimal reads as 0.
        unsigned long number = 0;
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD dw;
            memcpy(&dw, text, sizeof dw);
            number = dw;
        } else if (sscanf(text, "%lx", &number) != 1) {
            number = 0;
        }
        list[i].name = PosAddressValue(kNameTable[i]);
        list[i].value = static_cast<PosValue>(static_cast<uint32_t>(number));
        *outs[i] = static_cast<long>(number);
    }
    list[3] = {PosAddressValue(kNameTable[3]), queueHandle};
    list[4] = {PosAddressValue(kNameTable[4]), windowHandle};
    list[5] = {PosAddressValue(kNameTable[5]), oposType};
    *count = kInitializeCount;
    return list;
}
}  // namespace openattr
