// A second POS process (scalechild.exe, next to the test program) that opens
// and claims a scale and holds the claim until told to let go.
#pragma once
#include <windows.h>
#include <string>

class ScaleChild {
public:
    // How the child lets go when told to: Release and Close, or by ending
    // its process while still open and claimed (a normal exit, not a kill).
    enum class LetGo { Release, ExitHolding };
    // Starts "scalechild DEVICE TAG TIMEOUT [exit]" with a tag of its own.
    ScaleChild(const std::string& device, long claimTimeout, LetGo letGo = LetGo::Release);
    ~ScaleChild();  // lets go and waits for the process (bounded)
    ScaleChild(const ScaleChild&) = delete;
    ScaleChild& operator=(const ScaleChild&) = delete;

    bool started() const { return m_process != nullptr; }
    DWORD pid() const { return m_pid; }
    // Waits (pumping) until the child has claimed (true) or failed (false).
    bool WaitClaimed(DWORD ms = 30000);
    bool Claimed() const { return ::WaitForSingleObject(m_claimed, 0) == WAIT_OBJECT_0; }
    bool Failed() const { return ::WaitForSingleObject(m_failed, 0) == WAIT_OBJECT_0; }
    HANDLE releaseEvent() const { return m_release; }
    HANDLE claimedEvent() const { return m_claimed; }
    // Tells the child to let go; waits (pumping) for its exit code, -1 if it
    // did not end within ms.
    long ReleaseAndWait(DWORD ms = 30000);
    // Ends the child at once, as a crash or a task manager would: nothing of
    // its own runs on the way out.
    void Kill();

private:
    HANDLE m_claimed = nullptr, m_failed = nullptr, m_release = nullptr;
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    long m_exit = -1;
    bool m_done = false;
};
