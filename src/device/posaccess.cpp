// Typed calls of the device access control's operations.
#include "posaccess.h"

const char* const CPosAccess::kNames[CPosAccess::POS_NAME_COUNT] = {
    "PosClose", "PosRead", "PosWrite", "PosTerm", "PosVersion", "PosErrno", "PosInitialize", "PosOpen", "PosIOCtl",
};

long CPosAccess::Connect(const char* progId) {
    auto lock = Lock();
    if (FAILED(CreateDispatch(progId))) return -1;
    for (int i = 0; i < POS_NAME_COUNT; ++i) {
        if (FAILED(GetIDOfName(kNames[i], &m_dispidPos[i], 0x800))) return -2;
    }
    return 0;
}

void CPosAccess::Disconnect() noexcept {
    auto lock = Lock();
    ReleaseDispatch();
}

// A failure of the dispatch mechanism itself (no control attached, the
// control refusing the call) reads as -1: a failed call for every caller.
long CPosAccess::InvokeLong(int which, VARIANT* args, UINT count) {
    auto lock = Lock();
    if (!get()) return -1;
    plat::unique_variant result;
    HRESULT hr = Invoke(m_dispidPos[which], DISPATCH_METHOD, args, count, result.get());
    if (FAILED(hr)) return -1;
    if (V_VT(result.get()) != VT_I4 && FAILED(::VariantChangeType(result.get(), result.get(), 0, VT_I4))) return -1;
    return V_I4(result.get());
}

namespace {
// Variants built by the wrappers and cleared after the call.
struct CallVariants {
    VARIANT address;
    VARIANT empty;
    CallVariants(const void* p) { PosSetAddressVariant(&address, p); VariantInit(&empty); }
    ~CallVariants() { VariantClear(&address); VariantClear(&empty); }
};
}  // namespace

long CPosAccess::PosClose(long handle) {
    VARIANT args[] = {plat::vLong(handle)};
    return InvokeLong(POS_CLOSE, args, 1);
}

long CPosAccess::PosRead(long handle, void* buffer, long length) {
    CallVariants v(buffer);
    VARIANT args[] = {plat::vLong(handle), plat::vVarRef(&v.address), plat::vLong(length)};
    return InvokeLong(POS_READ, args, 3);
}

long CPosAccess::PosTerm(IDispatch* queue) {
    VARIANT args[] = {plat::vDisp(queue)};
    return InvokeLong(POS_TERM, args, 1);
}

long CPosAccess::PosErrno() { return InvokeLong(POS_ERRNO, nullptr, 0); }

long CPosAccess::PosInitialize(PosAttribute* list, long count) {
    CallVariants v(list);
    VARIANT args[] = {plat::vVarRef(&v.address), plat::vVarRef(&v.empty), plat::vLong(count)};
    return InvokeLong(POS_INITIALIZE, args, 3);
}

long CPosAccess::PosOpen(const char* first, const char* second, PosAttribute* list, long count) {
    CallVariants v(list);
    plat::unique_bstr a(plat::alloc_bstr(first)), b(plat::alloc_bstr(second));
    VARIANT args[] = {plat::vBstr(a.get()), plat::vBstr(b.get()), plat::vVarRef(&v.address), plat::vVarRef(&v.empty),
                      plat::vLong(count)};
    return InvokeLong(POS_OPEN, args, 5);
}

long CPosAccess::PosIOCtl(long handle, long request, void* buffer, long length) {
    CallVariants v(buffer);
    VARIANT args[] = {plat::vLong(handle), plat::vLong(request), plat::vVarRef(&v.address), plat::vVarRef(&v.empty),
                      plat::vLong(length)};
    return InvokeLong(POS_IOCTL, args, 5);
}
