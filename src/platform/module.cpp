#include "module.h"
#include "owners.h"
#include <atomic>
#include <cstdio>

namespace plat {
namespace {

std::atomic<long> g_locks{0};
// The locks that clients took with LockServer(TRUE) and have not given back.
std::atomic<long> g_serverLocks{0};
HINSTANCE g_instance = nullptr;

class ClassFactory : public IClassFactory {
public:
    explicit ClassFactory(CreateFn create) : m_create(create) { ModuleLock(); }
    virtual ~ClassFactory() { ModuleUnlock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* obj = nullptr;
        HRESULT hr;
        try {
            hr = m_create(&obj);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        if (FAILED(hr)) return hr;
        hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++g_serverLocks;
            ModuleLock();
            return S_OK;
        }
        // An unlock without its lock is ignored: it must neither drive the
        // count below zero (the module would never unload) nor give back a
        // lock that a live object holds (the module would unload under it).
        long held = g_serverLocks.load();
        while (held > 0 && !g_serverLocks.compare_exchange_weak(held, held - 1)) {
        }
        if (held > 0) ModuleUnlock();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
    CreateFn m_create;
};

LONG set_string(HKEY root, const std::string& path, const char* name, const std::string& value) {
    unique_hkey key;
    LONG rc = ::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    return ::RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
}

}  // namespace

void ModuleLock() noexcept { ++g_locks; }
void ModuleUnlock() noexcept { --g_locks; }
long ModuleLockCount() noexcept { return g_locks.load(); }

void SetModuleInstance(HINSTANCE h) noexcept { g_instance = h; }
HINSTANCE ModuleInstance() noexcept { return g_instance ? g_instance : ::GetModuleHandleW(nullptr); }

std::wstring ModulePath() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = ::GetModuleFileNameW(ModuleInstance(), buf, sizeof(buf) / sizeof(buf[0]));
    return std::wstring(buf, n);
}

HRESULT GetClassObject(const ClassEntry* table, std::size_t count, REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (!IsEqualCLSID(rclsid, *table[i].clsid)) continue;
        ClassFactory* f = new (std::nothrow) ClassFactory(table[i].create);
        if (!f) return E_OUTOFMEMORY;
        HRESULT hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

std::string GuidToString(const GUID& g) {
    char buf[64];
    snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

HRESULT RegisterInprocServer(const CLSID& clsid, const char* progId, const char* description) {
    const std::string classes = "Software\\Classes\\";
    const std::string id = GuidToString(clsid);
    const std::string clsidKey = classes + "CLSID\\" + id;
    std::wstring wpath = ModulePath();
    std::string path = narrow(wpath.c_str(), static_cast<int>(wpath.size()));
    LONG rc = set_string(HKEY_LOCAL_MACHINE, classes + progId, nullptr, description);
    if (rc == ERROR_SUCCESS) rc = set_string(HKEY_LOCAL_MACHINE, classes + progId + "\\CLSID", nullptr, id);
    if (rc == ERROR_SUCCESS) rc = set_string(HKEY_LOCAL_MACHINE, clsidKey, nullptr, description);
    if (rc == ERROR_SUCCESS) rc = set_string(HKEY_LOCAL_MACHINE, clsidKey + "\\ProgID", nullptr, progId);
    if (rc == ERROR_SUCCESS) rc = set_string(HKEY_LOCAL_MACHINE, clsidKey + "\\InprocServer32", nullptr, path);
    return HRESULT_FROM_WIN32(rc);
}

HRESULT SetThreadingModel(const CLSID& clsid, const char* model) {
    const std::string path = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
    unique_hkey key;
    LONG rc = ::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    rc = ::RegSetValueExA(key.get(), "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model),
                          static_cast<DWORD>(strlen(model) + 1));
    return HRESULT_FROM_WIN32(rc);
}

HRESULT RegisterTypeLibrary() {
    com_ptr<ITypeLib> lib;
    const std::wstring path = ModulePath();
    return ::LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, lib.put());
}

HRESULT UnregisterTypeLibrary(const GUID& libid, WORD major, WORD minor) {
#if defined(_WIN64)
    const SYSKIND kind = SYS_WIN64;
    const char platform[] = "win64";
#else
    const SYSKIND kind = SYS_WIN32;
    const char platform[] = "win32";
#endif
    const HRESULT hr = ::UnRegisterTypeLib(libid, major, minor, LOCALE_NEUTRAL, kind);
    if (SUCCEEDED(hr)) return hr;
    // Not registered for this bitness (never, or removed before): nothing
    // to remove is no failure.
    char version[32];
    snprintf(version, sizeof version, "%x.%x\\0\\", major, minor);
    const std::string path = "TypeLib\\" + GuidToString(libid) + "\\" + version + platform;
    unique_hkey key;
    if (::RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == ERROR_FILE_NOT_FOUND) return S_OK;
    return hr;
}

HRESULT UnregisterInprocServer(const CLSID& clsid, const char* progId) {
    const std::string classes = "Software\\Classes\\";
    LONG rc1 = ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + "CLSID\\" + GuidToString(clsid)).c_str());
    LONG rc2 = ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + progId).c_str());
    if (rc1 != ERROR_SUCCESS && rc1 != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc1);
    if (rc2 != ERROR_SUCCESS && rc2 != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(rc2);
    return S_OK;
}

}  // namespace plat
