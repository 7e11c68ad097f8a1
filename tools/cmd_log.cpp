// log: the device access control's call log, as a technician reads it.
#include "commands.h"
#include "wire/serialerrors.h"
#include "core/errors.h"
#include "core/sharedstate.h"
#include "devicekey.h"
#include "platform/opos.h"
#include "pump.h"
#include <cstdio>
#include <cstring>

namespace scaletool {
namespace {

// Turns the device access control's shared call log into text, for a technician at the console and
// for commands that want the cause of a failed call. CmdLog resolves the optional scale name to an
// address, reads the log, prints the matching records, and with --follow keeps polling from the
// newest sequence number it has seen. A record becomes one line through format_record and
// describe_call, with error numbers worded from a fixed table. NewestLogSeq and LastLoggedFailure
// are a pair: take the number before the device is used, then ask for failures after it.
const char kLogHelp[] =
    "usage: scaletool log [NAME] [--follow] [--failures] [--last N]\n"
    "Prints the call log of the device access control VARNOPOSCO.VarnOposCOCtrl.1: each call\n"
    "a service object of this machine made to it (of every user and session) and each\n"
    "notification it gave, with the time, the program and process, the scale's address,\n"
    "the call and its result; a failure with its error number, what it means, and the\n"
    "reason the scale gave, with the bytes a serial scale sent.\n"
    "  NAME          only the calls for the scale of the device entry NAME (its address)\n"
    "  --follow      then print each new call as it is made, until Ctrl+C\n"
    "  --failures    only the failures\n"
    "  --last N      only the last N records\n"
    "The log keeps the last 2048 calls and, apart from them, the last 512 failures\n"
    "(in %ProgramData%\\VarnOpos\\DeviceControl).\n";

// How often --follow looks for new records.
constexpr DWORD kFollowPollMs = 250;

struct ErrorMeaning {
    long number;
    const char* meaning;
};
// Searched from the top by DeviceErrorMeaning. The texts land inside parentheses in a longer line,
// so they start in lower case and have no full stop. A number without a row is still printed, just
// without a meaning.
const ErrorMeaning kDeviceErrors[] = {
    {DEVCTL_ERR_NO_DISPLAY, "no remote display is attached"},
    {POS_ERR_TIMEOUT, "the scale is held by another handle or application"},
    {POS_ERR_ALREADY_ACQUIRED, "this handle holds the scale already"},
    {POS_ERR_OFFLINE, "the scale is offline"},
    {DEVCTL_ERR_BAD_HANDLE, "the handle is not open"},
    {DEVCTL_ERR_NOT_INITIALIZED, "PosOpen or PosTerm before PosInitialize"},
    {DEVCTL_ERR_BAD_ATTRIBUTES, "the attribute list is missing, unreadable or without the device address"},
    {DEVCTL_ERR_BAD_BUFFER, "the read buffer is missing, unwritable or too short"},
    {DEVCTL_ERR_UNKNOWN_REQUEST, "the request code is not supported"},
    {DEVCTL_ERR_NOT_ACQUIRED, "a release by a handle that does not hold the scale"},
    {DEVCTL_ERR_TOO_MANY_OPENS, "no free device handle"},
    {DEVCTL_ERR_STATE_UNAVAILABLE, "the device control's shared state cannot be reached"},
    {DEVCTL_ERR_UNKNOWN_QUEUE, "PosTerm with an object other than the one given at PosInitialize"},
    {SER_ERR_NO_REPLY, "the scale did not answer within the reply timeout"},
    {SER_ERR_BAD_REPLY, "the scale's reply cannot be read"},
    {SER_ERR_LINE, "a parity, framing or overrun error on the line"},
    {SER_ERR_UNITS, "the scale weighs in other units than the entry's weight mode"},
    {SER_ERR_MEMORY, "the scale reports a memory error"},
    {SER_ERR_CALIBRATION, "the scale reports a faulty calibration"},
    {SER_ERR_ZERO, "the scale reports a zero error"},
    {SER_ERR_PORT, "the COM port is not there or went away"},
    {SER_ERR_REFUSED, "the scale does not know the command"},
    {SER_ERR_CONFIG, "the address's serial settings cannot work"},
    {SER_ERR_NOT_ACQUIRED, "a read or zero request before the claim"},
    {SER_ERR_NO_ZERO_COMMAND, "the scale's protocol has no zero command"},
    {SER_ERR_ZERO_REFUSED, "the scale refused to zero"},
    {SER_ERR_UNKNOWN_FORMAT, "a line in a format this protocol does not read"},
    {SER_ERR_PRICE_RECORD, "the checkout scale does not know the record sent"},
    {SER_ERR_PRICE_UNIT_PRICE, "the checkout scale refused the unit price (or it has more than six digits)"},
    {SER_ERR_PRICE_TARE, "the checkout scale refused the tare (or it has more than four digits, or the entry weighs in pounds)"},
    {SER_ERR_PRICE_TEXT, "the checkout scale refused the text"},
    {SER_ERR_SCALE_ERROR, "the checkout scale reports a general error"},
    {SER_ERR_SCALE_LINE, "the checkout scale reports a parity error or a buffer overflow"},
    {SER_ERR_NO_POLYNOMIAL, "the scale asks for the checksum dialogue; configure its polynomial"},
    {SER_ERR_CHECKSUM_REFUSED, "the scale found the checksums invalid and gives no weight until a valid check"},
    {SER_ERR_NO_PRICE, "a priced read of a scale that computes no price"},
};

// Null for a code without a name; describe_call then prints the number alone.
const char* request_name(long request) {
    switch (request) {
    case POS_IOCTL_ACQUIRE: return "acquire";
    case POS_IOCTL_RELEASE: return "release";
    case POS_IOCTL_ZERO: return "zero";
    case POS_IOCTL_DISPLAY: return "display";
    case POS_IOCTL_PRICE_CAPS: return "price caps";
    default: return nullptr;
    }
}

// Null for other messages, which describe_call words as "device".
const char* notice_name(long msg) {
    switch (msg) {
    case POSM_SYS_DEVICE_OFFLINE: return "offline";
    case POSM_SYS_DEVICE_ONLINE: return "online";
    case POSM_SYS_DEVICE_RELEASED: return "released";
    default: return nullptr;
    }
}

// "in motion, over capacity"; "settled" for none of the state bits.
std::string flags_text(uint16_t flags) {
    // The order here is the order in the text. A bit without a row adds nothing, so a value made
    // only of such bits also gives "settled"; describe_call prints the hex value next to the
    // words, where those bits can still be seen.
    const struct {
        uint16_t bit;
        const char* text;
    } bits[] = {{SCALE_FLAG_MOTION, "in motion"},    {SCALE_FLAG_UNDER_ZERO, "under zero"},
                {SCALE_FLAG_OVERWEIGHT, "over capacity"}, {SCALE_FLAG_ZEROING, "zeroing"},
                {SCALE_FLAG_NOT_READY, "not ready"}, {SCALE_FLAG_SAME_WEIGHT, "same weight as the last weighing"},
                {SCALE_FLAG_UNDERWEIGHT, "below the minimum weight"}};
    std::string out;
    // Motion and underweight together give "in motion, below the minimum weight": the separator
    // goes in only once there is text before it.
    for (const auto& b : bits)
        if (flags & b.bit) out += (out.empty() ? "" : ", ") + std::string(b.text);
    return out.empty() ? "settled" : out;
}

// ticks is a UTC FILETIME held as one 64-bit number; its halves go back into the two 32-bit fields
// before the conversion.
std::string local_time(uint64_t ticks) {
    FILETIME utc, local;
    utc.dwLowDateTime = static_cast<DWORD>(ticks);
    utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME t;
    // A time that either conversion rejects gives a placeholder, so the rest of the record is
    // still printed.
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &t)) return "(time unknown)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond, t.wMilliseconds);
    return buf;
}

// A field filled to its last byte has no terminator, so the length is bounded by the field. Taking
// the array by reference keeps sizeof the field's size; with a pointer parameter it would be the
// size of a pointer.
std::string text_of(const char (&field)[devctl::kLogTextSize]) { return std::string(field, strnlen(field, sizeof field)); }

std::string address_text(const devctl::LogRecord& r) {
    if (!r.addressKnown) return "-";
    const unsigned a[3] = {r.address.slot, r.address.port, r.address.device};
    return AddressText(a);
}

// The call with its arguments and its result, as a technician reads it.
std::string describe_call(const devctl::LogRecord& r) {
    char buf[160];
    std::string s;
    // Name lookups and notices are worded completely here and return; the other calls break out
    // and share the layout below.
    switch (r.op) {
    case devctl::kLogGetIDsOfNames:
        s = "GetIDsOfNames \"" + text_of(r.text[0]) + "\" -> ";
        // A negative HRESULT is a failure; otherwise result holds the dispid that was found.
        if (r.hresult < 0) {
            std::snprintf(buf, sizeof buf, "not known (hr 0x%08lx)", static_cast<unsigned long>(r.hresult));
            return s + buf;
        }
        return s + "dispid " + std::to_string(r.result);
    case devctl::kLogNotify:
    case devctl::kLogEventMessage: {
        // For a notice, request carries the window message instead of a request code.
        const char* n = notice_name(r.request);
        s = std::string(n ? n : "device") + (r.op == devctl::kLogNotify ? " notice posted to the window" : " notice to PosEventMessage");
        // A nonzero result means the notice was delivered; the HRESULT is worth printing only when
        // it was not.
        if (r.result) return s;
        std::snprintf(buf, sizeof buf, " FAILED (hr 0x%08lx)", static_cast<unsigned long>(r.hresult));
        return s + buf;
    }
    default: break;
    }
    s = devctl::LogOpName(r.op);
    if (r.op == devctl::kLogPosIOCtl) {
        const char* n = request_name(r.request);
        s += " " + std::to_string(r.request) + (n ? std::string(" (") + n + ")" : std::string());
    }
    // PosOpen keeps two strings of the call in the text fields. Reads and IOCtls use the same
    // fields for the scale's reason and reply, which is why ScaleReason and ScaleReply look at op
    // first.
    if (r.op == devctl::kLogPosOpen) s += " \"" + text_of(r.text[0]) + "\" \"" + text_of(r.text[1]) + "\"";
    if (r.op == devctl::kLogPosClose || r.op == devctl::kLogPosRead || r.op == devctl::kLogPosIOCtl)
        s += " handle " + std::to_string(r.handle);
    s += " -> " + std::to_string(r.result);
    // The weight record is shown only for a read that returned a positive result and no error;
    // otherwise its content is not presented as a weight.
    if (r.op == devctl::kLogPosRead && r.result > 0 && !r.error) {
        std::snprintf(buf, sizeof buf, ": value %ld, flags 0x%04x (%s)", static_cast<long>(r.record.Value),
                      r.record.Flags, flags_text(r.record.Flags).c_str());
        s += buf;
    }
    if (r.error) {
        s += ", FAILED: error " + std::to_string(r.error);
        const std::string meaning = DeviceErrorMeaning(r.error);
        if (!meaning.empty()) s += " (" + meaning + ")";
    }
    // A serial scale's reason and the bytes it sent.
    const std::string why = ScaleReason(r), wire = ScaleReply(r);
    if (!why.empty()) s += ": " + why;
    if (!wire.empty()) s += "; received \"" + wire + "\"";
    // Appended whether or not the call failed, as are the repeats below.
    if (r.initList == devctl::kInitListChanged) s += " (the PosInitialize list was changed since)";
    // A failure older than the ring, kept with the count of those like it.
    if (r.repeats) s += " (and " + std::to_string(r.repeats) + " more like it right after)";
    return s;
}

std::string format_record(const devctl::LogRecord& r) {
    // The program name is bounded like the text fields, and an empty one shows as "?" so that the
    // columns of the line stay recognisable.
    const std::string program = r.program[0] ? std::string(r.program, strnlen(r.program, sizeof r.program)) : "?";
    return local_time(r.time) + "  " + program + " (" + std::to_string(r.pid) + ")  " + address_text(r) + "  " +
           describe_call(r);
}

// As constructed it lets each record through; address counts only once byAddress is set. The two
// conditions are combined, so NAME with --failures shows just that scale's failures.
struct Filter {
    bool byAddress = false;
    devctl::Address address = {};
    bool failuresOnly = false;
    bool Matches(const devctl::LogRecord& r) const {
        if (failuresOnly && !devctl::IsFailureRecord(r)) return false;
        // A record without a known address never matches a named scale, even if its address bytes
        // happen to be equal.
        return !byAddress || (r.addressKnown && r.address == address);
    }
};

}  // namespace

// Empty for a number without a row, which callers test before adding parentheses.
std::string DeviceErrorMeaning(long number) {
    for (const ErrorMeaning& e : kDeviceErrors)
        if (e.number == number) return e.meaning;
    return {};
}

// The way in for other source files, since format_record is local to this one.
std::string FormatLogRecord(const devctl::LogRecord& r) { return format_record(r); }

// Empty for calls other than PosRead and PosIOCtl, whose text fields hold something else: for
// PosOpen this would return a string of the open call as if the scale had given it.
std::string ScaleReason(const devctl::LogRecord& r) {
    if (r.op != devctl::kLogPosRead && r.op != devctl::kLogPosIOCtl) return {};
    return text_of(r.text[0]);
}

std::string ScaleReply(const devctl::LogRecord& r) {
    if (r.op != devctl::kLogPosRead && r.op != devctl::kLogPosIOCtl) return {};
    return text_of(r.text[1]);
}

// A marker for LastLoggedFailure. Without a log, or when it cannot be read, it is 0, and a later
// search then accepts failures of any sequence number above 0.
uint32_t NewestLogSeq() {
    if (!devctl::GlobalBlockExists()) return 0;
    std::vector<devctl::LogRecord> records;
    uint32_t newest = 0;
    return devctl::ReadCallLog(0, &records, &newest) ? newest : 0;
}

// The last failure of one scale with a sequence number above after. out is written only when the
// result is true; false covers no log, an unreadable log and no matching failure alike.
bool LastLoggedFailure(const unsigned address[3], uint32_t after, LoggedFailure* out) {
    if (!devctl::GlobalBlockExists()) return false;
    std::vector<devctl::LogRecord> records;
    if (!devctl::ReadCallLog(after, &records)) return false;
    // Each part of the address is one byte in a log record. The fourth member is set to 0, as in
    // CmdLog's filter, so both compare the same way.
    const devctl::Address a{static_cast<uint8_t>(address[0]), static_cast<uint8_t>(address[1]),
                            static_cast<uint8_t>(address[2]), 0};
    // Goes from the back, so of several matching failures the one stored last is reported.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const devctl::LogRecord& r = *it;
        if (r.seq <= after || !r.error || !r.addressKnown || !(r.address == a)) continue;
        // A request the control does not know (the price capabilities asked
        // of a scale that computes no price) says nothing about the scale.
        if (r.error == DEVCTL_ERR_UNKNOWN_REQUEST) continue;
        out->error = r.error;
        out->reason = ScaleReason(r);
        return true;
    }
    return false;
}

int CmdLog(int argc, char** argv) {
    Options opts;
    std::string why;
    if (!opts.Parse(argc, argv, 1, {{"follow", false}, {"failures", false}, {"last", true}, {"help", false}}, &why))
        return Usage("log", why);
    // Help comes before the check of the positional arguments, so "log a b --help" still prints it
    // and exits with 0.
    if (opts.Has("help")) {
        std::fputs(kLogHelp, stdout);
        return 0;
    }
    if (opts.Positional().size() > 1) return Usage("log", "unexpected argument '" + opts.Positional()[1] + "'");
    // 0 lies outside the range --last accepts and so stands for "no limit" below.
    long last = 0;
    if (!opts.Long("last", 1, 1000000, 0, &last, &why)) return Usage("log", why);

    Filter filter;
    filter.failuresOnly = opts.Has("failures");
    std::string scope;
    if (!opts.Positional().empty()) {
        const std::string& name = opts.Positional()[0];
        DeviceEntry e;
        unsigned a[3];
        const RegResult r = ReadEntry(name, &e);
        if (r == RegResult::NotFound)
            return Fail(OPOS_E_NOEXIST, "OPOS_E_NOEXIST (109): no scale named '" + name + "' is configured");
        // EntryAddress runs only on an entry that was read. A missing entry and one without a
        // usable address share the exit status and differ in the text.
        if (r != RegResult::Ok || !EntryAddress(e, a))
            return Fail(OPOS_E_NOEXIST, "OPOS_E_NOEXIST (109): the entry '" + name + "' has no usable address");
        filter.byAddress = true;
        filter.address = devctl::Address{static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]), static_cast<uint8_t>(a[2]), 0};
        scope = " for " + name + " (address " + AddressText(a) + ")";
    }

    // No log at all: this package's device access control never ran on the
    // machine (another product's may answer its ProgID; it keeps no log here).
    if (!devctl::GlobalBlockExists() && !opts.Has("follow")) {
        std::printf("(no calls in the log: the device access control of this package has not run on this machine)\n");
        return 0;
    }
    std::vector<devctl::LogRecord> records;
    uint32_t newest = 0;
    if (!devctl::ReadCallLog(0, &records, &newest))
        return Fail(kExitSystem, "the device access control's call log cannot be opened");
    // Pointers into records, valid only until that vector is filled again. The --follow loop
    // refills it, so shown must not be used from there on.
    std::vector<const devctl::LogRecord*> shown;
    for (const devctl::LogRecord& r : records)
        if (filter.Matches(r)) shown.push_back(&r);
    // The limit counts records that passed the filter. With 10 shown and --last 3, printing starts
    // at index 7; with 2 shown and --last 3, it starts at 0.
    const std::size_t from = last > 0 && shown.size() > static_cast<std::size_t>(last) ? shown.size() - last : 0;
    for (std::size_t i = from; i < shown.size(); ++i) std::printf("%s\n", format_record(*shown[i]).c_str());
    if (!opts.Has("follow")) {
        if (shown.empty()) std::printf("(no calls in the log%s)\n", scope.c_str());
        return 0;
    }
    while (!StopRequested()) {
        // Waits before each look, since the records up to newest have just been handled.
        PumpFor(kFollowPollMs);
        // newest is both the starting point and the result, so each round asks for what came after
        // the one before. A failed read skips the round and the loop tries again. --last has no
        // effect here.
        if (!devctl::ReadCallLog(newest, &records, &newest)) continue;
        for (const devctl::LogRecord& r : records)
            if (filter.Matches(r)) std::printf("%s\n", format_record(r).c_str());
    }
    // Ending --follow by a stop request is its normal end, hence 0.
    return 0;
}

}  // namespace scaletool
