#include "core/callermemory.h"
#include <windows.h>
#include <cstdint>

namespace devctl {
namespace {

bool pages_allow(const void* p, std::size_t n, DWORD wanted) {
    if (!p) return false;
    auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = at + n;
    if (end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!::VirtualQuery(reinterpret_cast<const void*>(at), &mbi, sizeof mbi)) return false;
        if (mbi.State != MEM_COMMIT) return false;
        if (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
        if (!(mbi.Protect & wanted)) return false;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (regionEnd <= at) return false;
        at = regionEnd;
    }
    return true;
}

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

}  // namespace

bool Readable(const void* p, std::size_t n) { return pages_allow(p, n, kReadable); }
bool Writable(void* p, std::size_t n) { return pages_allow(p, n, kWritable); }

bool ReadCString(const char* p, std::size_t max, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < max; ++i) {
        // One page check per page crossed.
        if (i == 0 || ((reinterpret_cast<uintptr_t>(p + i) & 0xFFF) == 0))
            if (!Readable(p + i, 1)) return false;
        if (p[i] == '\0') return true;
        out->push_back(p[i]);
    }
    return false;
}

}  // namespace devctl
