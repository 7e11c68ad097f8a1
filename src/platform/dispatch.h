// A generic IDispatch over a table of methods. The common checks (interface
// id, argument count, named arguments, coercion of every argument into a
// local of the declared type) are made here once; each table entry then only
// forwards the coerced arguments to its member function.
#pragma once
#include "owners.h"
#include <atomic>
#include <cstddef>
#include <string>

namespace plat {

enum class Arg : unsigned char {
    Long,       // long, coerced with VariantChangeType to VT_I4
    String,     // 8-bit string, from a BSTR
    Currency,   // CY
    Bool,       // BOOL 0 or 1
    LongRef,    // long* : VT_BYREF|VT_I4 or VT_BYREF|VT_VARIANT
    StringRef,  // BSTR* : VT_BYREF|VT_BSTR or VT_BYREF|VT_VARIANT
    CurrencyRef,  // CY* : VT_BYREF|VT_CY or VT_BYREF|VT_VARIANT
    Dispatch,   // IDispatch*, may be null
    Any,        // any VARIANT, handed over as it came (VT_BYREF|VT_VARIANT read through)
};

enum class Ret : unsigned char { None, Long, String, Currency };

// DoPriceCalculating takes nine: eight results by reference and a timeout.
constexpr int kMaxArgs = 9;

// The argument count of a table entry that takes whatever a call brings:
// Invoke checks neither the count, the call flags nor named arguments, and
// coerces nothing; the entry sees only how many arguments came.
constexpr unsigned char kAnyArgs = 0xFF;

// The coerced arguments of one call, in natural (left to right) order.
class CallArgs {
public:
    CallArgs() = default;
    CallArgs(const CallArgs&) = delete;
    CallArgs& operator=(const CallArgs&) = delete;
    // The converted strings a call did not hand back (WriteBack takes those
    // it hands back): also when the method threw.
    ~CallArgs() {
        for (BSTR& b : m_localBstr) {
            if (b) ::SysFreeString(b);
            b = nullptr;
        }
    }

    long Long(int i) const { return m_long[i]; }
    BOOL Bool(int i) const { return m_long[i]; }
    const std::string& Str(int i) const { return m_str[i]; }
    CY Cy(int i) const { return m_cy[i]; }
    long* LongRef(int i) const { return m_pLong[i]; }
    BSTR* StrRef(int i) const { return m_pBstr[i]; }
    CY* CyRef(int i) const { return m_pCy[i]; }
    IDispatch* Disp(int i) const { return V_DISPATCH(m_disp[i].get()); }
    const VARIANT* Var(int i) const { return m_pVar[i]; }
    // The number of arguments the call came with; set for kAnyArgs entries only.
    UINT Count() const { return m_count; }

private:
    friend class DispatchImpl;
    UINT m_count = 0;
    long m_long[kMaxArgs] = {};
    std::string m_str[kMaxArgs];
    CY m_cy[kMaxArgs] = {};
    long* m_pLong[kMaxArgs] = {};
    BSTR* m_pBstr[kMaxArgs] = {};
    CY* m_pCy[kMaxArgs] = {};
    CY m_localCy[kMaxArgs] = {};
    CY m_initialCy[kMaxArgs] = {};
    unique_variant m_disp[kMaxArgs];
    const VARIANT* m_pVar[kMaxArgs] = {};
    // By-reference VARIANTs whose content had to be converted: the converted
    // value lives here and is written back after the call if it changed.
    VARIANT* m_writeBack[kMaxArgs] = {};
    long m_localLong[kMaxArgs] = {};
    long m_initialLong[kMaxArgs] = {};
    // Owned by this object until WriteBack hands each back or frees it; a
    // method may replace one through its BSTR* (freeing the old one), so the
    // initial value is only compared, never freed.
    BSTR m_localBstr[kMaxArgs] = {};
    BSTR m_initialBstr[kMaxArgs] = {};
};

// The result a method hands back; the generic Invoke turns it into a VARIANT.
struct CallResult {
    long l = 0;
    CY cy = {};
    BSTR str = nullptr;  // owned; handed to the caller or freed
};

class DispatchImpl;

struct MethodEntry {
    const wchar_t* name;
    Ret ret;
    unsigned char argc;
    Arg args[kMaxArgs];
    void (*call)(DispatchImpl* self, const CallArgs& args, CallResult& result);
};

// Base of every automation object here: reference counting (starting at 1),
// the module lock, and an IDispatch part answering QueryInterface for
// IUnknown, IDispatch and one extra dispatch interface id, with Invoke over
// the method table. DISPIDs are the table positions plus one. The IDispatch
// is a part of the object rather than its base, so that the object's own
// methods may carry any name (an OPOS "Release" among them).
class DispatchImpl {
public:
    DispatchImpl(const MethodEntry* methods, std::size_t count, const IID& dispIid) noexcept;
    virtual ~DispatchImpl();
    DispatchImpl(const DispatchImpl&) = delete;
    DispatchImpl& operator=(const DispatchImpl&) = delete;

    // The object's dispatch interface; no reference is added.
    IDispatch* GetIDispatch() noexcept { return &m_xDispatch; }
    ULONG ExternalAddRef() noexcept { return ++m_refs; }
    ULONG ExternalRelease();
    ULONG RefCount() const noexcept { return m_refs.load(); }

protected:
    // Called when the last reference goes; deletes the object by default.
    virtual void OnFinalRelease();
    // The type information of the dispatch interface, or null when the
    // object has none; the object keeps the reference.
    virtual ITypeInfo* DispatchTypeInfo() { return nullptr; }
    // The name-lookup hook: GetIDsOfNames calls it once per call, whatever
    // the outcome, with the caller's arguments and the table lookup's result,
    // and answers what it returns. ids holds what the lookup found (it is
    // untouched when the lookup failed before looking). The default answers
    // the lookup's result; an object that hides a name answers RefuseNames.
    virtual HRESULT NamesLookedUp(LPOLESTR* names, UINT count, DISPID* ids, HRESULT hr);
    // Marks each of the count ids unknown and returns DISP_E_UNKNOWNNAME.
    static HRESULT RefuseNames(UINT count, DISPID* ids) noexcept;

private:
    class XDispatch : public IDispatch {
    public:
        explicit XDispatch(DispatchImpl* owner) noexcept : m_owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override { return m_owner->ExternalAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_owner->ExternalRelease(); }
        HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
        HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
        HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                DISPID* ids) override;
        HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                         VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
    private:
        DispatchImpl* m_owner;
    };

    HRESULT LookUpNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) const;
    // Coerces every argument of the call into a; on a mismatch *argErr is
    // the failing argument's position in rgvarg. One step for each kind of
    // argument, each filling argument i of a or answering
    // DISP_E_TYPEMISMATCH.
    static HRESULT Coerce(const MethodEntry& m, DISPPARAMS* params, CallArgs& a, UINT* argErr);
    // long*: the caller's long, a VARIANT's long, or a converted local
    // written back after the call; a by-value number becomes a local copy.
    static HRESULT CoerceLongRef(const VARIANT* raw, CallArgs& a, int i);
    // BSTR*: as CoerceLongRef, for strings (a converted string is ours).
    static HRESULT CoerceStringRef(const VARIANT* raw, CallArgs& a, int i);
    // CY*: as CoerceLongRef, for currency.
    static HRESULT CoerceCurrencyRef(const VARIANT* raw, CallArgs& a, int i);
    // Any VARIANT, read through one VT_BYREF|VT_VARIANT.
    static HRESULT CoerceAny(const VARIANT* raw, CallArgs& a, int i);
    // The by-value kinds (Long, Bool, String, Currency, Dispatch).
    static HRESULT CoerceValue(Arg type, const VARIANT* raw, CallArgs& a, int i);
    static void WriteBack(CallArgs& a, int argc);
    static void SetResult(const MethodEntry& m, CallResult& r, VARIANT* result);

    std::atomic<ULONG> m_refs{1};
    const MethodEntry* m_methods;
    std::size_t m_count;
    IID m_dispIid;
    XDispatch m_xDispatch{this};
};

// Casts the object handed to a table thunk back to the implementing class.
template <typename T>
T* self_as(DispatchImpl* p) noexcept { return static_cast<T*>(p); }

}  // namespace plat
