// The worker thread of a part of the service object. The service object
// starts it (and holds itself for the thread's whole life); the part keeps
// it until it has ended, so that the stop, and an OpenService after a stop
// the thread outlived, can wait for it. CO thread only.
#pragma once
#include "platform/thread.h"
#include <memory>

class CWorkerSlot {
public:
    void AdoptThread(std::unique_ptr<plat::WorkerThread> thread) noexcept { m_pThread = std::move(thread); }
    plat::WorkerThread* Thread() const noexcept { return m_pThread.get(); }
    void ForgetThread() noexcept { m_pThread.reset(); }

private:
    std::unique_ptr<plat::WorkerThread> m_pThread;
};
