// scaledemo: a narrated session for a POS developer. The program plays both
// sides of the counter: the POS application, which drives the scale service
// object through scaletool's Control Object, and the scale itself, which it
// moves through the simulator's client library (weights, settling,
// overweight, zeroing, offline and back). Every step checks what the
// application saw against what the scale did; the summary lists the steps
// and the exit status is 0 only when all of them went as expected.
#include "commands.h"
#include "devicekey.h"
#include "oposnames.h"
#include "pump.h"
#include "simulated/simclient.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <objbase.h>
#include <vector>

using namespace scaletool;

namespace {

const char kHelp[] =
    "usage: scaledemo [NAME] [--pause MS] [--claim-timeout MS]\n"
    "A narrated session against the simulated scale of the device entry NAME\n"
    "(default DemoScale; create it with 'scaletool configure'). The simulated scale\n"
    "receives a weight, settles, is read synchronously and asynchronously, goes over\n"
    "its maximum, is zeroed, goes offline and comes back; the session then closes.\n"
    "Last, the same scale at UnifiedPOS 1.13 (a second entry NAMELive, made for the\n"
    "step and removed after it) shows live weight while a melon settles.\n"
    "  --pause MS           pause between the steps (default 400)\n";

constexpr uint16_t kUnstable = 0x0001;
constexpr uint16_t kOverweight = 0x0004;

// The second entry of the live-weight step: the demo entry's address at 1.13.
const char kLiveSuffix[] = "Live";

class Demo {
public:
    Demo(ControlObject& co, simclient::Scale& scale, DWORD pause) : m_co(co), m_scale(scale), m_pause(pause) {}

    void Step(const std::string& title) {
        EndStep();
        PumpFor(m_pause);
        ++m_stepNo;
        m_stepTitle = title;
        m_stepOk = true;
        std::printf("\n%d. %s\n", m_stepNo, title.c_str());
    }
    void EndStep() {
        if (m_stepNo == 0 || m_stepTitle.empty()) return;
        m_results.push_back({m_stepTitle, m_stepOk});
        m_stepTitle.clear();
    }
    // What happens on the scale's side (the simulator).
    void Scale(const std::string& text) { std::printf("   scale: %s\n", text.c_str()); }
    // What the application does and sees.
    void App(const std::string& text) { std::printf("   app:   %s\n", text.c_str()); }
    void Note(const std::string& text) { std::printf("          %s\n", text.c_str()); }
    bool Expect(bool ok, const std::string& what) {
        if (!ok) {
            std::printf("   UNEXPECTED: %s\n", what.c_str());
            m_stepOk = false;
        }
        return ok;
    }
    void SimFailed(const char* what) { Expect(false, std::string("the simulated scale did not accept: ") + what); }

    long unit() const { return m_unit; }
    void SetUnit(long u) { m_unit = u; }

    // A synchronous ReadWeight, narrated.
    long Read(long timeout, long* weight) {
        std::string why;
        long rc = SyncRead(m_co, timeout, weight, &why);
        if (rc == OPOS_SUCCESS)
            App("ReadWeight(timeout " + std::to_string(timeout) + " ms) = " + ResultText(rc) + ", weight " +
                FormatWeight(*weight, m_unit));
        else
            App("ReadWeight(timeout " + std::to_string(timeout) + " ms) = " + why);
        return rc;
    }

    // Waits for the next event; false (and noted) when none came.
    bool NextEvent(ScaleEvent* ev, DWORD ms, const char* what) {
        if (m_co.WaitEvent(ev, ms)) return true;
        Expect(false, std::string("no ") + what + " within " + std::to_string(ms) + " ms");
        return false;
    }

    unsigned Reads() {
        simclient::DeviceStatus st;
        return m_scale.Status(&st) ? st.reads : 0;
    }

    int Summary(ULONGLONG started) {
        EndStep();
        int failed = 0;
        std::printf("\nSummary\n");
        for (const auto& r : m_results) {
            std::printf("   %-4s %s\n", r.ok ? "ok" : "FAIL", r.title.c_str());
            if (!r.ok) ++failed;
        }
        bool faults = ReportFaults(m_co);
        double secs = static_cast<double>(::GetTickCount64() - started) / 1000.0;
        if (failed == 0 && !faults)
            std::printf("All %u steps went as expected (%.1f s).\n", static_cast<unsigned>(m_results.size()), secs);
        else
            std::printf("%d of %u steps did not go as expected%s (%.1f s).\n", failed, static_cast<unsigned>(m_results.size()),
                        faults ? ", and the event delivery had faults" : "", secs);
        return failed == 0 && !faults ? 0 : kExitSystem;
    }

    ControlObject& m_co;
    simclient::Scale& m_scale;

private:
    struct Result {
        std::string title;
        bool ok;
    };
    DWORD m_pause;
    int m_stepNo = 0;
    std::string m_stepTitle;
    bool m_stepOk = true;
    std::vector<Result> m_results;
    long m_unit = SCAL_WU_KILOGRAM;
};

bool address_of(const DeviceEntry& e, simclient::DeviceAddress* a, std::string* why) {
    const char* names[] = {"slotNumber", "portNumber", "deviceNumber"};
    uint8_t* parts[] = {&a->slot, &a->port, &a->device};
    for (int i = 0; i < 3; ++i) {
        const DeviceEntry::Value* v = e.Find(names[i]);
        EntryValue ev{names[i]};
        if (!v || !v->present || !ParseAddress(names[i], v->text, &ev, why)) {
            if (why->empty()) *why = std::string(names[i]) + " is missing";
            return false;
        }
        *parts[i] = static_cast<uint8_t>(std::strtoul(ev.text.c_str(), nullptr, 16));
    }
    return true;
}

// The melon settles on the customer display: at UnifiedPOS 1.13 with
// StatusNotify on, the service object reports each change of the weight
// state, and ScaleLiveWeight holds the weight once it is stable.
void LiveWeightStep(Demo& d, const DeviceEntry& demoEntry, const std::string& liveName, long claimTimeout) {
    d.Step("Live weight (UnifiedPOS 1.13): the display follows a melon as it settles");
    // The demo entry's values (its address was checked at the start), and the level.
    EntryChanges c;
    for (EntryValue* v : {&c.slot, &c.port, &c.device, &c.weightMode}) {
        const DeviceEntry::Value* from = demoEntry.Find(v->name);
        if (from && from->present) {
            v->present = true;
            v->text = from->text;
        }
    }
    std::string why;
    ParseUposVersion("1.13", &c.uposVersion, &why);
    bool created = false;
    if (!d.Expect(WriteEntry(liveName, c, &created) == RegResult::Ok,
                  "the entry '" + liveName + "' at 1.13 should be written"))
        return;
    d.App("scaletool configure " + liveName + " --upos 1.13 (the same scale, at the 1.13 level)");
    if (!d.m_scale.SetWeight(0)) d.SimFailed("an empty scale");
    d.Scale("empty");
    {
        ControlObject co;
        Session session(co);
        SessionSettings s;
        s.claimTimeout = claimTimeout;
        s.statusNotify = true;
        long rc = session.Start(liveName, s, &why);
        const long unit = co.IsOpen() ? co.Number(PIDXScal_WeightUnit) : d.unit();
        if (d.Expect(rc == OPOS_SUCCESS, why) &&
            d.Expect(session.LiveWeight(), "the service object should report 1.13 with CapStatusUpdate; it reports " +
                                               FormatVersion(co.Number(PIDX_ServiceObjectVersion)))) {
            d.App("OpenService: version " + FormatVersion(co.Number(PIDX_ServiceObjectVersion)) +
                  "; StatusNotify = 2 (SCAL_SN_ENABLED); DeviceEnabled = 1");
            const ULONGLONG t0 = ::GetTickCount64();
            // What the display shows: each state once, as it arrives.
            auto show = [&](long expected, long expectedWeight, const char* scaleSide) {
                ScaleEvent ev{};
                if (!co.WaitEvent(&ev, 5000)) {
                    d.Expect(false, std::string("no status event for ") + scaleSide);
                    return;
                }
                char at[32];
                std::snprintf(at, sizeof at, "%.2f s", static_cast<double>(::GetTickCount64() - t0) / 1000.0);
                d.App(std::string("display at ") + at + ": " + WeightStatusText(ev.p[0], ev.p[1], unit) +
                      "   (StatusUpdateEvent " + std::to_string(ev.p[0]) + " " + StatusName(ev.p[0]) +
                      (ev.p[0] == SCAL_SUE_STABLE_WEIGHT ? ", ScaleLiveWeight " + std::to_string(ev.p[1]) : "") + ")");
                d.Expect(ev.kind == ScaleEvent::Status && ev.p[0] == expected &&
                             (expected != SCAL_SUE_STABLE_WEIGHT || ev.p[1] == expectedWeight),
                         std::string("the display should show ") + WeightStatusText(expected, expectedWeight, unit));
            };
            show(SCAL_SUE_WEIGHT_ZERO, 0, "the empty scale");
            std::vector<ScaleData> settling = {{simclient::kDefaultRecordType, kUnstable, 2310},
                                               {simclient::kDefaultRecordType, kUnstable, 2520},
                                               {simclient::kDefaultRecordType, kUnstable, 2440}};
            if (!d.m_scale.PushScript(settling) || !d.m_scale.SetRecord(0, 2460, simclient::kDefaultRecordType))
                d.SimFailed("the settling melon");
            d.Scale("a melon: 2.310, 2.520, 2.440 kg while it rocks, then settled at 2.460 kg");
            show(SCAL_SUE_WEIGHT_UNSTABLE, 0, "the rocking melon");
            show(SCAL_SUE_STABLE_WEIGHT, 2460, "the settled melon");
            d.Note("one event per change: the rocking weights are one unstable state");
            if (!d.m_scale.SetWeight(0)) d.SimFailed("an empty scale");
            d.Scale("the melon is taken off");
            show(SCAL_SUE_WEIGHT_ZERO, 0, "the emptied scale");
            PumpFor(600);
            d.Expect(!co.HasEvent(), "nothing changes on the scale: no further event");
        }
        session.Finish();
    }
    RemoveEntry(liveName);
}

// What the command line asks of the demo.
struct DemoOptions {
    std::string name;
    long pause = 400;
    long claimTimeout = kDefaultClaimTimeout;
};

// Reads the command line into *o; false with the exit status in *exitCode
// when the demo is not to run (--help, or a usage error).
bool parse_options(int argc, char** argv, DemoOptions* o, int* exitCode) {
    Options opts;
    std::vector<OptionSpec> specs = {{"pause", true}, {"claim-timeout", true}, {"help", false}};
    std::string why;
    if (!opts.Parse(argc, argv, 1, specs, &why)) {
        *exitCode = Fail(kExitUsage, why + " (see 'scaledemo --help')");
        return false;
    }
    if (opts.Has("help")) {
        std::fputs(kHelp, stdout);
        *exitCode = 0;
        return false;
    }
    if (opts.Positional().size() > 1) {
        *exitCode = Fail(kExitUsage, "unexpected argument '" + opts.Positional()[1] + "'");
        return false;
    }
    if (!opts.Long("pause", 0, 10000, 400, &o->pause, &why) ||
        !opts.Long("claim-timeout", -1, LONG_MAX, kDefaultClaimTimeout, &o->claimTimeout, &why)) {
        *exitCode = Fail(kExitUsage, why);
        return false;
    }
    o->name = opts.Positional().empty() ? "DemoScale" : opts.Positional()[0];
    return true;
}

// 1. Open, claim, enable; false when the session cannot go on.
bool open_step(Demo& d, Session& session, const std::string& name, long claimTimeout, long* rcOut) {
    ControlObject& co = d.m_co;
    d.Step("Open, claim and enable the scale '" + name + "'");
    d.Scale("online, empty");
    SessionSettings s;
    s.claimTimeout = claimTimeout;
    s.powerNotify = true;
    std::string why;
    long rc = session.Start(name, s, &why);
    *rcOut = rc;
    if (!d.Expect(rc == OPOS_SUCCESS, why)) {
        d.App("the session cannot go on: " + why);
        return false;
    }
    long unit = co.Number(PIDXScal_WeightUnit);
    d.SetUnit(unit);
    d.App("OpenService(\"Scale\", \"" + name + "\") = " + ResultText(0) + ": " +
          co.String(PIDX_ServiceObjectDescription) + " " + FormatVersion(co.Number(PIDX_ServiceObjectVersion)));
    d.App("Claim(" + std::to_string(claimTimeout) + ") = OPOS_SUCCESS (0); PowerNotify = 1; DeviceEnabled = 1");
    long state = co.Number(PIDX_State), power = co.Number(PIDX_PowerState);
    d.App("State " + StateName(state) + ", PowerState " + std::to_string(power) + " (" + PowerStateName(power) +
          "), WeightUnit " + UnitName(unit) + ", MaximumWeight " + FormatWeight(co.Number(PIDXScal_MaximumWeight), unit));
    d.Expect(state == OPOS_S_IDLE, "State should be 2 (OPOS_S_IDLE)");
    d.Expect(power == OPOS_PS_ONLINE, "PowerState should be 2001 (OPOS_PS_ONLINE) with PowerNotify on");
    return true;
}

// 2. Empty scale.
void empty_step(Demo& d) {
    d.Step("An empty scale has no weight to report");
    long w = 0;
    long rc = d.Read(0, &w);
    d.Expect(rc == OPOS_E_TIMEOUT, "an empty scale should give OPOS_E_TIMEOUT (112)");
}

// 3. A weight, unstable and then settled.
void settling_step(Demo& d) {
    simclient::Scale& scale = d.m_scale;
    d.Step("A customer puts apples on the scale: unstable first, then settled");
    if (!scale.SetRecord(kUnstable, 1180, simclient::kDefaultRecordType)) d.SimFailed("an unstable weight");
    d.Scale("shows 1.180 kg, still moving (unstable)");
    long w = 0;
    long rc = d.Read(0, &w);
    d.Expect(rc == OPOS_E_TIMEOUT, "an unstable weight should not be reported");
    d.Note("an unstable weight is not a weight: a single attempt finds none");
    std::vector<ScaleData> settling = {{simclient::kDefaultRecordType, kUnstable, 1210},
                                       {simclient::kDefaultRecordType, kUnstable, 1265},
                                       {simclient::kDefaultRecordType, kUnstable, 1240}};
    if (!scale.PushScript(settling) || !scale.SetRecord(0, 1250, simclient::kDefaultRecordType))
        d.SimFailed("the settling weights");
    d.Scale("moves 1.210, 1.265, 1.240 kg, then settles at 1.250 kg");
    unsigned before = d.Reads();
    rc = d.Read(3000, &w);
    d.Expect(rc == OPOS_SUCCESS && w == 1250, "ReadWeight should wait for the settled 1.250 kg");
    d.Note("ReadWeight polled the scale " + std::to_string(d.Reads() - before) +
           " times, every 200 ms, until the weight was stable");
}

// 4. Asynchronous read.
void async_step(Demo& d) {
    ControlObject& co = d.m_co;
    d.Step("Asynchronous read: the weight arrives as a data event");
    long rc = co.SetNumber(PIDXScal_AsyncMode, 1);
    d.Expect(rc == OPOS_SUCCESS, "AsyncMode = 1 should succeed");
    if (!d.m_scale.SetWeight(2460)) d.SimFailed("a weight");
    d.Scale("the apples go, a melon comes: 2.460 kg");
    d.App("AsyncMode = 1, DataEventEnabled = 1, ReadWeight(timeout 3000) returns at once");
    long w = 0;
    std::string why;
    rc = AsyncRead(co, 3000, &w, &why);
    if (rc == OPOS_SUCCESS)
        d.App("DataEvent: " + FormatWeight(w, d.unit()) + " (DataEventEnabled is off again until the next read)");
    else
        d.App(why);
    d.Expect(rc == OPOS_SUCCESS && w == 2460, "a data event with 2.460 kg");
}

// 5. Overweight.
void overweight_step(Demo& d) {
    ControlObject& co = d.m_co;
    const long unit = d.unit();
    d.Step("Overweight: a load above the maximum");
    if (!d.m_scale.SetRecord(kOverweight, 16000, simclient::kDefaultRecordType)) d.SimFailed("an overweight load");
    d.Scale("a crate of 16.000 kg: above the maximum of " + FormatWeight(co.Number(PIDXScal_MaximumWeight), unit));
    long rc = OPOS_SUCCESS;
    {
        long ignored = 0;
        co.SetNumber(PIDX_DataEventEnabled, 1);
        rc = co.so().ReadWeight(&ignored, 3000);
        ScaleEvent ev{};
        if (d.Expect(rc == OPOS_SUCCESS, "the asynchronous ReadWeight should be accepted: " + ResultText(rc)) &&
            d.NextEvent(&ev, 13000, "error event")) {
            d.App("ErrorEvent: " + DescribeEvent(ev, unit).substr(7));
            d.Expect(ev.kind == ScaleEvent::Error && ev.p[0] == OPOS_E_EXTENDED && ev.p[1] == OPOS_ESCAL_OVERWEIGHT,
                     "an error event with OPOS_E_EXTENDED (114) and extended 201 (overweight)");
        }
    }
    co.SetNumber(PIDXScal_AsyncMode, 0);
    long w = 0;
    rc = d.Read(1000, &w);
    d.Expect(rc == OPOS_E_EXTENDED && co.Number(PIDX_ResultCodeExtended) == OPOS_ESCAL_OVERWEIGHT,
             "a synchronous read should give OPOS_E_EXTENDED (114) with ResultCodeExtended 201");
    long st = co.Number(PIDX_State);
    d.App("State " + StateName(st) + " after the error was cleared");
    d.Expect(st == OPOS_S_IDLE, "State should be back to 2 (OPOS_S_IDLE)");
}

// 6. Zero.
void zero_step(Demo& d) {
    ControlObject& co = d.m_co;
    simclient::Scale& scale = d.m_scale;
    d.Step("The crate is taken off and the operator zeroes the scale");
    if (!scale.SetRecord(0, 0, simclient::kDefaultRecordType)) d.SimFailed("an empty scale");
    d.Scale("empty");
    long rc = co.so().ZeroScale();
    d.App("ZeroScale() = " + ResultText(rc));
    d.Expect(rc == OPOS_SUCCESS, "ZeroScale should succeed");
    d.Scale("zeroing for 0.8 s");
    long w = 0;
    rc = d.Read(0, &w);
    d.Expect(rc == OPOS_E_FAILURE && co.Number(PIDX_ResultCodeExtended) == SCAL_EXT_ZEROING,
             "a read while zeroing should give OPOS_E_FAILURE (111) with extended 2");
    PumpFor(1000);
    if (!scale.SetWeight(500)) d.SimFailed("a weight");
    d.Scale("zeroed; a bag of 0.500 kg");
    rc = d.Read(3000, &w);
    d.Expect(rc == OPOS_SUCCESS && w == 500, "the zeroed scale should read 0.500 kg");
}

// 7. Offline and back.
void offline_step(Demo& d) {
    ControlObject& co = d.m_co;
    simclient::Scale& scale = d.m_scale;
    d.Step("The scale loses its connection and comes back");
    if (!scale.SetOnline(false)) d.SimFailed("going offline");
    d.Scale("offline (the device subsystem tells the service object)");
    ScaleEvent ev{};
    if (d.NextEvent(&ev, 5000, "status event")) {
        d.App("StatusUpdateEvent: " + DescribeStatus(ev.p[0]));
        d.Expect(ev.kind == ScaleEvent::Status && ev.p[0] == OPOS_SUE_POWER_OFF_OFFLINE, "status 2004 (off or offline)");
    }
    long power = co.Number(PIDX_PowerState);
    d.App("PowerState " + std::to_string(power) + " (" + PowerStateName(power) + ")");
    d.Expect(power == OPOS_PS_OFF_OFFLINE, "PowerState should be 2004");
    long w = 0;
    long rc = d.Read(1000, &w);
    d.Expect(rc == OPOS_E_OFFLINE, "a read while offline should give OPOS_E_OFFLINE (108)");
    rc = co.so().CheckHealth(1);
    d.App("CheckHealth(1) = " + ResultText(rc) + ", CheckHealthText \"" + co.String(PIDX_CheckHealthText) + "\"");
    d.Expect(rc == OPOS_E_OFFLINE, "the health check should report OPOS_E_OFFLINE (108)");
    if (!scale.SetOnline(true)) d.SimFailed("coming back online");
    d.Scale("online again");
    if (d.NextEvent(&ev, 5000, "status event")) {
        d.App("StatusUpdateEvent: " + DescribeStatus(ev.p[0]));
        d.Expect(ev.kind == ScaleEvent::Status && ev.p[0] == OPOS_SUE_POWER_ONLINE, "status 2001 (online)");
    }
    power = co.Number(PIDX_PowerState);
    d.App("PowerState " + std::to_string(power) + " (" + PowerStateName(power) + ")");
    d.Expect(power == OPOS_PS_ONLINE, "PowerState should be 2001");
    rc = d.Read(3000, &w);
    d.Expect(rc == OPOS_SUCCESS && w == 500, "the scale should read 0.500 kg again");
}

// 8. Close.
void close_step(Demo& d, Session& session) {
    d.Step("Disable, release and close");
    long dis, rel, cls;
    session.Finish(&dis, &rel, &cls);
    d.App("DeviceEnabled = 0: " + ResultText(dis) + "; Release() = " + ResultText(rel) + "; Close() = " +
          ResultText(cls));
    d.Expect(dis == OPOS_SUCCESS && rel == OPOS_SUCCESS && cls == OPOS_SUCCESS, "the session should close cleanly");
    d.Expect(!d.m_co.HasEvent(), "no event should be left over");
}

int run(int argc, char** argv) {
    DemoOptions o;
    int exitCode = 0;
    if (!parse_options(argc, argv, &o, &exitCode)) return exitCode;
    const std::string& name = o.name;

    std::string why;
    DeviceEntry entry;
    if (ReadEntry(name, &entry) != RegResult::Ok)
        return Fail(OPOS_E_NOEXIST, ResultText(OPOS_E_NOEXIST) + ": no scale named '" + name +
                                  "' is configured (scaletool configure " + name + " --slot 1 --port 1 --device 0 --weight-mode kg)");
    simclient::DeviceAddress address;
    if (!address_of(entry, &address, &why)) return Fail(OPOS_E_NOEXIST, "the entry '" + name + "' has no usable address: " + why);

    ULONGLONG started = ::GetTickCount64();
    simclient::Scale scale(address);
    if (!scale.Reset()) return Fail(kExitSystem, "the simulated scale's shared state cannot be reached");
    scale.SetZeroTime(800);

    std::printf("Scale demo: the POS application (\"app\") drives the OPOS scale service object\n"
                "through its Control Object; the simulated scale (\"scale\", at address %s) plays\n"
                "the device on the counter.\n",
                simclient::FormatAddress(address).c_str());

    ControlObject co;
    Session session(co);
    Demo d(co, scale, static_cast<DWORD>(o.pause));

    long rc = OPOS_SUCCESS;
    if (!open_step(d, session, name, o.claimTimeout, &rc)) return d.Summary(started) ? static_cast<int>(rc) : 0;
    empty_step(d);
    settling_step(d);
    async_step(d);
    overweight_step(d);
    zero_step(d);
    offline_step(d);
    close_step(d, session);
    // 9. Live weight at 1.13.
    LiveWeightStep(d, entry, name + kLiveSuffix, o.claimTimeout);
    scale.Reset();
    return d.Summary(started);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    InstallStopHandler();
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail(kExitSystem, "COM cannot be initialised");
    int status = run(argc, argv);
    ::CoUninitialize();
    return status;
}
