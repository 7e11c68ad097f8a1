// The reference for the dispatch figure: GetPropertyNumber on an
// [oleautomation] interface (benchdisp.idl) with a trivial implementation,
// served by the platform's type-library-driven IDispatch (CreateStdDispatch
// over the type library embedded in this program), and called directly
// through its virtual table for the floor.
#pragma once
#include <windows.h>
#include <oleauto.h>

// {3F9B2C71-6A4E-4D0B-9C1E-7B5A2D8E6F11}, the interface of benchdisp.idl.
extern const IID IID_IBenchScale;

// The virtual table layout of IBenchScale as the type library describes it.
struct IBenchScale : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPropertyNumber(LONG PropIndex, LONG* pNumber) = 0;
};

// A trivial implementation and the standard dispatch over it.
class StdDispatchReference {
public:
    StdDispatchReference() = default;
    ~StdDispatchReference();
    StdDispatchReference(const StdDispatchReference&) = delete;
    StdDispatchReference& operator=(const StdDispatchReference&) = delete;

    // Loads the type library from this program's resources and creates the
    // standard dispatch; S_OK or the failing step's HRESULT (what names it).
    HRESULT Create(const char** failedStep);

    IDispatch* dispatch() const noexcept { return m_dispatch; }
    DISPID dispid() const noexcept { return m_dispid; }
    IBenchScale* direct() const noexcept { return m_impl; }

private:
    IBenchScale* m_impl = nullptr;
    ITypeInfo* m_typeInfo = nullptr;
    IUnknown* m_stdUnknown = nullptr;
    IDispatch* m_dispatch = nullptr;
    DISPID m_dispid = DISPID_UNKNOWN;
};
