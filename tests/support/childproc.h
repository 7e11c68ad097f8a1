// Programs of the build started by a test as processes of their own.
//
// ChildProcess starts a program next to the test program, waits (pumping
// this thread's messages) for a condition or for its end, gives its exit
// code, and kills and reaps it in its destructor if it is still running.
//
// ScaleChild is the second POS process of the claim, contention and fault
// tests: scalechild.exe (tests/support/scalechild.cpp), which opens a scale,
// claims it and holds the claim until told to let go, or races other
// children for it. Parent and child meet through named events
// "scalechild.TAG.NAME", TAG being unique to each child.
#pragma once
#include "platform/owners.h"
#include <windows.h>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ChildProcess {
public:
    // Starts PROGRAM (a path relative to the test program's folder) with
    // ARGUMENTS; started() tells whether it runs.
    ChildProcess(const std::wstring& program, const std::wstring& arguments);
    // Kills the process if it is still running, and waits for it to go.
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return static_cast<bool>(m_process); }
    DWORD pid() const { return m_pid; }
    HANDLE process() const { return m_process.get(); }
    bool Ended() const { return m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_OBJECT_0; }

    // Pumps until ready() holds or the process has ended, at most ms;
    // ready()'s value at the end.
    bool WaitUntil(const std::function<bool()>& ready, DWORD ms = 30000) const;
    // Pumps until the process has ended, at most ms; its exit code, or -1 if
    // it was not started or is still running.
    long Wait(DWORD ms = 30000);
    // Ends the process at once, as a crash or a task manager would: nothing
    // of its own runs on the way out. Its exit code is then 99.
    void Kill();

    // The program's folder: the test program's, with a trailing backslash.
    static std::wstring ProgramFolder();

private:
    plat::unique_handle m_process;
    DWORD m_pid = 0;
};

// The named events of a ScaleChild, made before its process starts.
struct ScaleChildEvents {
    std::vector<std::pair<std::string, plat::unique_handle>> m_events;
};

class ScaleChild : private ScaleChildEvents, public ChildProcess {
public:
    // How a holder ends its claim when told to let go: Release then Close;
    // Close alone; by releasing the service object while still open and
    // claimed; by ending its process still open and claimed (a normal exit,
    // not a kill); or as that, with the process taking half a second more to
    // end once the service object's module has let go.
    enum class LetGo { Release, Close, Drop, ExitHolding, ExitSlowly };

    // Holds the claim: "scalechild TAG hold DEVICE TIMEOUT MODE". The child
    // claims with the timeout and signals "claimed" (or "failed"), waits
    // for "release", then lets go; its exit code is the Claim result.
    ScaleChild(const std::string& device, long claimTimeout, LetGo letGo = LetGo::Release);
    // Races for the claim: "scalechild TAG race DEVICE SECONDS OUTFILE". The
    // child opens, waits for "go" and then claims and releases until SECONDS
    // have passed; see scalechild.cpp.
    static std::unique_ptr<ScaleChild> Racer(const std::string& device, unsigned seconds,
                                             const std::string& outfile);
    // Tells the child to let go, then waits (bounded) for it to end.
    ~ScaleChild() override;

    // The named event "scalechild.TAG.name" (created with the child).
    HANDLE Event(const char* name) const;
    bool Signalled(const char* name) const { return ::WaitForSingleObject(Event(name), 0) == WAIT_OBJECT_0; }
    void Signal(const char* name) const { ::SetEvent(Event(name)); }

    // Waits (pumping) until the child has claimed (true), failed or ended.
    bool WaitClaimed(DWORD ms = 30000) const;
    bool Claimed() const { return Signalled("claimed"); }
    bool Failed() const { return Signalled("failed"); }
    HANDLE releaseEvent() const { return Event("release"); }
    // Tells the child to let go and waits (pumping) for its exit code; -1 if
    // it did not end within ms.
    long ReleaseAndWait(DWORD ms = 30000);

private:
    // tag: unique to the child; arguments: what follows it.
    ScaleChild(const std::string& tag, const std::string& arguments);
    static std::string NewTag();
    static ScaleChildEvents MakeEvents(const std::string& tag);
};
