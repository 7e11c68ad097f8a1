// Module-wide services: the lock count behind DllCanUnloadNow, the module
// handle, the class factory table and the registration helpers.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <string>

namespace plat {

void ModuleLock() noexcept;
void ModuleUnlock() noexcept;
long ModuleLockCount() noexcept;

// The DLL's (or the program's) own module handle; DllMain sets it.
void SetModuleInstance(HINSTANCE h) noexcept;
HINSTANCE ModuleInstance() noexcept;
std::wstring ModulePath();

// Creates a new object and returns it with one reference (the caller's).
using CreateFn = HRESULT (*)(IUnknown** out);

struct ClassEntry {
    const CLSID* clsid;
    CreateFn create;
};

// DllGetClassObject over a table of classes.
HRESULT GetClassObject(const ClassEntry* table, std::size_t count, REFCLSID rclsid, REFIID riid, void** ppv);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits.
std::string GuidToString(const GUID& g);

// Writes the machine-wide class keys of an in-process server: the ProgID,
// CLSID\{...} with its ProgID and InprocServer32 (the module's full path).
HRESULT RegisterInprocServer(const CLSID& clsid, const char* progId, const char* description);
// Sets InprocServer32's "ThreadingModel" value.
HRESULT SetThreadingModel(const CLSID& clsid, const char* model);
// Registers the type library embedded in the module (resource TYPELIB 1).
HRESULT RegisterTypeLibrary();
// Removes the type library's registration of this bitness; one that is not
// registered counts as removed.
HRESULT UnregisterTypeLibrary(const GUID& libid, WORD major, WORD minor);
// Removes what RegisterInprocServer wrote.
HRESULT UnregisterInprocServer(const CLSID& clsid, const char* progId);

}  // namespace plat
