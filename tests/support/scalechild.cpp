// A second POS process for the claim tests: opens a scale by device name,
// claims it, tells the parent through named events and holds the claim until
// the parent asks it to let go.
//
//   scalechild DEVICE TAG CLAIM_TIMEOUT [exit]
//
// Signals "scalechild.TAG.claimed" after a successful claim (or
// "scalechild.TAG.failed"), then waits for "scalechild.TAG.release",
// releases, closes and exits with the Claim result. With "exit" it ends the
// process at once instead, still open and claimed.
#include "support/testco.h"
#include "support/testutil.h"
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: scalechild DEVICE TAG CLAIM_TIMEOUT\n");
        return 2;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::string tag = argv[2];
    HANDLE claimed = ::CreateEventA(nullptr, TRUE, FALSE, ("scalechild." + tag + ".claimed").c_str());
    HANDLE failed = ::CreateEventA(nullptr, TRUE, FALSE, ("scalechild." + tag + ".failed").c_str());
    HANDLE release = ::CreateEventA(nullptr, TRUE, FALSE, ("scalechild." + tag + ".release").c_str());
    int rc = 0;
    {
        ScaleClient scale;
        if (FAILED(scale.Create())) return 3;
        auto* co = new TestControlObject();
        long open = scale.Open(argv[1], co->GetIDispatch());
        if (open != 0) {
            ::SetEvent(failed);
            co->ExternalRelease();
            return 4;
        }
        rc = static_cast<int>(scale.Claim(atol(argv[3])));
        ::SetEvent(rc == 0 ? claimed : failed);
        PumpUntil([&] { return ::WaitForSingleObject(release, 0) == WAIT_OBJECT_0; }, 120000);
        if (argc > 4 && std::string(argv[4]) == "exit") ::ExitProcess(static_cast<UINT>(rc));
        if (rc == 0) scale.Release();
        scale.Close();
        scale.Reset();
        co->ExternalRelease();
    }
    ::CoUninitialize();
    return rc;
}
