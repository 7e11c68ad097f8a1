/*
 * Runs one CRC over the files of up to two loaded modules and keeps the result for the life of the
 * process. Each file starts from the sum the one before it left, so their order is part of the
 * result.
 */
#include "serial/modulesum.h"
#include "platform/owners.h"
#include "serial/protocols/dialog.h"
#include <windows.h>
#include <string>
#include <vector>

namespace serialdev {
namespace {

constexpr wchar_t kServiceObjectModule[] = L"VarnOposScale.dll";

std::wstring ModulePath(HMODULE m) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(m, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A path that does not fit is cut and its length reported as the full buffer size, so only
        // a smaller n is a whole path; otherwise the buffer grows from 260 to 520, 1040 and so on.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Adds the file's bytes to cs; false when it cannot be read.
bool AddFile(const std::wstring& path, uint16_t* cs) {
    plat::unique_file f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return false;
    std::vector<uint8_t> buf(64 * 1024);
    // Summed in a local, so a read that fails halfway leaves the caller's value as it was.
    uint16_t sum = *cs;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return false;
        if (got == 0) break;
        sum = serialproto::dialog::Crc16(buf.data(), got, sum);
    }
    *cs = sum;
    return true;
}

uint16_t Compute() {
    uint16_t cs = 0;
    if (HMODULE so = ::GetModuleHandleW(kServiceObjectModule)) AddFile(ModulePath(so), &cs);
    HMODULE self = nullptr;
    // Finds the module by an address inside it, whatever its file is called, and takes no
    // reference that would have to be released.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&Compute), &self))
        AddFile(ModulePath(self), &cs);
    return cs;
}

}  // namespace

uint16_t DriverChecksum() {
    static const uint16_t cs = Compute();
    return cs;
}

}  // namespace serialdev
