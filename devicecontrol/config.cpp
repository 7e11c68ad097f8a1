#include "config.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace devconfig {
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool read_string(HKEY key, const char* name, std::string* out) {
    char text[64] = {};
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    text[sizeof text - 1] = '\0';
    *out = text;
    return true;
}

bool read_dword(HKEY key, const char* name, uint32_t* out) {
    DWORD v = 0, size = sizeof v, type = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return false;
    *out = v;
    return true;
}

}  // namespace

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
    if (t == "ecr") *p = Protocol::Ecr;
    else if (t == "stx") *p = Protocol::Stx;
    else {
        *why = "unknown protocol '" + text + "' (ecr or stx)";
        return false;
    }
    return true;
}

const char* ProtocolName(Protocol p) { return p == Protocol::Stx ? "stx" : "ecr"; }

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
    static const uint32_t kRates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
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
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    uint32_t v = 0;
    const bool on = read_dword(key, kSimulatedValue, &v) && v == 1;
    ::RegCloseKey(key);
    return on;
}

Lookup ReadSerial(unsigned slot, unsigned port, unsigned device, SerialSettings* out, std::string* why) {
    const std::string path = std::string(kControlKey) + "\\" + DeviceSubkey(slot, port, device);
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return Lookup::NotConfigured;
    SerialSettings s;
    std::string text;
    Lookup result = Lookup::Configured;
    if (!read_string(key, "ComPort", &text)) {
        *why = "ComPort missing";
        result = Lookup::Invalid;
    } else if (!ParseComPort(text, &s.comPort, why)) {
        result = Lookup::Invalid;
    } else if (!read_string(key, "Protocol", &text)) {
        *why = "Protocol missing";
        result = Lookup::Invalid;
    } else if (!ParseProtocol(text, &s.protocol, why)) {
        result = Lookup::Invalid;
    } else {
        if (read_string(key, "Framing", &text) && !ParseFraming(text, &s.dataBits, &s.parity, &s.stopBits, why))
            result = Lookup::Invalid;
        uint32_t v;
        if (result == Lookup::Configured && read_dword(key, "BaudRate", &v)) {
            if (CheckBaud(v, why)) s.baudRate = v;
            else result = Lookup::Invalid;
        }
        if (result == Lookup::Configured && read_dword(key, "ReplyTimeoutMs", &v)) {
            if (CheckReplyTimeout(v, why)) s.replyTimeoutMs = v;
            else result = Lookup::Invalid;
        }
    }
    ::RegCloseKey(key);
    if (result == Lookup::Configured) *out = s;
    return result;
}

}  // namespace devconfig
