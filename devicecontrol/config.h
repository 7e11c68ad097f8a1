// The control's own configuration in the registry:
//   HKLM\SOFTWARE\VarnOpos\DeviceControl
//     SimulatedScales (DWORD)    1: unconfigured addresses get the simulated scale
//     Devices\<ss>-<pp>-<dd>     a serial scale at that address (two hex digits each)
//       ComPort (REG_SZ) "COM5", Protocol (REG_SZ) "ecr"|"stx", BaudRate (DWORD),
//       Framing (REG_SZ) "7E1", ReplyTimeoutMs (DWORD)
// Read by the control; written (in both registry views) by scaletool.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

namespace devconfig {

constexpr char kControlKey[] = "SOFTWARE\\VarnOpos\\DeviceControl";
constexpr char kSimulatedValue[] = "SimulatedScales";

enum class Protocol { Ecr, Stx };

struct SerialSettings {
    std::string comPort;  // "COM5"
    Protocol protocol = Protocol::Ecr;
    uint32_t baudRate = 9600;
    uint8_t dataBits = 7;
    char parity = 'E';  // 'N', 'E', 'O', 'M', 'S'
    uint8_t stopBits = 1;  // 1 or 2
    uint32_t replyTimeoutMs = 300;
};

constexpr uint32_t kDefaultBaud = 9600;
constexpr uint32_t kDefaultReplyTimeoutMs = 300;
constexpr char kDefaultFraming[] = "7E1";

// "Devices\01-02-00" for slot 1, port 2, device 0.
std::string DeviceSubkey(unsigned slot, unsigned port, unsigned device);

// Validation shared by the control and the tool; each returns false with a
// one-line reason in *why.
bool ParseComPort(const std::string& text, std::string* normalised, std::string* why);  // COM1 to COM256
bool ParseProtocol(const std::string& text, Protocol* p, std::string* why);
bool ParseFraming(const std::string& text, uint8_t* dataBits, char* parity, uint8_t* stopBits, std::string* why);
bool CheckBaud(uint32_t baud, std::string* why);
bool CheckReplyTimeout(uint32_t ms, std::string* why);
const char* ProtocolName(Protocol p);
std::string FramingText(const SerialSettings& s);

// The machine's switch for the simulated scale (this process's registry view).
bool SimulatedScalesOn();

enum class Lookup { NotConfigured, Configured, Invalid };
// The serial scale configured for an address; Invalid (with the reason) when
// its entry exists but cannot work.
Lookup ReadSerial(unsigned slot, unsigned port, unsigned device, SerialSettings* out, std::string* why);

}  // namespace devconfig
