// Starting a program from a test. Wine under load now and then refuses to
// start a process at all (ERROR_INTERNAL_ERROR); the program has not run
// then, so it is started again, a few times.
#pragma once
#include <windows.h>

inline BOOL StartTestProcess(const wchar_t* exe, wchar_t* commandLine, BOOL inheritHandles, STARTUPINFOW* si,
                             PROCESS_INFORMATION* pi) {
    for (int attempt = 0;; ++attempt) {
        if (::CreateProcessW(exe, commandLine, nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, si, pi))
            return TRUE;
        if (::GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) return FALSE;
        ::Sleep(200);
    }
}
