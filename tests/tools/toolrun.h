// Runs scaletool.exe as a child process the way a technician's shell does:
// arguments on the command line, stdout and stderr captured separately, the
// exit status kept. Waits pump the test thread's messages (it may hold an
// open service object) and are bounded: a tool that hangs is terminated and
// reported, never waited for without end.
#pragma once
#include "platform/owners.h"
#include "platform/thread.h"
#include <windows.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ToolResult {
    DWORD status = 0;
    bool finished = false;  // false: it had to be terminated
    std::string out, err;
    std::vector<std::string> ErrLines() const;
    std::vector<std::string> OutLines() const;
};

// Splits text into lines without their line ends; no empty last line.
std::vector<std::string> SplitLines(const std::string& text);

class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts scaletool with args; false (and a test failure) when it cannot.
    bool Start(const std::vector<std::string>& args);
    // Pumps until stdout contains text or ms pass.
    bool WaitForOutput(const std::string& text, DWORD ms);
    // Waits up to ms for the end; terminates the tool when it is not done.
    ToolResult Finish(DWORD ms);
    std::string Out();

private:
    static unsigned ReadOut(void* self);
    static unsigned ReadErr(void* self);
    void Drain(HANDLE pipe, std::string* into);

    plat::unique_handle m_process, m_primaryThread;
    plat::unique_handle m_outRead, m_errRead;
    std::unique_ptr<plat::WorkerThread> m_readers[2];  // stdout's, stderr's
    std::mutex m_lock;
    std::string m_out, m_err;
};

// Runs scaletool to its end (at most ms).
ToolResult RunTool(const std::vector<std::string>& args, DWORD ms = 60000);

// Pumps the calling thread's messages for ms.
void PumpMessagesFor(DWORD ms);

// Reads a text value of HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\Scale\<name>;
// false when the key or value is missing.
bool ReadEntryValue(const std::string& name, const char* value, std::string* text);
bool EntryExists(const std::string& name);
