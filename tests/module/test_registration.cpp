// The DLL's exports and what registration leaves in the registry. The
// register_servers fixture has already run regsvr32 on the build's DLL.
#include "support/testutil.h"
#include "platform/module.h"
#include "service/scale.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char kClsid[] = "{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}";
const wchar_t kProgId[] = L"VARNOPOS.SCALE.SO";

// A string value of a key, or "<missing>".
std::string reg_string(HKEY root, const std::string& path, const char* name) {
    char buf[1024];
    DWORD size = sizeof buf;
    DWORD type = 0;
    LONG rc = ::RegGetValueA(root, path.c_str(), name, RRF_RT_REG_SZ, &type, buf, &size);
    if (rc != ERROR_SUCCESS) return "<missing>";
    return std::string(buf);
}

bool key_exists(HKEY root, const std::string& path) {
    plat::unique_hkey k;
    return ::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
}

std::string inproc_key() { return std::string("CLSID\\") + kClsid + "\\InprocServer32"; }

// The registered DLL's path, as COM finds it.
std::string registered_dll() { return reg_string(HKEY_CLASSES_ROOT, inproc_key(), nullptr); }

bool ends_with_nocase(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && _stricmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

TEST(Registration, ProgIdLeadsToTheClassId) {
    CLSID clsid = {};
    ASSERT_HRESULT_SUCCEEDED(::CLSIDFromProgID(kProgId, &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_VarnOposScale, clsid));
    CLSID expected = {};
    ASSERT_HRESULT_SUCCEEDED(::CLSIDFromString(L"{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}", &expected));
    EXPECT_TRUE(IsEqualCLSID(expected, clsid));
    EXPECT_EQ(kClsid, reg_string(HKEY_CLASSES_ROOT, "VARNOPOS.SCALE.SO\\CLSID", nullptr));
}

TEST(Registration, ClassIdLeadsBackToTheProgId) {
    EXPECT_EQ("VARNOPOS.SCALE.SO", reg_string(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\ProgID", nullptr));
    LPOLESTR progId = nullptr;
    ASSERT_HRESULT_SUCCEEDED(::ProgIDFromCLSID(CLSID_VarnOposScale, &progId));
    EXPECT_EQ(std::wstring(kProgId), std::wstring(progId));
    ::CoTaskMemFree(progId);
}

TEST(Registration, InprocServerIsTheDllsFullPath) {
    const std::string path = registered_dll();
    SCOPED_TRACE("InprocServer32 = " + path);
    ASSERT_NE("<missing>", path);
    EXPECT_TRUE(ends_with_nocase(path, "\\VarnOposScale.dll"));
    // A full path: drive letter, colon, backslash.
    ASSERT_GE(path.size(), 3u);
    EXPECT_TRUE(isalpha(static_cast<unsigned char>(path[0])));
    EXPECT_EQ(':', path[1]);
    EXPECT_EQ('\\', path[2]);
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, attrs);
    EXPECT_EQ(0u, attrs & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Registration, ThreadingModelIsBoth) {
    EXPECT_EQ("Both", reg_string(HKEY_CLASSES_ROOT, inproc_key(), "ThreadingModel"));
    // Exactly "Both" with its terminating zero: five bytes.
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, ::RegGetValueA(HKEY_CLASSES_ROOT, inproc_key().c_str(), "ThreadingModel",
                                            RRF_RT_REG_SZ, nullptr, nullptr, &size));
    EXPECT_EQ(5u, size);
}

TEST(Registration, IsMachineWide) {
    const std::string machine = "Software\\Classes\\" + inproc_key();
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, machine));
    EXPECT_EQ("Both", reg_string(HKEY_LOCAL_MACHINE, machine, "ThreadingModel"));
    EXPECT_EQ(registered_dll(), reg_string(HKEY_LOCAL_MACHINE, machine, nullptr));
    EXPECT_EQ(kClsid, reg_string(HKEY_LOCAL_MACHINE, "Software\\Classes\\VARNOPOS.SCALE.SO\\CLSID", nullptr));
    // Nothing per user.
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + std::string(kClsid)));
    EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "Software\\Classes\\VARNOPOS.SCALE.SO"));
}

TEST(Registration, CoCreateInstanceGivesADispatchInterface) {
    plat::com_ptr<IDispatch> d;
    ASSERT_HRESULT_SUCCEEDED(::CoCreateInstance(CLSID_VarnOposScale, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                                reinterpret_cast<void**>(d.put())));
    ASSERT_TRUE(d);
}

// The DLL loaded by hand, with its four exports.
class LoadedDll : public testing::Test {
protected:
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using NoArgFn = HRESULT(STDAPICALLTYPE*)();

    void SetUp() override {
        m_path = registered_dll();
        ASSERT_NE("<missing>", m_path);
        m_module = ::LoadLibraryA(m_path.c_str());
        ASSERT_NE(nullptr, m_module) << m_path;
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(::GetProcAddress(m_module, "DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<NoArgFn>(::GetProcAddress(m_module, "DllCanUnloadNow"));
        m_register = reinterpret_cast<NoArgFn>(::GetProcAddress(m_module, "DllRegisterServer"));
        m_unregister = reinterpret_cast<NoArgFn>(::GetProcAddress(m_module, "DllUnregisterServer"));
        ASSERT_NE(nullptr, m_getClassObject);
        ASSERT_NE(nullptr, m_canUnloadNow);
        ASSERT_NE(nullptr, m_register);
        ASSERT_NE(nullptr, m_unregister);
    }
    void TearDown() override {
        if (m_module) ::FreeLibrary(m_module);
    }

    plat::com_ptr<IClassFactory> Factory() {
        plat::com_ptr<IClassFactory> f;
        EXPECT_HRESULT_SUCCEEDED(m_getClassObject(CLSID_VarnOposScale, IID_IClassFactory,
                                                  reinterpret_cast<void**>(f.put())));
        return f;
    }

    // At the end of a test that breaks the registration: removes the key
    // the test put in its way and registers again, whatever happened.
    struct RemoveAndReregister {
        NoArgFn fn;
        HKEY root;
        std::string key;
        ~RemoveAndReregister() {
            ::RegDeleteTreeA(root, key.c_str());
            fn();
        }
    };

    std::string m_path;
    HMODULE m_module = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    NoArgFn m_canUnloadNow = nullptr;
    NoArgFn m_register = nullptr;
    NoArgFn m_unregister = nullptr;
};

TEST_F(LoadedDll, ExportsAreUndecorated) {
    // SetUp found all four by their plain names; decorated forms are absent.
    EXPECT_EQ(nullptr, ::GetProcAddress(m_module, "_DllCanUnloadNow@0"));
    EXPECT_EQ(nullptr, ::GetProcAddress(m_module, "DllCanUnloadNow@0"));
}

TEST_F(LoadedDll, CanUnloadNowOnlyWhenNoObjectLives) {
    EXPECT_EQ(S_OK, m_canUnloadNow());
    plat::com_ptr<IDispatch> obj;
    {
        plat::com_ptr<IClassFactory> f = Factory();
        ASSERT_TRUE(f);
        ASSERT_HRESULT_SUCCEEDED(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.put())));
        ASSERT_TRUE(obj);
    }
    // The factory is gone, the object lives.
    EXPECT_EQ(S_FALSE, m_canUnloadNow());
    obj->AddRef();
    EXPECT_EQ(S_FALSE, m_canUnloadNow());
    obj->Release();
    EXPECT_EQ(S_FALSE, m_canUnloadNow());
    obj.reset();  // the last reference
    EXPECT_EQ(S_OK, m_canUnloadNow());
}

TEST_F(LoadedDll, CanUnloadNowCountsTwoObjects) {
    plat::com_ptr<IClassFactory> f = Factory();
    ASSERT_TRUE(f);
    plat::com_ptr<IDispatch> a, b;
    ASSERT_HRESULT_SUCCEEDED(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(a.put())));
    ASSERT_HRESULT_SUCCEEDED(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(b.put())));
    f.reset();
    EXPECT_NE(a.get(), b.get());
    a.reset();
    EXPECT_EQ(S_FALSE, m_canUnloadNow());
    b.reset();
    EXPECT_EQ(S_OK, m_canUnloadNow());
}

TEST_F(LoadedDll, LockServerKeepsTheModuleBusy) {
    plat::com_ptr<IClassFactory> f = Factory();
    ASSERT_TRUE(f);
    ASSERT_HRESULT_SUCCEEDED(f->LockServer(TRUE));
    f.reset();
    EXPECT_EQ(S_FALSE, m_canUnloadNow());
    f = Factory();
    ASSERT_TRUE(f);
    ASSERT_HRESULT_SUCCEEDED(f->LockServer(FALSE));
    f.reset();
    EXPECT_EQ(S_OK, m_canUnloadNow());
}

// An unlock without its lock (a client's bug) is ignored: it neither makes
// the module look busy for good nor takes away what an object or a real
// lock holds.
TEST_F(LoadedDll, LockServerUnlockWithoutLockIsIgnored) {
    struct Step {
        BOOL lock;
        HRESULT canUnloadAfter;
    };
    struct Case {
        const char* name;
        bool objectAlive;  // an object lives throughout the steps
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"unlock first", false, {{FALSE, S_OK}, {TRUE, S_FALSE}, {FALSE, S_OK}}},
        {"two unlocks first", false, {{FALSE, S_OK}, {FALSE, S_OK}, {TRUE, S_FALSE}, {FALSE, S_OK}}},
        {"more unlocks than locks", false,
         {{TRUE, S_FALSE}, {TRUE, S_FALSE}, {FALSE, S_FALSE}, {FALSE, S_OK}, {FALSE, S_OK}, {TRUE, S_FALSE},
          {FALSE, S_OK}}},
        {"unlock while an object lives", true, {{FALSE, S_FALSE}, {TRUE, S_FALSE}, {FALSE, S_FALSE}, {FALSE, S_FALSE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::com_ptr<IDispatch> obj;
        if (c.objectAlive) {
            plat::com_ptr<IClassFactory> f = Factory();
            ASSERT_TRUE(f);
            ASSERT_HRESULT_SUCCEEDED(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.put())));
        }
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++n) + (s.lock ? ": LockServer(TRUE)" : ": LockServer(FALSE)"));
            {
                // The factory holds the module itself while it lives.
                plat::com_ptr<IClassFactory> f = Factory();
                ASSERT_TRUE(f);
                EXPECT_EQ(S_OK, f->LockServer(s.lock));
            }
            EXPECT_EQ(s.canUnloadAfter, m_canUnloadNow());
        }
        obj.reset();
        EXPECT_EQ(S_OK, m_canUnloadNow());
    }
}

TEST_F(LoadedDll, FactoryRefusesAggregationAndOtherClasses) {
    plat::com_ptr<IClassFactory> f = Factory();
    ASSERT_TRUE(f);
    void* p = reinterpret_cast<void*>(1);
    plat::com_ptr<IDispatch> outer;
    ASSERT_HRESULT_SUCCEEDED(f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(outer.put())));
    EXPECT_EQ(CLASS_E_NOAGGREGATION, f->CreateInstance(outer.get(), IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, f->CreateInstance(nullptr, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    outer.reset();
    f.reset();

    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_getClassObject(IID_IDispatch, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(S_OK, m_canUnloadNow());  // a failed creation leaves nothing behind
}

TEST_F(LoadedDll, RegisterServerIsRepeatable) {
    EXPECT_EQ(S_OK, m_register());
    EXPECT_EQ(S_OK, m_register());
    EXPECT_EQ("Both", reg_string(HKEY_CLASSES_ROOT, inproc_key(), "ThreadingModel"));
    EXPECT_TRUE(ends_with_nocase(registered_dll(), "\\VarnOposScale.dll"));
}

// Removes and restores the registration: runs alone (the suite's other
// programs need the registration), and re-registers whatever happens.
TEST_F(LoadedDll, UnregisterServerRemovesWhatRegisterServerWrote) {
    struct Reregister {
        NoArgFn fn;
        ~Reregister() { fn(); }
    } guard{m_register};
    const std::string before = registered_dll();

    EXPECT_EQ(S_OK, m_unregister());
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "VARNOPOS.SCALE.SO"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, std::string("Software\\Classes\\CLSID\\") + kClsid));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Software\\Classes\\VARNOPOS.SCALE.SO"));
    CLSID clsid = {};
    EXPECT_TRUE(FAILED(::CLSIDFromProgID(kProgId, &clsid)));
    // A second unregistration finds nothing and still succeeds.
    EXPECT_EQ(S_OK, m_unregister());

    EXPECT_EQ(S_OK, m_register());
    EXPECT_HRESULT_SUCCEEDED(::CLSIDFromProgID(kProgId, &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_VarnOposScale, clsid));
    EXPECT_EQ(before, registered_dll());
    EXPECT_EQ("Both", reg_string(HKEY_CLASSES_ROOT, inproc_key(), "ThreadingModel"));
}

// A registration that fails half way reports that failure (regsvr32 and the
// installer show it) and takes back what it wrote. The class key is made a
// volatile key, under which the server's keys cannot be created: the
// ProgID is written first, then the class fails. Removes and restores the
// registration: runs alone, like the test above.
TEST_F(LoadedDll, RegisterServerFailureIsReportedAndUndone) {
    const std::string classKey = std::string("Software\\Classes\\CLSID\\") + kClsid;
    const RemoveAndReregister guard{m_register, HKEY_LOCAL_MACHINE, classKey};
    const std::string before = registered_dll();

    ASSERT_EQ(S_OK, m_unregister());
    {
        plat::unique_hkey k;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, nullptr,
                                                   REG_OPTION_VOLATILE, KEY_WRITE, nullptr, k.put(), nullptr));
    }
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), m_register());
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Software\\Classes\\VARNOPOS.SCALE.SO"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, classKey));
    CLSID clsid = {};
    EXPECT_TRUE(FAILED(::CLSIDFromProgID(kProgId, &clsid)));

    // Without the obstacle it registers as before.
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, classKey.c_str());
    EXPECT_EQ(S_OK, m_register());
    EXPECT_EQ(before, registered_dll());
    EXPECT_EQ("Both", reg_string(HKEY_CLASSES_ROOT, inproc_key(), "ThreadingModel"));
}

// A type library registration that cannot be undone (it names a file that
// is gone, so its interfaces cannot be read): unregistration still removes
// the class and the ProgID, and reports the failure. Runs alone, like the
// tests above.
TEST_F(LoadedDll, UnregisterServerFailureIsReportedAfterRemovingTheRest) {
#if defined(_WIN64)
    const char platform[] = "win64";
#else
    const char platform[] = "win32";
#endif
    const std::string lib = "TypeLib\\" + plat::GuidToString(LIBID_VarnOposScaleLib);
    const std::string libPath = lib + "\\1.0\\0\\" + platform;
    const RemoveAndReregister guard{m_register, HKEY_CLASSES_ROOT, lib};
    const std::string before = registered_dll();

    ASSERT_NE("<missing>", reg_string(HKEY_CLASSES_ROOT, libPath, nullptr));
    const std::string gone = "C:\\no such folder\\VarnOposScale.dll";
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueA(HKEY_CLASSES_ROOT, libPath.c_str(), nullptr, REG_SZ, gone.c_str(),
                                               static_cast<DWORD>(gone.size() + 1)));

    const HRESULT hr = m_unregister();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, std::string("Software\\Classes\\CLSID\\") + kClsid));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "Software\\Classes\\VARNOPOS.SCALE.SO"));
    EXPECT_EQ(gone, reg_string(HKEY_CLASSES_ROOT, libPath, nullptr));  // what it could not remove

    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, lib.c_str());
    EXPECT_EQ(S_OK, m_register());
    EXPECT_EQ(before, registered_dll());
}

}  // namespace
