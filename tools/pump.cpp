#include "pump.h"
#include "platform/pump.h"
#include <cstdio>

namespace scaletool {
namespace {

// The longest pause of a wait between two looks at its condition, which is
// also the progress line's resolution.
constexpr DWORD kProgressResolutionMs = 250;

std::atomic<bool> g_stop{false};
plat::unique_handle g_stopEvent;  // manual-reset, set on Ctrl+C
plat::unique_handle g_namedStop;  // the --stop-event of a command, if any
bool g_progressForced = false;

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        // The first press ends the waits and the command closes the scale;
        // a second one (the tool is stuck in a call that does not return,
        // such as a synchronous read without a time limit) ends the process.
        if (StopRequested()) return FALSE;
        RequestStop();
        return TRUE;
    default:
        return FALSE;
    }
}

HANDLE stop_event() {
    if (!g_stopEvent) g_stopEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return g_stopEvent.get();
}

bool stderr_is_console() {
    DWORD mode;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace

void InstallStopHandler() {
    stop_event();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool StopRequested() { return g_stop.load(); }

void RequestStop() {
    g_stop = true;
    if (HANDLE h = stop_event()) ::SetEvent(h);
}

bool StopOnNamedEvent(const std::string& name) {
    std::wstring w(name.begin(), name.end());
    g_namedStop.reset(::CreateEventW(nullptr, TRUE, FALSE, w.c_str()));
    return static_cast<bool>(g_namedStop);
}

void SetProgressWanted(bool forced) { g_progressForced = forced; }
bool ProgressWanted() { return g_progressForced || stderr_is_console(); }

Progress::Progress(const char* what, bool enabled)
    : m_what(what ? what : ""), m_enabled(enabled), m_console(stderr_is_console()), m_start(::GetTickCount64()) {}

Progress::~Progress() {
    if (m_printed && m_console) std::fprintf(stderr, "\r%*s\r", static_cast<int>(m_what.size() + 24), "");
}

void Progress::Tick() {
    if (!m_enabled) return;
    ULONGLONG secs = (::GetTickCount64() - m_start) / 1000;
    if (secs == 0 || secs == m_shown) return;
    m_shown = secs;
    m_printed = true;
    if (m_console)
        std::fprintf(stderr, "\rwaiting for %s... %llu s", m_what.c_str(), secs);
    else
        std::fprintf(stderr, "waiting for %s... %llu s\n", m_what.c_str(), secs);
    std::fflush(stderr);
}

bool PumpUntil(const std::function<bool()>& pred, DWORD ms, Progress* progress) {
    HANDLE handles[2] = {stop_event(), g_namedStop.get()};
    plat::PumpOptions options;
    options.pollMs = kProgressResolutionMs;
    options.wakeHandles = handles;
    options.wakeCount = handles[1] ? 2 : 1;
    options.afterPause = [progress] {
        if (progress) progress->Tick();
        if (g_namedStop && ::WaitForSingleObject(g_namedStop.get(), 0) == WAIT_OBJECT_0) RequestStop();
        return !StopRequested();
    };
    return plat::PumpUntil(pred, ms, options);
}

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms);
}

ProgressTicker::ProgressTicker(const char* what, bool enabled) : m_progress(what, enabled) {
    if (!enabled) return;
    m_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (m_done) m_thread = plat::WorkerThread::Begin(&Run, this);
}

ProgressTicker::~ProgressTicker() {
    if (!m_thread) return;
    ::SetEvent(m_done.get());
    ::WaitForSingleObject(m_thread->handle(), INFINITE);
}

unsigned ProgressTicker::Run(void* self) {
    auto* t = static_cast<ProgressTicker*>(self);
    while (::WaitForSingleObject(t->m_done.get(), kProgressResolutionMs) == WAIT_TIMEOUT) t->m_progress.Tick();
    return 0;
}

}  // namespace scaletool
