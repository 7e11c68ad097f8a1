// The control's own configuration in the registry:
//   HKLM\SOFTWARE\VarnOpos\DeviceControl
//     SimulatedScales (DWORD)    1: unconfigured addresses get the simulated scale
//     Devices\<ss>-<pp>-<dd>     a serial scale at that address (two hex digits each)
//       ComPort (REG_SZ) "COM5", Protocol (REG_SZ) "ecr"|"stx"|"scanner"|"cas"|"continuous"|
//       "dialog04"|"dialog06", BaudRate (DWORD), Framing (REG_SZ) "7E1", ReplyTimeoutMs (DWORD),
//       ChecksumPolynomial (REG_BINARY, protected: config/polynomial.h)
// A line value that is absent takes the protocol's usual setting; a value of
// the wrong registry type makes the entry unusable (it is never guessed at).
// Read by the control; written (in both registry views) by scaletool.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

namespace devconfig {

constexpr char kControlKey[] = "SOFTWARE\\VarnOpos\\DeviceControl";
constexpr char kSimulatedValue[] = "SimulatedScales";

// The registry value names of a serial entry.
constexpr char kComPortValue[] = "ComPort";
constexpr char kProtocolValue[] = "Protocol";
constexpr char kBaudRateValue[] = "BaudRate";
constexpr char kFramingValue[] = "Framing";
constexpr char kReplyTimeoutValue[] = "ReplyTimeoutMs";

enum class Protocol { Ecr, Stx, Scanner, Cas, Continuous, Dialog04, Dialog06 };
constexpr Protocol kProtocols[] = {Protocol::Ecr,        Protocol::Stx,      Protocol::Scanner, Protocol::Cas,
                                   Protocol::Continuous, Protocol::Dialog04, Protocol::Dialog06};

// A protocol's usual line: what its scales are set to out of the box.
struct LineDefaults {
    uint32_t baudRate;
    uint8_t dataBits;
    char parity;  // 'N', 'E', 'O', 'M', 'S'
    uint8_t stopBits;
    uint32_t replyTimeoutMs;
};

constexpr uint32_t kDefaultBaud = 9600;
constexpr uint32_t kDefaultReplyTimeoutMs = 300;
constexpr char kDefaultFraming[] = "7E1";  // ecr's and stx's

constexpr LineDefaults kEcrLine{kDefaultBaud, 7, 'E', 1, kDefaultReplyTimeoutMs};         // NCI counter scales
constexpr LineDefaults kStxLine{kDefaultBaud, 7, 'E', 1, kDefaultReplyTimeoutMs};         // 8213/8217 (SASI)
constexpr LineDefaults kScannerLine{kDefaultBaud, 7, 'O', 1, kDefaultReplyTimeoutMs};     // scanner-scales, single cable
constexpr LineDefaults kCasLine{kDefaultBaud, 8, 'N', 1, kDefaultReplyTimeoutMs};         // CAS ENQ/DC1
constexpr LineDefaults kContinuousLine{kDefaultBaud, 8, 'N', 1, kDefaultReplyTimeoutMs};  // indicators sending on their own
// Price-computing checkout scales: Dialog 04 at 4800 7O1 (Dialog 02 is the
// same records at 2400), Dialog 06 at 9600 7O1.
constexpr LineDefaults kDialog04Line{4800, 7, 'O', 1, kDefaultReplyTimeoutMs};
constexpr LineDefaults kDialog06Line{kDefaultBaud, 7, 'O', 1, kDefaultReplyTimeoutMs};

struct SerialSettings {
    std::string comPort;  // "COM5"
    Protocol protocol = Protocol::Ecr;
    uint32_t baudRate = kEcrLine.baudRate;
    uint8_t dataBits = kEcrLine.dataBits;
    char parity = kEcrLine.parity;
    uint8_t stopBits = kEcrLine.stopBits;
    uint32_t replyTimeoutMs = kEcrLine.replyTimeoutMs;
};

const LineDefaults& DefaultLine(Protocol p);
// Sets the line settings of *s to p's usual ones (the port and protocol stay).
void ApplyDefaultLine(Protocol p, SerialSettings* s);
// Whether the protocol has a zero command (scanner-scales, CAS scales,
// continuous senders and the Dialog checkout scales have none: the zero
// request is refused, and the entry's ZeroScale capability is written as 0).
bool HasZeroCommand(Protocol p);
// Whether the protocol's scales compute the price themselves (the Dialog
// records): reads send the unit price, and the scale answers the price to pay.
bool ComputesPrice(Protocol p);
// Whether the protocol has the checksum dialogue (Dialog 06): its scales
// give weights only to a POS that knows the scale maker's polynomial.
bool HasChecksumDialogue(Protocol p);

// "Devices\01-02-00" for slot 1, port 2, device 0.
std::string DeviceSubkey(unsigned slot, unsigned port, unsigned device);

// Validation shared by the control and the tool; each returns false with a
// one-line reason in *why.
bool ParseComPort(const std::string& text, std::string* normalised, std::string* why);  // COM1 to COM256
bool ParseProtocol(const std::string& text, Protocol* p, std::string* why);
bool ParseFraming(const std::string& text, uint8_t* dataBits, char* parity, uint8_t* stopBits, std::string* why);
bool CheckBaud(uint32_t baud, std::string* why);  // a standard rate from 300 to 115200
bool CheckReplyTimeout(uint32_t ms, std::string* why);
const char* ProtocolName(Protocol p);
const char* ProtocolNames();  // "ecr, stx, scanner, cas, continuous, dialog04 or dialog06", for help and refusals
std::string FramingText(const SerialSettings& s);

// The machine's switch for the simulated scale (this process's registry view).
bool SimulatedScalesOn();

enum class Lookup { NotConfigured, Configured, Invalid };
// The serial scale configured for an address; Invalid (with the reason) when
// its entry exists but cannot work: a value missing, out of range, or stored
// with the wrong registry type.
Lookup ReadSerial(unsigned slot, unsigned port, unsigned device, SerialSettings* out, std::string* why);

}  // namespace devconfig
