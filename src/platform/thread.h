// A worker thread whose thread object stays waitable after the thread ended:
// the handle is held until the WorkerThread object goes. While it runs the
// thread holds the module lock and a reference on the module that holds its
// code, so that neither DllCanUnloadNow nor an unload takes the code from
// under it.
#pragma once
#include "owners.h"
#include <cstddef>
#include <memory>

namespace plat {

class WorkerThread {
public:
    using Proc = unsigned (*)(void* param);
    // The COM apartment the thread works in: the multithreaded one, or a
    // single-threaded one of its own (for a thread that creates
    // apartment-bound objects and dispatches their window messages).
    enum class Apartment { Multithreaded, SingleThreaded };
    // Starts proc(param) at once with normal priority and stackReserve bytes
    // of stack reserved (rounded up by the system to its granularity; 0 is
    // the program's default, megabytes).
    static std::unique_ptr<WorkerThread> Begin(Proc proc, void* param, std::size_t stackReserve = 0,
                                               Apartment apartment = Apartment::Multithreaded);

    HANDLE handle() const noexcept { return m_hThread.get(); }
    DWORD id() const noexcept { return m_id; }
    bool finished() const noexcept { return ::WaitForSingleObject(m_hThread.get(), 0) == WAIT_OBJECT_0; }

private:
    WorkerThread() = default;
    unique_handle m_hThread;
    DWORD m_id = 0;
};

}  // namespace plat
