// Client side of automation: holds a dispatch interface, looks up names and
// invokes methods with arguments in their natural order.
#pragma once
#include "owners.h"
#include <initializer_list>

namespace plat {

class DispDriver {
public:
    DispDriver() noexcept = default;
    ~DispDriver() { ReleaseDispatch(); }
    DispDriver(const DispDriver&) = delete;
    DispDriver& operator=(const DispDriver&) = delete;

    // Creates the object registered under the ProgID; the driver owns it.
    HRESULT CreateDispatch(const char* progId);
    // Attaches p; with autoRelease the driver releases it (the reference is
    // the caller's), without it the driver only detaches.
    void AttachDispatch(IDispatch* p, bool autoRelease) noexcept;
    IDispatch* DetachDispatch() noexcept;
    void ReleaseDispatch() noexcept;

    IDispatch* get() const noexcept { return m_lpDispatch; }
    bool autoRelease() const noexcept { return static_cast<bool>(m_owned); }

    HRESULT GetIDOfName(const char* name, DISPID* id, LCID lcid = LOCALE_SYSTEM_DEFAULT) const;
    // args in natural order (first parameter first).
    HRESULT Invoke(DISPID id, WORD flags, VARIANT* args, UINT count, VARIANT* result) const;
    HRESULT Call(DISPID id, std::initializer_list<VARIANT> args, VARIANT* result) const;

private:
    // The reference the driver holds: the object CreateDispatch made, or
    // the one AttachDispatch was given with autoRelease. Empty while the
    // interface is borrowed.
    com_ptr<IDispatch> m_owned;
    // The interface called: m_owned's, or one borrowed without a reference
    // (AttachDispatch without autoRelease). The service object borrows the
    // Control Object's interface on purpose: the Control Object holds the
    // service object and outlives every call into it, and a reference of
    // ours would keep the two alive in a cycle.
    IDispatch* m_lpDispatch = nullptr;
};

// VARIANT builders; the caller owns what they return (Call copies nothing).
inline VARIANT vLong(long v) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_I4; V_I4(&r) = v; return r; }
inline VARIANT vBool(bool b) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BOOL; V_BOOL(&r) = b ? VARIANT_TRUE : VARIANT_FALSE; return r; }
inline VARIANT vCy(CY c) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_CY; V_CY(&r) = c; return r; }
inline VARIANT vLongRef(long* p) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BYREF | VT_I4; V_I4REF(&r) = p; return r; }
inline VARIANT vBstrRef(BSTR* p) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BYREF | VT_BSTR; V_BSTRREF(&r) = p; return r; }
inline VARIANT vCyRef(CY* p) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BYREF | VT_CY; V_CYREF(&r) = p; return r; }
inline VARIANT vVarRef(VARIANT* p) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BYREF | VT_VARIANT; V_VARIANTREF(&r) = p; return r; }
inline VARIANT vDisp(IDispatch* p) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_DISPATCH; V_DISPATCH(&r) = p; return r; }
// A borrowed BSTR: valid while b lives.
inline VARIANT vBstr(BSTR b) { VARIANT r; VariantInit(&r); V_VT(&r) = VT_BSTR; V_BSTR(&r) = b; return r; }

}  // namespace plat
