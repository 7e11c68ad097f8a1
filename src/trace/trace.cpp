#include "trace.h"
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
const char kDefaultLogFile[] = "c:\\varnopos.log";
}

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

    const char* name = getenv("VARN_OPOS_LOG_FILE");
    if (!name) name = kDefaultLogFile;
    // A name that does not fit leaves tracing off rather than writing to a
    // cut, different path.
    const bool nameFits = strlen(name) < sizeof(m_szTraceFileName);
    if (nameFits) strcpy(m_szTraceFileName, name);

    if (nameFits && SwitchIsOn(getenv("VARN_OPOS_TRACE")) && m_szTraceFileName[0] != '\0') {
        m_pTraceFile = fopen(m_szTraceFileName, "a");
        if (m_pTraceFile) {
            const char* flush = getenv("VARN_OPOS_FLUSH");
            const bool keepBuffering = flush && (strcmp(flush, "off") == 0 || strcmp(flush, "OFF") == 0);
            if (!keepBuffering) setvbuf(m_pTraceFile, nullptr, _IONBF, 0);
        }
    }
    if (SwitchIsOn(getenv("VARN_OPOS_TRACE_ALL"))) m_bTraceAll = 1;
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
    const int n = vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof line) {
        // A long line (a long device name, say) keeps its end of line.
        line[sizeof line - 2] = '\n';
        line[sizeof line - 1] = '\0';
    }
    fputs(line, file);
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
