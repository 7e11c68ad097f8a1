#include "config/config.h"
#include "platform/owners.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace devconfig {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct ProtocolEntry {
    Protocol id;
    const char* name;
    const LineDefaults* line;
    bool zeroCommand;
    bool computesPrice;
    bool checksumDialogue;
};

const ProtocolEntry kTable[] = {
    {Protocol::Ecr, "ecr", &kEcrLine, true, false, false},
    {Protocol::Stx, "stx", &kStxLine, true, false, false},
    {Protocol::Scanner, "scanner", &kScannerLine, false, false, false},
    {Protocol::Cas, "cas", &kCasLine, false, false, false},
    {Protocol::Continuous, "continuous", &kContinuousLine, false, false, false},
    {Protocol::Dialog04, "dialog04", &kDialog04Line, false, true, false},
    {Protocol::Dialog06, "dialog06", &kDialog06Line, false, true, true},
};

const ProtocolEntry& entry(Protocol p) {
    for (const ProtocolEntry& e : kTable)
        if (e.id == p) return e;
    return kTable[0];
}

// What a registry value read gave. Absent: the value is not there, and the
// caller may take a default; WrongType: it is there but cannot be this value.
enum class Read { Ok, Absent, WrongType, TooLong };

const char* type_name(DWORD type) {
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    case REG_NONE: return "REG_NONE";
    default: return "an unknown type";
    }
}

// The longest text value that can be meant ("continuous", "COM256", "7E1").
constexpr DWORD kMaxText = 64;

Read read_string(HKEY key, const char* name, std::string* out, DWORD* type) {
    char text[kMaxText + 1] = {};
    DWORD size = kMaxText;
    *type = REG_NONE;
    const LONG rc = ::RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(text), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return Read::Absent;
    if (rc == ERROR_MORE_DATA) return (*type == REG_SZ || *type == REG_EXPAND_SZ) ? Read::TooLong : Read::WrongType;
    if (rc != ERROR_SUCCESS) return Read::Absent;
    if (*type != REG_SZ && *type != REG_EXPAND_SZ) return Read::WrongType;
    text[kMaxText] = '\0';
    *out = text;
    return Read::Ok;
}

Read read_dword(HKEY key, const char* name, uint32_t* out, DWORD* type) {
    // Room for a larger value, so that a REG_QWORD or REG_SZ is told apart
    // from a DWORD rather than failing as "more data".
    BYTE data[16] = {};
    DWORD size = sizeof data;
    *type = REG_NONE;
    const LONG rc = ::RegQueryValueExA(key, name, nullptr, type, data, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return Read::Absent;
    if (rc == ERROR_MORE_DATA) return Read::WrongType;
    if (rc != ERROR_SUCCESS) return Read::Absent;
    if (*type != REG_DWORD || size != sizeof(DWORD)) return Read::WrongType;
    DWORD v = 0;
    static_assert(sizeof v == 4, "a registry DWORD is 4 bytes");
    for (int i = 3; i >= 0; --i) v = (v << 8) | data[i];
    *out = v;
    return Read::Ok;
}

std::string wrong_type(const char* name, DWORD type, const char* expected) {
    return std::string(name) + " is stored as " + type_name(type) + ", expected " + expected;
}

// One text value of the entry: false with *why when it is there and unusable,
// or absent while required.
bool text_value(HKEY key, const char* name, bool required, std::string* out, bool* present, std::string* why) {
    DWORD type = REG_NONE;
    *present = false;
    switch (read_string(key, name, out, &type)) {
    case Read::Ok: *present = true; return true;
    case Read::Absent:
        if (!required) return true;
        *why = std::string(name) + " missing";
        return false;
    case Read::WrongType: *why = wrong_type(name, type, "REG_SZ"); return false;
    case Read::TooLong: *why = std::string(name) + " is too long to be a setting"; return false;
    }
    return false;
}

bool dword_value(HKEY key, const char* name, uint32_t* out, bool* present, std::string* why) {
    DWORD type = REG_NONE;
    *present = false;
    switch (read_dword(key, name, out, &type)) {
    case Read::Ok: *present = true; return true;
    case Read::Absent: return true;
    case Read::WrongType:
    case Read::TooLong:
        *why = wrong_type(name, type, "REG_DWORD");
        return false;
    }
    return false;
}

bool read_entry(HKEY key, SerialSettings* s, std::string* why) {
    std::string text;
    bool present = false;
    if (!text_value(key, kComPortValue, true, &text, &present, why) || !ParseComPort(text, &s->comPort, why))
        return false;
    if (!text_value(key, kProtocolValue, true, &text, &present, why) || !ParseProtocol(text, &s->protocol, why))
        return false;
    ApplyDefaultLine(s->protocol, s);
    if (!text_value(key, kFramingValue, false, &text, &present, why)) return false;
    if (present && !ParseFraming(text, &s->dataBits, &s->parity, &s->stopBits, why)) return false;
    uint32_t v = 0;
    if (!dword_value(key, kBaudRateValue, &v, &present, why)) return false;
    if (present) {
        if (!CheckBaud(v, why)) return false;
        s->baudRate = v;
    }
    if (!dword_value(key, kReplyTimeoutValue, &v, &present, why)) return false;
    if (present) {
        if (!CheckReplyTimeout(v, why)) return false;
        s->replyTimeoutMs = v;
    }
    return true;
}

}  // namespace

const LineDefaults& DefaultLine(Protocol p) { return *entry(p).line; }

void ApplyDefaultLine(Protocol p, SerialSettings* s) {
    const LineDefaults& d = DefaultLine(p);
    s->baudRate = d.baudRate;
    s->dataBits = d.dataBits;
    s->parity = d.parity;
    s->stopBits = d.stopBits;
    s->replyTimeoutMs = d.replyTimeoutMs;
}

bool HasZeroCommand(Protocol p) { return entry(p).zeroCommand; }
bool ComputesPrice(Protocol p) { return entry(p).computesPrice; }
bool HasChecksumDialogue(Protocol p) { return entry(p).checksumDialogue; }

std::string DeviceSubkey(unsigned slot, unsigned port, unsigned device) {
    char text[32];
    std::snprintf(text, sizeof text, "Devices\\%02x-%02x-%02x", slot & 0xFFu, port & 0xFFu, device & 0xFFu);
    return text;
}

bool ParseComPort(const std::string& text, std::string* normalised, std::string* why) {
    const std::string t = lower(text);
    bool ok = t.size() > 3 && t.size() <= 6 && t.compare(0, 3, "com") == 0 && t[3] != '0';
    for (std::size_t i = 3; ok && i < t.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(t[i])) != 0;
    const long n = ok ? std::strtol(t.c_str() + 3, nullptr, 10) : 0;
    if (!ok || n < 1 || n > 256) {
        *why = "not a COM port name (COM1 to COM256): '" + text + "'";
        return false;
    }
    *normalised = "COM" + std::to_string(n);
    return true;
}

bool ParseProtocol(const std::string& text, Protocol* p, std::string* why) {
    const std::string t = lower(text);
    for (const ProtocolEntry& e : kTable) {
        if (t == e.name) {
            *p = e.id;
            return true;
        }
    }
    *why = "unknown protocol '" + text + "' (" + ProtocolNames() + ")";
    return false;
}

const char* ProtocolName(Protocol p) { return entry(p).name; }

const char* ProtocolNames() { return "ecr, stx, scanner, cas, continuous, dialog04 or dialog06"; }

bool ParseFraming(const std::string& text, uint8_t* dataBits, char* parity, uint8_t* stopBits, std::string* why) {
    const std::string t = lower(text);
    const bool ok = t.size() == 3 && t[0] >= '5' && t[0] <= '8' && std::string("neoms").find(t[1]) != std::string::npos &&
                    (t[2] == '1' || t[2] == '2');
    if (!ok) {
        *why = "bad framing '" + text + "' (data bits 5 to 8, parity N E O M S, stop bits 1 or 2, as in 7E1)";
        return false;
    }
    *dataBits = static_cast<uint8_t>(t[0] - '0');
    *parity = static_cast<char>(std::toupper(static_cast<unsigned char>(t[1])));
    *stopBits = static_cast<uint8_t>(t[2] - '0');
    return true;
}

std::string FramingText(const SerialSettings& s) {
    char text[4] = {static_cast<char>('0' + s.dataBits), s.parity, static_cast<char>('0' + s.stopBits), '\0'};
    return text;
}

bool CheckBaud(uint32_t baud, std::string* why) {
    static const uint32_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
    for (uint32_t r : kRates)
        if (r == baud) return true;
    *why = "unsupported baud rate " + std::to_string(baud) + " (300 to 115200, a standard rate)";
    return false;
}

bool CheckReplyTimeout(uint32_t ms, std::string* why) {
    if (ms >= 20 && ms <= 10000) return true;
    *why = "reply timeout " + std::to_string(ms) + " ms out of range (20 to 10000)";
    return false;
}

bool SimulatedScalesOn() {
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    uint32_t v = 0;
    DWORD type = REG_NONE;
    return read_dword(key.get(), kSimulatedValue, &v, &type) == Read::Ok && v == 1;
}

Lookup ReadSerial(unsigned slot, unsigned port, unsigned device, SerialSettings* out, std::string* why) {
    const std::string path = std::string(kControlKey) + "\\" + DeviceSubkey(slot, port, device);
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return Lookup::NotConfigured;
    SerialSettings s;
    if (!read_entry(key.get(), &s, why)) return Lookup::Invalid;
    *out = s;
    return Lookup::Configured;
}

}  // namespace devconfig
