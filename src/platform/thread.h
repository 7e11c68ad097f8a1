// A worker thread whose thread object stays waitable after the thread ended:
// the handle is held until the WorkerThread object goes.
#pragma once
#include "owners.h"
#include <memory>

namespace plat {

class WorkerThread {
public:
    using Proc = unsigned (*)(void* param);
    // Starts proc(param) at once with normal priority and the default stack.
    static std::unique_ptr<WorkerThread> Begin(Proc proc, void* param);

    HANDLE handle() const noexcept { return m_hThread.get(); }
    DWORD id() const noexcept { return m_id; }
    bool finished() const noexcept { return ::WaitForSingleObject(m_hThread.get(), 0) == WAIT_OBJECT_0; }

private:
    WorkerThread() = default;
    unique_handle m_hThread;
    DWORD m_id = 0;
};

}  // namespace plat
