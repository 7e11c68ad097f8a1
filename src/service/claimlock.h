// The claim lock: which service object, of all processes on this machine,
// holds the claim of the scale. A named event ("SCLClaimEvent") is set while
// nobody holds it; a named mutex guards its re-test and taking; a named
// mapping holds the holder's record, so that a claim left by a killed
// process can be freed. CO thread only (the thread that opened the
// service), except the release at the process's end.
#pragma once
#include "trace/trace.h"
#include "platform/owners.h"
#include <cstdint>
#include <functional>
#include <windows.h>

class CClaimLock {
public:
    // The claim holder's record in the named mapping. It names the process
    // whose service object holds the claim while pid is set and ended is 0.
    // A process that gives the claim back as it ends marks its record ended
    // instead of clearing it: the device may count that process as its
    // holder until it has gone, and the next claimer waits for that.
    struct ClaimHolder {
        uint32_t pid = 0;
        uint32_t ended = 0;
        uint64_t started = 0;  // the process's creation time
    };

    // Asks the device for its claim: OPOS_SUCCESS, OPOS_E_TIMEOUT while the
    // device still counts another process as its holder, or another error.
    using AcquireDevice = std::function<long()>;

    // trace: where the lock's lines go (the service object's log).
    explicit CClaimLock(CTraceLog& trace) noexcept : m_trace(trace) {}
    ~CClaimLock();
    CClaimLock(const CClaimLock&) = delete;
    CClaimLock& operator=(const CClaimLock&) = delete;

    // Opens (or creates) the named objects; OpenService. False when the
    // event or the guard is missing: the lock cannot work.
    bool Open();
    // Closes them (with the session's other kernel objects).
    void Close() noexcept;
    // Open and not yet closed: the event is there.
    bool IsOpen() const noexcept { return static_cast<bool>(m_hClaimEvent); }

    // What a method that needs the claim answers while this object does not
    // hold it: OPOS_E_CLOSED without the lock, OPOS_E_NOTCLAIMED while the
    // lock is free, OPOS_E_CLAIMED while another holds it.
    long AnswerUnclaimed() const;

    // Waits up to Timeout (OPOS_FOREVER: no limit) for the lock, pumping
    // the device's messages, and takes it together with the device:
    // OPOS_SUCCESS, OPOS_E_TIMEOUT, or OPOS_E_ILLEGAL when the device
    // refused. pause: an event that is not set while the claim is taken,
    // waited on between repeated device requests.
    long Take(long Timeout, const AcquireDevice& acquire, HANDLE pause);
    // Gives the lock back (the device's release request has been made).
    void Give() noexcept;

    // Gives the claim lock back if a service object of this process still
    // holds it; the module calls it when the process ends.
    static void ReleaseAtProcessEnd() noexcept;

    // For tests: true while any of the lock's kernel objects is open.
    bool HoldsKernelObjects() const noexcept {
        return m_hClaimEvent || m_hClaimGuard || m_hClaimHolder || m_pClaimHolder;
    }

private:
    ClaimHolder* HolderRecord() const noexcept { return static_cast<ClaimHolder*>(m_pClaimHolder.get()); }
    // This object gives the claim lock back: it no longer needs freeing at
    // the process's end. Called before the lock is set.
    void NoteClaimLockFreed() noexcept;
    // Clears this object's holder record (or, at the process's end, marks it
    // ended) under the guard.
    void GiveBackHolderRecord(bool processEnding) noexcept;
    // Frees a claim whose holder process ended without giving it back;
    // true when it did. Waits at most guardLimit for the guard.
    bool FreeStaleClaim(DWORD guardLimit);
    // The device's acquire request, asked again for a while when the device
    // still counts a process that gave the claim back as it ended as its
    // holder.
    long AcquireAfterEndedHolder(ULONGLONG start, long Timeout, const AcquireDevice& acquire, HANDLE pause);

    CTraceLog& m_trace;
    // The named event, set while no service object holds the claim. Set
    // also by the release at the process's end (any thread, loader lock).
    plat::unique_handle m_hClaimEvent;
    // Named mutex held around the lock's re-test and taking, so that two
    // service objects can never both take the claim.
    plat::unique_handle m_hClaimGuard;
    // The named mapping of the holder's record and its view (written and
    // cleared under m_hClaimGuard).
    plat::unique_handle m_hClaimHolder;
    plat::unique_view m_pClaimHolder;
    // This object wrote the record of the current holder (CO thread; at the
    // process's end, the thread that ends it).
    bool m_bOwnsClaimHolder = false;
};
