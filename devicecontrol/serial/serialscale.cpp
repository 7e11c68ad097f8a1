#include "serialscale.h"
#include "platform/owners.h"
#include "platform/thread.h"
#include "protocol.h"
#include <algorithm>
#include <map>
#include <mutex>

namespace serialdev {
namespace {

using namespace simstate;
using devconfig::SerialSettings;
using serialproto::Scan;

// How long a wait for the scale's bytes goes before it looks whether the
// port is still there.
constexpr uint32_t kPortCheckMs = 50;
// The most bytes taken from the port's queue at once (more than any frame).
constexpr DWORD kMaxRead = 256;
// m_timeoutMs before the port's read timeouts were set.
constexpr uint32_t kNoTimeoutSet = MAXDWORD;

// What one exchange with the scale gave.
enum class Exchange { Frame, NoReply, BadReply, LineError, PortGone };

std::string printable(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const unsigned u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

// "ERROR_FILE_NOT_FOUND (2)": the Win32 errors a COM port gives by name.
std::string Win32Error(DWORD e) {
    static const struct {
        DWORD code;
        const char* name;
    } kNames[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
        {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_NOT_READY, "ERROR_NOT_READY"},
        {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND"},
        {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
        {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT"},
        {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
        {ERROR_IO_DEVICE, "ERROR_IO_DEVICE"},
        {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
        {ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED"},
    };
    for (const auto& k : kNames) {
        if (k.code == e) return std::string(k.name) + " (" + std::to_string(e) + ")";
    }
    return "error " + std::to_string(e);
}

class Serial : public Device {
public:
    Serial(Address a, const SerialSettings& s) : m_address(a), m_settings(s), m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        const unsigned parityBit = s.parity == 'N' ? 0 : 1;
        const unsigned bitsPerChar = 1 + s.dataBits + parityBit + s.stopBits;
        m_wireMs = (static_cast<uint32_t>(serialproto::kMaxFrame) * 2 * bitsPerChar * 1000 + s.baudRate - 1) / s.baudRate;
    }
    ~Serial() override {
        StopProbing();
        ClosePort();
    }

    const SerialSettings& settings() const { return m_settings; }

    Outcome Initialize() override { return {0, 0}; }

    Outcome Open(const ProcessId& p, long handle, uint32_t instance, long weightMode) override {
        Outcome o{-1, SIM_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = RecordOpen(d, p, handle, instance); });
        if (o.error == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            m_modes[handle] = weightMode;
        }
        return o;
    }

    Outcome Close(const ProcessId& p, long handle) override {
        bool held = false;
        WithDevice(m_address, [&](DeviceState& d) {
            held = Holds(d, p, handle);
            ForgetHandle(d, p, handle);
        });
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_modes.erase(handle);
            held = held || m_holder == handle;
            if (held) m_holder = 0;
        }
        if (held) {
            StopProbing();
            ClosePort();
        }
        return {0, 0};
    }

    Outcome Read(long handle, ScaleData* rec) override {
        std::unique_lock<std::mutex> io(m_io);
        bool kilogram;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return Failed(0, SER_ERR_NOT_ACQUIRED, "the port is not open (no acquire)");
            if (m_offline) return Failed(0, POS_ERR_OFFLINE, "offline");
            auto it = m_modes.find(handle);
            kilogram = it == m_modes.end() || it->second == 1;
        }
        std::string frame, why;
        const Exchange e = Transact(serialproto::WeightRequest(m_settings.protocol), &frame, &why);
        Outcome o;
        if (e != Exchange::Frame) {
            o = Failed(0, ExchangeError(e), why);
            o.wire = printable(frame);
            io.unlock();
            CountFailure(e == Exchange::PortGone);
            return o;
        }
        serialproto::Decoded d = serialproto::DecodeFrame(m_settings.protocol, frame, kilogram);
        const bool parsed = d.ok || d.error != SER_ERR_BAD_REPLY;
        if (d.ok) {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_zeroStarted != 0) {
                const bool expired = ::GetTickCount64() - m_zeroStarted >= kZeroingLimitMs;
                if (d.stableZero || expired) m_zeroStarted = 0;
                else d.record = ScaleData{d.record.Type, SCALE_FLAG_ZEROING, 0};
            }
            *rec = d.record;
            o = {static_cast<long>(sizeof(ScaleData)), 0};
        } else {
            o = Failed(0, d.error, d.why);
        }
        o.wire = printable(frame);
        io.unlock();
        if (parsed) ResetFailures();
        else CountFailure(false);
        return o;
    }

    Outcome Ioctl(const ProcessId& p, long handle, long request) override {
        switch (request) {
        case POS_IOCTL_ACQUIRE: return Acquire(p, handle);
        case POS_IOCTL_RELEASE: return Release(p, handle);
        case POS_IOCTL_ZERO: return Zero(p, handle);
        case POS_IOCTL_DISPLAY: {
            bool other = false;
            WithDevice(m_address, [&](DeviceState& d) { other = HeldByOther(d, p, handle); });
            if (other) return {-1, POS_ERR_TIMEOUT};
            return Failed(-1, SIM_ERR_NO_DISPLAY, "a serial scale has no remote display");
        }
        }
        return {-1, SIM_ERR_UNKNOWN_REQUEST};
    }

private:
    static Outcome Failed(long result, long error, const std::string& why) {
        Outcome o{result, error};
        o.why = why;
        return o;
    }

    static long ExchangeError(Exchange e) {
        switch (e) {
        case Exchange::NoReply: return SER_ERR_NO_REPLY;
        case Exchange::LineError: return SER_ERR_LINE;
        case Exchange::PortGone: return SER_ERR_PORT;
        default: return SER_ERR_BAD_REPLY;
        }
    }

    Outcome Acquire(const ProcessId& p, long handle) {
        Outcome o{-1, SIM_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = TakeHolder(d, p, handle); });
        if (o.error != 0) return o;
        std::unique_lock<std::mutex> io(m_io);
        DWORD err = 0;
        std::string why;
        if (!OpenPort(&err, &why) && err == ERROR_ACCESS_DENIED) {
            // Another program (not one of ours) has the port.
            io.unlock();
            WithDevice(m_address, [&](DeviceState& d) { GiveBackHolder(d, p, handle); });
            return Failed(-1, POS_ERR_TIMEOUT, "the COM port is in use by another program");
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_holder = handle;
            m_failures = 0;
        }
        // One status request tells at once whether a scale answers there; a
        // missing port or a silent scale make the device offline, and the
        // probing brings it back.
        std::string frame;
        const bool answered = m_port && Transact(serialproto::StatusRequest(m_settings.protocol), &frame, &why) ==
                                            Exchange::Frame;
        io.unlock();
        Outcome done{0, 0};
        if (!answered) {
            done.why = "no answer at acquire: " + why;
            done.notice = GoOffline();
        } else {
            SetOnline(false);
        }
        return done;
    }

    Outcome Release(const ProcessId& p, long handle) {
        Outcome o{-1, SIM_ERR_STATE_UNAVAILABLE};
        WithDevice(m_address, [&](DeviceState& d) { o = GiveBackHolder(d, p, handle); });
        if (o.error != 0) return o;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_holder = 0;
        }
        StopProbing();
        ClosePort();
        return {0, 0};
    }

    Outcome Zero(const ProcessId& p, long handle) {
        bool other = false;
        WithDevice(m_address, [&](DeviceState& d) { other = HeldByOther(d, p, handle); });
        if (other) return {-1, POS_ERR_TIMEOUT};
        std::unique_lock<std::mutex> io(m_io);
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return Failed(-1, SER_ERR_NOT_ACQUIRED, "the port is not open (no acquire)");
            if (m_offline) return Failed(-1, POS_ERR_OFFLINE, "offline");
        }
        std::string frame, why;
        const Exchange e = Transact(serialproto::ZeroRequest(m_settings.protocol), &frame, &why);
        io.unlock();
        if (e != Exchange::Frame) {
            CountFailure(e == Exchange::PortGone);
            Outcome o = Failed(-1, ExchangeError(e), why);
            o.wire = printable(frame);
            return o;
        }
        ResetFailures();
        std::lock_guard<std::mutex> g(m_lock);
        m_zeroStarted = ::GetTickCount64();
        if (m_zeroStarted == 0) m_zeroStarted = 1;
        return {0, 0};
    }

    // --- the port (the caller holds m_io) ------------------------------------

    // Opens the port with the entry's line settings; false with the reason
    // (naming the Win32 error) in *why and the error in *err.
    bool OpenPort(DWORD* err, std::string* why) {
        if (m_port) return true;
        const std::wstring path = L"\\\\.\\" + std::wstring(m_settings.comPort.begin(), m_settings.comPort.end());
        plat::unique_file h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!h) {
            *err = ::GetLastError();
            *why = "the COM port " + m_settings.comPort + " cannot be opened (" + Win32Error(*err) + ")";
            return false;
        }
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        ::GetCommState(h.get(), &dcb);
        dcb.BaudRate = m_settings.baudRate;
        dcb.ByteSize = m_settings.dataBits;
        dcb.fBinary = TRUE;
        switch (m_settings.parity) {
        case 'E': dcb.Parity = EVENPARITY; break;
        case 'O': dcb.Parity = ODDPARITY; break;
        case 'M': dcb.Parity = MARKPARITY; break;
        case 'S': dcb.Parity = SPACEPARITY; break;
        default: dcb.Parity = NOPARITY; break;
        }
        dcb.fParity = dcb.Parity != NOPARITY;
        dcb.StopBits = m_settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = dcb.fInX = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!::SetCommState(h.get(), &dcb)) {
            *err = ::GetLastError();
            *why = "the COM port " + m_settings.comPort + " refused the line settings " +
                   std::to_string(m_settings.baudRate) + " " + devconfig::FramingText(m_settings) + " (SetCommState: " +
                   Win32Error(*err) + ")";
            return false;
        }
        m_port = std::move(h);
        m_timeoutMs = kNoTimeoutSet;
        return true;
    }

    void ClosePort() {
        std::lock_guard<std::mutex> io(m_io);
        m_port.reset();
    }

    // Sends a request and collects one reply frame within the reply timeout
    // plus the wire time of the longest frame.
    Exchange Transact(const std::string& request, std::string* frame, std::string* why) {
        frame->clear();
        if (!m_port) {
            *why = "the COM port is not there";
            return Exchange::PortGone;
        }
        ::PurgeComm(m_port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
        DWORD errors = 0;
        ::ClearCommError(m_port.get(), &errors, nullptr);
        const uint32_t allowed = m_settings.replyTimeoutMs + m_wireMs;
        if (!SetReadWait(allowed)) return Gone("the COM port went away (SetCommTimeouts failed)", why);
        DWORD written = 0;
        if (!::WriteFile(m_port.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
            return Gone("the COM port went away (write failed: " + Win32Error(::GetLastError()) + ")", why);
        }
        if (written != request.size()) {
            *why = "the request could not be sent";
            return Exchange::NoReply;
        }
        const ULONGLONG deadline = ::GetTickCount64() + allowed;
        std::string got;
        for (;;) {
            const Exchange e = ReadSome(deadline, &got, why);
            if (e != Exchange::Frame) {
                *frame = got;
                return e;
            }
            if (got.empty()) break;  // the deadline passed
            std::size_t length = 0;
            switch (serialproto::ScanFrame(m_settings.protocol, got, &length, why)) {
            case Scan::Complete:
                *frame = got.substr(0, length);
                return Exchange::Frame;
            case Scan::Malformed:
                *frame = got;
                return Exchange::BadReply;
            case Scan::Incomplete:
                break;
            }
            if (::GetTickCount64() >= deadline) break;
        }
        *frame = got;
        if (got.empty()) {
            *why = "no reply within " + std::to_string(m_settings.replyTimeoutMs) + " ms";
            return Exchange::NoReply;
        }
        *why = "a reply without its terminator";
        return Exchange::BadReply;
    }

    // Appends to *got what arrives before the deadline, returning as soon as
    // anything came: Frame (the caller scans *got; nothing was added when the
    // deadline passed), LineError or PortGone.
    //
    // A ReadFile of one byte with ReadIntervalTimeout and
    // ReadTotalTimeoutMultiplier at MAXDWORD returns at the first byte, on
    // Windows and under Wine alike; the bytes queued behind it are then taken
    // with a read of exactly that many, which returns at once. (A read into a
    // larger buffer with these timeouts returns at the first byte on Windows,
    // but under Wine only when the buffer is full or the constant runs out,
    // which made every exchange last its whole deadline.) The wait goes in
    // slices, so that a port that went away is noticed within one slice
    // rather than at the next request: a vanished pseudo-terminal or USB
    // adapter makes ClearCommError fail while reads merely time out.
    Exchange ReadSome(ULONGLONG deadline, std::string* got, std::string* why) {
        for (;;) {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) return Exchange::Frame;
            const uint32_t wait = static_cast<uint32_t>(std::min<ULONGLONG>(deadline - now, kPortCheckMs));
            if (!SetReadWait(wait)) return Gone("the COM port went away (SetCommTimeouts failed)", why);
            char first = 0;
            DWORD n = 0;
            if (!::ReadFile(m_port.get(), &first, 1, &n, nullptr)) {
                return Gone("the COM port went away (read failed: " + Win32Error(::GetLastError()) + ")", why);
            }
            DWORD errors = 0;
            COMSTAT stat = {};
            if (!::ClearCommError(m_port.get(), &errors, &stat)) {
                return Gone("the COM port went away (" + Win32Error(::GetLastError()) + ")", why);
            }
            if (errors & (CE_RXPARITY | CE_FRAME | CE_OVERRUN | CE_RXOVER)) {
                *why = (errors & CE_RXPARITY) ? "a parity error on the line"
                       : (errors & CE_FRAME)  ? "a framing error on the line"
                                              : "characters lost on the line";
                got->append(&first, n);
                return Exchange::LineError;
            }
            if (n == 0) continue;
            got->push_back(first);
            const DWORD queued = std::min<DWORD>(stat.cbInQue, kMaxRead);
            if (queued > 0) {
                char buf[kMaxRead];
                DWORD more = 0;
                if (!::ReadFile(m_port.get(), buf, queued, &more, nullptr)) {
                    return Gone("the COM port went away (read failed: " + Win32Error(::GetLastError()) + ")", why);
                }
                got->append(buf, more);
            }
            return Exchange::Frame;
        }
    }

    // The read timeouts for waiting up to ms for the first byte; set only
    // when they change (each call is a round trip to the driver).
    bool SetReadWait(uint32_t ms) {
        if (ms == m_timeoutMs) return true;
        COMMTIMEOUTS t = {};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = ms;
        t.WriteTotalTimeoutConstant = m_settings.replyTimeoutMs + m_wireMs;
        if (!::SetCommTimeouts(m_port.get(), &t)) return false;
        m_timeoutMs = ms;
        return true;
    }

    Exchange Gone(const std::string& reason, std::string* why) {
        *why = reason;
        m_port.reset();
        return Exchange::PortGone;
    }

    // --- online and offline ----------------------------------------------------

    void ResetFailures() {
        std::lock_guard<std::mutex> g(m_lock);
        m_failures = 0;
    }

    void CountFailure(bool portGone) {
        bool offline;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_failures;
            offline = portGone || m_failures >= kFailuresBeforeOffline;
        }
        if (offline) GoOffline();
    }

    // The sequence number of the offline notice it posted, 0 when it posted none.
    uint32_t GoOffline() {
        bool notify;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_holder == 0) return 0;
            notify = !m_offline;
            m_offline = true;
        }
        uint32_t seq = 0;
        if (notify && !PostNotice(kNoticeOffline, m_address, 0, &seq, ::GetCurrentProcessId())) seq = 0;
        StartProbing();
        return seq;
    }

    void SetOnline(bool notify) {
        bool was;
        {
            std::lock_guard<std::mutex> g(m_lock);
            was = m_offline;
            m_offline = false;
            m_failures = 0;
        }
        if (was && notify) PostNotice(kNoticeOnline, m_address, 0, nullptr, ::GetCurrentProcessId());
    }

    void StartProbing() {
        std::lock_guard<std::mutex> g(m_threadLock);
        if (m_probe && !m_probe->finished()) return;
        m_probe.reset();
        ::ResetEvent(m_stop.get());
        m_probe = plat::WorkerThread::Begin(&Serial::ProbeMain, this);
    }

    void StopProbing() {
        std::lock_guard<std::mutex> g(m_threadLock);
        if (!m_probe) return;
        ::SetEvent(m_stop.get());
        ::WaitForSingleObject(m_probe->handle(), INFINITE);
        m_probe.reset();
    }

    static unsigned ProbeMain(void* self) {
        static_cast<Serial*>(self)->Probe();
        return 0;
    }

    // About once a second: the port (again, when it went away), then a
    // status request; the first answer brings the device back online.
    void Probe() {
        while (::WaitForSingleObject(m_stop.get(), kProbePeriodMs) == WAIT_TIMEOUT) {
            std::unique_lock<std::mutex> io(m_io);
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_holder == 0 || !m_offline) return;
            }
            DWORD err = 0;
            std::string frame, why;
            if (!OpenPort(&err, &why)) continue;
            if (Transact(serialproto::StatusRequest(m_settings.protocol), &frame, &why) != Exchange::Frame) continue;
            io.unlock();
            SetOnline(true);
            return;
        }
    }

    const Address m_address;
    const SerialSettings m_settings;
    uint32_t m_wireMs = 0;

    std::mutex m_io;  // one exchange with the scale at a time; guards the two below
    plat::unique_file m_port;
    uint32_t m_timeoutMs = kNoTimeoutSet;  // the first-byte wait the port's read timeouts are set to

    std::mutex m_lock;  // guards everything below; never held while waiting for the port
    std::map<long, long> m_modes;  // weight mode by open handle
    long m_holder = 0;             // the handle that has the port open
    bool m_offline = false;
    int m_failures = 0;
    ULONGLONG m_zeroStarted = 0;  // a zero request's time; reads show zeroing until a stable zero

    std::mutex m_threadLock;
    plat::unique_handle m_stop;
    std::unique_ptr<plat::WorkerThread> m_probe;
};

std::mutex g_lock;
std::map<uint32_t, std::weak_ptr<Serial>> g_devices;

bool same(const SerialSettings& a, const SerialSettings& b) {
    return a.comPort == b.comPort && a.protocol == b.protocol && a.baudRate == b.baudRate && a.dataBits == b.dataBits &&
           a.parity == b.parity && a.stopBits == b.stopBits && a.replyTimeoutMs == b.replyTimeoutMs;
}

}  // namespace

// One device per address and process while any handle uses it, so that the
// handles of one process share the port; a changed configuration gives the
// next open a device of its own.
std::shared_ptr<Device> SerialScale(Address a, const SerialSettings& s) {
    const uint32_t key = (uint32_t{a.slot} << 16) | (uint32_t{a.port} << 8) | a.device;
    std::lock_guard<std::mutex> g(g_lock);
    if (auto existing = g_devices[key].lock(); existing && same(existing->settings(), s)) return existing;
    auto created = std::make_shared<Serial>(a, s);
    g_devices[key] = created;
    return created;
}

}  // namespace serialdev
