// The subcommands of scaletool and what they share: the one-line failure
// report, the open-claim-enable sequence with its diagnosis, and the plain
// reasons for the results a weight read can end with.
#pragma once
#include "controlobject.h"
#include "options.h"
#include <string>
#include <vector>

namespace scaletool {

constexpr int kExitUsage = 1;
constexpr int kExitSystem = 2;
constexpr long kDefaultClaimTimeout = 3000;

// Each command takes argv from its own name on and returns the exit status.
int CmdConfigure(int argc, char** argv);
int CmdList(int argc, char** argv);
int CmdInfo(int argc, char** argv);
int CmdRead(int argc, char** argv);
int CmdWatch(int argc, char** argv);
int CmdHealth(int argc, char** argv);
int CmdZero(int argc, char** argv);
int CmdLog(int argc, char** argv);
int CmdStats(int argc, char** argv);

// Prints "scaletool: <line>" on stderr and returns status.
int Fail(int status, const std::string& line);
// A usage error: the reason and where to find help.
int Usage(const char* command, const std::string& why);
// Parses the options of a command; prints its help for --help. Returns -1
// to go on, otherwise the exit status to return.
int ParseCommand(const char* command, const char* help, int argc, char** argv, std::vector<OptionSpec> specs,
                 Options* opts, std::size_t positionalCount);

// The options every scale session understands.
std::vector<OptionSpec> SessionOptionSpecs();
extern const char kSessionOptionsHelp[];

struct SessionSettings {
    long claimTimeout = kDefaultClaimTimeout;
    bool claim = true;
    bool enable = true;
    bool powerNotify = false;  // set PowerNotify before enabling
    // Set StatusNotify to SCAL_SN_ENABLED before enabling, where the service
    // object has live weight (reports 1.9 or later and CapStatusUpdate).
    bool statusNotify = false;
};
// Reads --claim-timeout and --progress.
bool ReadSessionOptions(const Options& opts, SessionSettings* s, std::string* why);

// Open, claim, enable for a command; on failure the reason is one line.
class Session {
public:
    explicit Session(ControlObject& co) : m_co(co) {}
    ~Session() { Finish(); }
    long Start(const std::string& deviceName, const SessionSettings& s, std::string* why);
    // Disables, releases and closes as far as they were done; returns the
    // first failing result (0 when all went well). Each step's own result
    // goes to the matching pointer when given (0 for a step not needed).
    long Finish(long* disable = nullptr, long* release = nullptr, long* close = nullptr);
    bool Claimed() const { return m_claimed; }
    bool Enabled() const { return m_enabled; }
    // Whether StatusNotify was switched on: weight-status events will come.
    bool LiveWeight() const { return m_liveWeight; }
    ControlObject& co() { return m_co; }

    // The reason for a failed Claim, found by asking the service object
    // further (offline, held by another application). *code gets the result
    // that best names the situation.
    std::string ExplainClaimFailure(long rc, long timeout, long* code);

private:
    ControlObject& m_co;
    bool m_claimed = false;
    bool m_enabled = false;
    bool m_finished = false;
    bool m_liveWeight = false;
};

// The application holding the scale's claim, from the service object's
// holder record: "pos.exe, process 1234", "process 1234" when its name cannot
// be read, empty when no live process holds it.
std::string ClaimHolderText();

// Reports the end of a session: 0 when everything was given back; a
// Release or Close refused with 108 because the scale went offline is not a
// failure (the service object gives the device back when it is released),
// and is said so on stderr. Otherwise the one-line failure and its status.
int ReportFinish(long finish);

// The reason a weight read failed, e.g. "OPOS_E_TIMEOUT (112): no stable
// weight within 1000 ms".
std::string ExplainReadFailure(long rc, long extended, long timeout, bool fromEvent = false);
// The same without the result's name: "no stable weight within 1000 ms". An
// error event carries extended 0 for zeroing, so fromEvent reads 111 as zeroing.
std::string ReadFailureReason(long rc, long extended, long timeout, bool fromEvent = false);

// Prints the faults the Control Object saw in the event delivery (on
// stderr); true when there were any.
bool ReportFaults(const ControlObject& co);

}  // namespace scaletool

namespace devctl {
struct LogRecord;
}

namespace scaletool {
// What a device error number (PosErrno) means, in a few words; empty for a
// number the tool does not know.
std::string DeviceErrorMeaning(long number);
// One call of the device access control's call log as log prints it.
std::string FormatLogRecord(const devctl::LogRecord& record);
// A serial scale's reason for a failed read or request in a log record
// ("no reply within 300 ms"), and the bytes it sent; empty when none.
std::string ScaleReason(const devctl::LogRecord& record);
std::string ScaleReply(const devctl::LogRecord& record);

// The newest failure the call log holds for the scale at address, recorded
// after the record numbered after (NewestLogSeq before the call; 0: any).
struct LoggedFailure {
    long error = 0;
    std::string reason;  // the scale's reason; empty when the control gave none
};
uint32_t NewestLogSeq();
bool LastLoggedFailure(const unsigned address[3], uint32_t after, LoggedFailure* out);
// Why a read failed, from the device's error number and the scale's reason,
// with the setting to check: "the scale does not answer (no reply within
// 300 ms): check the cable and the COM port". Empty for a number that says
// nothing about the read.
std::string DeviceFailureAdvice(long error, const std::string& reason);

// Where the device tells why a read of the entry's scale failed: its address
// and the call log's newest record, noted before the session begins. The
// read command and the test window explain their failures through it.
class ReadFailureSource {
public:
    static ReadFailureSource For(const std::string& entryName);
    // A failed read's line: the device's reason and the setting to check
    // where the device gives one (the number the service object carries in
    // extended at 1.13, or the call log's newest failure for the scale since
    // the session began), otherwise the result's own reason.
    std::string Explain(long rc, long extended, long timeout, bool fromEvent = false) const;
    // The same without the result's name.
    std::string Reason(long rc, long extended, long timeout, bool fromEvent = false) const;
    // What the device logged that kept the scale from opening; empty when
    // nothing beyond offline.
    std::string OpenReason() const;

private:
    std::string DeviceReason(long extended) const;
    bool m_known = false;
    unsigned m_address[3] = {};
    uint32_t m_since = 0;
};

// One line for an event: "data: 1.250 kg", "error: OPOS_E_EXTENDED (114),
// extended 201 (overweight), locus OPOS_EL_INPUT (2), response OPOS_ER_CLEAR (12)",
// "status: 2004 (OPOS_SUE_POWER_OFF_OFFLINE: the scale is off or offline)".
std::string DescribeEvent(const ScaleEvent& ev, long unit);

// One asynchronous read: DataEventEnabled on, ReadWeight, then the data or
// error event, pumping messages. Status events met on the way are passed to
// onStatus (may be null). Returns the OPOS result; *weight on success, the
// reason in *why otherwise.
long AsyncRead(ControlObject& co, long timeout, long* weight, std::string* why,
               void (*onStatus)(const ScaleEvent&, void*) = nullptr, void* ctx = nullptr);
// One synchronous read with the progress display while it blocks.
long SyncRead(ControlObject& co, long timeout, long* weight, std::string* why);
}  // namespace scaletool
