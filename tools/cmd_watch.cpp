// watch: the scale's events as they arrive, until Ctrl+C or a time limit.
#include "commands.h"
#include "devicekey.h"
#include "oposnames.h"
#include "pump.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

namespace scaletool {
namespace {

const char kWatchHelp[] =
    "usage: scaletool watch NAME [--seconds N] [--timeout MS] [--interval MS] [--all] [options]\n"
    "Keeps the scale NAME claimed and enabled with DataEventEnabled and PowerNotify on,\n"
    "and prints every event as it arrives: data (the weight), error (result, extended\n"
    "result, locus and the response given: 12 clear) and status (2001 online, 2004\n"
    "off/offline). A new asynchronous read is started after each data or error event,\n"
    "so new weights show. A scale that is offline at the start is waited for (tried\n"
    "every second). Stops on Ctrl+C or after --seconds.\n"
    "On an entry at UnifiedPOS 1.13 (see 'scaletool configure --upos') the watch sets\n"
    "StatusNotify to 2 before enabling and prints each weight-status event instead of\n"
    "reading: \"stable 1.250 kg\" (ScaleLiveWeight), \"unstable\", \"zero\", \"over capacity\",\n"
    "\"not ready\", \"under zero\"; the first comes at once with the current state.\n"
    "  --seconds N          stop after N seconds (default: run until Ctrl+C)\n"
    "  --timeout MS         timeout of each asynchronous read (default 1000)\n"
    "  --interval MS        pause before the next read (default 300)\n"
    "  --all                also print a reading that repeats the one before\n"
    "  --reads              at 1.13, also start asynchronous reads as at 1.7\n"
    "  --stop-event NAME    also stop when the named event NAME is signalled (for\n"
    "                       scripts that end a watch from another process)\n";

// How often a scale that is offline at the start is tried again.
constexpr DWORD kOfflineRetryMs = 1000;

// One line stamped with the seconds since start, to the millisecond: a
// weight settling shows its states a poll period apart.
void Stamp(ULONGLONG start, const std::string& line) {
    double secs = static_cast<double>(::GetTickCount64() - start) / 1000.0;
    std::printf("[%9.3f s] %s\n", secs, line.c_str());
    std::fflush(stdout);
}

class Watcher {
public:
    Watcher(ControlObject& co, long unit, bool all, bool reads, ULONGLONG start)
        : m_co(co), m_unit(unit), m_all(all), m_reads(reads), m_start(start) {}

    void Print(const std::string& line) { Stamp(m_start, line); }

    // Prints a reading unless it repeats the last one shown.
    void Show(const std::string& line) {
        if (m_all || line != m_last) Print(line);
        m_last = line;
    }

    void Run(ULONGLONG deadline, long timeout, DWORD interval) {
        bool pending = false;
        ULONGLONG nextArm = 0;
        long lastRefusal = OPOS_SUCCESS;
        const bool statusEndsDataEvents = m_co.Number(PIDX_ServiceObjectVersion) < ReleaseVersion(13);
        while (!StopRequested()) {
            ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) break;
            if (m_reads && !pending && now >= nextArm) {
                long rc = m_co.SetNumber(PIDX_DataEventEnabled, 1);
                long unused = 0;
                if (rc == OPOS_SUCCESS) rc = m_co.so().ReadWeight(&unused, timeout);
                if (rc == OPOS_SUCCESS) {
                    pending = true;
                    lastRefusal = OPOS_SUCCESS;
                } else {
                    if (rc != lastRefusal)
                        Print("read not started: " + ExplainReadFailure(rc, m_co.Number(PIDX_ResultCodeExtended), timeout) +
                              (rc == OPOS_E_OFFLINE ? "; waiting for it to come back" : ""));
                    lastRefusal = rc;
                    nextArm = now + std::max<DWORD>(interval, 1000);
                }
            }
            DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 250));
            ScaleEvent ev;
            if (!m_co.WaitEvent(&ev, wait)) continue;
            now = ::GetTickCount64();
            switch (ev.kind) {
            case ScaleEvent::Data:
                ++m_data;
                pending = false;
                Show(DescribeEvent(ev, m_unit));
                nextArm = now + interval;
                break;
            case ScaleEvent::Error:
                ++m_errors;
                pending = false;
                Show(DescribeEvent(ev, m_unit) + ": " + ReadFailureReason(ev.p[0], ev.p[1], timeout, true));
                nextArm = now + std::max<DWORD>(interval, 1000);
                break;
            case ScaleEvent::Status:
                ++m_status;
                if (IsWeightStatus(ev.p[0])) {
                    ++m_weightStates;
                    Print(WeightStatusText(ev.p[0], ev.p[1], m_unit));
                    break;
                }
                Print(DescribeEvent(ev, m_unit));
                m_last.clear();  // show the next reading whatever it is
                if (ev.p[0] == OPOS_SUE_POWER_ONLINE) nextArm = now;
                // A service object of a level before 1.13 switches
                // DataEventEnabled off with a status event that empties its
                // queue (this driver keeps that at 1.7); a pending read needs
                // it on.
                if (pending && statusEndsDataEvents) m_co.SetNumber(PIDX_DataEventEnabled, 1);
                break;
            case ScaleEvent::DirectIO:
                Print(DescribeEvent(ev, m_unit));
                break;
            }
        }
    }

    long m_data = 0, m_errors = 0, m_status = 0;
    long m_weightStates = 0;  // of the status events

private:
    ControlObject& m_co;
    long m_unit;
    bool m_all;
    bool m_reads;
    ULONGLONG m_start;
    std::string m_last;
};

}  // namespace

int CmdWatch(int argc, char** argv) {
    Options opts;
    std::vector<OptionSpec> specs = SessionOptionSpecs();
    for (const char* o : {"seconds", "timeout", "interval", "stop-event"}) specs.push_back({o, true});
    specs.push_back({"all", false});
    specs.push_back({"reads", false});
    std::string help = std::string(kWatchHelp) + kSessionOptionsHelp;
    int st = ParseCommand("watch", help.c_str(), argc, argv, specs, &opts, 1);
    if (st >= 0) return st;
    SessionSettings s;
    s.powerNotify = true;
    s.statusNotify = true;
    std::string why;
    long seconds = 0, timeout = 1000, interval = 300;
    if (!ReadSessionOptions(opts, &s, &why) || !opts.Long("seconds", 1, 86400 * 365, 0, &seconds, &why) ||
        !opts.Long("timeout", -1, LONG_MAX, 1000, &timeout, &why) ||
        !opts.Long("interval", 0, 600000, 300, &interval, &why))
        return Usage("watch", why);
    if (opts.Has("stop-event") && !StopOnNamedEvent(opts.Value("stop-event")))
        return Fail(kExitSystem, "the event '" + opts.Value("stop-event") + "' cannot be opened");

    const std::string name = opts.Positional()[0];
    const ULONGLONG start = ::GetTickCount64();
    const ULONGLONG deadline = seconds ? start + static_cast<ULONGLONG>(seconds) * 1000 : ~0ULL;
    // A scale that is offline at the start cannot be opened: no status event
    // can tell when it comes back, so the open is tried again every second.
    std::unique_ptr<ControlObject> owner;
    std::unique_ptr<Session> sessionOwner;
    long rc;
    bool waited = false;
    for (;;) {
        sessionOwner.reset();
        owner.reset(new ControlObject);
        sessionOwner.reset(new Session(*owner));
        rc = sessionOwner->Start(name, s, &why);
        if (rc != OPOS_E_OFFLINE) break;
        if (!waited) Stamp(start, why + "; waiting for it to come online");
        waited = true;
        sessionOwner.reset();
        owner.reset();
        ULONGLONG now = ::GetTickCount64();
        if (!StopRequested() && now < deadline)
            PumpFor(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kOfflineRetryMs)));
        if (StopRequested() || ::GetTickCount64() >= deadline)
            return Fail(static_cast<int>(OPOS_E_OFFLINE), why + "; stopped before it came online");
    }
    if (rc != OPOS_SUCCESS) return Fail(static_cast<int>(rc), why);
    ControlObject& co = *owner;
    Session& session = *sessionOwner;
    if (waited) Stamp(start, "the scale is online: opened, claimed and enabled");
    long unit = co.Number(PIDXScal_WeightUnit);
    if ((rc = co.SetNumber(PIDXScal_AsyncMode, 1)) != OPOS_SUCCESS)
        return Fail(static_cast<int>(rc), ResultText(rc) + ": AsyncMode cannot be switched on");

    const bool live = session.LiveWeight();
    DeviceEntry entry;
    if (!live && ReadEntry(name, &entry) == RegResult::Ok && entry.Level() == "1.13")
        std::printf("the entry is at UnifiedPOS 1.13, but the service object reports %s without live weight: "
                    "watching by reading\n",
                    FormatVersion(co.Number(PIDX_ServiceObjectVersion)).c_str());
    std::printf("watching %s (%s, maximum %s, %s); %s\n", name.c_str(), UnitName(unit).c_str(),
                FormatWeight(co.Number(PIDXScal_MaximumWeight), unit).c_str(),
                live ? "live weight" : "reading", seconds ? ("for " + std::to_string(seconds) + " s").c_str() : "Ctrl+C to stop");
    std::fflush(stdout);
    Watcher w(co, unit, opts.Has("all"), !live || opts.Has("reads"), start);
    w.Run(deadline, timeout, static_cast<DWORD>(interval));

    long finish = session.Finish();
    if (live)
        std::printf("%ld data, %ld error and %ld status events (%ld of them weight states)\n", w.m_data, w.m_errors,
                    w.m_status, w.m_weightStates);
    else
        std::printf("%ld data, %ld error and %ld status events\n", w.m_data, w.m_errors, w.m_status);
    bool faults = ReportFaults(co);
    int status = ReportFinish(finish);
    if (status != 0) return status;
    return faults ? kExitSystem : 0;
}

}  // namespace scaletool
