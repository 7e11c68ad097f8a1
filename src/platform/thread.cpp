#include "thread.h"
#include "module.h"
#include <process.h>

namespace plat {
namespace {
struct Start {
    WorkerThread::Proc proc;
    void* param;
    HMODULE module;  // a reference on the module holding this code, or null
    DWORD apartment;  // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED
};

unsigned __stdcall trampoline(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    const HRESULT com = ::CoInitializeEx(nullptr, s.apartment);
    unsigned rc = 0;
    try {
        rc = s.proc(s.param);
    } catch (...) {
        rc = 1;
    }
    if (SUCCEEDED(com)) ::CoUninitialize();
    // The module counts itself free from here on; its code stays mapped
    // until the reference goes with the thread.
    ModuleUnlock();
    if (s.module) ::FreeLibraryAndExitThread(s.module, rc);
    return rc;
}
}  // namespace

std::unique_ptr<WorkerThread> WorkerThread::Begin(Proc proc, void* param, std::size_t stackReserve,
                                                   Apartment apartment) {
    const DWORD init = apartment == Apartment::SingleThreaded ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    auto* start = new (std::nothrow) Start{proc, param, nullptr, init};
    if (!start) return nullptr;
    std::unique_ptr<WorkerThread> t(new (std::nothrow) WorkerThread());
    if (!t) { delete start; return nullptr; }
    // A running worker keeps the module loaded: DllCanUnloadNow answers
    // S_FALSE until it ends, and an unload asked for anyway waits for it.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&trampoline),
                              &start->module))
        start->module = nullptr;
    ModuleLock();
    unsigned id = 0;
    // Without the flag the size would be the initial commit, and the
    // reservation the program's default (megabytes per thread).
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackReserve), &trampoline, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (!h) {
        ModuleUnlock();
        if (start->module) ::FreeLibrary(start->module);
        delete start;
        return nullptr;
    }
    t->m_hThread.reset(reinterpret_cast<HANDLE>(h));
    t->m_id = id;
    return t;
}

}  // namespace plat
