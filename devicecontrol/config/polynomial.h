// The checksum polynomial of a Dialog 06 scale: the scale maker's secret,
// which the POS needs for the scale's checksum dialogue. It is kept on the
// machine protected, never in the clear: encrypted with the system's data
// protection at machine scope (CryptProtectData with
// CRYPTPROTECT_LOCAL_MACHINE), so that the POS process of any user of this
// machine can read it while a copy of the registry, or of the value, is of
// no use elsewhere. It is stored as REG_BINARY "ChecksumPolynomial" beside
// the address's serial settings, in
// HKLM\SOFTWARE\VarnOpos\DeviceControl\Devices\ss-pp-dd. The scale tool
// writes it; the serial device reads it at the acquire. Nothing shows its clear form: the tools say only that one is
// configured, and no message repeats what was typed.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

namespace devconfig {

constexpr char kPolynomialValue[] = "ChecksumPolynomial";

// A checksum polynomial of 17 bits, its top bit (x^16) set: 10000 to 1FFFF
// in hexadecimal.
bool ValidPolynomial(uint32_t p);
// Hexadecimal text (an optional 0x before it) to a polynomial; false with a
// reason that does not repeat the text.
bool ParsePolynomial(const std::string& text, uint32_t* p, std::string* why);

// In the registry view (0: this process's), for the address's serial entry,
// which must exist. False with *why.
bool StorePolynomial(unsigned slot, unsigned port, unsigned device, uint32_t p, REGSAM view, std::string* why);
// Removes it; true when none is stored any more.
bool ErasePolynomial(unsigned slot, unsigned port, unsigned device, REGSAM view);
// Whether one is stored (it is not decrypted for this).
bool PolynomialStored(unsigned slot, unsigned port, unsigned device, REGSAM view = 0);

enum class Secret { None, Configured, Unreadable };
// The polynomial, decrypted, in this process's view. Unreadable (with why)
// when a value is stored that does not decrypt here: written on another
// machine, damaged, or not of this form.
Secret LoadPolynomial(unsigned slot, unsigned port, unsigned device, uint32_t* p, std::string* why);

}  // namespace devconfig
