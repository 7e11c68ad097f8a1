// info and health: the service object's properties and its health check.
#include "commands.h"
#include "devicekey.h"
#include "oposnames.h"
#include <cstdio>

namespace scaletool {
namespace {

const char kInfoHelp[] =
    "usage: scaletool info NAME [options]\n"
    "Opens, claims and enables the scale NAME, prints every property with its value and\n"
    "meaning, then disables, releases and closes it.\n"
    "  --no-claim           only open: the properties of an unclaimed, disabled scale\n"
    "A problem in the entry's configuration (as scaletool list shows it) is printed as a\n"
    "'problem:' line, and the exit status is then not 0.\n";

const char kHealthHelp[] =
    "usage: scaletool health NAME [--level 1|2|3] [options]\n"
    "Runs CheckHealth on the claimed and enabled scale NAME and prints CheckHealthText;\n"
    "an offline scale gives OPOS_E_OFFLINE (108) and \"HCheck Not Responding\".\n"
    "  --level N            1 internal (default), 2 external, 3 interactive\n";

// The service object's CheckHealthText for an offline scale.
const char kHealthNotResponding[] = "HCheck Not Responding";

// The entry's problems, as list prints them.
void print_problems(const std::vector<std::string>& problems) {
    for (const std::string& p : problems) std::printf("  problem: %s\n", p.c_str());
}

std::string price_text(CY cy) {
    long long v = cy.int64;
    long long mag = v < 0 ? -v : v;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lld.%04lld", v < 0 ? "-" : "", mag / 10000, mag % 10000);
    return buf;
}

}  // namespace

int CmdInfo(int argc, char** argv) {
    Options opts;
    std::vector<OptionSpec> specs = SessionOptionSpecs();
    specs.push_back({"no-claim", false});
    std::string help = std::string(kInfoHelp) + kSessionOptionsHelp;
    int st = ParseCommand("info", help.c_str(), argc, argv, specs, &opts, 1);
    if (st >= 0) return st;
    SessionSettings s;
    std::string why;
    if (!ReadSessionOptions(opts, &s, &why)) return Usage("info", why);
    s.claim = s.enable = !opts.Has("no-claim");

    const std::string name = opts.Positional()[0];
    ControlObject co;
    Session session(co);
    long rc = session.Start(name, s, &why);
    DeviceEntry entry;
    const bool entryFound = ReadEntry(name, &entry) == RegResult::Ok;
    const std::vector<std::string> problems = entryFound ? EntryProblems(entry) : std::vector<std::string>();
    if (rc != OPOS_SUCCESS && !co.IsOpen()) {
        if (!entryFound) return Fail(static_cast<int>(rc), why);
        // The service object could not open the scale: show the entry it
        // would open, and why it cannot.
        std::printf("Scale %s (service object %s)\n", name.c_str(), entry.serviceObject.c_str());
        if (rc == OPOS_E_OFFLINE)
            std::printf("  offline: the service object cannot be opened until the scale is back online\n");
        for (const DeviceEntry::Value& v : entry.values)
            if (v.present) std::printf("  %s: %s\n", v.name.c_str(), v.text.c_str());
        print_problems(problems);
        return Fail(static_cast<int>(rc), why);
    }

    std::printf("Scale %s (service object %s)\n", name.c_str(), entry.serviceObject.c_str());
    const std::string device = DescribeDevice(entry);
    if (!device.empty()) std::printf("  device: %s\n", device.c_str());
    if (PolynomialConfigured(entry)) std::printf("  checksum polynomial: configured\n");
    print_problems(problems);
    std::string levelSource;
    const std::string level = entry.Level(&levelSource);
    const long version = co.Number(PIDX_ServiceObjectVersion);
    std::printf("  level: UnifiedPOS %s (%s; the service object reports %s)\n", level.c_str(), levelSource.c_str(),
                FormatVersion(version).c_str());
    // Open but not claimed or enabled (offline, or held by another
    // application): the properties of the open scale are still worth showing.
    if (rc != OPOS_SUCCESS) std::printf("  (open only: %s)\n", why.c_str());
    long unit = co.Number(PIDXScal_WeightUnit);
    const long powerNotify = co.Number(PIDX_PowerNotify);
    std::size_t n = 0;
    const PropertyInfo* props = Properties(&n);
    for (std::size_t i = 0; i < n; ++i) {
        const PropertyInfo& p = props[i];
        // A Control Object reads nothing the reported version does not have.
        if (version < p.since) continue;
        if (p.isString) {
            const std::string v = co.String(p.index);
            // OpenService sets "[Error]" until the first CheckHealth.
            const char* note = p.index == PIDX_CheckHealthText && v == "[Error]" ? " (no health check run yet)" : "";
            std::printf("  %s: \"%s\"%s\n", p.name, v.c_str(), note);
        } else {
            long v = co.Number(p.index);
            std::string m = p.meaning(v, unit);
            if (p.index == PIDX_PowerState && v == OPOS_PS_UNKNOWN && powerNotify == 0)
                m = "not reported: PowerNotify is off";
            if (m.empty())
                std::printf("  %s: %ld\n", p.name, v);
            else
                std::printf("  %s: %ld (%s)\n", p.name, v, m.c_str());
        }
    }
    std::printf("  SalesPrice: %s\n", price_text(co.so().GetSalesPrice()).c_str());
    std::printf("  UnitPrice: %s\n", price_text(co.so().GetUnitPrice()).c_str());
    long finish = session.Finish();
    bool faults = ReportFaults(co);
    if (rc != OPOS_SUCCESS) return Fail(static_cast<int>(rc), why);
    int status = ReportFinish(finish);
    if (status != 0) return status;
    // The scale answered, but its configuration has a problem (its port is
    // another address's too, say): that is not a clean bill of health.
    if (!problems.empty()) return Fail(kExitSystem, "the entry '" + name + "' has a problem: " + problems[0]);
    return faults ? kExitSystem : 0;
}

int CmdHealth(int argc, char** argv) {
    Options opts;
    std::vector<OptionSpec> specs = SessionOptionSpecs();
    specs.push_back({"level", true});
    std::string help = std::string(kHealthHelp) + kSessionOptionsHelp;
    int st = ParseCommand("health", help.c_str(), argc, argv, specs, &opts, 1);
    if (st >= 0) return st;
    SessionSettings s;
    std::string why;
    long level = 1;
    if (!ReadSessionOptions(opts, &s, &why) || !opts.Long("level", 1, 3, 1, &level, &why)) return Usage("health", why);

    ControlObject co;
    Session session(co);
    long rc = session.Start(opts.Positional()[0], s, &why);
    if (rc != OPOS_SUCCESS && !co.IsOpen()) {
        if (rc != OPOS_E_OFFLINE) return Fail(static_cast<int>(rc), why);
        // The service object opens only an online scale; its health check
        // answers an offline one with this result and text.
        std::printf("CheckHealth(%ld): %s\n", level, ResultText(OPOS_E_OFFLINE).c_str());
        std::printf("CheckHealthText: %s\n", kHealthNotResponding);
        return Fail(static_cast<int>(rc), why + ", so the service object could not be opened for the check");
    }
    // An open scale that could not be claimed or enabled still answers the
    // health check: offline, claimed elsewhere or disabled, with its text.
    long health = co.so().CheckHealth(level);
    std::string text = co.String(PIDX_CheckHealthText);
    std::printf("CheckHealth(%ld): %s\n", level, ResultText(health).c_str());
    std::printf("CheckHealthText: %s\n", text.c_str());
    long finish = session.Finish();
    ReportFaults(co);
    if (rc != OPOS_SUCCESS) return Fail(static_cast<int>(rc), why);
    if (health != OPOS_SUCCESS) return Fail(static_cast<int>(health), ResultText(health) + ": the health check failed");
    return ReportFinish(finish);
}

}  // namespace scaletool
