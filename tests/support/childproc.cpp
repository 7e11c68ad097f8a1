#include "support/childproc.h"
#include "support/testutil.h"
#include <atomic>
#include <cstdio>

namespace {
std::atomic<int> g_serial{0};

std::string ChildPath() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path);
    const auto slash = p.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + "scalechild.exe";
}
}  // namespace

ScaleChild::ScaleChild(const std::string& device, long claimTimeout, LetGo letGo) {
    char tag[64];
    snprintf(tag, sizeof tag, "t%lu_%d", static_cast<unsigned long>(::GetCurrentProcessId()), ++g_serial);
    const std::string base = std::string("scalechild.") + tag;
    m_claimed = ::CreateEventA(nullptr, TRUE, FALSE, (base + ".claimed").c_str());
    m_failed = ::CreateEventA(nullptr, TRUE, FALSE, (base + ".failed").c_str());
    m_release = ::CreateEventA(nullptr, TRUE, FALSE, (base + ".release").c_str());
    const std::string exe = ChildPath();
    std::string cmd = "\"" + exe + "\" " + device + " " + tag + " " + std::to_string(claimTimeout);
    if (letGo == LetGo::ExitHolding) cmd += " exit";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (::CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        m_process = pi.hProcess;
        m_pid = pi.dwProcessId;
    }
}

ScaleChild::~ScaleChild() {
    if (m_process && !m_done) ReleaseAndWait();
    for (HANDLE h : {m_claimed, m_failed, m_release, m_process})
        if (h) ::CloseHandle(h);
}

bool ScaleChild::WaitClaimed(DWORD ms) {
    PumpUntil([&] { return Claimed() || Failed() || (m_process && ::WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0); },
              ms);
    return Claimed();
}

long ScaleChild::ReleaseAndWait(DWORD ms) {
    if (!m_process) return -1;
    if (m_done) return m_exit;
    ::SetEvent(m_release);
    if (!PumpUntil([&] { return ::WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0; }, ms)) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    m_exit = static_cast<long>(code);
    m_done = true;
    return m_exit;
}

void ScaleChild::Kill() {
    if (!m_process || m_done) return;
    ::TerminateProcess(m_process, 99);
    ::WaitForSingleObject(m_process, 10000);
    m_exit = 99;
    m_done = true;
}
