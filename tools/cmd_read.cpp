// read: one or more weights, synchronously or through data events; zero:
// ZeroScale.
#include "commands.h"
#include "wire/serialerrors.h"
#include "devicekey.h"
#include "wire/poswire.h"
#include "oposnames.h"
#include "pump.h"
#include <climits>
#include <cstdio>

namespace scaletool {
namespace {

const char kReadHelp[] =
    "usage: scaletool read NAME [--count N] [--async] [--timeout MS] [options]\n"
    "Reads the weight of the scale NAME and prints it in the scale's unit (\"1.250 kg\").\n"
    "  --count N            read N times (default 1); stops at the first failure\n"
    "  --async              read through data events (AsyncMode, DataEventEnabled)\n"
    "                       instead of waiting inside ReadWeight\n"
    "  --timeout MS         how long to wait for a stable weight (default 3000;\n"
    "                       0 a single attempt; -1 without limit)\n"
    "  --unit-price PRICE   a checkout scale that computes the price: weigh at this unit\n"
    "                       price per kg (per lb on a pound entry), e.g. 2.50, and print\n"
    "                       the weight, the scale's unit price and the price to pay as the\n"
    "                       scale computed them (\"1.234 kg at 2.50/kg = 3.09\")\n"
    "  --tare WEIGHT        with --unit-price: the tare the scale deducts, e.g. 0.100\n";

const char kZeroHelp[] =
    "usage: scaletool zero NAME [options]\n"
    "Zeroes the scale NAME (ZeroScale) while it is claimed and enabled: the empty scale\n"
    "then reads 0. Refused (106) when the entry has ZeroScale 0 (configure --zero-scale 0).\n";

// How long an asynchronous read may take beyond its own timeout before the
// missing event counts as the service object's fault.
constexpr DWORD kEventGrace = 10000;

// The price options of a read: the unit price (and tare) set on a scale that
// computes the price; 0, or the exit status with the reason printed.
int set_price(ControlObject& co, const std::string& name, const Options& opts, long long unitPrice, long tare) {
    if (co.Number(PIDXScal_CapPriceCalculating) == 0)
        return Fail(OPOS_E_ILLEGAL, ResultText(OPOS_E_ILLEGAL) + ": the scale of '" + name +
                                        "' computes no price (CapPriceCalculating false); --unit-price is for a "
                                        "checkout scale (protocol dialog04 or dialog06)");
    CY cy = {};
    cy.int64 = unitPrice;
    co.so().ClearFailure();
    co.so().SetUnitPrice(cy);
    long rc = co.Number(PIDX_ResultCode);
    if (rc != OPOS_SUCCESS)
        return Fail(static_cast<int>(rc), ResultText(rc) + ": the unit price " + opts.Value("unit-price") +
                                              " is refused: the scale's digits cannot carry it exactly "
                                              "(see the entry's PriceDecimals) or it is above the scale's largest");
    if (opts.Has("tare")) {
        if (co.Number(PIDXScal_CapTareWeight) == 0)
            return Fail(OPOS_E_ILLEGAL, ResultText(OPOS_E_ILLEGAL) + ": the scale of '" + name +
                                            "' takes no tare with the price (CapTareWeight false)");
        rc = co.SetNumber(PIDXScal_TareWeight, tare);
        if (rc != OPOS_SUCCESS)
            return Fail(static_cast<int>(rc), ResultText(rc) + ": the tare " + opts.Value("tare") +
                                                  " is refused: it is outside the scale's tare range");
    }
    return 0;
}
const ReadFailureSource* g_source = nullptr;  // the read command's, while it runs

}  // namespace

ReadFailureSource ReadFailureSource::For(const std::string& name) {
    ReadFailureSource s;
    DeviceEntry e;
    if (ReadEntry(name, &e) == RegResult::Ok && EntryAddress(e, s.m_address)) s.m_known = true;
    s.m_since = NewestLogSeq();
    return s;
}

std::string ReadFailureSource::DeviceReason(long extended) const {
    LoggedFailure logged;
    const bool inLog = m_known && LastLoggedFailure(m_address, m_since, &logged);
    if (extended >= 900 || extended == POS_ERR_OFFLINE) {
        const std::string reason = inLog && logged.error == extended ? logged.reason : std::string();
        return DeviceFailureAdvice(extended, reason);
    }
    return inLog ? DeviceFailureAdvice(logged.error, logged.reason) : std::string();
}

std::string ReadFailureSource::OpenReason() const {
    LoggedFailure logged;
    if (!m_known || !LastLoggedFailure(m_address, m_since, &logged) || logged.error == POS_ERR_OFFLINE) return {};
    return DeviceFailureAdvice(logged.error, logged.reason);
}

std::string ReadFailureSource::Reason(long rc, long extended, long timeout, bool fromEvent) const {
    if (rc == OPOS_E_FAILURE || rc == OPOS_E_TIMEOUT || rc == OPOS_E_OFFLINE) {
        const std::string device = DeviceReason(extended);
        if (!device.empty()) return device;
    }
    return ReadFailureReason(rc, extended, timeout, fromEvent);
}

std::string ReadFailureSource::Explain(long rc, long extended, long timeout, bool fromEvent) const {
    return ResultText(rc) + ": " + Reason(rc, extended, timeout, fromEvent);
}

std::string DeviceFailureAdvice(long error, const std::string& reason) {
    const std::string why = reason.empty() ? std::string() : " (" + reason + ")";
    switch (error) {
    case SER_ERR_NO_REPLY: return "the scale does not answer" + why + ": check the cable and the COM port";
    case SER_ERR_PORT: return "the COM port cannot be opened" + why + ": check the COM port (scaletool configure --serial)";
    case SER_ERR_BAD_REPLY: return "the scale's reply cannot be read" + why + ": check the protocol and the baud rate";
    case SER_ERR_UNKNOWN_FORMAT:
        return "the scale sends lines in a format the protocol does not read" + why +
               ": check the protocol and the scale's output format";
    case SER_ERR_LINE: return "errors on the line" + why + ": check the baud rate and the framing";
    case SER_ERR_UNITS: return "the scale weighs in other units than the entry" + why + ": check the weight mode";
    case SER_ERR_MEMORY:
    case SER_ERR_CALIBRATION:
    case SER_ERR_ZERO: return "the scale reports a fault of its own" + why + ": the scale needs service";
    case SER_ERR_CONFIG: return "the serial settings cannot work" + why + ": check scaletool list";
    case POS_ERR_OFFLINE: return "the scale is offline" + why;
    default: break;
    }
    if (error < 900) return {};
    const std::string meaning = DeviceErrorMeaning(error);
    return "device error " + std::to_string(error) + (meaning.empty() ? std::string() : " (" + meaning + ")") +
           (reason.empty() ? std::string() : ": " + reason);
}

std::string DescribeEvent(const ScaleEvent& ev, long unit) {
    char buf[256];
    switch (ev.kind) {
    case ScaleEvent::Data:
        return "data: " + FormatWeight(ev.p[0], unit);
    case ScaleEvent::Error: {
        std::string ext = std::to_string(ev.p[1]);
        if (ev.p[0] == OPOS_E_EXTENDED && ev.p[1] == OPOS_ESCAL_OVERWEIGHT) ext += " (overweight)";
        if (ev.p[0] == OPOS_E_EXTENDED && ev.p[1] == OPOS_ESCAL_UNDER_ZERO) ext += " (under zero)";
        std::snprintf(buf, sizeof buf, "error: %s, extended %s, locus %s (%ld), response %s (%ld)",
                      ResultText(ev.p[0]).c_str(), ext.c_str(), ErrorLocusName(ev.p[2]).c_str(), ev.p[2],
                      ErrorResponseName(ev.p[3]).c_str(), ev.p[3]);
        return buf;
    }
    case ScaleEvent::Status:
        return "status: " + DescribeStatus(ev.p[0]);
    case ScaleEvent::DirectIO:
        std::snprintf(buf, sizeof buf, "direct I/O event: %ld, data %ld", ev.p[0], ev.p[1]);
        return buf;
    }
    return "unknown event";
}

long SyncRead(ControlObject& co, long timeout, long* weight, std::string* why) {
    long rc;
    {
        ProgressTicker ticker("a stable weight", ProgressWanted() && (timeout > 1000 || timeout < 0));
        co.so().ClearFailure();
        rc = co.so().ReadWeight(weight, timeout);
    }
    if (rc != OPOS_SUCCESS) {
        const long extended = co.Number(PIDX_ResultCodeExtended);
        *why = g_source ? g_source->Explain(rc, extended, timeout) : ExplainReadFailure(rc, extended, timeout);
    }
    return rc;
}

long AsyncRead(ControlObject& co, long timeout, long* weight, std::string* why,
               void (*onStatus)(const ScaleEvent&, void*), void* ctx) {
    long rc = co.SetNumber(PIDX_DataEventEnabled, 1);
    if (rc != OPOS_SUCCESS) {
        *why = ResultText(rc) + ": DataEventEnabled cannot be switched on";
        return rc;
    }
    long unused = 0;
    rc = co.so().ReadWeight(&unused, timeout);
    if (rc != OPOS_SUCCESS) {
        *why = ExplainReadFailure(rc, co.Number(PIDX_ResultCodeExtended), timeout);
        return rc;
    }
    DWORD limit = timeout < 0 ? kNoLimit : static_cast<DWORD>(timeout) + kEventGrace;
    ULONGLONG start = ::GetTickCount64();
    const bool statusEndsDataEvents = co.Number(PIDX_ServiceObjectVersion) < ReleaseVersion(13);
    Progress progress("a stable weight", ProgressWanted());
    for (;;) {
        DWORD left = kNoLimit;
        if (limit != kNoLimit) {
            ULONGLONG spent = ::GetTickCount64() - start;
            left = spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
        }
        ScaleEvent ev;
        if (!co.WaitEvent(&ev, left, &progress)) {
            if (StopRequested()) {
                *why = "interrupted while waiting for the weight";
                return OPOS_E_TIMEOUT;
            }
            *why = ResultText(OPOS_E_TIMEOUT) + ": no data or error event within " + std::to_string(limit) +
                   " ms of ReadWeight (the service object did not answer)";
            return OPOS_E_TIMEOUT;
        }
        switch (ev.kind) {
        case ScaleEvent::Data:
            *weight = ev.p[0];
            return OPOS_SUCCESS;
        case ScaleEvent::Error:
            *why = g_source ? g_source->Explain(ev.p[0], ev.p[1], timeout, true)
                            : ExplainReadFailure(ev.p[0], ev.p[1], timeout, true);
            return ev.p[0] == OPOS_SUCCESS ? OPOS_E_FAILURE : ev.p[0];
        case ScaleEvent::Status:
            if (onStatus) onStatus(ev, ctx);
            // A service object of a level before 1.13 switches DataEventEnabled
            // off with a status event that empties its queue (this driver
            // keeps that at 1.7); the pending read's event needs it on.
            if (statusEndsDataEvents) co.SetNumber(PIDX_DataEventEnabled, 1);
            break;
        case ScaleEvent::DirectIO:
            break;
        }
    }
}

int CmdRead(int argc, char** argv) {
    Options opts;
    std::vector<OptionSpec> specs = SessionOptionSpecs();
    specs.push_back({"count", true});
    specs.push_back({"async", false});
    specs.push_back({"timeout", true});
    specs.push_back({"unit-price", true});
    specs.push_back({"tare", true});
    std::string help = std::string(kReadHelp) + kSessionOptionsHelp;
    int st = ParseCommand("read", help.c_str(), argc, argv, specs, &opts, 1);
    if (st >= 0) return st;
    SessionSettings s;
    std::string why;
    long count = 1, timeout = 3000;
    if (!ReadSessionOptions(opts, &s, &why) || !opts.Long("count", 1, 1000000, 1, &count, &why) ||
        !opts.Long("timeout", -1, LONG_MAX, 3000, &timeout, &why))
        return Usage("read", why);
    bool async = opts.Has("async");
    const bool priced = opts.Has("unit-price");
    long long unitPrice = 0, tare = 0;
    if (priced && !ParseFixed(opts.Value("unit-price"), 4, 4, &unitPrice))
        return Usage("read", "--unit-price '" + opts.Value("unit-price") + "' must be a price such as 2.50");
    if (opts.Has("tare") && !priced) return Usage("read", "--tare needs --unit-price");
    if (opts.Has("tare") && (!ParseFixed(opts.Value("tare"), 3, 3, &tare) || tare > LONG_MAX))
        return Usage("read", "--tare '" + opts.Value("tare") + "' must be a weight such as 0.100");

    ControlObject co;
    Session session(co);
    const ReadFailureSource source = ReadFailureSource::For(opts.Positional()[0]);
    g_source = &source;
    long rc = session.Start(opts.Positional()[0], s, &why);
    if (rc != OPOS_SUCCESS) {
        // The device, or the entry, may say what kept the scale from opening
        // (beyond being offline, which the line says already).
        const std::string device = source.OpenReason();
        if (!device.empty()) why += ": " + device;
        DeviceEntry e;
        if (ReadEntry(opts.Positional()[0], &e) == RegResult::Ok)
            for (const std::string& p : EntryProblems(e)) why += "; problem: " + p;
        return Fail(static_cast<int>(rc), why);
    }
    long unit = co.Number(PIDXScal_WeightUnit);
    if (priced) {
        const int refused = set_price(co, opts.Positional()[0], opts, unitPrice, static_cast<long>(tare));
        if (refused != 0) {
            session.Finish();
            ReportFaults(co);
            return refused;
        }
    }
    if (async && (rc = co.SetNumber(PIDXScal_AsyncMode, 1)) != OPOS_SUCCESS)
        return Fail(static_cast<int>(rc), ResultText(rc) + ": AsyncMode cannot be switched on");

    for (long i = 0; i < count && !StopRequested(); ++i) {
        long weight = 0;
        rc = async ? AsyncRead(co, timeout, &weight, &why) : SyncRead(co, timeout, &weight, &why);
        if (rc != OPOS_SUCCESS) {
            session.Finish();
            ReportFaults(co);
            return Fail(static_cast<int>(rc), why);
        }
        if (priced) {
            // The weight, unit price and price as the service object holds
            // them from the scale's answer: nothing here is computed.
            std::printf("%s\n", FormatPricedWeight(weight, co.so().GetUnitPrice().int64,
                                                    co.so().GetSalesPrice().int64, unit)
                                     .c_str());
        } else {
            std::printf("%s\n", FormatWeight(weight, unit).c_str());
        }
        std::fflush(stdout);
    }
    long finish = session.Finish();
    bool faults = ReportFaults(co);
    if (StopRequested()) return Fail(130, "interrupted");
    int status = ReportFinish(finish);
    if (status != 0) return status;
    return faults ? kExitSystem : 0;
}

}  // namespace scaletool

namespace scaletool {

int CmdZero(int argc, char** argv) {
    Options opts;
    std::string help = std::string(kZeroHelp) + kSessionOptionsHelp;
    int st = ParseCommand("zero", help.c_str(), argc, argv, SessionOptionSpecs(), &opts, 1);
    if (st >= 0) return st;
    SessionSettings s;
    std::string why;
    if (!ReadSessionOptions(opts, &s, &why)) return Usage("zero", why);

    ControlObject co;
    Session session(co);
    long rc = session.Start(opts.Positional()[0], s, &why);
    if (rc != OPOS_SUCCESS) return Fail(static_cast<int>(rc), why);
    const bool capable = co.Number(PIDXScal_CapZeroScale) != 0;
    co.so().ClearFailure();
    rc = co.so().ZeroScale();
    if (rc != OPOS_SUCCESS) {
        const long ext = co.Number(PIDX_ResultCodeExtended);
        session.Finish();
        ReportFaults(co);
        if (rc == OPOS_E_ILLEGAL && !capable)
            return Fail(static_cast<int>(rc), ResultText(rc) +
                                                  ": zeroing is not allowed for this scale (CapZeroScale false: the "
                                                  "entry has ZeroScale 0; see 'scaletool configure --zero-scale')");
        if (rc == OPOS_E_NOSERVICE && !co.so().LastFailedMethod().empty())
            return Fail(static_cast<int>(rc), ResultText(rc) + ": the service object failed the call ZeroScale");
        return Fail(static_cast<int>(rc), ResultText(rc) + ": ZeroScale failed: " +
                                              (rc == OPOS_E_EXTENDED || rc == OPOS_E_FAILURE
                                                   ? "device error " + std::to_string(ext)
                                                   : std::string(ResultMeaning(rc))));
    }
    std::printf("zeroed\n");
    long finish = session.Finish();
    bool faults = ReportFaults(co);
    int status = ReportFinish(finish);
    if (status != 0) return status;
    return faults ? kExitSystem : 0;
}

}  // namespace scaletool
