/*
 * Starts helper programs and steers them through named events. ScaleChild makes its events first,
 * then passes their tag on the command line, so both sides can meet by name. Waits pump messages
 * and also end when the process does, so a child that dies early doesn't cost the full timeout.
 */
#include "support/childproc.h"
#include "support/startprocess.h"
#include "platform/pump.h"
#include <atomic>

namespace {
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Indexed by the LetGo value, so the order must match the enum: LetGo::Drop is 2 and gives "drop".
const char* const kLetGoModes[] = {"release", "close", "drop", "exit", "exit-slow"};
const char* const kEventNames[] = {"claimed", "failed", "release", "go"};
}  // namespace

// --- ChildProcess ---------------------------------------------------------------

std::wstring ChildProcess::ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& arguments) {
    // The quotes keep a folder name with spaces in one piece.
    std::wstring command = L"\"" + ProgramFolder() + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // On failure m_process stays empty, which is what started() reports.
    if (!StartTestProcess(nullptr, &command[0], FALSE, &si, &pi)) return;
    const plat::unique_handle thread(pi.hThread);  // only the process is waited for
    m_process.reset(pi.hProcess);
    m_pid = pi.dwProcessId;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::WaitUntil(const std::function<bool()>& ready, DWORD ms) const {
    plat::PumpUntil([&] { return ready() || !m_process || Ended(); }, ms);
    // Asked again because the process may have met the condition just before it ended.
    return ready();
}

long ChildProcess::Wait(DWORD ms) {
    if (!m_process) return -1;
    if (!plat::PumpUntil([&] { return Ended(); }, ms)) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(m_process.get(), &code);
    return static_cast<long>(code);
}

void ChildProcess::Kill() {
    // A process that has already ended keeps its own exit code.
    if (!m_process || Ended()) return;
    ::TerminateProcess(m_process.get(), 99);
    ::WaitForSingleObject(m_process.get(), 10000);
}

// --- ScaleChild -----------------------------------------------------------------

std::string ScaleChild::NewTag() {
    static std::atomic<int> serial{0};
    // The process id separates test programs and the serial separates children within one, as in
    // "t1234_1" and "t1234_2".
    return "t" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++serial);
}

ScaleChildEvents ScaleChild::MakeEvents(const std::string& tag) {
    ScaleChildEvents e;
    // The events are manual-reset and start unset, so polling one with Signalled doesn't clear it.
    for (const char* name : kEventNames)
        e.m_events.emplace_back(
            name, plat::unique_handle(::CreateEventA(nullptr, TRUE, FALSE, ("scalechild." + tag + "." + name).c_str())));
    return e;
}

ScaleChild::ScaleChild(const std::string& tag, const std::string& arguments)
    : ScaleChildEvents(MakeEvents(tag)), ChildProcess(L"scalechild.exe", Widen(tag + " " + arguments)) {}

ScaleChild::ScaleChild(const std::string& device, long claimTimeout, LetGo letGo)
    : ScaleChild(NewTag(), "hold " + device + " " + std::to_string(claimTimeout) + " " +
                               kLetGoModes[static_cast<int>(letGo)]) {}

std::unique_ptr<ScaleChild> ScaleChild::Racer(const std::string& device, unsigned seconds,
                                              const std::string& outfile) {
    return std::unique_ptr<ScaleChild>(
        new ScaleChild(NewTag(), "race " + device + " " + std::to_string(seconds) + " \"" + outfile + "\""));
}

// Runs before the base destructor, which kills a child that is still there after the 30 seconds.
ScaleChild::~ScaleChild() {
    if (started() && !Ended()) {
        Signal("release");
        Wait(30000);
    }
}

HANDLE ScaleChild::Event(const char* name) const {
    for (const auto& e : m_events)
        if (e.first == name) return e.second.get();
    return nullptr;
}

bool ScaleChild::WaitClaimed(DWORD ms) const {
    // A failed claim ends the wait early, and the second test turns that into false.
    return WaitUntil([&] { return Claimed() || Failed(); }, ms) && Claimed();
}

long ScaleChild::ReleaseAndWait(DWORD ms) {
    Signal("release");
    return Wait(ms);
}
