#include "serial/port.h"
#include <algorithm>
#include <chrono>

namespace serialdev {
namespace {

// How long a wait for the scale's bytes goes before it looks whether the
// port is still there.
constexpr uint32_t kPortCheckMs = 50;
// The most bytes taken from the port's queue at once (more than any frame).
constexpr DWORD kMaxRead = 256;
// m_timeoutMs before the port's read timeouts were set.
constexpr uint32_t kNoTimeoutSet = MAXDWORD;
// A read that returns at once with what is queued.
constexpr uint32_t kNoWait = 0;
// Reads of what is queued; a flood beyond that is purged.
constexpr int kTakeRounds = 4;

}  // namespace

std::string Printable(const std::string& bytes) {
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

ComPort::ComPort(const devconfig::SerialSettings& s, uint32_t writeTimeoutMs)
    : m_settings(s), m_writeTimeoutMs(writeTimeoutMs), m_timeoutMs(kNoTimeoutSet) {}

uint64_t ComPort::Now() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool ComPort::Open(DWORD* err, std::string* why) {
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
    // The write timeout is set with the read timeouts, before the first request.
    if (!SetReadWait(kNoWait)) {
        *err = ::GetLastError();
        *why = "the COM port " + m_settings.comPort + " refused its timeouts (SetCommTimeouts: " + Win32Error(*err) + ")";
        m_port.reset();
        return false;
    }
    // What the port held from before: purged, and whatever a driver kept
    // through the purge read and thrown away.
    ::PurgeComm(m_port.get(), PURGE_RXCLEAR | PURGE_RXABORT);
    std::string before;
    TakeQueued(&before);
    return true;
}

void ComPort::Close() { m_port.reset(); }

Io ComPort::Send(const std::string& bytes, std::string* why) {
    if (!m_port) {
        *why = "the COM port is not there";
        return Io::Gone;
    }
    DWORD written = 0;
    if (!::WriteFile(m_port.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return Gone("the COM port went away (write failed: " + Win32Error(::GetLastError()) + ")", why);
    }
    if (written != bytes.size()) {
        *why = "the request could not be sent";
        return Io::Timeout;
    }
    return Io::Data;
}

// A ReadFile of one byte with ReadIntervalTimeout and
// ReadTotalTimeoutMultiplier at MAXDWORD returns at the first byte, on
// Windows and under Wine alike; the bytes queued behind it are then taken
// with a read of exactly that many, which returns at once. (A read into a
// larger buffer with these timeouts returns at the first byte on Windows,
// but under Wine only when the buffer is full or the constant runs out,
// which made every exchange last its whole deadline.) The wait goes in
// slices, so that a port that went away is noticed within one slice rather
// than at the next request: a vanished pseudo-terminal or USB adapter makes
// ClearCommError fail while reads merely time out.
Io ComPort::Receive(uint64_t deadline, std::string* got, std::string* why) {
    if (!m_port) {
        *why = "the COM port is not there";
        return Io::Gone;
    }
    for (;;) {
        const uint64_t now = Now();
        if (now >= deadline) return Io::Timeout;
        const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(deadline - now, kPortCheckMs));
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
            return Io::LineError;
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
        return Io::Data;
    }
}

void ComPort::TakeQueued(std::string* got) {
    if (!m_port) return;
    for (int round = 0; round < kTakeRounds; ++round) {
        DWORD errors = 0;
        COMSTAT stat = {};
        if (!::ClearCommError(m_port.get(), &errors, &stat) || stat.cbInQue == 0) return;
        if (!SetReadWait(kNoWait)) return;
        char buf[kMaxRead];
        DWORD n = 0;
        if (!::ReadFile(m_port.get(), buf, std::min<DWORD>(stat.cbInQue, kMaxRead), &n, nullptr) || n == 0) return;
        got->append(buf, n);
    }
    ::PurgeComm(m_port.get(), PURGE_RXCLEAR);
}

// The read timeouts for waiting up to ms for the first byte; set only when
// they change (each call is a round trip to the driver).
bool ComPort::SetReadWait(uint32_t ms) {
    if (ms == m_timeoutMs) return true;
    COMMTIMEOUTS t = {};
    t.ReadIntervalTimeout = MAXDWORD;
    // kNoWait: MAXDWORD, 0, 0 returns at once with what is queued.
    t.ReadTotalTimeoutMultiplier = ms == kNoWait ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutConstant = m_writeTimeoutMs;
    if (!::SetCommTimeouts(m_port.get(), &t)) return false;
    m_timeoutMs = ms;
    return true;
}

Io ComPort::Gone(const std::string& reason, std::string* why) {
    *why = reason;
    m_port.reset();
    return Io::Gone;
}

}  // namespace serialdev
