#include "commands.h"
#include "wire/serialerrors.h"
#include "wire/names.h"
#include "oposnames.h"
#include "platform/owners.h"
#include "pump.h"
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace scaletool {

// The 3000 is typed into the text, while ReadSessionOptions uses kDefaultClaimTimeout; a new
// default has to be entered in both places.
const char kSessionOptionsHelp[] =
    "  --claim-timeout MS   how long Claim waits for another application to release\n"
    "                       the scale (default 3000; -1 waits without limit)\n"
    "  --progress           show the seconds waited on stderr even when it is not a console\n";

// Flushing stdout first keeps output already printed ahead of the error line when both streams go
// to the same place. The status is handed back so that a caller can write "return Fail(...)".
int Fail(int status, const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "scaletool: %s\n", line.c_str());
    std::fflush(stderr);
    return status;
}

// A null command is allowed; the hint then reads 'scaletool --help' instead of, say, 'scaletool
// read --help'.
int Usage(const char* command, const std::string& why) {
    return Fail(kExitUsage, why + " (see 'scaletool " + (command ? std::string(command) + " " : "") + "--help')");
}

// Returns -1 when the command should go on. Any other value is the exit status: 0 after printing
// the help, kExitUsage for a bad command line. specs is taken by value, so the added "help" entry
// does not reach the caller's list.
int ParseCommand(const char* command, const char* help, int argc, char** argv, std::vector<OptionSpec> specs,
                 Options* opts, std::size_t positionalCount) {
    specs.push_back({"help", false});
    std::string why;
    if (!opts->Parse(argc, argv, 1, specs, &why)) return Usage(command, why);
    // Checked before the positional arguments are counted, so that --help works without a device
    // name.
    if (opts->Has("help")) {
        std::fputs(help, stdout);
        return 0;
    }
    if (opts->Positional().size() < positionalCount)
        return Usage(command, positionalCount == 1 ? "the device name is missing" : "arguments are missing");
    if (opts->Positional().size() > positionalCount)
        return Usage(command, "unexpected argument '" + opts->Positional()[positionalCount] + "'");
    return -1;
}

std::vector<OptionSpec> SessionOptionSpecs() { return {{"claim-timeout", true}, {"progress", false}}; }

// The lower bound is -1 because that value means waiting without limit. The progress wish is not
// stored in *s; Start asks for it through ProgressWanted().
bool ReadSessionOptions(const Options& opts, SessionSettings* s, std::string* why) {
    if (!opts.Long("claim-timeout", -1, LONG_MAX, kDefaultClaimTimeout, &s->claimTimeout, why)) return false;
    SetProgressWanted(opts.Has("progress"));
    return true;
}

long Session::Start(const std::string& deviceName, const SessionSettings& s, std::string* why) {
    long rc = m_co.Open(deviceName, why);
    if (rc != OPOS_SUCCESS) return rc;
    // Without a claim nothing further is done: powerNotify, statusNotify and enable have no effect
    // then, even when they are set.
    if (!s.claim) return OPOS_SUCCESS;

    long claimRc;
    {
        // The ticker lives only in this block, so it is gone before a failure is explained. With
        // progress wanted, a timeout of 1000 gets no ticker, while 1001 and -1 do.
        ProgressTicker ticker("the claim", ProgressWanted() && (s.claimTimeout > 1000 || s.claimTimeout < 0));
        claimRc = m_co.Claim(s.claimTimeout);
    }
    if (claimRc != OPOS_SUCCESS) {
        // The explanation may replace the code with a more exact one, for example OPOS_E_TIMEOUT
        // with OPOS_E_CLAIMED, so the returned code can differ from what Claim gave.
        long code = claimRc;
        *why = ExplainClaimFailure(claimRc, s.claimTimeout, &code);
        return code;
    }
    m_claimed = true;

    // OPOS allows PowerNotify to change only while the device is disabled, so this has to stay
    // ahead of DeviceEnabled.
    if (s.powerNotify) {
        rc = m_co.SetNumber(PIDX_PowerNotify, 1);
        if (rc != OPOS_SUCCESS) {
            *why = ResultText(rc) + ": PowerNotify cannot be switched on";
            return rc;
        }
    }
    // StatusNotify can only be changed while the device is disabled. A
    // service object without live weight is left as it is: the command
    // tells from LiveWeight() what it gets.
    if (s.statusNotify && m_co.Number(PIDX_ServiceObjectVersion) >= ReleaseVersion(9) &&
        m_co.Number(PIDXScal_CapStatusUpdate) == 1) {
        rc = m_co.SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
        if (rc != OPOS_SUCCESS) {
            *why = ResultText(rc) + ": StatusNotify cannot be switched on";
            return rc;
        }
        m_liveWeight = true;
    }
    if (!s.enable) return OPOS_SUCCESS;
    rc = m_co.SetNumber(PIDX_DeviceEnabled, 1);
    if (rc != OPOS_SUCCESS) {
        *why = ResultText(rc) + (rc == OPOS_E_OFFLINE ? ": the scale is offline" : ": the scale cannot be enabled");
        return rc;
    }
    // On this path m_enabled stays false, so Finish skips the disabling but still releases and
    // closes.
    if (m_co.Number(PIDX_DeviceEnabled) != 1) {
        *why = ResultText(OPOS_E_FAILURE) + ": the service object reports success but DeviceEnabled stays false";
        return OPOS_E_FAILURE;
    }
    m_enabled = true;
    return OPOS_SUCCESS;
}

// An empty result means that no living holder can be named; callers then leave the holder out of
// their message.
std::string ClaimHolderText() {
    // The service object keeps the holder of the claim in a small named
    // record: process id and the process's creation time (pid 0: none).
    struct Record {
        uint32_t pid;
        // Fills bytes 4 to 7 so that started begins at offset 8. The 16 byte layout has to match
        // what the service object writes.
        uint32_t unused;
        uint64_t started;
    };
    plat::unique_handle mapping(::OpenFileMappingA(FILE_MAP_READ, FALSE, kClaimHolderName));
    if (!mapping) return std::string();
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(Record));
    if (!view) return std::string();
    Record r;
    // Copied out so that the view can be unmapped before the early returns below.
    std::memcpy(&r, view, sizeof r);
    ::UnmapViewOfFile(view);
    if (r.pid == 0) return std::string();
    const std::string pid = "process " + std::to_string(r.pid);
    // The wait below needs SYNCHRONIZE; the creation time and the image path need the query right.
    plat::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, r.pid));
    if (!process) return pid;  // not ours to look at
    // A process that has ended can still be opened while someone holds a handle to it. Its handle
    // is signaled, so a wait of 0 ms detects this without blocking.
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return std::string();
    FILETIME created, exited, kernel, user;
    // The two halves of the FILETIME are joined before comparing: high 1 and low 2 give
    // 4294967298. If started is 0 or the times cannot be read, the check is skipped and the id is
    // taken as it is.
    if (r.started && ::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) &&
        ((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) != r.started)
        return std::string();  // the id now names another process
    char path[MAX_PATH];
    DWORD len = MAX_PATH;
    if (!::QueryFullProcessImageNameA(process.get(), 0, path, &len)) return pid;
    // "C:\Apps\till.exe" with pid 1234 becomes "till.exe, process 1234".
    const char* base = std::strrchr(path, '\\');
    return std::string(base ? base + 1 : path) + ", " + pid;
}

// Asks the service object further questions to tell apart causes that share one result code. *code
// starts as rc and changes only when an answer shows a more exact cause.
std::string Session::ExplainClaimFailure(long rc, long timeout, long* code) {
    ServiceObjectClient& so = m_co.so();
    *code = rc;
    if (rc == OPOS_E_TIMEOUT) {
        // Claim only waits; whether another application holds the scale is
        // told by a call that checks the claim without waiting.
        if (so.ClearInput() == OPOS_E_CLAIMED) {
            *code = OPOS_E_CLAIMED;
            const std::string holder = ClaimHolderText();
            return ResultText(OPOS_E_CLAIMED) + ": the scale is claimed by another application" +
                   (holder.empty() ? std::string() : " (" + holder + ")") + "; Claim waited " +
                   (timeout < 0 ? std::string("without limit") : std::to_string(timeout) + " ms");
        }
        return ResultText(OPOS_E_TIMEOUT) + ": Claim timed out after " + std::to_string(timeout) + " ms";
    }
    if (rc == OPOS_E_ILLEGAL || rc == OPOS_E_OFFLINE) {
        // Claim refuses an offline scale with OPOS_E_ILLEGAL; the health
        // check tells offline apart without needing the claim.
        if (so.CheckHealth(1) == OPOS_E_OFFLINE) {
            *code = OPOS_E_OFFLINE;
            return ResultText(OPOS_E_OFFLINE) + ": the scale is offline";
        }
        long ext = so.GetPropertyNumber(PIDX_ResultCodeExtended);
        if (ext == 313)
            return ResultText(rc) + ": the scale is held through another device connection (device error 313)";
        return ResultText(rc) + ": the service object refused the claim (extended " + std::to_string(ext) + ")";
    }
    if (rc == OPOS_E_NOSERVICE && !so.LastFailedMethod().empty())
        return ResultText(rc) + ": the service object failed the call " + so.LastFailedMethod();
    return ResultText(rc) + ": Claim failed: " + ResultMeaning(rc);
}

// Each out pointer may be null. A step that is skipped reports OPOS_SUCCESS, and a second call
// does nothing and returns success.
long Session::Finish(long* disable, long* release, long* close) {
    long unused[3];
    if (!disable) disable = &unused[0];
    if (!release) release = &unused[1];
    if (!close) close = &unused[2];
    *disable = *release = *close = OPOS_SUCCESS;
    if (m_finished) return OPOS_SUCCESS;
    m_finished = true;
    long first = OPOS_SUCCESS;
    // A failure does not stop the later steps. If Release gives OPOS_E_OFFLINE and Close
    // OPOS_E_FAILURE, the first is returned and each out value keeps its own code.
    auto note = [&](long rc, long* out) {
        *out = rc;
        if (first == OPOS_SUCCESS && rc != OPOS_SUCCESS) first = rc;
    };
    // Reverse order of Start: disable, release, close. IsOpen is asked instead of a flag, so a
    // session opened without a claim is closed too.
    if (m_enabled) note(m_co.SetNumber(PIDX_DeviceEnabled, 0), disable);
    if (m_claimed) note(m_co.Release(), release);
    if (m_co.IsOpen()) note(m_co.Close(), close);
    m_enabled = m_claimed = false;
    return first;
}

// Returns the exit status. An offline scale gets a note on stderr but still counts as 0; other
// failures become the status themselves.
int ReportFinish(long finish) {
    if (finish == OPOS_SUCCESS) return 0;
    if (finish == OPOS_E_OFFLINE) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "scaletool: the scale is offline, so the service object refused Release and Close (%s); "
                     "the device was left to the service object's clean-up when the tool let it go\n",
                     ResultText(OPOS_E_OFFLINE).c_str());
        return 0;
    }
    return Fail(static_cast<int>(finish), ResultText(finish) + ": releasing and closing the scale failed");
}

namespace {
// The checkout scale's refusals and failures of a priced read (940-947).
bool IsCheckoutScaleError(long extended) {
    return extended >= SER_ERR_PRICE_RECORD && extended <= SER_ERR_CHECKSUM_REFUSED;
}
}  // namespace

std::string ReadFailureReason(long rc, long extended, long timeout, bool fromEvent) {
    switch (rc) {
    case OPOS_E_TIMEOUT:
        if (timeout == 0) return "no stable weight on the scale (single attempt)";
        return "no stable weight within " + std::to_string(timeout) + " ms";
    case OPOS_E_EXTENDED:
        if (extended == OPOS_ESCAL_OVERWEIGHT) return "overweight (201): the load is above the scale's maximum";
        if (extended == OPOS_ESCAL_UNDER_ZERO) return "under zero (202): the scale reads below zero; zero it when it is empty";
        if (extended == OPOS_ESCAL_SAME_WEIGHT)
            return "same weight (203): the checkout scale weighs each load once; take the goods off and weigh again";
        if (extended == OPOS_ESCAL_UNDERWEIGHT) return "underweight (204): the load is below the scale's minimum weight";
        return "extended result " + std::to_string(extended);
    case OPOS_E_FAILURE:
        if (IsCheckoutScaleError(extended))
            return DeviceErrorMeaning(extended) + " (device error " + std::to_string(extended) + ")";
        if (extended == SCAL_EXT_ZEROING || fromEvent) return "the scale is zeroing; read again when it has settled";
        return "the scale did not deliver a reading (extended " + std::to_string(extended) + ")";
    case OPOS_E_OFFLINE: return "the scale is offline";
    case OPOS_E_ILLEGAL:
        if (IsCheckoutScaleError(extended))
            return DeviceErrorMeaning(extended) + " (device error " + std::to_string(extended) + ")";
        if (fromEvent) return "a weight was read while the previous one was still waiting to be delivered";
        return "the read was refused (a read is already pending, a weight is waiting, or the timeout is invalid)";
    case OPOS_E_DISABLED: return "the scale is not enabled";
    case OPOS_E_NOTCLAIMED: return "the scale is not claimed";
    case OPOS_E_CLAIMED: return "the scale is claimed by another application";
    case OPOS_E_NOSERVICE: return "the service object failed the call";
    default: return ResultMeaning(rc);
    }
}

std::string ExplainReadFailure(long rc, long extended, long timeout, bool fromEvent) {
    return ResultText(rc) + ": " + ReadFailureReason(rc, extended, timeout, fromEvent);
}

// Returns true when at least one fault was recorded; what this means for the exit status is left
// to the caller.
bool ReportFaults(const ControlObject& co) {
    for (const std::string& f : co.Faults()) std::fprintf(stderr, "scaletool: fault in the service object: %s\n", f.c_str());
    return !co.Faults().empty();
}

}  // namespace scaletool
