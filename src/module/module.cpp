// The DLL's exports: class object, unload test and registration.
#include "platform/module.h"
#include "service/scale.h"

namespace {
const plat::ClassEntry kClasses[] = {
    {&CLSID_VarnOposScale, &CScale::Create},
};
const char kDescription[] = "Orvo Scale Service Object";
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        plat::SetModuleInstance(instance);
        ::DisableThreadLibraryCalls(instance);
    }
    // A POS application that ends while claimed (no Release, no Close) would
    // leave the claim lock, shared by every process, taken for good: every
    // other process's Claim would wait for ever. Setting an event is safe
    // here.
    if (reason == DLL_PROCESS_DETACH) CClaimLock::ReleaseAtProcessEnd();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return plat::GetClassObject(kClasses, sizeof(kClasses) / sizeof(kClasses[0]), rclsid, riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return plat::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

namespace {
// Removes every part of the registration, also after one part fails, and
// returns the first failure; a part that is not there counts as removed.
HRESULT Unregister() {
    const HRESULT lib = plat::UnregisterTypeLibrary(LIBID_VarnOposScaleLib, 1, 0);
    const HRESULT server = plat::UnregisterInprocServer(CLSID_VarnOposScale, kScaleProgId);
    return FAILED(lib) ? lib : server;
}
}  // namespace

// regsvr32 and installers report what this returns: the first step that
// fails ends the registration, and what the steps before it wrote is
// removed again, so that a failed registration leaves no class that
// CoCreateInstance would find half set up.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    HRESULT hr = plat::RegisterInprocServer(CLSID_VarnOposScale, kScaleProgId, kDescription);
    if (SUCCEEDED(hr)) hr = plat::SetThreadingModel(CLSID_VarnOposScale, "Both");
    if (SUCCEEDED(hr)) hr = plat::RegisterTypeLibrary();
    if (FAILED(hr)) Unregister();
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return Unregister(); }
