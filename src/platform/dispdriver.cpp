#include "dispdriver.h"
#include <vector>

namespace plat {

HRESULT DispDriver::CreateDispatch(const char* progId) {
    ReleaseDispatch();
    unique_bstr wide(alloc_bstr(progId));
    if (!wide) return E_OUTOFMEMORY;
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(wide.get(), &clsid);
    if (FAILED(hr)) return hr;
    IDispatch* p = nullptr;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return hr;
    AttachDispatch(p, true);
    return S_OK;
}

void DispDriver::AttachDispatch(IDispatch* p, bool autoRelease) noexcept {
    ReleaseDispatch();
    m_lpDispatch = p;
    if (autoRelease) m_owned = com_ptr<IDispatch>::attach(p);
}

IDispatch* DispDriver::DetachDispatch() noexcept {
    m_owned.detach();  // a reference the driver held goes to the caller
    return std::exchange(m_lpDispatch, nullptr);
}

void DispDriver::ReleaseDispatch() noexcept {
    m_lpDispatch = nullptr;
    m_owned.reset();
}

HRESULT DispDriver::GetIDOfName(const char* name, DISPID* id, LCID lcid) const {
    if (!m_lpDispatch) return E_POINTER;
    unique_bstr wide(alloc_bstr(name));
    if (!wide) return E_OUTOFMEMORY;
    LPOLESTR names[1] = {wide.get()};
    return m_lpDispatch->GetIDsOfNames(IID_NULL, names, 1, lcid, id);
}

HRESULT DispDriver::Invoke(DISPID id, WORD flags, VARIANT* args, UINT count, VARIANT* result) const {
    if (!m_lpDispatch) return E_POINTER;
    // DoPriceCalculating, the longest call made through a driver, has nine.
    VARIANT reversed[12];
    if (count > 12) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
    DISPPARAMS dp = {count ? reversed : nullptr, nullptr, count, 0};
    unique_excepinfo ei;
    UINT argErr = 0;
    return m_lpDispatch->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &dp, result, ei.get(), &argErr);
}

HRESULT DispDriver::Call(DISPID id, std::initializer_list<VARIANT> args, VARIANT* result) const {
    std::vector<VARIANT> v(args);
    return Invoke(id, DISPATCH_METHOD, v.data(), static_cast<UINT>(v.size()), result);
}

}  // namespace plat
