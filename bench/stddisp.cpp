#include "stddisp.h"
#include <atomic>
#include <string>

const IID IID_IBenchScale = {0x3f9b2c71, 0x6a4e, 0x4d0b, {0x9c, 0x1e, 0x7b, 0x5a, 0x2d, 0x8e, 0x6f, 0x11}};

namespace {

// Answers with a value derived from the index, as cheaply as a property read.
class BenchScale final : public IBenchScale {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBenchScale)) {
            *ppv = static_cast<IBenchScale*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetPropertyNumber(LONG PropIndex, LONG* pNumber) override {
        if (!pNumber) return E_POINTER;
        *pNumber = PropIndex + 1;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

std::wstring module_path() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

}  // namespace

StdDispatchReference::~StdDispatchReference() {
    if (m_dispatch) m_dispatch->Release();
    if (m_stdUnknown) m_stdUnknown->Release();
    if (m_typeInfo) m_typeInfo->Release();
    if (m_impl) m_impl->Release();
}

HRESULT StdDispatchReference::Create(const char** failedStep) {
    const char* dummy;
    if (!failedStep) failedStep = &dummy;
    m_impl = new BenchScale();

    // The program's TYPELIB resource 1.
    ITypeLib* lib = nullptr;
    const std::wstring path = module_path();
    HRESULT hr = ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr)) {
        *failedStep = "LoadTypeLibEx";
        return hr;
    }
    hr = lib->GetTypeInfoOfGuid(IID_IBenchScale, &m_typeInfo);
    lib->Release();
    if (FAILED(hr)) {
        *failedStep = "GetTypeInfoOfGuid";
        return hr;
    }
    hr = ::CreateStdDispatch(nullptr, m_impl, m_typeInfo, &m_stdUnknown);
    if (FAILED(hr)) {
        *failedStep = "CreateStdDispatch";
        return hr;
    }
    hr = m_stdUnknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_dispatch));
    if (FAILED(hr)) {
        *failedStep = "QueryInterface(IDispatch)";
        return hr;
    }
    wchar_t name[] = L"GetPropertyNumber";
    LPOLESTR names[1] = {name};
    hr = m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &m_dispid);
    if (FAILED(hr)) *failedStep = "GetIDsOfNames";
    return hr;
}
