// Client-side driver of the device access control.
#pragma once
#include "platform/dispdriver.h"
#include "wire/poswire.h"
#include <mutex>

class CPosAccess : public plat::DispDriver {
public:
    enum { POS_CLOSE, POS_READ, POS_WRITE, POS_TERM, POS_VERSION, POS_ERRNO, POS_INITIALIZE, POS_OPEN, POS_IOCTL,
           POS_NAME_COUNT };
    static const char* const kNames[POS_NAME_COUNT];

    // 0 connected, -1 the control could not be created, -2 it lacks a name.
    long Connect(const char* progId);
    void Disconnect() noexcept;  // releases the control

    long PosClose(long handle);
    long PosRead(long handle, void* buffer, long length);
    long PosTerm(IDispatch* queue);
    long PosErrno();
    long PosInitialize(PosAttribute* list, long count);
    long PosOpen(const char* first, const char* second, PosAttribute* list, long count);
    long PosIOCtl(long handle, long request, void* buffer, long length);

    // Calls from the Control Object's thread and the weighing thread are
    // serialised; a caller that must read PosErrno right after a failed call
    // holds this lock across both, so that the number is its own.
    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(m_lock); }
    // The lock when it is free at once (owns_lock() tells), else nothing.
    std::unique_lock<std::recursive_mutex> TryLock() {
        return std::unique_lock<std::recursive_mutex>(m_lock, std::try_to_lock);
    }

    DISPID m_dispidPos[POS_NAME_COUNT] = {};

private:
    long InvokeLong(int which, VARIANT* args, UINT count);
    std::recursive_mutex m_lock;
};
