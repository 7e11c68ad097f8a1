#include "toolrun.h"
#include "device/names.h"
#include "platform/pump.h"
#include "support/startprocess.h"
#include <gtest/gtest.h>

namespace {

std::wstring tool_path() {
    // The build's path of the tool, as a path on Wine's root drive.
    std::string unix = SCALETOOL_EXE;
    std::wstring w = L"Z:";
    for (char c : unix) w += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return w;
}

std::wstring quote(const std::wstring& w) {
    if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) return w;
    std::wstring q = L"\"";
    for (wchar_t c : w) {
        if (c == L'"') q += L'\\';
        q += c;
    }
    return q + L"\"";
}

// The longest pause between two looks at the output: the reader threads
// append to it with no message to tell.
constexpr DWORD kOutputPollMs = 100;

}  // namespace

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::vector<std::string> ToolResult::ErrLines() const { return SplitLines(err); }
std::vector<std::string> ToolResult::OutLines() const { return SplitLines(out); }

void PumpMessagesFor(DWORD ms) { PumpFor(ms); }

ToolProcess::~ToolProcess() {
    if (m_pi.hProcess) Finish(0);
}

bool ToolProcess::Start(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&m_outRead, &outWrite, &sa, 0) || !::CreatePipe(&m_errRead, &errWrite, &sa, 0)) {
        ADD_FAILURE() << "CreatePipe failed";
        return false;
    }
    ::SetHandleInformation(m_outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(m_errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    const std::wstring exe = tool_path();
    std::wstring cmd = quote(exe);
    for (const std::string& a : args) cmd += L" " + quote(std::wstring(a.begin(), a.end()));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    const BOOL ok = StartTestProcess(exe.c_str(), &cmd[0], TRUE, &si, &m_pi);
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
    if (!ok) {
        ADD_FAILURE() << "cannot start the tool, error " << error;
        return false;
    }
    m_readers[0] = ::CreateThread(nullptr, 0, ReadOut, this, 0, nullptr);
    m_readers[1] = ::CreateThread(nullptr, 0, ReadErr, this, 0, nullptr);
    return true;
}

void ToolProcess::Drain(HANDLE pipe, std::string* into) {
    char buf[4096];
    DWORD n;
    // The tool writes text mode (CRLF); the tests compare plain line ends.
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> g(m_lock);
        for (DWORD i = 0; i < n; ++i)
            if (buf[i] != '\r') into->push_back(buf[i]);
    }
}

DWORD WINAPI ToolProcess::ReadOut(void* self) {
    auto* p = static_cast<ToolProcess*>(self);
    p->Drain(p->m_outRead, &p->m_out);
    return 0;
}

DWORD WINAPI ToolProcess::ReadErr(void* self) {
    auto* p = static_cast<ToolProcess*>(self);
    p->Drain(p->m_errRead, &p->m_err);
    return 0;
}

std::string ToolProcess::Out() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_out;
}

bool ToolProcess::WaitForOutput(const std::string& text, DWORD ms) {
    PumpOptions options;
    options.pollMs = kOutputPollMs;
    return PumpUntil([&] { return Out().find(text) != std::string::npos; }, ms, options);
}

ToolResult ToolProcess::Finish(DWORD ms) {
    ToolResult r;
    if (!m_pi.hProcess) return r;
    // The process's end wakes the pause; nothing else needs a look.
    PumpOptions options;
    options.pollMs = INFINITE;
    options.wakeHandles = &m_pi.hProcess;
    options.wakeCount = 1;
    r.finished = PumpUntil([&] { return ::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0; }, ms, options);
    if (!r.finished) {
        ::TerminateProcess(m_pi.hProcess, 9999);
        ::WaitForSingleObject(m_pi.hProcess, 10000);
    }
    ::GetExitCodeProcess(m_pi.hProcess, &r.status);
    ::WaitForMultipleObjects(2, m_readers, TRUE, 10000);
    for (HANDLE& h : m_readers) {
        ::CloseHandle(h);
        h = nullptr;
    }
    ::CloseHandle(m_outRead);
    ::CloseHandle(m_errRead);
    ::CloseHandle(m_pi.hProcess);
    ::CloseHandle(m_pi.hThread);
    m_pi = {};
    std::lock_guard<std::mutex> g(m_lock);
    r.out = m_out;
    r.err = m_err;
    return r;
}

ToolResult RunTool(const std::vector<std::string>& args, DWORD ms) {
    ToolProcess p;
    if (!p.Start(args)) return ToolResult{};
    ToolResult r = p.Finish(ms);
    if (!r.finished) ADD_FAILURE() << "the tool did not end within " << ms << " ms (terminated)";
    return r;
}

bool ReadEntryValue(const std::string& name, const char* value, std::string* text) {
    HKEY key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kScaleKeyRoot) + "\\" + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buf[512];
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = ::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    buf[size] = '\0';
    *text = buf;
    return true;
}

bool EntryExists(const std::string& name) {
    HKEY key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kScaleKeyRoot) + "\\" + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}
