// Waiting on the thread that opened the service object: every wait pumps the
// thread's messages, because the service object delivers its events through
// messages posted to a hidden window on this thread. Ctrl+C (or Ctrl+Break,
// or the console closing) ends every wait.
#pragma once
#include "platform/owners.h"
#include "platform/thread.h"
#include <windows.h>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace scaletool {

// Installs the console control handler; later Ctrl+C sets the stop flag.
void InstallStopHandler();
bool StopRequested();
void RequestStop();  // as if Ctrl+C had been pressed
// Also stop when the named event is signalled (created manual-reset if it
// does not exist yet); false when it cannot be opened or created.
bool StopOnNamedEvent(const std::string& name);

constexpr DWORD kNoLimit = INFINITE;

// Shows "waiting for <what>... N s" on stderr once a wait passes a second,
// then every second. On a console the line is rewritten in place and cleared
// at the end; elsewhere each second gets its own line. Off unless enabled.
class Progress {
public:
    Progress(const char* what, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Called from the waits; prints when a new whole second has passed.
    void Tick();

private:
    std::string m_what;
    bool m_enabled;
    bool m_console;
    ULONGLONG m_start;
    ULONGLONG m_shown = 0;
    bool m_printed = false;
};

// Whether progress lines are shown: stderr is a console, or --progress was given.
void SetProgressWanted(bool forced);
bool ProgressWanted();

// Dispatches this thread's messages until pred() holds, ms pass (kNoLimit
// for none) or a stop is requested. Returns pred()'s last value. The
// platform's PumpUntil, looking at the condition at least every 250 ms and
// woken by a stop request; progress ticks after each pause.
bool PumpUntil(const std::function<bool()>& pred, DWORD ms, Progress* progress = nullptr);
// Dispatches messages for ms or until a stop is requested.
void PumpFor(DWORD ms);

// Runs a blocking call while a helper thread shows progress for it: for the
// synchronous service object calls, which keep this thread busy.
class ProgressTicker {
public:
    ProgressTicker(const char* what, bool enabled);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
    static unsigned Run(void* self);
    Progress m_progress;
    plat::unique_handle m_done;                   // set when the call returned
    std::unique_ptr<plat::WorkerThread> m_thread;  // after m_done: goes before it
};

}  // namespace scaletool
