#include "dispatch.h"
#include "module.h"

namespace plat {

std::string narrow(const wchar_t* s, int len) {
    if (!s) return std::string();
    if (len < 0) len = static_cast<int>(wcslen(s));
    if (len == 0) return std::string();
    int n = ::WideCharToMultiByte(CP_ACP, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_ACP, 0, s, len, &out[0], n, nullptr, nullptr);
    return out;
}

BSTR alloc_bstr(const char* s) {
    if (!s) s = "";
    int len = static_cast<int>(strlen(s));
    int n = ::MultiByteToWideChar(CP_ACP, 0, s, len, nullptr, 0);
    BSTR b = ::SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (b && n > 0) ::MultiByteToWideChar(CP_ACP, 0, s, len, b, n);
    return b;
}

DispatchImpl::DispatchImpl(const MethodEntry* methods, std::size_t count, const IID& dispIid) noexcept
    : m_methods(methods), m_count(count), m_dispIid(dispIid) {
    ModuleLock();
}

DispatchImpl::~DispatchImpl() { ModuleUnlock(); }

HRESULT STDMETHODCALLTYPE DispatchImpl::XDispatch::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, m_owner->m_dispIid)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG DispatchImpl::ExternalRelease() {
    ULONG n = --m_refs;
    if (n == 0) OnFinalRelease();
    return n;
}

void DispatchImpl::OnFinalRelease() { delete this; }

HRESULT STDMETHODCALLTYPE DispatchImpl::XDispatch::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = m_owner->DispatchTypeInfo() ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DispatchImpl::XDispatch::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    ITypeInfo* info = iTInfo == 0 ? m_owner->DispatchTypeInfo() : nullptr;
    if (!info) return DISP_E_BADINDEX;
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DispatchImpl::XDispatch::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                                      DISPID* ids) {
    return m_owner->NamesLookedUp(names, count, ids, m_owner->LookUpNames(riid, names, count, ids));
}

HRESULT DispatchImpl::LookUpNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    HRESULT hr = S_OK;
    ids[0] = DISPID_UNKNOWN;
    if (names[0]) {
        for (std::size_t i = 0; i < m_count; ++i) {
            if (_wcsicmp(names[0], m_methods[i].name) == 0) {
                ids[0] = static_cast<DISPID>(i + 1);
                break;
            }
        }
    }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    // The methods take no named arguments: every parameter name is unknown.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchImpl::NamesLookedUp(LPOLESTR*, UINT, DISPID*, HRESULT hr) { return hr; }

HRESULT DispatchImpl::RefuseNames(UINT count, DISPID* ids) noexcept {
    if (ids)
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

namespace {

// A by-value argument that arrived as VT_BYREF|VT_VARIANT is read through.
const VARIANT* deref(const VARIANT* v) {
    if (V_VT(v) == (VT_BYREF | VT_VARIANT)) return V_VARIANTREF(v);
    return v;
}

HRESULT change(VARIANT* dst, const VARIANT* src, VARTYPE vt) {
    return ::VariantChangeType(dst, const_cast<VARIANT*>(src), 0, vt);
}

}  // namespace

HRESULT DispatchImpl::Coerce(const MethodEntry& m, DISPPARAMS* params, CallArgs& a, UINT* argErr) {
    for (int i = 0; i < m.argc; ++i) {
        UINT pos = params->cArgs - 1 - static_cast<UINT>(i);  // rgvarg is in reverse order
        const VARIANT* raw = &params->rgvarg[pos];
        HRESULT hr;
        switch (m.args[i]) {
        case Arg::LongRef: hr = CoerceLongRef(raw, a, i); break;
        case Arg::StringRef: hr = CoerceStringRef(raw, a, i); break;
        case Arg::CurrencyRef: hr = CoerceCurrencyRef(raw, a, i); break;
        case Arg::Any: hr = CoerceAny(raw, a, i); break;
        default: hr = CoerceValue(m.args[i], raw, a, i); break;
        }
        if (FAILED(hr)) {
            if (argErr) *argErr = pos;
            return hr;
        }
    }
    return S_OK;
}

HRESULT DispatchImpl::CoerceLongRef(const VARIANT* raw, CallArgs& a, int i) {
    if (V_VT(raw) == (VT_BYREF | VT_I4)) {
        if (!V_I4REF(raw)) return DISP_E_TYPEMISMATCH;
        a.m_pLong[i] = V_I4REF(raw);
        return S_OK;
    }
    if (V_VT(raw) == (VT_BYREF | VT_VARIANT)) {
        VARIANT* inner = V_VARIANTREF(raw);
        if (!inner) return DISP_E_TYPEMISMATCH;
        if (V_VT(inner) == VT_I4) {
            a.m_pLong[i] = &V_I4(inner);
            return S_OK;
        }
        if (V_VT(inner) == (VT_BYREF | VT_I4)) {
            if (!V_I4REF(inner)) return DISP_E_TYPEMISMATCH;
            a.m_pLong[i] = V_I4REF(inner);
            return S_OK;
        }
        unique_variant tmp;
        if (FAILED(change(tmp.get(), inner, VT_I4))) return DISP_E_TYPEMISMATCH;
        a.m_localLong[i] = a.m_initialLong[i] = V_I4(tmp.get());
        a.m_pLong[i] = &a.m_localLong[i];
        a.m_writeBack[i] = inner;
        return S_OK;
    }
    if (V_ISBYREF(raw)) return DISP_E_TYPEMISMATCH;
    // A by-value number (a script engine without by-reference variables):
    // the method works on a local copy.
    unique_variant tmp;
    if (FAILED(change(tmp.get(), raw, VT_I4))) return DISP_E_TYPEMISMATCH;
    a.m_localLong[i] = V_I4(tmp.get());
    a.m_pLong[i] = &a.m_localLong[i];
    return S_OK;
}

HRESULT DispatchImpl::CoerceStringRef(const VARIANT* raw, CallArgs& a, int i) {
    if (V_VT(raw) == (VT_BYREF | VT_BSTR)) {
        if (!V_BSTRREF(raw)) return DISP_E_TYPEMISMATCH;
        a.m_pBstr[i] = V_BSTRREF(raw);
        return S_OK;
    }
    if (V_VT(raw) == (VT_BYREF | VT_VARIANT)) {
        VARIANT* inner = V_VARIANTREF(raw);
        if (!inner) return DISP_E_TYPEMISMATCH;
        if (V_VT(inner) == VT_BSTR) {
            a.m_pBstr[i] = &V_BSTR(inner);
            return S_OK;
        }
        if (V_VT(inner) == (VT_BYREF | VT_BSTR)) {
            if (!V_BSTRREF(inner)) return DISP_E_TYPEMISMATCH;
            a.m_pBstr[i] = V_BSTRREF(inner);
            return S_OK;
        }
        unique_variant tmp;
        if (FAILED(change(tmp.get(), inner, VT_BSTR))) return DISP_E_TYPEMISMATCH;
        a.m_localBstr[i] = a.m_initialBstr[i] = V_BSTR(tmp.get());
        V_VT(tmp.get()) = VT_EMPTY;  // ownership moved to the local
        a.m_pBstr[i] = &a.m_localBstr[i];
        a.m_writeBack[i] = inner;
        return S_OK;
    }
    if (V_ISBYREF(raw)) return DISP_E_TYPEMISMATCH;
    unique_variant tmp;
    if (FAILED(change(tmp.get(), raw, VT_BSTR))) return DISP_E_TYPEMISMATCH;
    a.m_localBstr[i] = V_BSTR(tmp.get());
    V_VT(tmp.get()) = VT_EMPTY;
    a.m_pBstr[i] = &a.m_localBstr[i];
    return S_OK;
}

HRESULT DispatchImpl::CoerceCurrencyRef(const VARIANT* raw, CallArgs& a, int i) {
    if (V_VT(raw) == (VT_BYREF | VT_CY)) {
        if (!V_CYREF(raw)) return DISP_E_TYPEMISMATCH;
        a.m_pCy[i] = V_CYREF(raw);
        return S_OK;
    }
    if (V_VT(raw) == (VT_BYREF | VT_VARIANT)) {
        VARIANT* inner = V_VARIANTREF(raw);
        if (!inner) return DISP_E_TYPEMISMATCH;
        if (V_VT(inner) == VT_CY) {
            a.m_pCy[i] = &V_CY(inner);
            return S_OK;
        }
        if (V_VT(inner) == (VT_BYREF | VT_CY)) {
            if (!V_CYREF(inner)) return DISP_E_TYPEMISMATCH;
            a.m_pCy[i] = V_CYREF(inner);
            return S_OK;
        }
        unique_variant tmp;
        if (FAILED(change(tmp.get(), inner, VT_CY))) return DISP_E_TYPEMISMATCH;
        a.m_localCy[i] = a.m_initialCy[i] = V_CY(tmp.get());
        a.m_pCy[i] = &a.m_localCy[i];
        a.m_writeBack[i] = inner;
        return S_OK;
    }
    if (V_ISBYREF(raw)) return DISP_E_TYPEMISMATCH;
    unique_variant tmp;
    if (FAILED(change(tmp.get(), raw, VT_CY))) return DISP_E_TYPEMISMATCH;
    a.m_localCy[i] = V_CY(tmp.get());
    a.m_pCy[i] = &a.m_localCy[i];
    return S_OK;
}

HRESULT DispatchImpl::CoerceAny(const VARIANT* raw, CallArgs& a, int i) {
    const VARIANT* v = deref(raw);
    if (!v) return DISP_E_TYPEMISMATCH;
    a.m_pVar[i] = v;
    return S_OK;
}

HRESULT DispatchImpl::CoerceValue(Arg type, const VARIANT* raw, CallArgs& a, int i) {
    const VARIANT* v = deref(raw);
    if (!v || (V_ISBYREF(v) && !V_BYREF(v))) return DISP_E_TYPEMISMATCH;
    // Numbers already of the declared type need no conversion (what a
    // Control Object passes nearly always).
    if (type == Arg::Long && V_VT(v) == VT_I4) {
        a.m_long[i] = V_I4(v);
        return S_OK;
    }
    if (type == Arg::Bool && (V_VT(v) == VT_BOOL || V_VT(v) == VT_I4)) {
        a.m_long[i] = (V_VT(v) == VT_BOOL ? V_BOOL(v) != 0 : V_I4(v) != 0) ? 1 : 0;
        return S_OK;
    }
    unique_variant tmp;
    switch (type) {
    case Arg::Long:
        if (FAILED(change(tmp.get(), v, VT_I4))) return DISP_E_TYPEMISMATCH;
        a.m_long[i] = V_I4(tmp.get());
        return S_OK;
    case Arg::Bool:
        if (FAILED(change(tmp.get(), v, VT_BOOL))) return DISP_E_TYPEMISMATCH;
        a.m_long[i] = V_BOOL(tmp.get()) ? 1 : 0;
        return S_OK;
    case Arg::String:
        if (FAILED(change(tmp.get(), v, VT_BSTR))) return DISP_E_TYPEMISMATCH;
        a.m_str[i] = narrow(V_BSTR(tmp.get()), static_cast<int>(::SysStringLen(V_BSTR(tmp.get()))));
        return S_OK;
    case Arg::Currency:
        if (FAILED(change(tmp.get(), v, VT_CY))) return DISP_E_TYPEMISMATCH;
        a.m_cy[i] = V_CY(tmp.get());
        return S_OK;
    case Arg::Dispatch:
        if (V_VT(v) == VT_EMPTY || V_VT(v) == VT_NULL) return S_OK;  // a null interface
        if (FAILED(change(a.m_disp[i].get(), v, VT_DISPATCH))) return DISP_E_TYPEMISMATCH;
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

void DispatchImpl::WriteBack(CallArgs& a, int argc) {
    for (int i = 0; i < argc; ++i) {
        VARIANT* inner = a.m_writeBack[i];
        if (inner && a.m_pLong[i] == &a.m_localLong[i] && a.m_localLong[i] != a.m_initialLong[i]) {
            ::VariantClear(inner);
            V_VT(inner) = VT_I4;
            V_I4(inner) = a.m_localLong[i];
        }
        if (inner && a.m_pCy[i] == &a.m_localCy[i] && a.m_localCy[i].int64 != a.m_initialCy[i].int64) {
            ::VariantClear(inner);
            V_VT(inner) = VT_CY;
            V_CY(inner) = a.m_localCy[i];
        }
        // Converted strings are ours. A method that replaces an in/out
        // string frees the old one itself (the usual rule for BSTR*), so a
        // replaced string goes back to the caller's VARIANT and the original
        // is not freed again; an untouched one is simply freed.
        BSTR local = a.m_localBstr[i];
        BSTR initial = a.m_initialBstr[i];
        a.m_localBstr[i] = a.m_initialBstr[i] = nullptr;
        if (inner && local != initial) {
            ::VariantClear(inner);
            V_VT(inner) = VT_BSTR;
            V_BSTR(inner) = local;
            local = nullptr;
        }
        if (local) ::SysFreeString(local);
    }
}

void DispatchImpl::SetResult(const MethodEntry& m, CallResult& r, VARIANT* result) {
    if (result) {
        ::VariantInit(result);
        switch (m.ret) {
        case Ret::None: break;
        case Ret::Long: V_VT(result) = VT_I4; V_I4(result) = r.l; break;
        case Ret::Currency: V_VT(result) = VT_CY; V_CY(result) = r.cy; break;
        case Ret::String: V_VT(result) = VT_BSTR; V_BSTR(result) = r.str; r.str = nullptr; break;
        }
    }
    if (r.str) ::SysFreeString(r.str);
}

HRESULT STDMETHODCALLTYPE DispatchImpl::XDispatch::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                               VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
    try {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (id < 1 || static_cast<std::size_t>(id) > m_owner->m_count) return DISP_E_MEMBERNOTFOUND;
        const MethodEntry& m = m_owner->m_methods[id - 1];
        if (m.argc == kAnyArgs) {
            CallArgs args;
            args.m_count = params ? params->cArgs : 0;
            CallResult r;
            m.call(m_owner, args, r);
            SetResult(m, r, result);
            return S_OK;
        }
        if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
        if (!params) return DISP_E_BADPARAMCOUNT;
        if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        if (params->cArgs != m.argc) return DISP_E_BADPARAMCOUNT;
        if (m.argc > 0 && !params->rgvarg) return DISP_E_BADPARAMCOUNT;

        CallArgs args;
        HRESULT hr = Coerce(m, params, args, argErr);
        if (FAILED(hr)) {
            WriteBack(args, m.argc);  // frees any converted strings
            return hr;
        }
        CallResult r;
        m.call(m_owner, args, r);
        WriteBack(args, m.argc);
        SetResult(m, r, result);
        return S_OK;
    } catch (...) {
        if (excep) {
            memset(excep, 0, sizeof(*excep));
            excep->scode = E_UNEXPECTED;
        }
        return DISP_E_EXCEPTION;
    }
}

}  // namespace plat
