// The environment-switched trace log. Both tracing classes (the service
// object and its event window) carry these members and set them up with
// InitTrace in their constructors.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <windows.h>

// An address or handle in a trace line: "0x%" TRACE_ADDR in the format with
// TraceAddress(p) as its argument prints every digit of the pointer, so the
// 32-bit build's lines read as they always have and the 64-bit build's are
// not cut to their low half.
#define TRACE_ADDR PRIxPTR
inline uintptr_t TraceAddress(const void* p) noexcept { return reinterpret_cast<uintptr_t>(p); }

struct TracePrefixText {
    char text[64];
};

class CTraceLog {
public:
    CTraceLog() noexcept = default;
    ~CTraceLog() { CloseTrace(); }
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    void InitTrace();
    void CloseTrace() noexcept;
    // The line prefix, built in storage of the caller (the returned value).
    static TracePrefixText TracePrefix();

    // The switch rule of "VARN_OPOS_TRACE" and "VARN_OPOS_TRACE_ALL".
    static bool SwitchIsOn(const char* value);

    // Formats one line and writes it to the stream in one call. The
    // toolchain's C++ fprintf empties the stream's buffer on every call, which
    // would make "VARN_OPOS_FLUSH=off" meaningless; a plain fputs leaves the
    // buffering to the stream.
    static void WriteLine(FILE* file, const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));

    FILE* m_pTraceFile = nullptr;    // written by any thread, one write per line
    BOOL m_bTraceAll = 0;
    char m_szTraceFileName[256] = {};
};

// A plain line: written whenever the log is open.
#define TRACE_LINE(log, fmt, ...)                                                   \
    do {                                                                            \
        if ((log).m_pTraceFile)                                                     \
            CTraceLog::WriteLine((log).m_pTraceFile, fmt, CTraceLog::TracePrefix().text, ##__VA_ARGS__); \
    } while (0)

// A verbose line: written only when the log is open and verbose tracing is on.
#define TRACE_VERBOSE(log, fmt, ...)                                                \
    do {                                                                            \
        if ((log).m_pTraceFile && (log).m_bTraceAll == 1)                           \
            CTraceLog::WriteLine((log).m_pTraceFile, fmt, CTraceLog::TracePrefix().text, ##__VA_ARGS__); \
    } while (0)
