// The scale's device entry: HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\Scale\NAME,
// whose default value names the service object and whose text values the
// service object reads at open. Every value is checked here against what the
// service object can read: at most 9 characters (it reads into a 10-byte
// buffer), address values in hexadecimal that fit one byte (device
// notifications carry each of them in one byte).
#pragma once
#include "config/config.h"
#include "config/polynomial.h"
#include "wire/names.h"
#include <windows.h>
#include <string>
#include <vector>

namespace scaletool {

extern const char kDefaultServiceObject[];

constexpr std::size_t kMaxValueChars = 9;

// One value the tool writes: registry name and text, or absent.
struct EntryValue {
    const char* name;
    bool present = false;
    std::string text;
};

// What configure changes; only the set fields are written.
struct EntryChanges {
    std::string serviceObject;  // default value; empty = keep (or the default for a new entry)
    EntryValue slot{"slotNumber"};
    EntryValue port{"portNumber"};
    EntryValue device{"deviceNumber"};
    EntryValue weightMode{"weightMode"};
    EntryValue zeroScale{"ZeroScale"};
    EntryValue remoteDisplay{"RemoteDisplayAttached"};
    EntryValue varnCompatible{"VarnCompatible"};
    EntryValue uposVersion{"UposVersion"};
    EntryValue priceDecimals{"PriceDecimals"};
    EntryValue minimumWeight{"MinimumWeight"};
};

// Checks a device name: not empty, no backslash, no longer than a registry key name.
bool CheckDeviceName(const std::string& name, std::string* why);

// Each parser fills the value's text as it will be stored, or explains why
// the input is refused (the message names the value).
bool ParseAddress(const char* valueName, const std::string& input, EntryValue* out, std::string* why);
bool ParseWeightMode(const std::string& input, EntryValue* out, std::string* why);
bool ParseZeroScale(const std::string& input, EntryValue* out, std::string* why);
bool ParseTrueFalse(const char* valueName, const std::string& input, EntryValue* out, std::string* why);
// The UnifiedPOS level: exactly "1.14", "1.13" or "1.7".
bool ParseUposVersion(const std::string& input, EntryValue* out, std::string* why);
// A checkout scale's currency decimals, 0 to 4.
bool ParsePriceDecimals(const std::string& input, EntryValue* out, std::string* why);
// The scale's minimum weight in the entry's thousandths.
bool ParseMinimumWeight(const std::string& input, EntryValue* out, std::string* why);

// A device entry as found in the registry.
struct DeviceEntry {
    std::string name;
    bool hasDefault = false;
    std::string serviceObject;  // the default value
    struct Value {
        std::string name;
        bool present = false;
        bool isText = false;
        std::string text;
    };
    std::vector<Value> values;  // the values the service object reads, in a fixed order
    const Value* Find(const char* valueName) const;
    // The level the service object opens the entry at: "1.14", "1.13" or "1.7",
    // with why ("UposVersion 1.13", "no UposVersion value", ...) in *source.
    std::string Level(std::string* source = nullptr) const;
    // What the service object would not accept, as one sentence; empty when fine.
    std::string Problems() const;
};

enum class RegResult { Ok, NotFound, Denied, Failed };

// Reads the entry NAME; NotFound when there is no such key.
RegResult ReadEntry(const std::string& name, DeviceEntry* out, REGSAM view = 0);
// The names of all scale entries, sorted case-insensitively.
RegResult ListEntries(std::vector<std::string>* names);
// Creates or updates the entry. A new entry gets the default service object
// and address values 0 where none is given. *created tells which happened.
// view: KEY_WOW64_32KEY or KEY_WOW64_64KEY for one registry view (the
// 32-bit and 64-bit Control Objects read their own), 0 for the process's own.
RegResult WriteEntry(const std::string& name, const EntryChanges& changes, bool* created, REGSAM view = 0);
RegResult RemoveEntry(const std::string& name, REGSAM view = 0);

std::string RegResultText(RegResult r);

// The device access control's entry for a device address: a serial scale
// (HKLM\SOFTWARE\VarnOpos\DeviceControl\Devices\ss-pp-dd). view as above.
//
// What configure changes in it: only the settings given are written. A
// setting the entry lacks (a new entry) gets the usual one of the entry's
// protocol; every other setting is kept as it stands, even one the control
// refuses (list shows it as a problem).
struct SerialChanges {
    std::string comPort;  // empty: keep
    bool hasProtocol = false;
    devconfig::Protocol protocol = devconfig::Protocol::Ecr;
    bool hasBaud = false;
    uint32_t baudRate = 0;
    bool hasFraming = false;
    uint8_t dataBits = 0;
    char parity = 'N';
    uint8_t stopBits = 1;
    bool hasReplyTimeout = false;
    uint32_t replyTimeoutMs = 0;
    // A Dialog 06 scale's checksum polynomial: stored protected
    // (config/polynomial.h), or removed; neither: kept.
    bool hasPolynomial = false;
    uint32_t polynomial = 0;
    bool removePolynomial = false;
};
RegResult WriteSerialEntry(unsigned slot, unsigned port, unsigned device, const SerialChanges& c, REGSAM view = 0);
RegResult RemoveSerialEntry(unsigned slot, unsigned port, unsigned device, REGSAM view = 0);
// Whether the address has a serial entry (with a ComPort value) in the view.
bool SerialEntryExists(unsigned slot, unsigned port, unsigned device, REGSAM view = 0);
// The protocol the address's serial entry names in the view; false when it
// names none the tool knows.
bool StoredSerialProtocol(unsigned slot, unsigned port, unsigned device, REGSAM view, devconfig::Protocol* p);
// Whether the entry's serial scale has a checksum polynomial stored (this
// process's view); the polynomial itself is never read for this.
bool PolynomialConfigured(const DeviceEntry& e);
// The line settings a new serial entry of this protocol gets.
devconfig::SerialSettings UsualLine(devconfig::Protocol p);
// The entry's address (slot, port, device); false when a value is missing or unreadable.
bool EntryAddress(const DeviceEntry& e, unsigned out[3]);
// What answers the entry's address: the serial settings, the simulated
// scale, or nothing (PosOpen then fails as for a device that is not there).
// Empty when the entry's address cannot be read.
std::string DescribeDevice(const DeviceEntry& e);
// A serial entry the control refuses at open, as "error N: why" (N is the
// error number the control reports); empty when there is none or it is fine.
std::string SerialProblem(const DeviceEntry& e);

// --- Entries that share a scale, and what keeps an entry's scale from opening

// An address as the tools write it (hexadecimal, as in the registry): "1f:2:0".
std::string AddressText(const unsigned a[3]);
// The other entries (sorted, without `except`) whose address is a, in the view.
std::vector<std::string> EntriesAtAddress(const unsigned a[3], const std::string& except, REGSAM view = 0);
// The serial entry of another address that names the same COM port.
struct PortUser {
    unsigned address[3];
    std::vector<std::string> entries;  // the device entries at that address
};
// The serial entries of addresses other than `except` whose ComPort is
// comPort (as ParseComPort writes it), in the view.
std::vector<PortUser> OtherUsersOfPort(const std::string& comPort, const unsigned except[3], REGSAM view = 0);
// "Scale2 (address 1:3:0)", or "address 1:3:0, which no entry uses".
std::string DescribePortUser(const PortUser& u);
// Why the COM port cannot be opened, "COM12 cannot be opened: no such
// port"; empty when it can, or when another program holds it (it is there).
std::string ComPortProblem(const std::string& comPort);
// What keeps the scale behind the entry from working, beyond its own values
// and refused settings, one sentence each: its COM port cannot be opened;
// a serial entry of another address names the same port; nothing answers
// its address (no serial settings while the simulated scales are off).
std::vector<std::string> DeviceProblems(const DeviceEntry& e);
// Every problem of the entry, as list and info print them after "problem: ".
std::vector<std::string> EntryProblems(const DeviceEntry& e);

}  // namespace scaletool
