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
    if (reason == DLL_PROCESS_DETACH) CScale::ReleaseClaimAtProcessEnd();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return plat::GetClassObject(kClasses, sizeof(kClasses) / sizeof(kClasses[0]), rclsid, riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return plat::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    plat::RegisterInprocServer(CLSID_VarnOposScale, kScaleProgId, kDescription);
    plat::SetThreadingModel(CLSID_VarnOposScale, "Both");
    plat::RegisterTypeLibrary();
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    plat::UnregisterTypeLibrary(LIBID_VarnOposScaleLib, 1, 0);
    plat::UnregisterInprocServer(CLSID_VarnOposScale, kScaleProgId);
    return S_OK;
}
