// A folder of its own under %TEMP% for one test's statistics files, removed
// with the files in it; and the store's lock held as another process holds
// it.
#pragma once
#include "platform/owners.h"
#include <windows.h>
#include <string>

namespace stats_test {

class TempFolder {
public:
    TempFolder() {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        static int n = 0;
        m_path = std::wstring(temp) + L"StatsTest" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++n);
        ::CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~TempFolder() {
        WIN32_FIND_DATAW fd;
        HANDLE h = ::FindFirstFileW((m_path + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    ::DeleteFileW((m_path + L"\\" + fd.cFileName).c_str());
            } while (::FindNextFileW(h, &fd));
            ::FindClose(h);
        }
        ::RemoveDirectoryW(m_path.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& path() const { return m_path; }

private:
    std::wstring m_path;
};

// Holds the store's lock on the file at path as another process would, from
// another handle, until it goes.
class LockHolder {
public:
    explicit LockHolder(const std::wstring& path)
        : m_file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, 0, nullptr)) {
        OVERLAPPED ov = {};
        ov.Offset = 0x40000000;
        m_held = m_file && ::LockFileEx(m_file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov);
    }
    bool held() const { return m_held; }

private:
    plat::unique_file m_file;
    bool m_held = false;
};

}  // namespace stats_test
