// The serial line, per protocol: a stable ReadWeight(0) through the service
// object and the device access control against the same request and reply
// straight on an identical port; and a checkout scale's priced read through
// the device access control, and through the service object, against its raw
// dialogue. Two emulated scales (scaleemu.py) pace their
// bytes at 9600 baud on pseudo-terminals linked into the prefix as COM
// ports; scripts/bench.sh starts them and names them in SCALEBENCH_SERIAL
// ("COMa,COMb,state file": the service object's port, the raw port, and the
// state file both emulators read).
#include "families.h"
#include "calls.h"
#include "benchco.h"
#include "config/config.h"
#include "config/polynomial.h"
#include "platform/dispdriver.h"
#include "platform/opos.h"
#include "platform/owners.h"
#include "serial/protocols/dialog.h"
#include "support/testutil.h"
#include "wire/names.h"
#include "wire/poswire.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

namespace {

struct SerialBench {
    std::string soPort, rawPort, stateFile;
};

bool serial_setup(SerialBench* b) {
    char buf[1024];
    const DWORD n = ::GetEnvironmentVariableA("SCALEBENCH_SERIAL", buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    const std::string v(buf, n);
    const std::size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
    if (c2 == std::string::npos) return false;
    b->soPort = v.substr(0, c1);
    b->rawPort = v.substr(c1 + 1, c2 - c1 - 1);
    b->stateFile = v.substr(c2 + 1);
    return true;
}

// One protocol as the benchmark drives it: the emulator's state (a stable
// 1.250 kg in the scale's own form), the raw request and how its reply ends.
struct SerialProtocol {
    const char* name;
    const char* state;
    const char* handshake;  // sent first and answered by one byte (CAS: ENQ -> ACK); null: none
    const char* request;    // null: the scale sends without being asked (continuous)
    char last;              // the reply's last byte
};

const SerialProtocol kSerialProtocols[] = {
    {"ecr", R"({"protocol": "ecr", "weight": "01.250", "units": "KG", "wireBaud": 9600})", nullptr, "W\r", '\x03'},
    {"stx", R"({"protocol": "stx", "weight": "01.250", "wireBaud": 9600})", nullptr, "W", '\r'},
    {"scanner", R"({"protocol": "scanner", "weight": "01.250", "units": "KG", "wireBaud": 9600})", nullptr, "S14\r", '\r'},
    {"cas", R"({"protocol": "cas", "weight": "01.250", "units": "kg", "wireBaud": 9600})", "\x05", "\x11", '\x04'},
    {"continuous", R"({"protocol": "continuous", "weight": "1.250", "units": "kg", "periodMs": 100, "wireBaud": 9600})",
     nullptr, nullptr, '\n'},
};
constexpr long kSerialGrams = 1250;
// A read through the service object and the device access control costs at
// most this much more than the same exchange done straight on the port.
constexpr double kSerialGoal = 1.1;
const char kSerialGoalText[] = "<= 1.1";

bool write_state(const std::string& path, const char* json) {
    const std::string tmp = path + ".w";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    fputs(json, f);
    fclose(f);
    return ::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// The raw side: the port opened as an application would, reads that return
// as soon as bytes are there (a 1 ms gap between bytes ends a ReadFile; the
// loop goes on until the frame's last byte).
class RawPort {
public:
    std::string Open(const std::string& port) {
        const std::string path = "\\\\.\\" + port;
        m_h.reset(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!m_h) return "cannot open " + port + " (error " + std::to_string(::GetLastError()) + ")";
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ::GetCommState(m_h.get(), &dcb);
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        if (!::SetCommState(m_h.get(), &dcb)) return "SetCommState failed on " + port;
        COMMTIMEOUTS to{};
        to.ReadIntervalTimeout = 1;
        to.ReadTotalTimeoutConstant = 50;
        if (!::SetCommTimeouts(m_h.get(), &to)) return "SetCommTimeouts failed on " + port;
        return {};
    }
    bool Send(const char* bytes) {
        DWORD wrote = 0;
        const DWORD len = static_cast<DWORD>(strlen(bytes));
        return ::WriteFile(m_h.get(), bytes, len, &wrote, nullptr) && wrote == len;
    }
    void Purge() { ::PurgeComm(m_h.get(), PURGE_RXCLEAR); }
    bool Send(const std::string& bytes) {
        DWORD wrote = 0;
        return ::WriteFile(m_h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) &&
               wrote == bytes.size();
    }
    // Reads until the byte `last` arrives (at most ms); false on timeout.
    // What came is appended to *seen when given.
    bool ReadUntil(char last, DWORD ms, std::string* seen = nullptr) {
        const ULONGLONG until = ::GetTickCount64() + ms;
        char buf[64];
        while (::GetTickCount64() < until) {
            DWORD got = 0;
            if (!::ReadFile(m_h.get(), buf, sizeof buf, &got, nullptr)) return false;
            if (seen) seen->append(buf, got);
            for (DWORD i = 0; i < got; ++i)
                if (buf[i] == last) return true;
        }
        return false;
    }

private:
    plat::unique_file m_h;
};

// One raw exchange in ms, or a negative number when it failed.
double raw_exchange(RawPort& port, const SerialProtocol& p) {
    port.Purge();
    const long long t0 = NowTicks();
    if (p.handshake && (!port.Send(p.handshake) || !port.ReadUntil('\x06', 500))) return -1;
    if (p.request && !port.Send(p.request)) return -1;
    if (p.request) {
        if (!port.ReadUntil(p.last, 500)) return -1;
        return TicksToMs(NowTicks() - t0);
    }
    // A scale that sends on its own: from the end of one line to the end of
    // the next (the line period, which bounds how old the newest line is).
    if (!port.ReadUntil(p.last, 500)) return -1;
    const long long t1 = NowTicks();
    if (!port.ReadUntil(p.last, 500)) return -1;
    return TicksToMs(NowTicks() - t1);
}

// The device access control's serial entry for an address, in this
// process's registry view (the one the control reads).
bool write_serial_entry(unsigned slot, unsigned port, unsigned device, const std::string& com, const char* protocol) {
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(slot, port, device);
    plat::unique_hkey key;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        return false;
    auto text = [&](const char* name, const std::string& v) {
        return ::RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                static_cast<DWORD>(v.size() + 1)) == ERROR_SUCCESS;
    };
    auto dword = [&](const char* name, DWORD v) {
        return ::RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
    };
    // 8N1: the kernels of some machines refuse parity on a pseudo-terminal;
    // the emulator does not care about the framing.
    return text("ComPort", com) && text("Protocol", protocol) && dword("BaudRate", 9600) &&
           text("Framing", "8N1") && dword("ReplyTimeoutMs", 300);
}

void remove_serial_entry(unsigned slot, unsigned port, unsigned device) {
    const std::string path = std::string(devconfig::kControlKey) + "\\" + devconfig::DeviceSubkey(slot, port, device);
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

constexpr unsigned kSerialSlot = 0x34;

// --- the priced read of a price-computing checkout scale ------------------

namespace dialog = serialproto::dialog;

// A priced read through the device access control costs at most this much
// more than the same dialogue done straight on the port.
constexpr double kPricedGoal = 1.2;
const char kPricedGoalText[] = "<= 1.2";
constexpr unsigned kPricedSlot = 0x35;
constexpr uint32_t kBenchPolynomial = 0x1A2B3;
// A Dialog 06 scale weighing 1.234 kg, asked for the checksums far less often
// than the benchmark weighs.
const char kPricedState[] =
    R"({"protocol": "dialog06", "weight": "1.234", "units": "KG", "polynomial": "1A2B3", "checksumEvery": 100000,)"
    R"( "wireBaud": 9600})";
constexpr int32_t kUnitPrice = 250;

// The device access control called the way the service object calls it.
class ControlClient {
public:
    ~ControlClient() {
        if (m_handle > 0) Call("PosClose", {plat::vLong(m_handle)});
    }
    std::string Open(unsigned slot) {
        if (FAILED(m_d.CreateDispatch(kDeviceControlProgId))) return "the device access control is not registered";
        static const char kSlot[] = "slotNumber", kPort[] = "portNumber", kDevice[] = "deviceNumber",
                          kWeightMode[] = "weightMode";
        m_list = {{PosAddressValue(kSlot), slot}, {PosAddressValue(kPort), 1}, {PosAddressValue(kDevice), 0},
                  {PosAddressValue(kWeightMode), 1}};
        VARIANT list, empty;
        PosSetAddressVariant(&list, m_list.data());
        VariantInit(&empty);
        if (Call("PosInitialize", {plat::vVarRef(&list), plat::vVarRef(&empty), plat::vLong(3)}) < 0)
            return "PosInitialize failed";
        plat::unique_bstr first(plat::alloc_bstr("OrvoOposScaleSO")), second(plat::alloc_bstr("PosScale"));
        m_handle = Call("PosOpen", {plat::vBstr(first.get()), plat::vBstr(second.get()), plat::vVarRef(&list),
                                    plat::vVarRef(&empty), plat::vLong(static_cast<long>(m_list.size()))});
        if (m_handle <= 0) return "PosOpen failed";
        uint32_t scratch = 0;
        if (IOCtl(POS_IOCTL_ACQUIRE, &scratch, 0) != 0) return "the acquire failed";
        return {};
    }
    long IOCtl(long request, void* buffer, long length) {
        VARIANT address, empty;
        PosSetAddressVariant(&address, buffer);
        VariantInit(&empty);
        return Call("PosIOCtl", {plat::vLong(m_handle), plat::vLong(request), plat::vVarRef(&address),
                                 plat::vVarRef(&empty), plat::vLong(length)});
    }
    long Read(void* buffer, long length) {
        VARIANT address;
        PosSetAddressVariant(&address, buffer);
        return Call("PosRead", {plat::vLong(m_handle), plat::vVarRef(&address), plat::vLong(length)});
    }
    long Errno() { return Call("PosErrno", {}); }

private:
    long Call(const char* name, std::initializer_list<VARIANT> args) {
        DISPID id = 0;
        if (FAILED(m_d.GetIDOfName(name, &id))) return -9999;
        VARIANT result;
        VariantInit(&result);
        if (FAILED(m_d.Call(id, args, &result))) return -9999;
        const long r = V_VT(&result) == VT_I4 ? V_I4(&result) : -9998;
        VariantClear(&result);
        return r;
    }
    plat::DispDriver m_d;
    std::vector<PosAttribute> m_list;
    long m_handle = 0;
};

// The raw side's checksum dialogue, when its scale asks for it (after the
// emulator started): record 10 with any CS, then EOT ENQ for the verdict.
bool raw_checksums(RawPort& port, const std::string& request) {
    const std::size_t at = request.find("\x02" "11\x1b" "2");
    if (at == std::string::npos || request.size() < at + 7) return false;
    const uint8_t z = static_cast<uint8_t>(std::strtoul(request.substr(at + 5, 2).c_str(), nullptr, 16));
    std::string verdict;
    return port.Send(dialog::ChecksumRecord(0x1234, kBenchPolynomial, z)) && port.ReadUntil('\x06', 500) &&
           port.Send(dialog::ResultRequest()) && port.ReadUntil('\x03', 500, &verdict) &&
           verdict.find("\x02" "11\x1b" "1") != std::string::npos;
}

// One raw weighing: the price record, its ACK, EOT ENQ and record 02, in ms;
// negative when it failed. A request for the checksums is answered first.
double raw_weighing(RawPort& port) {
    port.Purge();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const long long t0 = NowTicks();
        std::string answer;
        if (!port.Send(dialog::PriceRecord(kUnitPrice))) return -1;
        if (!port.ReadUntil('\x06', 500, &answer)) {
            if (attempt == 0 && raw_checksums(port, answer)) continue;
            return -1;
        }
        std::string result;
        if (!port.Send(dialog::ResultRequest()) || !port.ReadUntil('\x03', 500, &result)) return -1;
        if (result.find("\x02" "02\x1b") == std::string::npos) return -1;
        return TicksToMs(NowTicks() - t0);
    }
    return -1;
}

// One priced figure: the reads of what is measured against the raw
// dialogues made beside them, as the ratio of the medians.
void report_priced(const std::string& figure, const char* what, const std::vector<double>& v,
                   const std::vector<double>& vRaw) {
    const Stats s = stats_of(v), sRaw = stats_of(vRaw);
    const double ratio = sRaw.median > 0 ? s.median / sRaw.median : 0;
    print_stats(what, "ms", s);
    print_stats("    the raw dialogue on the port", "ms", sRaw);
    printf("    ratio of the medians %.2f\n", ratio);
    add_row(figure, fmt("%.2f", ratio) + " (" + fmt("%.1f", s.median) + " vs " + fmt("%.1f ms)", sRaw.median),
            kPricedGoalText, verdict(ratio <= kPricedGoal));
}

// Priced ReadWeight calls through the service object on a 1.14 entry of the
// priced slot, each beside a raw weighing; the reason when any failed.
std::string priced_through_service_object(RawPort& raw, int reads, std::vector<double>* vSo, std::vector<double>* vRaw) {
    ScaleKey key("BenchPriced");
    key.SetAddress(kPricedSlot, 1, 0);
    key.Set("weightMode", "1");
    key.Set("UposVersion", "1.14");
    BenchControlObject co;
    ScaleClient so;
    if (FAILED(so.Create())) return "CoCreateInstance(VARNOPOS.SCALE.SO) failed";
    if (long rc = so.Open(key.name(), co.GetIDispatch()); rc != OPOS_SUCCESS)
        return "OpenService returned " + std::to_string(rc);
    std::string why;
    if (long c = so.Claim(3000); c != OPOS_SUCCESS) why = "ClaimDevice returned " + std::to_string(c);
    so.SetNumber(PIDX_DeviceEnabled, 1);
    if (why.empty() && so.GetNumber(PIDX_DeviceEnabled) != 1) why = "DeviceEnabled stayed 0";
    CY price = {};
    price.int64 = kUnitPrice * 100;  // 2.50 with two currency decimals
    so.SetUnitPrice(price);
    if (why.empty() && so.GetNumber(PIDX_ResultCode) != OPOS_SUCCESS) why = "SetUnitPrice was refused";
    ReadWeightCall read(1000);
    if (why.empty() && read.Run(so.get()) != OPOS_SUCCESS) why = "the first priced ReadWeight failed";
    for (int i = 0; why.empty() && i < reads; ++i) {
        const long long t0 = NowTicks();
        const long rc = read.Run(so.get());
        vSo->push_back(TicksToMs(NowTicks() - t0));
        const long long sales = so.GetSalesPrice().int64;
        if (rc != OPOS_SUCCESS || read.weight != 1234 || sales != 30900)
            why = "ReadWeight returned " + std::to_string(rc) + ", weight " + std::to_string(read.weight) +
                  ", SalesPrice " + std::to_string(sales);
        const double ms = raw_weighing(raw);
        if (ms < 0) why = "the raw dialogue got no result";
        vRaw->push_back(ms);
    }
    so.SetNumber(PIDX_DeviceEnabled, 0);
    so.Release();
    so.Close();
    return why;
}

// A priced read through the control against the raw dialogue on an
// identical paced port: the scale's digits are all the read carries, so the
// control's part is what the dialogue costs beyond the bytes on the line.
void bench_priced(const Options& o, const SerialBench& b, RawPort& raw) {
    printf("\n[serial priced] a Dialog 06 priced read (PosRead of a ScalePricedRead) through the device access control\n"
           "against the raw dialogue (price record, ACK, EOT ENQ, record 02), 9600 baud\n");
    const std::string figure = "serial dialog06 PosRead priced / raw";
    if (!write_state(b.stateFile, kPricedState)) return fail_row(figure, "cannot write the emulator's state file");
    ::Sleep(150);  // the emulators pick up the protocol
    std::string why;
    if (!write_serial_entry(kPricedSlot, 1, 0, b.soPort, "dialog06") ||
        !devconfig::StorePolynomial(kPricedSlot, 1, 0, kBenchPolynomial, 0, &why)) {
        remove_serial_entry(kPricedSlot, 1, 0);
        return fail_row(figure, "cannot write the serial entry " + why);
    }
    const int reads = o.quick ? 3 : 21;
    std::vector<double> vControl, vRaw;
    {
        ControlClient control;
        why = control.Open(kPricedSlot);
        ScalePricedRead r = {};
        r.size = sizeof r;
        r.unitPrice = kUnitPrice;
        // The first read passes the checksum dialogue the scale asks for after starting.
        if (why.empty() && control.Read(&r, sizeof r) != static_cast<long>(sizeof r))
            why = "the first priced read failed with error " + std::to_string(control.Errno());
        if (why.empty() && raw_weighing(raw) < 0) why = "the raw dialogue on " + b.rawPort + " got no result";
        for (int i = 0; why.empty() && i < reads; ++i) {
            const long long t0 = NowTicks();
            const long got = control.Read(&r, sizeof r);
            vControl.push_back(TicksToMs(NowTicks() - t0));
            if (got != static_cast<long>(sizeof r) || r.record.Value != 1234 || r.salesPrice != 309)
                why = "a priced read gave " + std::to_string(got) + ", weight " + std::to_string(r.record.Value) +
                      ", price " + std::to_string(r.salesPrice) + " (error " + std::to_string(control.Errno()) + ")";
            const double ms = raw_weighing(raw);
            if (ms < 0) why = "the raw dialogue on " + b.rawPort + " got no result";
            vRaw.push_back(ms);
        }
    }
    // The same priced read through the service object: ReadWeight on a 1.14
    // entry with UnitPrice 2.50, its weight and price the scale's.
    std::vector<double> vSo, vSoRaw;
    std::string soWhy;
    if (why.empty()) soWhy = priced_through_service_object(raw, reads, &vSo, &vSoRaw);
    remove_serial_entry(kPricedSlot, 1, 0);
    if (!why.empty()) return fail_row(figure, why);
    report_priced(figure, "    priced PosRead through the device access control", vControl, vRaw);
    const std::string soFigure = "serial dialog06 ReadWeight priced / raw";
    if (!soWhy.empty()) return fail_row(soFigure, soWhy);
    report_priced(soFigure, "    priced ReadWeight through the service object", vSo, vSoRaw);
}

}  // namespace

void bench_serial(const Options& o) {
    printf("\n[serial] stable ReadWeight(0) through the service object against the raw request/reply, 9600 baud\n");
    SerialBench b;
    if (!serial_setup(&b)) {
        printf("  skipped: no emulated scales (scripts/bench.sh starts them and sets SCALEBENCH_SERIAL)\n");
        add_row("serial ReadWeight / raw exchange", "not measured: no emulated scales", kSerialGoalText, Verdict::Info);
        return;
    }
    RawPort raw;
    std::string why = raw.Open(b.rawPort);
    if (!why.empty()) return fail_row("serial ReadWeight", why);
    const int reads = o.quick ? 3 : 21;
    printf("  %d reads each; service object on %s, raw on %s, paced at 9600 baud (10 bits a character)\n", reads,
           b.soPort.c_str(), b.rawPort.c_str());
    for (const SerialProtocol& p : kSerialProtocols) {
        const std::string figure = std::string("serial ") + p.name + " ReadWeight / raw";
        devconfig::Protocol parsed;
        if (!devconfig::ParseProtocol(p.name, &parsed, &why)) {
            printf("  %s: not in this build (%s)\n", p.name, why.c_str());
            add_row(figure, "not measured: not in this build", kSerialGoalText, Verdict::Info);
            continue;
        }
        if (!write_state(b.stateFile, p.state)) {
            fail_row(figure, "cannot write the emulator's state file " + b.stateFile);
            continue;
        }
        ::Sleep(150);  // the emulators pick up the protocol
        ScaleKey key("BenchSerial");
        key.SetAddress(kSerialSlot, 1, 0);
        key.Set("weightMode", "1");
        if (!write_serial_entry(kSerialSlot, 1, 0, b.soPort, p.name)) {
            fail_row(figure, "cannot write the serial entry");
            continue;
        }
        BenchControlObject co;
        ScaleClient so;
        std::vector<double> vSo, vRaw;
        why.clear();
        if (FAILED(so.Create())) {
            why = "CoCreateInstance(VARNOPOS.SCALE.SO) failed";
        } else if (long rc = so.Open(key.name(), co.GetIDispatch()); rc != OPOS_SUCCESS) {
            why = "OpenService returned " + std::to_string(rc);
        } else {
            if (long c = so.Claim(3000); c != OPOS_SUCCESS) why = "ClaimDevice returned " + std::to_string(c);
            so.SetNumber(PIDX_DeviceEnabled, 1);
            if (why.empty() && so.GetNumber(PIDX_DeviceEnabled) != 1) why = "DeviceEnabled stayed 0";
            ReadWeightCall read(0);
            // A first read settles the control (and, continuous, its first line).
            for (int warm = 0; why.empty() && warm < 20 && read.Run(so.get()) != OPOS_SUCCESS; ++warm) ::Sleep(50);
            for (int i = 0; why.empty() && i < reads; ++i) {
                const long long t0 = NowTicks();
                const long rc = read.Run(so.get());
                const double ms = TicksToMs(NowTicks() - t0);
                if (rc != OPOS_SUCCESS || read.weight != kSerialGrams)
                    why = "ReadWeight returned " + std::to_string(rc) + ", weight " + std::to_string(read.weight);
                vSo.push_back(ms);
                const double r = raw_exchange(raw, p);
                if (r < 0) why = "the raw exchange on " + b.rawPort + " got no whole reply";
                vRaw.push_back(r);
            }
            so.SetNumber(PIDX_DeviceEnabled, 0);
            so.Release();
            so.Close();
        }
        remove_serial_entry(kSerialSlot, 1, 0);
        if (!why.empty()) {
            fail_row(figure, why);
            continue;
        }
        const Stats sSo = stats_of(vSo), sRaw = stats_of(vRaw);
        const double ratio = sRaw.median > 0 ? sSo.median / sRaw.median : 0;
        printf("  %s\n", p.name);
        print_stats("    ReadWeight(0) through the service object", "ms", sSo);
        if (!p.request) {
            // Nothing is asked: a read takes the newest whole line at once.
            print_stats("    the scale's line period on the raw port", "ms", sRaw);
            add_row(figure, fmt("%.1f ms read, ", sSo.median) + fmt("a line every %.1f ms", sRaw.median),
                    "the newest line, at once", Verdict::Info);
            continue;
        }
        print_stats("    raw request and reply on the port", "ms", sRaw);
        printf("    ratio of the medians %.2f\n", ratio);
        add_row(figure, fmt("%.2f", ratio) + " (" + fmt("%.1f", sSo.median) + " vs " + fmt("%.1f ms)", sRaw.median),
                kSerialGoalText, verdict(ratio <= kSerialGoal));
    }
    bench_priced(o, b, raw);
}

}  // namespace bench
