// The module's entry points: class object, unload check and registration.
#include "control/control.h"
#include "platform/module.h"
#include "control/watcher.h"

namespace {
const plat::ClassEntry kClasses[] = {{&CLSID_VarnOposDeviceControl, &DeviceControl::Create}};
constexpr char kDescription[] = "VarnOpos simulated device access control";
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        plat::SetModuleInstance(instance);
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return plat::GetClassObject(kClasses, sizeof kClasses / sizeof kClasses[0], rclsid, riid, ppv);
}

// Honest: no object, class factory or server lock is left, and the watcher
// thread has ended (it runs this module's code).
STDAPI DllCanUnloadNow() { return plat::ModuleLockCount() == 0 && watcher::Idle() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    HRESULT hr = plat::RegisterInprocServer(CLSID_VarnOposDeviceControl, kDeviceControlProgId, kDescription);
    if (SUCCEEDED(hr)) hr = plat::SetThreadingModel(CLSID_VarnOposDeviceControl, "Both");
    return hr;
}

STDAPI DllUnregisterServer() { return plat::UnregisterInprocServer(CLSID_VarnOposDeviceControl, kDeviceControlProgId); }
