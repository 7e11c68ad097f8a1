#include "devicekey.h"
#include "platform/owners.h"
#include "wire/serialerrors.h"
#include "wire/poswire.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

namespace scaletool {

const char kDefaultServiceObject[] = "VARNOPOS.SCALE.SO";

namespace {

const char* const kValueNames[] = {"slotNumber",   "portNumber", "deviceNumber",   "weightMode",
                                   "ZeroScale",    "RemoteDisplayAttached", "VarnCompatible", "UposVersion",
                                   "PriceDecimals", "MinimumWeight"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string key_path(const std::string& name) { return std::string(kScaleKeyRoot) + "\\" + name; }

RegResult from_error(LONG rc) {
    switch (rc) {
    case ERROR_SUCCESS: return RegResult::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return RegResult::NotFound;
    case ERROR_ACCESS_DENIED: return RegResult::Denied;
    default: return RegResult::Failed;
    }
}

bool too_long(const char* valueName, const std::string& text, std::string* why) {
    if (text.size() <= kMaxValueChars) return false;
    *why = std::string(valueName) + " '" + text + "' is too long: the service object reads at most " +
           std::to_string(kMaxValueChars) + " characters";
    return true;
}

LONG set_text(HKEY key, const char* name, const std::string& text) {
    return ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
}

// Reads a value as text; non-text values report isText false.
void read_value(HKEY key, const char* name, DeviceEntry::Value* v) {
    v->name = name;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
    v->present = true;
    std::string buf(size + 1, '\0');
    DWORD got = size;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&buf[0]), &got) != ERROR_SUCCESS)
        return;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        v->isText = true;
        buf.resize(std::strlen(buf.c_str()));
        v->text = buf;
    } else if (type == REG_DWORD && got == 4) {
        DWORD d;
        std::memcpy(&d, buf.data(), 4);
        v->text = std::to_string(d);
    }
}

}  // namespace

bool CheckDeviceName(const std::string& name, std::string* why) {
    if (name.empty()) {
        *why = "the device name is empty";
        return false;
    }
    if (name.find('\\') != std::string::npos) {
        *why = "the device name '" + name + "' contains a backslash";
        return false;
    }
    // A registry key name holds at most 255 characters.
    if (name.size() > 255) {
        *why = "the device name is longer than 255 characters";
        return false;
    }
    return true;
}

bool ParseAddress(const char* valueName, const std::string& input, EntryValue* out, std::string* why) {
    if (too_long(valueName, input, why)) return false;
    std::string digits = input;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    if (digits.empty()) {
        *why = std::string(valueName) + " '" + input + "' is not a hexadecimal number";
        return false;
    }
    unsigned long v = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *why = std::string(valueName) + " '" + input + "' is not a hexadecimal number";
            return false;
        }
        v = v * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                    ? c - '0'
                                                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        if (v > 0xff) break;
    }
    if (v > 0xff) {
        *why = std::string(valueName) + " '" + input +
               "' is out of range: it must fit one byte (0 to ff), as device notifications carry it in one byte";
        return false;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%lx", v);
    out->present = true;
    out->text = buf;
    return true;
}

bool ParseWeightMode(const std::string& input, EntryValue* out, std::string* why) {
    std::string l = lower(input);
    if (l == "kg" || l == "kilogram") {
        out->text = "1";
    } else if (l == "lb" || l == "pound") {
        out->text = "0";
    } else {
        *why = "weightMode '" + input + "' must be kg or lb";
        return false;
    }
    out->present = true;
    return true;
}

namespace {
// The switches take 0/1 and true/false alike: 1 for on, 0 for off, -1 for
// anything else.
int switch_value(const std::string& input) {
    const std::string l = lower(input);
    if (l == "1" || l == "true") return 1;
    if (l == "0" || l == "false") return 0;
    return -1;
}
}  // namespace

bool ParseZeroScale(const std::string& input, EntryValue* out, std::string* why) {
    const int v = switch_value(input);
    if (v < 0) {
        *why = "ZeroScale '" + input + "' must be 0 or 1 (or false or true)";
        return false;
    }
    out->present = true;
    out->text = v ? "1" : "0";
    return true;
}

bool ParseTrueFalse(const char* valueName, const std::string& input, EntryValue* out, std::string* why) {
    // The service object recognises exactly "true" and "TRUE"; anything else
    // reads as false, so the tool stores lower-case words only.
    const int v = switch_value(input);
    if (v < 0) {
        *why = std::string(valueName) + " '" + input + "' must be true or false (or 1 or 0)";
        return false;
    }
    out->present = true;
    out->text = v ? "true" : "false";
    return true;
}

// The UnifiedPOS level of an entry (UposVersion). The service object opens
// an entry at 1.13 or 1.14 only for the exact texts "1.13" and "1.14";
// anything else but "1.7" it reads as 1.7 too, which the listing points out.
namespace {
const char kLevel114[] = "1.14";
const char kLevel113[] = "1.13";
const char kLevel17[] = "1.7";

bool LevelUnderstood(const DeviceEntry& e, std::string* problem) {
    const DeviceEntry::Value* v = e.Find("UposVersion");
    if (!v || !v->present) return true;
    if (v->isText && (v->text == kLevel114 || v->text == kLevel113 || v->text == kLevel17)) return true;
    *problem = "UposVersion '" + v->text + "' is " + (v->isText ? "not 1.14, 1.13 or 1.7" : "not text") +
               ", so the service object opens the entry at 1.7";
    return false;
}
}  // namespace

bool ParseUposVersion(const std::string& input, EntryValue* out, std::string* why) {
    if (input != kLevel114 && input != kLevel113 && input != kLevel17) {
        *why = "UposVersion '" + input + "' must be 1.14, 1.13 or 1.7";
        return false;
    }
    out->present = true;
    out->text = input;
    return true;
}

bool ParsePriceDecimals(const std::string& input, EntryValue* out, std::string* why) {
    if (input.size() != 1 || input[0] < '0' || input[0] > '4') {
        *why = "PriceDecimals '" + input + "' must be 0 to 4 (the currency's decimals)";
        return false;
    }
    out->present = true;
    out->text = input;
    return true;
}

bool ParseMinimumWeight(const std::string& input, EntryValue* out, std::string* why) {
    bool digits = !input.empty() && input.size() <= kMaxValueChars;
    for (char c : input) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        *why = "MinimumWeight '" + input + "' must be a whole number of thousandths of the weight unit "
               "(grams on a kilogram entry), at most " + std::to_string(kMaxValueChars) + " digits";
        return false;
    }
    out->present = true;
    out->text = input;
    return true;
}

std::string DeviceEntry::Level(std::string* source) const {
    std::string unused;
    if (!source) source = &unused;
    const Value* v = Find("UposVersion");
    if (!v || !v->present) {
        *source = "no UposVersion value";
        return kLevel17;
    }
    if (!LevelUnderstood(*this, source)) return kLevel17;
    *source = "UposVersion " + v->text;
    return v->text;
}

const DeviceEntry::Value* DeviceEntry::Find(const char* valueName) const {
    for (const Value& v : values)
        if (v.name == valueName) return &v;
    return nullptr;
}

std::string DeviceEntry::Problems() const {
    std::vector<std::string> p;
    if (!hasDefault || serviceObject.empty()) p.push_back("no service object named (default value empty)");
    for (const char* n : {"slotNumber", "portNumber", "deviceNumber"}) {
        const Value* v = Find(n);
        if (!v || !v->present) {
            p.push_back(std::string(n) + " missing");
            continue;
        }
        std::string why;
        EntryValue ev{n};
        if (!v->isText)
            p.push_back(std::string(n) + " is not text");
        else if (!ParseAddress(n, v->text, &ev, &why))
            p.push_back(why);
    }
    for (std::size_t i = 3; i < values.size(); ++i) {
        const Value& v = values[i];
        if (v.present && v.isText && v.text.size() > kMaxValueChars)
            p.push_back(v.name + " longer than " + std::to_string(kMaxValueChars) + " characters (ignored)");
    }
    std::string levelProblem;
    if (!LevelUnderstood(*this, &levelProblem)) p.push_back(levelProblem);
    std::string out;
    for (const std::string& s : p) out += (out.empty() ? "" : "; ") + s;
    return out;
}

RegResult ReadEntry(const std::string& name, DeviceEntry* out, REGSAM view) {
    plat::unique_hkey key;
    LONG rc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ | view, key.put());
    if (rc != ERROR_SUCCESS) return from_error(rc);
    out->name = name;
    DeviceEntry::Value def;
    read_value(key.get(), "", &def);
    out->hasDefault = def.present && def.isText;
    out->serviceObject = def.text;
    out->values.clear();
    for (const char* n : kValueNames) {
        DeviceEntry::Value v;
        read_value(key.get(), n, &v);
        out->values.push_back(v);
    }
    return RegResult::Ok;
}

RegResult ListEntries(std::vector<std::string>* names) {
    names->clear();
    plat::unique_hkey key;
    LONG rc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kScaleKeyRoot, 0, KEY_READ, key.put());
    if (rc != ERROR_SUCCESS) return from_error(rc);
    for (DWORD i = 0;; ++i) {
        char buf[256];
        DWORD len = sizeof buf;
        rc = ::RegEnumKeyExA(key.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return from_error(rc);
        names->emplace_back(buf, len);
    }
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return RegResult::Ok;
}

RegResult WriteEntry(const std::string& name, const EntryChanges& c, bool* created, REGSAM view) {
    plat::unique_hkey key;
    DWORD disposition = 0;
    LONG rc = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE | view, nullptr, key.put(), &disposition);
    if (rc != ERROR_SUCCESS) return from_error(rc);
    *created = disposition == REG_CREATED_NEW_KEY;

    auto write = [&](const EntryValue& v, const char* fallback) -> LONG {
        if (v.present) return set_text(key.get(), v.name, v.text);
        if (fallback) {
            DWORD type, size;
            if (::RegQueryValueExA(key.get(), v.name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                return set_text(key.get(), v.name, fallback);
        }
        return ERROR_SUCCESS;
    };

    std::string so = c.serviceObject;
    if (so.empty()) {
        DWORD type, size;
        if (::RegQueryValueExA(key.get(), "", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size <= 1)
            so = kDefaultServiceObject;
    }
    if (!so.empty() && (rc = set_text(key.get(), "", so)) != ERROR_SUCCESS) return from_error(rc);
    for (const EntryValue* v : {&c.slot, &c.port, &c.device})
        if ((rc = write(*v, "0")) != ERROR_SUCCESS) return from_error(rc);
    for (const EntryValue* v : {&c.weightMode, &c.zeroScale, &c.remoteDisplay, &c.varnCompatible, &c.uposVersion,
                                &c.priceDecimals, &c.minimumWeight})
        if ((rc = write(*v, nullptr)) != ERROR_SUCCESS) return from_error(rc);
    return RegResult::Ok;
}

RegResult RemoveEntry(const std::string& name, REGSAM view) {
    return from_error(::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), view, 0));
}

namespace {
std::string serial_path(unsigned slot, unsigned port, unsigned device) {
    return std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(slot, port, device);
}

LONG set_dword(HKEY key, const char* name, DWORD v) {
    return ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

}  // namespace

bool EntryAddress(const DeviceEntry& e, unsigned out[3]) {
    const char* names[3] = {"slotNumber", "portNumber", "deviceNumber"};
    for (int i = 0; i < 3; ++i) {
        const DeviceEntry::Value* v = e.Find(names[i]);
        if (!v || !v->present || !v->isText || v->text.empty()) return false;
        char* end = nullptr;
        const unsigned long n = std::strtoul(v->text.c_str(), &end, 16);
        if (*end != '\0' || n > 0xFF) return false;
        out[i] = static_cast<unsigned>(n);
    }
    return true;
}

devconfig::SerialSettings UsualLine(devconfig::Protocol p) {
    devconfig::SerialSettings s;
    s.protocol = p;
    devconfig::ApplyDefaultLine(p, &s);
    return s;
}

namespace {

// The serial values and the registry type the control reads each as.
struct SerialValue {
    const char* name;
    DWORD type;  // REG_SZ (or REG_EXPAND_SZ) or REG_DWORD
};
const SerialValue kSerialValues[] = {{"ComPort", REG_SZ},       {"Protocol", REG_SZ}, {"BaudRate", REG_DWORD},
                                     {"Framing", REG_SZ},       {"ReplyTimeoutMs", REG_DWORD}};

bool has_value(HKEY key, const char* name) {
    return ::RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The value's registry type, 0 when it is missing.
DWORD value_type(HKEY key, const char* name, DWORD* size) {
    DWORD type = 0;
    *size = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, nullptr, size) != ERROR_SUCCESS) return 0;
    return type;
}

const char* type_name(DWORD type) {
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_BINARY: return "REG_BINARY";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "another type";
    }
}

// The protocol an existing entry names (for the usual settings of the values
// it lacks); ecr when it names none the tool knows.
devconfig::Protocol stored_protocol(HKEY key) {
    char text[32] = {};
    DWORD size = sizeof text - 1, type = 0;
    devconfig::Protocol p = devconfig::Protocol::Ecr;
    std::string why;
    if (::RegQueryValueExA(key, "Protocol", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        text[sizeof text - 1] = '\0';
        devconfig::ParseProtocol(text, &p, &why);
    }
    return p;
}

}  // namespace

RegResult WriteSerialEntry(unsigned slot, unsigned port, unsigned device, const SerialChanges& c, REGSAM view) {
    plat::unique_hkey key;
    LONG rc = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, serial_path(slot, port, device).c_str(), 0, nullptr, 0,
                                KEY_READ | KEY_WRITE | view, nullptr, key.put(), nullptr);
    if (rc != ERROR_SUCCESS) return from_error(rc);
    const devconfig::Protocol protocol = c.hasProtocol ? c.protocol : stored_protocol(key.get());
    devconfig::SerialSettings line = UsualLine(protocol);
    if (c.hasFraming) {
        line.dataBits = c.dataBits;
        line.parity = c.parity;
        line.stopBits = c.stopBits;
    }
    // Each value: written when given, set to the usual one when missing,
    // otherwise left as it stands.
    auto text = [&](const char* name, bool given, const std::string& v) -> LONG {
        if (!given && has_value(key.get(), name)) return ERROR_SUCCESS;
        return set_text(key.get(), name, v);
    };
    auto dword = [&](const char* name, bool given, DWORD v) -> LONG {
        if (!given && has_value(key.get(), name)) return ERROR_SUCCESS;
        return set_dword(key.get(), name, v);
    };
    if ((rc = text("ComPort", !c.comPort.empty(), c.comPort)) != ERROR_SUCCESS ||
        (rc = text("Protocol", c.hasProtocol, devconfig::ProtocolName(protocol))) != ERROR_SUCCESS ||
        (rc = dword("BaudRate", c.hasBaud, c.hasBaud ? c.baudRate : line.baudRate)) != ERROR_SUCCESS ||
        (rc = text("Framing", c.hasFraming, devconfig::FramingText(line))) != ERROR_SUCCESS ||
        (rc = dword("ReplyTimeoutMs", c.hasReplyTimeout, c.hasReplyTimeout ? c.replyTimeoutMs : line.replyTimeoutMs)) !=
            ERROR_SUCCESS)
        return from_error(rc);
    key.reset();
    std::string why;
    if (c.hasPolynomial && !devconfig::StorePolynomial(slot, port, device, c.polynomial, view, &why))
        return RegResult::Failed;
    if (c.removePolynomial && !devconfig::ErasePolynomial(slot, port, device, view)) return RegResult::Failed;
    return RegResult::Ok;
}

bool StoredSerialProtocol(unsigned slot, unsigned port, unsigned device, REGSAM view, devconfig::Protocol* p) {
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, serial_path(slot, port, device).c_str(), 0, KEY_READ | view, key.put()) !=
        ERROR_SUCCESS)
        return false;
    char text[32] = {};
    DWORD size = sizeof text - 1, type = 0;
    std::string why;
    if (::RegQueryValueExA(key.get(), "Protocol", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    text[sizeof text - 1] = '\0';
    return devconfig::ParseProtocol(text, p, &why);
}

bool PolynomialConfigured(const DeviceEntry& e) {
    unsigned a[3];
    return EntryAddress(e, a) && devconfig::PolynomialStored(a[0], a[1], a[2]);
}

bool SerialEntryExists(unsigned slot, unsigned port, unsigned device, REGSAM view) {
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, serial_path(slot, port, device).c_str(), 0, KEY_READ | view, key.put()) !=
        ERROR_SUCCESS)
        return false;
    return has_value(key.get(), "ComPort");
}

std::string SerialProblem(const DeviceEntry& e) {
    unsigned a[3];
    if (!EntryAddress(e, a)) return {};
    plat::unique_hkey key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, serial_path(a[0], a[1], a[2]).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        return {};
    const std::string prefix = "the serial settings are refused (error " + std::to_string(SER_ERR_CONFIG) + "): ";
    for (const SerialValue& v : kSerialValues) {
        DWORD size = 0;
        const DWORD type = value_type(key.get(), v.name, &size);
        if (type == 0) continue;  // missing: the control's own rule (required, or the usual setting)
        const bool text = type == REG_SZ || type == REG_EXPAND_SZ;
        const bool ok = v.type == REG_SZ ? text : type == REG_DWORD && size == sizeof(DWORD);
        if (!ok)
            return prefix + v.name + " is stored as " + type_name(type) + ", not " +
                   (v.type == REG_SZ ? "REG_SZ" : "REG_DWORD");
    }
    devconfig::SerialSettings s;
    std::string why;
    if (devconfig::ReadSerial(a[0], a[1], a[2], &s, &why) == devconfig::Lookup::Invalid) return prefix + why;
    return {};
}

RegResult RemoveSerialEntry(unsigned slot, unsigned port, unsigned device, REGSAM view) {
    return from_error(::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, serial_path(slot, port, device).c_str(), view, 0));
}

std::string DescribeDevice(const DeviceEntry& e) {
    unsigned a[3];
    if (!EntryAddress(e, a)) return {};
    devconfig::SerialSettings s;
    std::string why;
    switch (devconfig::ReadSerial(a[0], a[1], a[2], &s, &why)) {
    case devconfig::Lookup::Configured:
        return "serial scale on " + s.comPort + ", protocol " + devconfig::ProtocolName(s.protocol) + ", " +
               std::to_string(s.baudRate) + " " + devconfig::FramingText(s) + ", reply timeout " +
               std::to_string(s.replyTimeoutMs) + " ms";
    case devconfig::Lookup::Invalid:
        return "serial scale, but its settings cannot work (see the problem)";
    case devconfig::Lookup::NotConfigured:
        break;
    }
    if (devconfig::SimulatedScalesOn()) return "simulated scale (SimulatedScales is on for this machine)";
    return "none configured for this address (the scale cannot open: device error 317)";
}

std::string AddressText(const unsigned a[3]) {
    char text[16];
    std::snprintf(text, sizeof text, "%x:%x:%x", a[0] & 0xFFu, a[1] & 0xFFu, a[2] & 0xFFu);
    return text;
}

std::vector<std::string> EntriesAtAddress(const unsigned a[3], const std::string& except, REGSAM view) {
    std::vector<std::string> out;
    plat::unique_hkey root;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kScaleKeyRoot, 0, KEY_READ | view, root.put()) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD len = sizeof name;
        if (::RegEnumKeyExA(root.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string entry(name, len);
        if (lower(entry) == lower(except)) continue;
        DeviceEntry e;
        unsigned other[3];
        if (ReadEntry(entry, &e, view) == RegResult::Ok && EntryAddress(e, other) && other[0] == a[0] &&
            other[1] == a[1] && other[2] == a[2])
            out.push_back(entry);
    }
    std::sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) { return lower(x) < lower(y); });
    return out;
}

std::vector<PortUser> OtherUsersOfPort(const std::string& comPort, const unsigned except[3], REGSAM view) {
    std::vector<PortUser> out;
    plat::unique_hkey devices;
    const std::string path = std::string(devconfig::kControlKey) + "\\Devices";
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, devices.put()) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD len = sizeof name;
        if (::RegEnumKeyExA(devices.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        unsigned a[3];
        char tail = 0;
        if (std::sscanf(name, "%2x-%2x-%2x%c", &a[0], &a[1], &a[2], &tail) != 3) continue;
        if (a[0] == except[0] && a[1] == except[1] && a[2] == except[2]) continue;
        plat::unique_hkey key;
        if (::RegOpenKeyExA(devices.get(), name, 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) continue;
        char text[64] = {};
        DWORD size = sizeof text - 1, type = 0;
        if (::RegQueryValueExA(key.get(), devconfig::kComPortValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
                ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            continue;
        std::string port, why;
        if (!devconfig::ParseComPort(text, &port, &why) || port != comPort) continue;
        PortUser u{{a[0], a[1], a[2]}, EntriesAtAddress(a, std::string(), view)};
        out.push_back(u);
    }
    return out;
}

std::string DescribePortUser(const PortUser& u) {
    if (u.entries.empty()) return "address " + AddressText(u.address) + ", which no entry uses";
    std::string names;
    for (const std::string& n : u.entries) names += (names.empty() ? "" : ", ") + n;
    return names + " (address " + AddressText(u.address) + ")";
}

std::string ComPortProblem(const std::string& comPort) {
    const std::wstring name(comPort.begin(), comPort.end());
    // A port the system lists is there; no need to open it.
    wchar_t target[512];
    if (::QueryDosDeviceW(name.c_str(), target, sizeof target / sizeof target[0]) != 0) return {};
    // Not listed (a port made by a driver that does not list it): opened and
    // closed again at once, which tells whether it is there.
    plat::unique_file port(::CreateFileW((L"\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    if (port) return {};
    const DWORD e = ::GetLastError();
    switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return {};  // held by a program: it is there
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return comPort + " cannot be opened: no such port";
    default: return comPort + " cannot be opened (Windows error " + std::to_string(e) + ")";
    }
}

std::vector<std::string> DeviceProblems(const DeviceEntry& e) {
    std::vector<std::string> out;
    unsigned a[3];
    if (!EntryAddress(e, a)) return out;
    devconfig::SerialSettings s;
    std::string why;
    switch (devconfig::ReadSerial(a[0], a[1], a[2], &s, &why)) {
    case devconfig::Lookup::Configured: {
        const std::string port = ComPortProblem(s.comPort);
        if (!port.empty()) out.push_back(port);
        for (const PortUser& u : OtherUsersOfPort(s.comPort, a))
            out.push_back(s.comPort + " is also the port of " + DescribePortUser(u) +
                          ": only one of them can hold it at a time");
        break;
    }
    case devconfig::Lookup::Invalid:
        break;  // SerialProblem names it
    case devconfig::Lookup::NotConfigured:
        if (!devconfig::SimulatedScalesOn())
            out.push_back("no scale is configured at address " + AddressText(a) +
                          ": it has no serial settings and the simulated scales are off (the service object's open "
                          "fails with device error " + std::to_string(POS_ERR_OFFLINE) + ", offline)");
        break;
    }
    return out;
}

std::vector<std::string> EntryProblems(const DeviceEntry& e) {
    std::vector<std::string> out;
    const std::string values = e.Problems();
    if (!values.empty()) out.push_back(values);
    const std::string serial = SerialProblem(e);
    if (!serial.empty()) out.push_back(serial);
    for (const std::string& p : DeviceProblems(e)) out.push_back(p);
    return out;
}

std::string RegResultText(RegResult r) {
    switch (r) {
    case RegResult::Ok: return "done";
    case RegResult::NotFound: return "not found";
    case RegResult::Denied: return "access denied (run the tool as administrator)";
    default: return "registry error";
    }
}

}  // namespace scaletool
