// A second POS process for the claim, contention and fault tests (started
// through ScaleChild, support/childproc.h). It meets its parent through the
// named events "scalechild.TAG.NAME".
//
//   scalechild TAG hold DEVICE TIMEOUT MODE
//     Opens DEVICE, claims with TIMEOUT and signals "claimed" (or "failed"),
//     waits for "release" and then ends its claim by MODE: release (Release,
//     then Close), close (Close only), drop (releases the object without
//     Close), exit (ends the process holding everything) or exit-slow (as
//     exit, with the process taking half a second more to end once the
//     service object's module has let go). Exit code: the Claim result.
//
//   scalechild TAG race DEVICE SECONDS OUTFILE
//     Opens DEVICE, waits for "go", then until SECONDS have passed: Claim
//     with a varying timeout; when claimed, takes a QueryPerformanceCounter
//     reading, holds the claim briefly (pumping), takes a second reading and
//     releases. Now and then it closes and opens again. OUTFILE gets "claims
//     timeouts others" and then one "start end" line (counter ticks) per
//     claimed period. Exit code 0, or 1 when a Claim or Release gave anything
//     but success or a timeout.
#include "support/testco.h"
#include "support/testutil.h"
#include "platform/owners.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" __declspec(dllimport) void SlowExitArm(DWORD ms);  // slowexit.dll

namespace {

struct Period {
    LONGLONG start, end;
};

LONGLONG Now() {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t.QuadPart;
}

class Events {
public:
    explicit Events(const std::string& tag) : m_tag(tag) {}
    HANDLE operator()(const char* name) {
        m_handles.emplace_back(::CreateEventA(nullptr, TRUE, FALSE, ("scalechild." + m_tag + "." + name).c_str()));
        return m_handles.back().get();
    }

private:
    std::string m_tag;
    std::vector<plat::unique_handle> m_handles;
};

bool IsSet(HANDLE h) { return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

int Hold(Events& events, const char* device, long timeout, const std::string& mode) {
    HANDLE claimed = events("claimed");
    HANDLE failed = events("failed");
    HANDLE release = events("release");
    ScaleClient scale;
    if (FAILED(scale.Create())) return 3;
    auto* co = new TestControlObject();
    if (scale.Open(device, co->GetIDispatch()) != 0) {
        ::SetEvent(failed);
        co->ExternalRelease();
        return 4;
    }
    const long rc = scale.Claim(timeout);
    ::SetEvent(rc == 0 ? claimed : failed);
    plat::PumpUntil([&] { return IsSet(release); }, 120000);
    if (mode == "exit-slow") SlowExitArm(500);
    if (mode == "exit" || mode == "exit-slow") ::ExitProcess(static_cast<UINT>(rc));
    if (mode == "release") {
        if (rc == 0) scale.Release();
        scale.Close();
    } else if (mode == "close") {
        scale.Close();
    }
    scale.Reset();  // "drop" releases the object still open and claimed
    co->ExternalRelease();
    return static_cast<int>(rc);
}

int Race(Events& events, const char* device, double seconds, const char* outfile) {
    HANDLE go = events("go");
    HANDLE release = events("release");
    ScaleClient scale;
    if (FAILED(scale.Create())) return 3;
    auto* co = new TestControlObject();
    if (scale.Open(device, co->GetIDispatch()) != 0) return 4;
    plat::PumpUntil([&] { return IsSet(go) || IsSet(release); }, 60000);

    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    const LONGLONG deadline = Now() + static_cast<LONGLONG>(seconds * static_cast<double>(freq.QuadPart));
    std::vector<Period> periods;
    unsigned long claims = 0, timeouts = 0, others = 0;
    unsigned seed = ::GetCurrentProcessId();
    const long kTimeouts[] = {0, 5, 20, 100, 500, -1};
    bool open = true;
    for (unsigned n = 0; !IsSet(release) && Now() < deadline; ++n) {
        seed = seed * 1103515245u + 12345u;
        if (!open) {
            if (scale.Open(device, co->GetIDispatch()) != 0) { ++others; break; }
            open = true;
        }
        const long timeout = kTimeouts[(seed >> 16) % 6];
        const long rc = scale.Claim(timeout);
        if (rc == 0) {
            Period p;
            p.start = Now();
            plat::PumpFor((seed >> 8) % 3);
            p.end = Now();
            periods.push_back(p);
            ++claims;
            if (scale.Release() != 0) ++others;
        } else if (rc == 112) {
            ++timeouts;
        } else {
            ++others;
            fprintf(stderr, "scalechild race: Claim(%ld) = %ld\n", timeout, rc);
        }
        if (n % 40 == 39) {
            scale.Close();
            open = false;
        }
    }
    if (open) scale.Close();
    scale.Reset();
    co->ExternalRelease();

    FILE* out = fopen(outfile, "w");
    if (!out) return 5;
    fprintf(out, "%lu %lu %lu\n", claims, timeouts, others);
    for (const Period& p : periods) fprintf(out, "%lld %lld\n", p.start, p.end);
    fclose(out);
    return others == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: scalechild TAG hold DEVICE TIMEOUT MODE | scalechild TAG race DEVICE SECONDS OUTFILE\n");
        return 2;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 2;
    {
        Events events(argv[1]);
        const std::string kind = argv[2];
        if (kind == "hold") rc = Hold(events, argv[3], atol(argv[4]), argv[5]);
        if (kind == "race") rc = Race(events, argv[3], atof(argv[4]), argv[5]);
    }
    ::CoUninitialize();
    return rc;
}
