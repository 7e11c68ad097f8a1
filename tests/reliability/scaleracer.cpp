// A POS process that competes for the scale's claim.
//
//   scaleracer DEVICE TAG race SECONDS OUTFILE
//     Waits for the named event "scaleracer.TAG.go", then until SECONDS have
//     passed: Claim with a varying timeout; when claimed, takes a
//     QueryPerformanceCounter reading, holds the claim briefly (pumping),
//     takes a second reading and releases. Now and then it closes and opens
//     again. OUTFILE gets "claims timeouts others" and then one "start end"
//     line (counter ticks) per claimed period. Exit code 0, or 1 when a Claim
//     or Release gave anything but success or a timeout.
//
//   scaleracer DEVICE TAG hold MODE
//     Claims (5000 ms), signals "scaleracer.TAG.claimed" (or ".failed"),
//     waits for "scaleracer.TAG.end" and then ends its claim by MODE:
//     release (Release, then Close), close (Close only), drop (releases the
//     object without Close), exit (ends the process holding everything) or
//     exit-slow (as exit, with the process taking half a second more to end
//     once the service object's module has let go).
#include "support/testco.h"
#include "support/testutil.h"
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

HANDLE Named(const std::string& tag, const char* what) {
    return ::CreateEventA(nullptr, TRUE, FALSE, ("scaleracer." + tag + "." + what).c_str());
}

int Race(const char* device, const std::string& tag, double seconds, const char* outfile) {
    HANDLE go = Named(tag, "go");
    ScaleClient scale;
    if (FAILED(scale.Create())) return 3;
    auto* co = new TestControlObject();
    if (scale.Open(device, co->GetIDispatch()) != 0) return 4;
    PumpUntil([&] { return ::WaitForSingleObject(go, 0) == WAIT_OBJECT_0; }, 60000);

    LARGE_INTEGER freq;
    ::QueryPerformanceFrequency(&freq);
    const LONGLONG deadline = Now() + static_cast<LONGLONG>(seconds * static_cast<double>(freq.QuadPart));
    std::vector<Period> periods;
    unsigned long claims = 0, timeouts = 0, others = 0;
    unsigned seed = ::GetCurrentProcessId();
    const long kTimeouts[] = {0, 5, 20, 100, 500, -1};
    bool open = true;
    for (unsigned n = 0; Now() < deadline; ++n) {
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
            PumpFor((seed >> 8) % 3);
            p.end = Now();
            periods.push_back(p);
            ++claims;
            if (scale.Release() != 0) ++others;
        } else if (rc == 112) {
            ++timeouts;
        } else {
            ++others;
            fprintf(stderr, "scaleracer %s: Claim(%ld) = %ld\n", tag.c_str(), timeout, rc);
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

int Hold(const char* device, const std::string& tag, const std::string& mode) {
    HANDLE claimed = Named(tag, "claimed");
    HANDLE failed = Named(tag, "failed");
    HANDLE end = Named(tag, "end");
    ScaleClient scale;
    if (FAILED(scale.Create())) return 3;
    auto* co = new TestControlObject();
    if (scale.Open(device, co->GetIDispatch()) != 0 || scale.Claim(5000) != 0) {
        ::SetEvent(failed);
        return 4;
    }
    ::SetEvent(claimed);
    PumpUntil([&] { return ::WaitForSingleObject(end, 0) == WAIT_OBJECT_0; }, 60000);
    if (mode == "exit-slow") SlowExitArm(500);
    if (mode == "exit" || mode == "exit-slow") ::ExitProcess(0);
    if (mode == "release") {
        scale.Release();
        scale.Close();
    } else if (mode == "close") {
        scale.Close();
    }
    scale.Reset();  // "drop" releases the object still open and claimed
    co->ExternalRelease();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: scaleracer DEVICE TAG race SECONDS OUTFILE | scaleracer DEVICE TAG hold MODE\n");
        return 2;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc = 2;
    const std::string kind = argv[3];
    if (kind == "race" && argc >= 6) rc = Race(argv[1], argv[2], atof(argv[4]), argv[5]);
    if (kind == "hold") rc = Hold(argv[1], argv[2], argv[4]);
    ::CoUninitialize();
    return rc;
}
