#include "trace.h"
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
const char kDefaultLogFile[] = "c:\\varnopos.log";

enum class Variable { Unset, Set, TooLong };

// Reads a variable of the process environment, where both the runtime
// library's _putenv and the Windows API's SetEnvironmentVariable put it (the
// runtime library's own copy misses what an application sets through the
// Windows API). Set: the value and its zero fit the buffer.
Variable ReadVariable(const char* name, char* buffer, DWORD size) noexcept {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableA(name, buffer, size);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return Variable::Unset;
        buffer[0] = '\0';  // set, and empty
        return Variable::Set;
    }
    return n < size ? Variable::Set : Variable::TooLong;
}

// The switch rule applied to a variable of any length; a value that cannot
// be copied counts as off.
bool SwitchVariableIsOn(const char* name) {
    char small[64];
    DWORD size = sizeof small;
    switch (ReadVariable(name, small, size)) {
    case Variable::Unset: return false;
    case Variable::Set: return CTraceLog::SwitchIsOn(small);
    case Variable::TooLong: break;
    }
    std::string value;
    try {
        // The value may grow between two reads (another thread sets it).
        for (int tries = 0; tries < 4; ++tries) {
            size = ::GetEnvironmentVariableA(name, nullptr, 0);
            if (size == 0) return false;
            value.assign(size, '\0');
            const DWORD n = ::GetEnvironmentVariableA(name, &value[0], size);
            if (n == 0) return false;
            if (n < size) {
                value.resize(n);
                return CTraceLog::SwitchIsOn(value.c_str());
            }
        }
    } catch (...) {
    }
    return false;
}
}  // namespace

bool CTraceLog::SwitchIsOn(const char* value) {
    if (!value) return false;
    if (strcmp(value, "on") == 0 || strcmp(value, "ON") == 0) return true;
    std::string copy;
    try {
        copy = value;
    } catch (...) {
        return false;  // no copy to search: the switch counts as off
    }
    const std::size_t n = copy.size();
    for (std::size_t i = 0; i + 8 <= n; ++i) {
        if (copy.compare(i, 8, "on:sclso") == 0 || copy.compare(i, 8, "ON:SCLSO") == 0) return true;
    }
    return false;
}

void CTraceLog::InitTrace() {
    m_bTraceAll = 0;
    m_pTraceFile = nullptr;
    m_szTraceFileName[0] = '\0';

    // A name that does not fit leaves tracing off rather than writing to a
    // cut, different path.
    bool nameFits = true;
    switch (ReadVariable("VARN_OPOS_LOG_FILE", m_szTraceFileName, sizeof m_szTraceFileName)) {
    case Variable::Unset: strcpy(m_szTraceFileName, kDefaultLogFile); break;
    case Variable::Set: break;
    case Variable::TooLong:
        nameFits = false;
        m_szTraceFileName[0] = '\0';
        break;
    }

    if (nameFits && SwitchVariableIsOn("VARN_OPOS_TRACE") && m_szTraceFileName[0] != '\0') {
        m_pTraceFile = fopen(m_szTraceFileName, "a");
        if (m_pTraceFile) {
            // Only "off" and "OFF" count, so a longer value needs no more room.
            char flush[4];
            const bool keepBuffering = ReadVariable("VARN_OPOS_FLUSH", flush, sizeof flush) == Variable::Set &&
                                       (strcmp(flush, "off") == 0 || strcmp(flush, "OFF") == 0);
            if (!keepBuffering) setvbuf(m_pTraceFile, nullptr, _IONBF, 0);
        }
    }
    if (SwitchVariableIsOn("VARN_OPOS_TRACE_ALL")) m_bTraceAll = 1;
}

void CTraceLog::CloseTrace() noexcept {
    if (m_pTraceFile) {
        fclose(m_pTraceFile);
        m_pTraceFile = nullptr;
    }
}

void CTraceLog::WriteLine(FILE* file, const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line) {
        fputs(line, file);
    } else if (n >= 0) {
        // A long line (a long text or device name) is formatted again into
        // room of its size and still written whole by one call.
        char* whole = static_cast<char*>(malloc(static_cast<std::size_t>(n) + 1));
        if (whole && vsnprintf(whole, static_cast<std::size_t>(n) + 1, fmt, again) == n) {
            fputs(whole, file);
        } else {
            // No room: the start of the line, still ended by its line feed.
            line[sizeof line - 2] = '\n';
            line[sizeof line - 1] = '\0';
            fputs(line, file);
        }
        free(whole);
    }
    va_end(again);
}

TracePrefixText CTraceLog::TracePrefix() {
    TracePrefixText p;
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    snprintf(p.text, sizeof p.text, "%04d%02d%02d %02d:%02d:%02d.%03hu P%02lx/T%02lx %s", st.wYear, st.wMonth,
             st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
             static_cast<unsigned long>(::GetCurrentProcessId()), static_cast<unsigned long>(::GetCurrentThreadId()),
             "SCLSO");
    return p;
}
