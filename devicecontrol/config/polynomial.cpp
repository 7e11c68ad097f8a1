/*
 * Turns a 17-bit checksum polynomial from typed hexadecimal into an encrypted registry value and
 * back. On the way in, ParsePolynomial checks the text, and StorePolynomial packs the number into
 * a five-byte tagged record, encrypts it and writes it beside the address's serial settings. On
 * the way out, LoadPolynomial reverses those steps and checks the record and the range again
 * before handing anything over. Storing, erasing and probing work in the registry view the caller
 * names, while loading uses this process's own.
 */
#include "config/polynomial.h"
#include "config/config.h"
#include "platform/owners.h"
#include <wincrypt.h>
#include <cctype>

namespace devconfig {
namespace {

// The protected blob's clear content: a tag, its version, the polynomial's
// three bytes (little-endian).
constexpr BYTE kTag = 'P';
constexpr BYTE kVersion = 1;
// One byte of tag, one of version and three of polynomial, since 17 bits do not fit in two.
// Storing and loading both rely on this layout, so a change to it needs a new version.
constexpr DWORD kClearSize = 5;
// Scopes the blob to this use: data protected by another program for another
// purpose does not unprotect as a polynomial.
constexpr char kEntropy[] = "VarnOpos Dialog 06 checksum polynomial";
// Far more than a protected five-byte blob takes.
constexpr DWORD kMaxBlob = 4096;

std::string key_path(unsigned slot, unsigned port, unsigned device) {
    return std::string(kControlKey) + "\\" + DeviceSubkey(slot, port, device);
}

// Encrypting and decrypting must pass the same bytes, so a changed text makes the values already
// stored unreadable. The size leaves out the terminating zero, and the pointer is to static
// storage, so it outlives this call.
DATA_BLOB entropy() {
    DATA_BLOB e;
    e.cbData = sizeof kEntropy - 1;
    e.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
    return e;
}

// Frees the system's output blob, wiped first.
struct LocalBlob {
    DATA_BLOB b{0, nullptr};
    ~LocalBlob() {
        // Null when the system call failed or was never made. Otherwise the destructor also covers
        // the early returns after a decryption.
        if (!b.pbData) return;
        ::SecureZeroMemory(b.pbData, b.cbData);
        ::LocalFree(b.pbData);
    }
};

// -1 for anything but a hexadecimal digit. The cast to unsigned char keeps tolower defined for
// characters above 0x7F.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Bit 16 set and no bit above it. Zero fails, which LoadPolynomial relies on.
bool ValidPolynomial(uint32_t p) { return p >= 0x10000u && p <= 0x1FFFFu; }

// Either case of digit is taken: "0x1abcd" gives 0x1ABCD. *p is written only on success.
bool ParsePolynomial(const std::string& text, uint32_t* p, std::string* why) {
    const char* refused =
        "the checksum polynomial must be 17 bits in hexadecimal with the top bit set (10000 to 1FFFF)";
    std::size_t i = 0;
    // A bare "0x" is too short to count as a prefix, so its x is refused as a digit below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    // Eight digits fill 32 bits, so the shifts below cannot push any out; leading zeros within
    // that length are accepted.
    if (i == text.size() || text.size() - i > 8) {
        *why = refused;
        return false;
    }
    uint32_t v = 0;
    for (; i < text.size(); ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) {
            *why = refused;
            return false;
        }
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (!ValidPolynomial(v)) {
        *why = refused;
        return false;
    }
    *p = v;
    return true;
}

bool StorePolynomial(unsigned slot, unsigned port, unsigned device, uint32_t p, REGSAM view, std::string* why) {
    if (!ValidPolynomial(p)) {
        *why = "not a checksum polynomial";
        return false;
    }
    plat::unique_hkey key;
    // The key is opened, not created, so a polynomial cannot be stored for an address that has no
    // entry.
    LONG rc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(slot, port, device).c_str(), 0, KEY_SET_VALUE | view,
                              key.put());
    if (rc != ERROR_SUCCESS) {
        *why = rc == ERROR_ACCESS_DENIED ? "access denied (run the tool as administrator)"
                                         : "the address has no serial settings";
        return false;
    }
    // 0x1ABCD becomes the bytes 50 01 CD AB 01.
    BYTE clear[kClearSize] = {kTag, kVersion, static_cast<BYTE>(p & 0xFF), static_cast<BYTE>((p >> 8) & 0xFF),
                              static_cast<BYTE>((p >> 16) & 0xFF)};
    DATA_BLOB in{kClearSize, clear};
    DATA_BLOB e = entropy();
    LocalBlob out;
    // The result is kept aside so that the clear bytes are wiped whether or not the encryption
    // worked.
    const BOOL sealed = ::CryptProtectData(&in, L"checksum polynomial", &e, nullptr, nullptr,
                                           CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.b);
    ::SecureZeroMemory(clear, sizeof clear);
    if (!sealed) {
        *why = "the system's data protection refused to encrypt it (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    rc = ::RegSetValueExA(key.get(), kPolynomialValue, 0, REG_BINARY, out.b.pbData, out.b.cbData);
    if (rc != ERROR_SUCCESS) {
        *why = "cannot write it (registry error " + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

bool ErasePolynomial(unsigned slot, unsigned port, unsigned device, REGSAM view) {
    plat::unique_hkey key;
    // When the entry cannot be opened for writing, the answer depends on whether a value can still
    // be seen: a missing entry counts as erased, a readable value does not.
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(slot, port, device).c_str(), 0, KEY_SET_VALUE | view,
                        key.put()) != ERROR_SUCCESS)
        return !PolynomialStored(slot, port, device, view);
    const LONG rc = ::RegDeleteValueA(key.get(), kPolynomialValue);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool PolynomialStored(unsigned slot, unsigned port, unsigned device, REGSAM view) {
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(slot, port, device).c_str(), 0, KEY_QUERY_VALUE | view,
                        key.put()) != ERROR_SUCCESS)
        return false;
    // With no buffers given this asks only whether the value exists; one of the wrong type or
    // damaged counts as stored too.
    return ::RegQueryValueExA(key.get(), kPolynomialValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

Secret LoadPolynomial(unsigned slot, unsigned port, unsigned device, uint32_t* p, std::string* why) {
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(slot, port, device).c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS)
        return Secret::None;
    BYTE blob[kMaxBlob];
    // size goes in as the buffer's capacity and comes back as the bytes stored. A value larger
    // than the buffer makes the query fail and ends as Unreadable.
    DWORD size = sizeof blob, type = REG_NONE;
    const LONG rc = ::RegQueryValueExA(key.get(), kPolynomialValue, nullptr, &type, blob, &size);
    // Tested before the other errors, because having no polynomial is an ordinary state and gives
    // no reason in *why.
    if (rc == ERROR_FILE_NOT_FOUND) return Secret::None;
    const char* again = ": configure it again on this machine (scaletool configure NAME --checksum-polynomial)";
    if (rc != ERROR_SUCCESS || type != REG_BINARY) {
        *why = std::string("the stored checksum polynomial is not of the form the scale tool writes") + again;
        return Secret::Unreadable;
    }
    DATA_BLOB in{size, blob};
    DATA_BLOB e = entropy();
    LocalBlob out;
    if (!::CryptUnprotectData(&in, nullptr, &e, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b)) {
        *why = "the stored checksum polynomial does not decrypt on this machine (error " +
               std::to_string(::GetLastError()) + ")" + again;
        return Secret::Unreadable;
    }
    const BYTE* c = out.b.pbData;
    // v stays 0 unless length, tag and version all match, so the one range check below refuses
    // both a foreign record and a bad number. The length is compared first, so no byte is read
    // from a shorter record.
    uint32_t v = 0;
    if (out.b.cbData == kClearSize && c[0] == kTag && c[1] == kVersion)
        v = static_cast<uint32_t>(c[2]) | (static_cast<uint32_t>(c[3]) << 8) | (static_cast<uint32_t>(c[4]) << 16);
    if (!ValidPolynomial(v)) {
        *why = std::string("the stored checksum polynomial is damaged") + again;
        return Secret::Unreadable;
    }
    *p = v;
    return Secret::Configured;
}

}  // namespace devconfig
