// The byte pipe to a serial scale. The request/reply exchange and the line
// reader see it through Port, so that their timing rules can be tried on a
// scripted scale; ComPort is the COM port itself.
#pragma once
#include "config/config.h"
#include "platform/owners.h"
#include <cstdint>
#include <string>

namespace serialdev {

// What one wait for the scale's bytes gave.
enum class Io {
    Data,       // bytes were appended
    Timeout,    // none came before the deadline
    LineError,  // a parity, framing or overrun error (the byte it came with appended)
    Gone,       // the port went away; it is closed now
};

class Port {
public:
    virtual ~Port() = default;
    // The port's clock, in milliseconds; deadlines are on it.
    virtual uint64_t Now() = 0;
    virtual bool IsOpen() const = 0;
    // Timeout with *why when not every byte went out.
    virtual Io Send(const std::string& bytes, std::string* why) = 0;
    // Appends to *got what arrives before deadline, returning as soon as
    // anything came.
    virtual Io Receive(uint64_t deadline, std::string* got, std::string* why) = 0;
    // Appends what has arrived already, without waiting; line errors noted
    // on the way are cleared.
    virtual void TakeQueued(std::string* got) = 0;
};

// Bytes as the call log shows them: printable ASCII as it is, the rest as \xNN.
std::string Printable(const std::string& bytes);
// "ERROR_FILE_NOT_FOUND (2)": the Win32 errors a COM port gives, by name.
std::string Win32Error(DWORD e);

// A COM port with the entry's line settings. Not thread-safe: its owner
// serialises the calls.
class ComPort : public Port {
public:
    // writeTimeoutMs: how long a request may take to go out.
    ComPort(const devconfig::SerialSettings& s, uint32_t writeTimeoutMs);

    // Opens the port with the line settings and throws away whatever its
    // input held: bytes the scale sent while nobody had the port open (a
    // pseudo-terminal or a USB adapter keeps them) describe the scale as it
    // was then. False with the Win32 error in *err and the reason in *why.
    bool Open(DWORD* err, std::string* why);
    void Close();

    uint64_t Now() override;
    bool IsOpen() const override { return static_cast<bool>(m_port); }
    Io Send(const std::string& bytes, std::string* why) override;
    Io Receive(uint64_t deadline, std::string* got, std::string* why) override;
    void TakeQueued(std::string* got) override;

private:
    bool SetReadWait(uint32_t ms);
    Io Gone(const std::string& reason, std::string* why);

    const devconfig::SerialSettings m_settings;
    const uint32_t m_writeTimeoutMs;
    plat::unique_file m_port;
    uint32_t m_timeoutMs;  // the first-byte wait the port's read timeouts are set to
};

}  // namespace serialdev
