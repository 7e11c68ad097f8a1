// configure and list: the device entries in the registry.
#include "commands.h"
#include "devicekey.h"
#include "platform/opos.h"
#include <algorithm>
#include <cstdio>
#include <objbase.h>
#include <cstdlib>

namespace scaletool {
namespace {

const char kConfigureHelp[] =
    "usage: scaletool configure NAME [options]\n"
    "       scaletool configure NAME --remove\n"
    "Creates or changes the device entry NAME under\n"
    "HKLM\\" VARNOPOS_SCALE_KEY_ROOT ", which the service object reads at open.\n"
    "Only the values given are changed; a new entry gets address 0/0/0 where none is given.\n"
    "  --slot HEX             slot number, hexadecimal 0..ff\n"
    "  --port HEX             port number, hexadecimal 0..ff\n"
    "  --device HEX           device number, hexadecimal 0..ff\n"
    "  --weight-mode kg|lb    weighing unit (weightMode 1 = kilogram, 0 = pound)\n"
    "  --zero-scale 0|1       whether ZeroScale is allowed (ZeroScale; also true|false)\n"
    "  --remote-display true|false   a remote display is attached (RemoteDisplayAttached;\n"
    "                         also 0|1)\n"
    "  --varn-compatible true|false  a read that times out gives weight 0 instead of\n"
    "                         OPOS_E_TIMEOUT (VarnCompatible)\n"
    "  --service-object PROGID  the service object (default VARNOPOS.SCALE.SO)\n"
    "  --upos 1.14|1.13|1.7   the UnifiedPOS level the service object opens at (UposVersion;\n"
    "                         1.13 adds live weight, StatusNotify and ZeroValid; 1.14 adds the\n"
    "                         price calculation's methods; default 1.7)\n"
    "  --price-decimals N     a checkout scale's currency decimals, 0 to 4 (PriceDecimals;\n"
    "                         default 2: a unit price of 250 on the scale is 2.50)\n"
    "  --minimum-weight W     the scale's minimum weight in grams (thousandths of a pound on\n"
    "                         a pound entry), shown as MinimumWeight at 1.14 (MinimumWeight)\n"
    "A scale on a serial port (written for the entry's address in the device access\n"
    "control's key HKLM\\SOFTWARE\\VarnOpos\\DeviceControl\\Devices):\n"
    "  --serial COMn          the COM port the scale is on (COM1..COM256)\n"
    "  --protocol NAME        the scale's protocol: ecr, stx, scanner, cas, continuous, dialog04\n"
    "                         or dialog06 (default ecr); scanner, cas, continuous and the dialog\n"
    "                         protocols also set ZeroScale 0 unless --zero-scale is given (those\n"
    "                         scales take no zero command). dialog04 is a price-computing\n"
    "                         checkout scale's Dialog 04 (4800 baud; Dialog 02 with --baud 2400),\n"
    "                         dialog06 its Dialog 06 with the checksum dialogue (9600 baud)\n"
    "  --baud N               baud rate (default: the protocol's usual, 9600; dialog04 4800)\n"
    "  --framing 7E1          data bits, parity (N E O M S), stop bits (default: the\n"
    "                         protocol's usual)\n"
    "  --reply-timeout MS     how long to wait for the scale's reply (default 300)\n"
    "  --checksum-polynomial HEX|-|none  a dialog06 scale's checksum polynomial, the scale\n"
    "                         maker's secret (17 bits, 10000 to 1FFFF), stored encrypted for this\n"
    "                         machine and never shown; - reads it from standard input, so that it\n"
    "                         is not on the command line; none removes it\n"
    "  Only the serial settings given change; the others keep their values. A new\n"
    "  serial entry needs --serial and gets the protocol's usual line settings; an\n"
    "  entry that has one takes --protocol, --baud, --framing and --reply-timeout alone.\n"
    "  --remove               delete the entry (and the serial settings of its address,\n"
    "                         unless another entry uses the address)\n"
    "  --view 32|64|both      the registry view to write: the 32-bit and the 64-bit\n"
    "                         Control Objects each read their own (default both)\n"
    "Values the service object would truncate or misread are refused: each value is at\n"
    "most 9 characters, and the address values must fit one byte.\n"
    "example: scaletool configure Scale1 --slot 1 --port 2 --device 0 --weight-mode kg\n"
    "example: scaletool configure Scale1 --slot 1 --port 2 --device 0 --weight-mode kg --serial COM5\n"
    "         --protocol ecr --baud 9600 --framing 7E1\n"
    "example: scaletool configure Checkout1 --serial COM3 --protocol dialog06 --checksum-polynomial -\n";

const char* const kSerialOptions[] = {"protocol", "baud", "framing", "reply-timeout", "checksum-polynomial"};

// --checksum-polynomial: HEX, none, or - for a line of standard input.
bool parse_polynomial(const Options& opts, SerialChanges* s, std::string* why) {
    std::string text = opts.Value("checksum-polynomial");
    if (text == "none") {
        s->removePolynomial = true;
        return true;
    }
    if (text == "-") {
        char line[128] = {};
        if (!std::fgets(line, sizeof line, stdin)) {
            *why = "--checksum-polynomial -: nothing on standard input";
            return false;
        }
        text = line;
        ::SecureZeroMemory(line, sizeof line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    const bool ok = devconfig::ParsePolynomial(text, &s->polynomial, why);
    if (!text.empty()) ::SecureZeroMemory(&text[0], text.size());
    if (!ok) {
        *why = "--checksum-polynomial: " + *why + ", or none";
        return false;
    }
    s->hasPolynomial = true;
    return true;
}

// The serial settings the options give; the others are kept.
bool parse_serial(const Options& opts, SerialChanges* s, std::string* why) {
    if (opts.Has("serial") && !devconfig::ParseComPort(opts.Value("serial"), &s->comPort, why)) return false;
    if (opts.Has("protocol")) {
        if (!devconfig::ParseProtocol(opts.Value("protocol"), &s->protocol, why)) return false;
        s->hasProtocol = true;
    }
    if (opts.Has("framing")) {
        if (!devconfig::ParseFraming(opts.Value("framing"), &s->dataBits, &s->parity, &s->stopBits, why)) return false;
        s->hasFraming = true;
    }
    long n = 0;
    if (opts.Has("baud")) {
        if (!opts.Long("baud", 1, 4000000, devconfig::kDefaultBaud, &n, why)) return false;
        if (!devconfig::CheckBaud(static_cast<uint32_t>(n), why)) return false;
        s->baudRate = static_cast<uint32_t>(n);
        s->hasBaud = true;
    }
    if (opts.Has("reply-timeout")) {
        if (!opts.Long("reply-timeout", 0, 1000000, devconfig::kDefaultReplyTimeoutMs, &n, why)) return false;
        if (!devconfig::CheckReplyTimeout(static_cast<uint32_t>(n), why)) return false;
        s->replyTimeoutMs = static_cast<uint32_t>(n);
        s->hasReplyTimeout = true;
    }
    if (opts.Has("checksum-polynomial") && !parse_polynomial(opts, s, why)) return false;
    return true;
}

// The address an existing entry has once the changes are written: the given
// values over the stored ones. False for a new entry or an unreadable address.
bool address_after(const std::string& name, const EntryChanges& c, REGSAM view, unsigned out[3]) {
    DeviceEntry e;
    if (ReadEntry(name, &e, view) != RegResult::Ok) return false;
    for (const EntryValue* given : {&c.slot, &c.port, &c.device}) {
        if (!given->present) continue;
        for (DeviceEntry::Value& v : e.values) {
            if (v.name != given->name) continue;
            v.present = v.isText = true;
            v.text = given->text;
        }
    }
    return EntryAddress(e, out);
}

const char kListHelp[] =
    "usage: scaletool list\n"
    "Shows every configured scale entry with its service object and values, the entries\n"
    "that share its scale, and a problem line for what keeps it from working: a value\n"
    "the service object would not accept, serial settings the device access control\n"
    "refuses, a COM port that cannot be opened or that another address uses too, or an\n"
    "address nothing answers.\n";

// Whether COM finds the programmatic identifier for programs of this
// bitness, as the application's Control Object will look it up.
bool progid_registered(const std::string& progId) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, progId.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, progId.c_str(), -1, &w[0], n);
    CLSID clsid;
    return SUCCEEDED(::CLSIDFromProgID(w.c_str(), &clsid));
}

// The other entries of the same address: one scale, opened by either.
void print_shared_scale(const DeviceEntry& e) {
    unsigned a[3];
    if (!EntryAddress(e, a)) return;
    std::string names;
    for (const std::string& n : EntriesAtAddress(a, e.name)) names += (names.empty() ? "" : ", ") + n;
    if (!names.empty()) std::printf("  shares its scale with: %s (the same address)\n", names.c_str());
}

void print_entry(const DeviceEntry& e) {
    std::printf("%s\n", e.name.c_str());
    std::printf("  service object: %s\n", e.hasDefault && !e.serviceObject.empty() ? e.serviceObject.c_str() : "(none)");
    for (const DeviceEntry::Value& v : e.values) {
        if (!v.present) continue;
        std::string meaning;
        if (v.name == "weightMode") meaning = v.text == "1" ? " (kilogram)" : " (pound)";
        std::printf("  %s: %s%s%s\n", v.name.c_str(), v.text.c_str(), meaning.c_str(), v.isText ? "" : " (not text)");
    }
    std::string levelSource;
    const std::string level = e.Level(&levelSource);
    std::printf("  level: UnifiedPOS %s (%s)\n", level.c_str(), levelSource.c_str());
    const std::string device = DescribeDevice(e);
    if (!device.empty()) std::printf("  device: %s\n", device.c_str());
    if (PolynomialConfigured(e)) std::printf("  checksum polynomial: configured\n");
    print_shared_scale(e);
    for (const std::string& p : EntryProblems(e)) std::printf("  problem: %s\n", p.c_str());
    if (e.hasDefault && !e.serviceObject.empty() && !progid_registered(e.serviceObject))
        std::printf("  warning: the service object %s is not registered for %d-bit applications (install the "
                    "driver, or register VarnOposScale.dll with regsvr32)\n",
                    e.serviceObject.c_str(), static_cast<int>(sizeof(void*) * 8));
}

// What configure is to write, as the command line gives it.
struct ConfigureRequest {
    std::string name;
    std::vector<REGSAM> views = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};
    EntryChanges entry;
    SerialChanges serial;
    bool withSerial = false;  // --serial or a line option was given
};

// The registry views --view names.
bool parse_views(const Options& opts, std::vector<REGSAM>* views, std::string* why) {
    if (!opts.Has("view")) return true;
    const std::string v = opts.Value("view");
    if (v == "32") *views = {KEY_WOW64_32KEY};
    else if (v == "64") *views = {KEY_WOW64_64KEY};
    else if (v != "both") {
        *why = "--view must be 32, 64 or both, not '" + v + "'";
        return false;
    }
    return true;
}

// The serial settings of an address whose entry went, in one view: they go
// too, unless another entry still uses the address (that entry's scale
// would otherwise become a scale nobody configured). *kept gets a line for
// what stays.
void remove_serial_settings(const unsigned a[3], REGSAM view, std::vector<std::string>* kept) {
    if (!SerialEntryExists(a[0], a[1], a[2], view)) return;
    const std::vector<std::string> others = EntriesAtAddress(a, std::string(), view);
    if (others.empty()) {
        RemoveSerialEntry(a[0], a[1], a[2], view);
        return;
    }
    std::string names;
    for (const std::string& n : others) names += (names.empty() ? "" : ", ") + n;
    const std::string line = "kept the serial settings of address " + AddressText(a) + ": " + names +
                             (others.size() == 1 ? " uses" : " use") + " them too";
    if (std::find(kept->begin(), kept->end(), line) == kept->end()) kept->push_back(line);
}

// --remove: the entry goes from each view, with the serial settings of its
// address where no other entry uses them.
int remove_entry(const Options& opts, const ConfigureRequest& req) {
    const std::string& name = req.name;
    for (const char* o : {"slot", "port", "device", "weight-mode", "zero-scale", "remote-display",
                          "varn-compatible", "service-object", "serial", "protocol", "baud", "framing",
                          "reply-timeout", "checksum-polynomial"})
        if (opts.Has(o)) return Usage("configure", std::string("--remove cannot be combined with --") + o);
    for (const char* o : {"upos", "price-decimals", "minimum-weight"})
        if (opts.Has(o)) return Usage("configure", std::string("--remove cannot be combined with --") + o);
    RegResult r = RegResult::NotFound;
    std::vector<std::string> kept;  // why the serial settings stay
    for (REGSAM view : req.views) {
        DeviceEntry old;
        unsigned a[3];
        const bool hasAddress = ReadEntry(name, &old, view) == RegResult::Ok && EntryAddress(old, a);
        RegResult one = RemoveEntry(name, view);
        if (one == RegResult::Ok || (one != RegResult::NotFound && r == RegResult::NotFound)) r = one;
        if (one == RegResult::Ok && hasAddress) remove_serial_settings(a, view, &kept);
    }
    if (r == RegResult::NotFound) return Fail(OPOS_E_NOEXIST, "OPOS_E_NOEXIST (109): no scale named '" + name + "' is configured");
    if (r != RegResult::Ok) return Fail(kExitSystem, "cannot remove the entry '" + name + "': " + RegResultText(r));
    std::printf("removed %s\n", name.c_str());
    for (const std::string& k : kept) std::printf("  %s\n", k.c_str());
    return 0;
}

// The entry's values the options give.
bool parse_entry_changes(const Options& opts, EntryChanges* c, std::string* why) {
    struct {
        const char* option;
        bool (*parse)(const char*, const std::string&, EntryValue*, std::string*);
        EntryValue* value;
    } address[] = {{"slot", ParseAddress, &c->slot}, {"port", ParseAddress, &c->port}, {"device", ParseAddress, &c->device}};
    for (auto& a : address)
        if (opts.Has(a.option) && !a.parse(a.value->name, opts.Value(a.option), a.value, why)) return false;
    if (opts.Has("weight-mode") && !ParseWeightMode(opts.Value("weight-mode"), &c->weightMode, why)) return false;
    if (opts.Has("zero-scale") && !ParseZeroScale(opts.Value("zero-scale"), &c->zeroScale, why)) return false;
    if (opts.Has("remote-display") &&
        !ParseTrueFalse(c->remoteDisplay.name, opts.Value("remote-display"), &c->remoteDisplay, why))
        return false;
    if (opts.Has("varn-compatible") &&
        !ParseTrueFalse(c->varnCompatible.name, opts.Value("varn-compatible"), &c->varnCompatible, why))
        return false;
    if (opts.Has("upos") && !ParseUposVersion(opts.Value("upos"), &c->uposVersion, why)) return false;
    if (opts.Has("price-decimals") && !ParsePriceDecimals(opts.Value("price-decimals"), &c->priceDecimals, why))
        return false;
    if (opts.Has("minimum-weight") && !ParseMinimumWeight(opts.Value("minimum-weight"), &c->minimumWeight, why))
        return false;
    if (opts.Has("service-object")) {
        c->serviceObject = opts.Value("service-object");
        if (c->serviceObject.empty()) {
            *why = "--service-object is empty";
            return false;
        }
    }
    return true;
}

bool address_of(const ConfigureRequest& req, REGSAM view, unsigned out[3]);

// A polynomial is a Dialog 06 scale's: the protocol given, or the one the
// serial settings of each view name, has the checksum dialogue.
bool check_polynomial_protocol(const ConfigureRequest& req, std::string* why) {
    if (!req.serial.hasPolynomial) return true;
    for (REGSAM view : req.views) {
        devconfig::Protocol p = devconfig::Protocol::Ecr;
        unsigned a[3];
        bool known = req.serial.hasProtocol;
        if (known) p = req.serial.protocol;
        else known = address_of(req, view, a) && StoredSerialProtocol(a[0], a[1], a[2], view, &p);
        if (!known) p = devconfig::Protocol::Ecr;  // what a new serial entry gets
        if (!devconfig::HasChecksumDialogue(p)) {
            *why = std::string("--checksum-polynomial is for a dialog06 scale; this entry's protocol is ") +
                   devconfig::ProtocolName(p) + " (give --protocol dialog06)";
            return false;
        }
    }
    return true;
}

// The serial settings the options give, and whether the line options may
// stand alone: they change an entry that has a serial device.
bool parse_serial_changes(const Options& opts, ConfigureRequest* req, std::string* why) {
    bool lineOptions = false;
    for (const char* o : kSerialOptions) lineOptions = lineOptions || opts.Has(o);
    req->withSerial = opts.Has("serial") || lineOptions;
    if (req->withSerial && !parse_serial(opts, &req->serial, why)) return false;
    if (!opts.Has("serial") && lineOptions) {
        for (REGSAM view : req->views) {
            unsigned a[3];
            if (!address_after(req->name, req->entry, view, a) || !SerialEntryExists(a[0], a[1], a[2], view))
                for (const char* o : kSerialOptions)
                    if (opts.Has(o)) {
                        *why = std::string("--") + o + " needs --serial COMn: the entry has no serial device yet";
                        return false;
                    }
        }
    }
    // A scale without a zero command (a scanner-scale, a CAS scale, a
    // continuous sender, a checkout scale): the entry says so, unless told
    // otherwise.
    if (req->serial.hasProtocol && !devconfig::HasZeroCommand(req->serial.protocol) && !opts.Has("zero-scale"))
        ParseZeroScale("0", &req->entry.zeroScale, why);
    return check_polynomial_protocol(*req, why);
}

// The address the entry will have in the view once written: the given
// values over the stored ones, and 0 for a value it lacks (as WriteEntry
// writes it). False when a stored value that stays cannot be read.
bool address_of(const ConfigureRequest& req, REGSAM view, unsigned out[3]) {
    DeviceEntry e;
    ReadEntry(req.name, &e, view);
    const EntryValue* given[3] = {&req.entry.slot, &req.entry.port, &req.entry.device};
    for (const EntryValue* g : given) {
        DeviceEntry::Value* v = nullptr;
        for (DeviceEntry::Value& x : e.values)
            if (x.name == g->name) v = &x;
        if (!v) {
            e.values.emplace_back();
            v = &e.values.back();
            v->name = g->name;
        }
        if (g->present || !v->present) {
            v->present = v->isText = true;
            v->text = g->present ? g->text : "0";
        }
    }
    return EntryAddress(e, out);
}

// A COM port is one scale's: --serial naming the port of another address's
// serial settings is refused with the entries that use it, before anything
// is written.
bool check_port_free(const ConfigureRequest& req, std::string* why) {
    if (req.serial.comPort.empty()) return true;
    for (REGSAM view : req.views) {
        unsigned a[3];
        if (!address_of(req, view, a)) continue;
        const std::vector<PortUser> users = OtherUsersOfPort(req.serial.comPort, a, view);
        if (users.empty()) continue;
        *why = req.serial.comPort + " is already the port of " + DescribePortUser(users[0]) +
               ": give one of them another port, or remove the other first";
        return false;
    }
    return true;
}

// Entries of the same address open one scale. That is allowed (one entry
// at 1.7 and one at 1.13 for the same scale, say), so configure only says so
// when it gives the entry its address.
void warn_shared_address(const ConfigureRequest& req, bool created, const DeviceEntry& e) {
    if (!created && !req.entry.slot.present && !req.entry.port.present && !req.entry.device.present) return;
    unsigned a[3];
    if (!EntryAddress(e, a)) return;
    for (const std::string& other : EntriesAtAddress(a, req.name))
        std::printf("  warning: %s has the same address (%s): the two entries open one scale, which one application "
                    "at a time can claim\n",
                    other.c_str(), AddressText(a).c_str());
}

// Writes the entry to each view, then the serial settings for the address it
// has now, and shows the entry as list does.
int write_entry(const ConfigureRequest& req) {
    const std::string& name = req.name;
    bool created = false;
    RegResult r = RegResult::Ok;
    for (REGSAM view : req.views) {
        bool createdHere = false;
        r = WriteEntry(name, req.entry, &createdHere, view);
        if (r != RegResult::Ok) break;
        created = created || createdHere;
    }
    if (r != RegResult::Ok) return Fail(kExitSystem, "cannot write the entry '" + name + "': " + RegResultText(r));
    DeviceEntry e;
    if (ReadEntry(name, &e) != RegResult::Ok) return Fail(kExitSystem, "cannot read back the entry '" + name + "'");
    if (req.withSerial) {
        unsigned a[3];
        if (!EntryAddress(e, a))
            return Fail(kExitSystem, "the entry '" + name + "' has no usable address for the serial settings");
        for (REGSAM view : req.views) {
            r = WriteSerialEntry(a[0], a[1], a[2], req.serial, view);
            if (r != RegResult::Ok)
                return Fail(kExitSystem, "cannot write the serial settings of '" + name + "': " + RegResultText(r));
        }
    }
    std::printf("%s %s\n", created ? "created" : "updated", name.c_str());
    print_entry(e);
    warn_shared_address(req, created, e);
    return 0;
}

}  // namespace

int CmdConfigure(int argc, char** argv) {
    Options opts;
    int st = ParseCommand("configure", kConfigureHelp, argc, argv,
                          {{"slot", true}, {"port", true}, {"device", true}, {"weight-mode", true},
                           {"zero-scale", true}, {"remote-display", true}, {"varn-compatible", true},
                           {"service-object", true}, {"remove", false}, {"view", true}, {"serial", true},
                           {"protocol", true}, {"baud", true}, {"framing", true}, {"reply-timeout", true},
                           {"checksum-polynomial", true}, {"upos", true},
                           {"price-decimals", true}, {"minimum-weight", true}},
                          &opts, 1);
    if (st >= 0) return st;
    ConfigureRequest req;
    req.name = opts.Positional()[0];
    std::string why;
    if (!CheckDeviceName(req.name, &why) || !parse_views(opts, &req.views, &why)) return Usage("configure", why);
    if (opts.Has("remove")) return remove_entry(opts, req);
    if (!parse_entry_changes(opts, &req.entry, &why) || !parse_serial_changes(opts, &req, &why) ||
        !check_port_free(req, &why))
        return Usage("configure", why);
    return write_entry(req);
}

int CmdList(int argc, char** argv) {
    Options opts;
    int st = ParseCommand("list", kListHelp, argc, argv, {}, &opts, 0);
    if (st >= 0) return st;
    std::vector<std::string> names;
    RegResult r = ListEntries(&names);
    if (r == RegResult::NotFound || (r == RegResult::Ok && names.empty())) {
        std::printf("no scale entries configured\n");
        return 0;
    }
    if (r != RegResult::Ok) return Fail(kExitSystem, "cannot read the scale entries: " + RegResultText(r));
    for (const std::string& n : names) {
        DeviceEntry e;
        if (ReadEntry(n, &e) == RegResult::Ok) print_entry(e);
    }
    return 0;
}

}  // namespace scaletool
