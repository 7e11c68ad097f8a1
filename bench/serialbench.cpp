// The serial line, per protocol: a stable ReadWeight(0) through the service
// object and the device access control against the same request and reply
// straight on an identical port. Two emulated scales (scaleemu.py) pace their
// bytes at 9600 baud on pseudo-terminals linked into the prefix as COM
// ports; scripts/bench.sh starts them and names them in SCALEBENCH_SERIAL
// ("COMa,COMb,state file": the service object's port, the raw port, and the
// state file both emulators read).
#include "families.h"
#include "calls.h"
#include "benchco.h"
#include "config/config.h"
#include "platform/opos.h"
#include "platform/owners.h"
#include "support/testutil.h"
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
    // Reads until the byte `last` arrives (at most ms); false on timeout.
    bool ReadUntil(char last, DWORD ms) {
        const ULONGLONG until = ::GetTickCount64() + ms;
        char buf[64];
        while (::GetTickCount64() < until) {
            DWORD got = 0;
            if (!::ReadFile(m_h.get(), buf, sizeof buf, &got, nullptr)) return false;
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
}

}  // namespace bench
