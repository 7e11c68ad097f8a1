// The environment-switched trace log: the switch rule, the file handling,
// buffering, the line prefix, and the lines of a service object.
#include "support/testutil.h"
#include "service/scale.h"
#include "trace/trace.h"
#include "events/eventinterface.h"
#include "platform/owners.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The position of a name here is also its index in TraceEnv's arrays, and the loops there count to
// 4: a further variable needs those sizes changed too.
const char* const kVars[] = {"VARN_OPOS_TRACE", "VARN_OPOS_TRACE_ALL", "VARN_OPOS_FLUSH", "VARN_OPOS_LOG_FILE"};

// Sets or removes one variable for the runtime library (which InitTrace
// reads) and for the process.
void set_env(const char* name, const char* value) {
    // Null and an empty string both remove the variable. Both calls are made because the runtime
    // library keeps its own copy of the environment, which a change through the Windows API alone
    // does not reach.
    _putenv_s(name, value ? value : "");  // an empty value removes it
    ::SetEnvironmentVariableA(name, value && *value ? value : nullptr);
}

// Saves the four trace variables, clears them, and restores them at the end.
class TraceEnv {
public:
    TraceEnv() {
        for (int i = 0; i < 4; ++i) {
            char v[1024];
            const DWORD n = ::GetEnvironmentVariableA(kVars[i], v, sizeof v);
            // The call returns 0 for an unset variable and the needed size for one that does not
            // fit, so v holds a whole value only between these bounds.
            m_had[i] = n > 0 && n < sizeof v;
            if (m_had[i]) m_saved[i] = v;
            // Cleared so that each test starts with all four unset, whatever the machine running
            // it has switched on.
            set_env(kVars[i], nullptr);
        }
    }
    ~TraceEnv() {
        // Runs on an early return from a failed ASSERT as well, so one test's settings do not leak
        // into the next.
        for (int i = 0; i < 4; ++i) set_env(kVars[i], m_had[i] ? m_saved[i].c_str() : nullptr);
    }
    TraceEnv(const TraceEnv&) = delete;
    TraceEnv& operator=(const TraceEnv&) = delete;

private:
    bool m_had[4] = {};
    std::string m_saved[4];
};

std::string temp_dir() {
    char buf[MAX_PATH];
    DWORD n = ::GetTempPathA(sizeof buf, buf);
    // GetTempPathA ends the path with a backslash and returns its length without the terminator,
    // so callers append a file name directly.
    return std::string(buf, n);
}

// A fresh log file name in the temp folder, removed at the end.
class TempLog {
public:
    // Process id and serial number keep parallel runs and the rounds of a loop apart, as in
    // vt_switch_1234_1.log. The file is deleted up front as well, since the log appends and an
    // earlier process with the same id may have left one.
    explicit TempLog(const char* tag) {
        static std::atomic<int> serial{0};
        char buf[96];
        snprintf(buf, sizeof buf, "vt_%s_%lu_%d.log", tag, static_cast<unsigned long>(::GetCurrentProcessId()),
                 ++serial);
        m_path = temp_dir() + buf;
        ::DeleteFileA(m_path.c_str());
    }
    ~TempLog() { ::DeleteFileA(m_path.c_str()); }
    const std::string& path() const { return m_path; }
    bool exists() const { return ::GetFileAttributesA(m_path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // The file's content with CR LF read as LF, through a handle of its own
    // (shared with the writer).
    std::string read() const {
        // Without FILE_SHARE_WRITE this open would fail while the trace stream still holds the
        // file, which is just when the buffering tests read it.
        const plat::unique_file h(::CreateFileA(m_path.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
        // A file that cannot be opened reads as empty, so a count of 0 does not prove that it is
        // missing; exists() tells that.
        if (!h) return std::string();
        std::string out;
        char buf[4096];
        DWORD got = 0;
        while (::ReadFile(h.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
        // The stream is a text stream: a line feed reaches the file as CR LF.
        std::string lf;
        // Only a carriage return directly before a line feed goes: a\r\nb\rc becomes a\nb\rc.
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lf += out[i];
        return lf;
    }

private:
    std::string m_path;
};

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// --- The switch rule -----------------------------------------------------------

struct SwitchCase {
    const char* value;  // nullptr: unset
    bool on;
};

// The rows spell out one rule: the value is exactly on or ON, or it contains on:sclso or ON:SCLSO
// anywhere. Mixed case does not count, nor do surrounding blanks around the short form. Three
// tests walk this table, so a new row reaches the direct check and both variables.
const SwitchCase kSwitchCases[] = {
    {"on", true},
    {"ON", true},
    {"On", false},
    {"oN", false},
    {"ON:SCLSO", true},
    {"on:sclso", true},
    {"xxon:sclsoyy", true},
    {"abc,ON:SCLSO,def", true},
    {"on:sclsoON:SCLSO", true},
    {"on:sclsX", false},
    {"on:scls", false},  // the first seven characters only
    {"ON:SCLS", false},
    {"xxon:scls", false},
    {"On:SclSo", false},
    {"on:SCLSO", false},
    {"ON:sclso", false},
    {"on ", false},
    {" on", false},
    {"onon", false},
    {"1", false},
    {"true", false},
    {"", false},
    {nullptr, false},
};

// Null needs its own branch because a std::string cannot be built from it; the quotes make blanks
// as in "on " visible in a failure message.
std::string case_name(const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("<unset>"); }

TEST(TraceSwitch, RuleAsATable) {
    // Asks the rule directly, without the environment, so the empty value that the next two tests
    // skip is covered here.
    for (const SwitchCase& c : kSwitchCases) {
        SCOPED_TRACE(case_name(c.value));
        EXPECT_EQ(c.on, CTraceLog::SwitchIsOn(c.value));
    }
}

TEST(TraceSwitch, TraceVariableOpensTheLogByTheRule) {
    for (const SwitchCase& c : kSwitchCases) {
        if (c.value && !*c.value) continue;  // the runtime library cannot hold a set, empty variable
        SCOPED_TRACE("VARN_OPOS_TRACE=" + case_name(c.value));
        // A new environment and a new file for every row: a log left by an "on" row would
        // otherwise make the next "off" row look switched on.
        TraceEnv env;
        TempLog log("switch");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", c.value);
        {
            // The block ends the log object before the file is examined.
            CTraceLog t;
            t.InitTrace();
            EXPECT_EQ(c.on, t.m_pTraceFile != nullptr);
            EXPECT_EQ(0, t.m_bTraceAll);
            // The file name is taken over even when the switch is off; only the opening depends on
            // the rule.
            EXPECT_STREQ(log.path().c_str(), t.m_szTraceFileName);
            // The macro fills the first %s with the line prefix, which ends in SCLSO. With tracing
            // off the same call must do nothing, so it is made for every row.
            TRACE_LINE(t, "%s: plain\n");
        }
        // Off: no file is even created.
        EXPECT_EQ(c.on, log.exists());
        if (c.on) {
            EXPECT_EQ(1, count_of(log.read(), "SCLSO: plain\n"));
        }
    }
}

TEST(TraceSwitch, TraceAllVariableFollowsTheSameRule) {
    for (const SwitchCase& c : kSwitchCases) {
        if (c.value && !*c.value) continue;
        SCOPED_TRACE("VARN_OPOS_TRACE_ALL=" + case_name(c.value));
        TraceEnv env;
        TempLog log("all");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        // Held on for all rows, so that only the second variable decides whether the verbose line
        // appears.
        set_env("VARN_OPOS_TRACE", "on");
        set_env("VARN_OPOS_TRACE_ALL", c.value);
        {
            CTraceLog t;
            t.InitTrace();
            ASSERT_NE(nullptr, t.m_pTraceFile);
            EXPECT_EQ(c.on ? 1 : 0, t.m_bTraceAll);
            TRACE_VERBOSE(t, "%s: verbose\n");
        }
        EXPECT_EQ(c.on ? 1 : 0, count_of(log.read(), "SCLSO: verbose\n"));
    }
}

TEST(TraceSwitch, TraceAllWithoutTraceWritesNothing) {
    TraceEnv env;
    TempLog log("allonly");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    // The value passes the switch rule, yet it only raises the level of detail: opening the file
    // is left to VARN_OPOS_TRACE.
    set_env("VARN_OPOS_TRACE_ALL", "ON");
    {
        CTraceLog t;
        t.InitTrace();
        EXPECT_EQ(nullptr, t.m_pTraceFile);
        EXPECT_EQ(1, t.m_bTraceAll);  // set, but without a log it shows nowhere
        TRACE_LINE(t, "%s: plain\n");
        TRACE_VERBOSE(t, "%s: verbose\n");
    }
    EXPECT_FALSE(log.exists());
}

// The variables as the application sets them: through the runtime library
// (_putenv, as a C or C++ program does) or through the Windows API alone
// (SetEnvironmentVariable, as a .NET or VB6 program does).
TEST(TraceSwitch, VariablesAreReadFromTheProcessEnvironment) {
    struct Route {
        const char* name;
        void (*set)(const char* name, const char* value);
    };
    // _putenv_s changes the runtime library's copy and the process environment,
    // SetEnvironmentVariableA only the latter. The second route therefore passes only if InitTrace
    // looks at the process environment. Lambdas without captures convert to the plain function
    // pointer in Route.
    const Route routes[] = {
        {"_putenv", [](const char* n, const char* v) { _putenv_s(n, v); }},
        {"SetEnvironmentVariableA", [](const char* n, const char* v) { ::SetEnvironmentVariableA(n, v); }},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        // Clears and restores through both interfaces, so nothing set by the first route is left
        // to help the second.
        TraceEnv env;
        TempLog log("route");
        r.set("VARN_OPOS_LOG_FILE", log.path().c_str());
        r.set("VARN_OPOS_TRACE", "abc,ON:SCLSO");
        r.set("VARN_OPOS_TRACE_ALL", "on");
        r.set("VARN_OPOS_FLUSH", "off");
        CTraceLog t;
        t.InitTrace();
        EXPECT_STREQ(log.path().c_str(), t.m_szTraceFileName);
        ASSERT_NE(nullptr, t.m_pTraceFile);
        EXPECT_EQ(1, t.m_bTraceAll);
        TRACE_VERBOSE(t, "%s: verbose\n");
        // Holds only because the line is far shorter than the stream's buffer; a full buffer would
        // be written out before the close.
        EXPECT_EQ(0, count_of(log.read(), "SCLSO: verbose\n")) << "VARN_OPOS_FLUSH=off: buffered until closed";
        t.CloseTrace();
        EXPECT_EQ(1, count_of(log.read(), "SCLSO: verbose\n"));
    }
}

// --- Lines and the file ---------------------------------------------------------

TEST(TraceLog, PlainLinesAlwaysVerboseLinesOnlyWithTraceAll) {
    struct Case {
        const char* all;
        bool verbose;
    } cases[] = {{nullptr, false}, {"ON", true}, {"on:sclso", true}, {"On", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("VARN_OPOS_TRACE_ALL=" + case_name(c.all));
        TraceEnv env;
        TempLog log("lines");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", "ON");
        set_env("VARN_OPOS_TRACE_ALL", c.all);
        {
            CTraceLog t;
            t.InitTrace();
            ASSERT_NE(nullptr, t.m_pTraceFile);
            TRACE_LINE(t, "%s: plain %d\n", 1);
            TRACE_VERBOSE(t, "%s: verbose %d\n", 2);
            TRACE_LINE(t, "%s: plain %s\n", "end");
        }
        const std::string text = log.read();
        // The leading space pins the gap between the thread id and SCLSO in the prefix.
        EXPECT_EQ(1, count_of(text, " SCLSO: plain 1\n"));
        EXPECT_EQ(1, count_of(text, " SCLSO: plain end\n"));
        EXPECT_EQ(c.verbose ? 1 : 0, count_of(text, " SCLSO: verbose 2\n"));
        // Counting the line feeds catches stray lines that the searches above would miss: two
        // plain lines, and a third when the verbose one is on.
        EXPECT_EQ(c.verbose ? 3 : 2, count_of(text, "\n"));
    }
}

TEST(TraceLog, LinesHaveThePrefixAColonAndTheMessage) {
    TraceEnv env;
    TempLog log("format");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    set_env("VARN_OPOS_TRACE", "on");
    {
        CTraceLog t;
        t.InitTrace();
        ASSERT_NE(nullptr, t.m_pTraceFile);
        TRACE_LINE(t, "%s: Close entered\n");
    }
    // The pattern covers the whole file, so it also proves that a single line was written. Process
    // and thread ids have at least two hex digits and grow as needed.
    const std::regex line(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{3} P[0-9a-f]{2,}/T[0-9a-f]{2,} SCLSO: Close entered\n$)");
    const std::string text = log.read();
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(TraceLog, AppendsAcrossRuns) {
    TraceEnv env;
    TempLog log("append");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    set_env("VARN_OPOS_TRACE", "on");
    // Each round builds its own log object on the same file, as two runs of a program one after
    // the other would.
    for (int run = 1; run <= 2; ++run) {
        CTraceLog t;
        t.InitTrace();
        ASSERT_NE(nullptr, t.m_pTraceFile);
        TRACE_LINE(t, "%s: run %d\n", run);
        t.CloseTrace();
        EXPECT_EQ(nullptr, t.m_pTraceFile);
        TRACE_LINE(t, "%s: after close %d\n", run);  // the stream is gone: nothing written
    }
    const std::string text = log.read();
    EXPECT_EQ(1, count_of(text, "SCLSO: run 1\n"));
    EXPECT_EQ(1, count_of(text, "SCLSO: run 2\n"));
    // The first run's text must still stand ahead of the second's, which rules out a stream that
    // writes from the start of the file.
    EXPECT_LT(text.find("run 1"), text.find("run 2"));
    EXPECT_EQ(0, count_of(text, "after close"));
}

TEST(TraceLog, AppendsToAnExistingFileWithoutTruncating) {
    TraceEnv env;
    TempLog log("existing");
    {
        // Binary mode stores the line feed as it is; the trace stream's own lines end in CR LF,
        // and read() brings both to the same form.
        std::ofstream f(log.path(), std::ios::binary);
        f << "earlier line\n";
    }
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    set_env("VARN_OPOS_TRACE", "on");
    {
        CTraceLog t;
        t.InitTrace();
        TRACE_LINE(t, "%s: new line\n");
    }
    const std::string text = log.read();
    // Position 0 shows that the old content is still at the front, neither truncated nor
    // overwritten.
    EXPECT_EQ(0u, text.find("earlier line\n"));
    EXPECT_EQ(1, count_of(text, "SCLSO: new line\n"));
}

// A line longer than any fixed buffer (a long DisplayText text or device
// name) reaches the file whole, with its end and its line feed.
TEST(TraceLog, LongLinesAreWrittenWhole) {
    // Measured rather than fixed, because the number of id digits varies between processes and
    // threads. It stays the same for this thread, as the date and time have fixed widths.
    const std::size_t prefix = strlen(CTraceLog::TracePrefix().text);
    // The first four lengths step across 1024, where an off-by-one in a buffer of that size would
    // show; the last two are far beyond it. Each length includes the line feed.
    for (std::size_t length : {1022u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
        SCOPED_TRACE("line of " + std::to_string(length) + " characters");
        TraceEnv env;
        TempLog log("long");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", "on");
        // prefix, ": ", the text, "|end" and the line feed
        const std::string text(length - prefix - 2 - 4 - 1, 'x');
        {
            CTraceLog t;
            t.InitTrace();
            ASSERT_NE(nullptr, t.m_pTraceFile);
            TRACE_LINE(t, "%s: %s|end\n", text.c_str());
            // A second, short line shows that the long one ended properly and did not disturb what
            // follows.
            TRACE_LINE(t, "%s: next\n");
        }
        const std::string file = log.read();
        const std::size_t first = file.find('\n');
        ASSERT_NE(std::string::npos, first);
        // The position of the line feed plus one is the line's full length. With a prefix of 40
        // and a length of 1024 the text has 977 characters: 40 + 2 + 977 + 4 + 1 = 1024.
        EXPECT_EQ(length, first + 1);
        // The match has to begin right where the prefix ends, and it includes the end mark, so
        // neither a cut nor a gap in the middle gets through.
        EXPECT_EQ(prefix, file.find(": " + text + "|end\n")) << file.substr(prefix, 80) << "...";
        EXPECT_EQ(1, count_of(file, "SCLSO: next\n"));
        EXPECT_EQ(2, count_of(file, "\n"));
    }
}

// An address above the 32-bit range, where pointers have one, and its text.
#if defined(_WIN64)
const uintptr_t kFarAddress = 0x123456789abcdef0ull;
// Printed through a 32-bit conversion, this address would come out as 0x9abcdef0 and fail the
// comparison.
const char kFarText[] = "0x123456789abcdef0";
#else
// The top bit is set, so an address treated as a signed number would show up as negative or
// widened.
const uintptr_t kFarAddress = 0x89abcdefu;
const char kFarText[] = "0x89abcdef";
#endif

// Addresses and handles are printed with all their digits; the 32-bit lines
// read as they always have.
TEST(TraceLog, AddressesArePrintedWhole) {
    struct Case {
        uintptr_t address;
        // The short rows fix the other side of the format: no padding with zeros, and a null
        // address still reads 0x0.
        const char* text;
    } cases[] = {{kFarAddress, kFarText}, {0, "0x0"}, {0x1f4, "0x1f4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TraceEnv env;
        TempLog log("addr");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", "on");
        {
            CTraceLog t;
            t.InitTrace();
            ASSERT_NE(nullptr, t.m_pTraceFile);
            // The 0x is literal text in the format because printf's # flag would leave it out for
            // zero. TRACE_ADDR and TraceAddress belong together: the conversion has to match the
            // width of the argument.
            TRACE_LINE(t, "%s: at 0x%" TRACE_ADDR "\n", TraceAddress(reinterpret_cast<const void*>(c.address)));
        }
        EXPECT_EQ(1, count_of(log.read(), std::string("SCLSO: at ") + c.text + "\n"));
    }
}

TEST(TraceLog, UnopenablePathLeavesTracingOffQuietly) {
    TraceEnv env;
    // The folder does not exist, and opening a file for appending creates the file but not its
    // folder, so the open fails.
    const std::string path = temp_dir() + "vt_no_such_dir_" + std::to_string(::GetCurrentProcessId()) + "\\log.txt";
    set_env("VARN_OPOS_LOG_FILE", path.c_str());
    set_env("VARN_OPOS_TRACE", "on");
    // On as well, so that the verbose call below gets past its own switch and meets the missing
    // stream.
    set_env("VARN_OPOS_TRACE_ALL", "on");
    CTraceLog t;
    t.InitTrace();
    EXPECT_EQ(nullptr, t.m_pTraceFile);
    EXPECT_STREQ(path.c_str(), t.m_szTraceFileName);
    TRACE_LINE(t, "%s: nowhere\n");
    TRACE_VERBOSE(t, "%s: nowhere either\n");
    // Closing a log that was not opened has to be harmless too.
    t.CloseTrace();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(path.c_str()));
}

TEST(TraceLog, DefaultFileNameWhenUnset) {
    TraceEnv env;  // VARN_OPOS_TRACE unset: nothing opened, nothing created
    CTraceLog t;
    t.InitTrace();
    EXPECT_STREQ("c:\\varnopos.log", t.m_szTraceFileName);
    EXPECT_EQ(nullptr, t.m_pTraceFile);
}

// A folder whose path plus a file name gives exactly the wanted length.
class LongNameDir {
public:
    LongNameDir() {
        m_dir = temp_dir() + "vt_long_" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryA(m_dir.c_str(), nullptr);
    }
    ~LongNameDir() {
        // The files go first because RemoveDirectoryA removes only an empty folder. Names that
        // were handed out but not created are in the list as well; deleting those simply fails.
        for (const std::string& f : m_files) ::DeleteFileA(f.c_str());
        ::RemoveDirectoryA(m_dir.c_str());
    }
    // A path of exactly n characters inside the folder.
    std::string path_of_length(std::size_t n) {
        std::string p = m_dir + "\\";
        // The wanted length must be greater than the folder path with its backslash, or the
        // unsigned subtraction wraps around. With a folder part of 40 characters, a length of 255
        // adds 215 times x.
        p += std::string(n - p.size(), 'x');
        m_files.push_back(p);
        return p;
    }

private:
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST(TraceLog, NameOf255CharactersIsUsed) {
    TraceEnv env;
    LongNameDir dir;
    // With its terminator this name takes 256 bytes; one character more is already refused in the
    // next test.
    const std::string path = dir.path_of_length(255);
    set_env("VARN_OPOS_LOG_FILE", path.c_str());
    set_env("VARN_OPOS_TRACE", "on");
    CTraceLog t;
    t.InitTrace();
    EXPECT_STREQ(path.c_str(), t.m_szTraceFileName);
    ASSERT_NE(nullptr, t.m_pTraceFile);
    t.CloseTrace();
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(path.c_str()));
}

TEST(TraceLog, NameOf256OrMoreCharactersLeavesTracingOffNotCut) {
    // Names of 256 and 257 characters are still below MAX_PATH, so Windows could open them and the
    // refusal has to come from the log itself.
    for (std::size_t n : {256u, 257u, 300u}) {
        SCOPED_TRACE("length " + std::to_string(n));
        TraceEnv env;
        LongNameDir dir;
        const std::string path = dir.path_of_length(n);
        // This is the name a copy cut to 255 characters would leave. It is looked for at the end,
        // since writing to a file nobody asked for would be worse than no trace.
        const std::string cut = path.substr(0, 255);
        set_env("VARN_OPOS_LOG_FILE", path.c_str());
        set_env("VARN_OPOS_TRACE", "on");
        CTraceLog t;
        t.InitTrace();
        EXPECT_EQ(nullptr, t.m_pTraceFile);
        EXPECT_LT(strlen(t.m_szTraceFileName), sizeof t.m_szTraceFileName);  // zero-terminated in its array
        TRACE_LINE(t, "%s: nowhere\n");
        t.CloseTrace();
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(cut.c_str())) << "the cut name was opened";
    }
}

// --- Buffering -------------------------------------------------------------------

TEST(TraceFlush, UnbufferedUnlessOffOrOFF) {
    // Only the exact words off and OFF turn on buffering. Mixed case, a trailing blank, other
    // words and an unset variable all leave each line written at once.
    const char* values[] = {nullptr, "Off", "oFF", "on", "0", "anything", "off "};
    for (const char* v : values) {
        SCOPED_TRACE("VARN_OPOS_FLUSH=" + case_name(v));
        TraceEnv env;
        TempLog log("flush");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", "on");
        set_env("VARN_OPOS_FLUSH", v);
        CTraceLog t;
        t.InitTrace();
        ASSERT_NE(nullptr, t.m_pTraceFile);
        TRACE_LINE(t, "%s: at once\n");
        // In the file before the stream is closed or flushed.
        EXPECT_EQ(1, count_of(log.read(), "SCLSO: at once\n"));
        t.CloseTrace();
    }
}

TEST(TraceFlush, OffKeepsTheDefaultBuffering) {
    for (const char* v : {"off", "OFF"}) {
        SCOPED_TRACE(std::string("VARN_OPOS_FLUSH=") + v);
        TraceEnv env;
        TempLog log("buffered");
        set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
        set_env("VARN_OPOS_TRACE", "on");
        set_env("VARN_OPOS_FLUSH", v);
        CTraceLog t;
        t.InitTrace();
        ASSERT_NE(nullptr, t.m_pTraceFile);
        TRACE_LINE(t, "%s: buffered\n");
        // A short line waits in the stream's buffer until the stream closes.
        EXPECT_EQ(0, count_of(log.read(), "SCLSO: buffered\n"));
        t.CloseTrace();
        // The same line turns up after the close, so it was held back and not lost.
        EXPECT_EQ(1, count_of(log.read(), "SCLSO: buffered\n"));
    }
}

// --- The prefix --------------------------------------------------------------------

std::string hex(unsigned long v) {
    char buf[16];
    // Has to print as the prefix does: at least two lowercase digits, so 12 gives 0c and 420 gives
    // 1a4.
    snprintf(buf, sizeof buf, "%02lx", v);
    return buf;
}

TEST(TracePrefix, HasTheDocumentedFormat) {
    const std::regex format(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{3} P[0-9a-f]{2,}/T[0-9a-f]{2,} SCLSO$)");
    const std::string p = CTraceLog::TracePrefix().text;
    EXPECT_TRUE(std::regex_match(p, format)) << p;
    // The longest prefix: 21 characters of date and time, a space, P with 8 hex digits, /T with 8
    // more, and " SCLSO" make 21 + 1 + 9 + 10 + 6 = 47.
    EXPECT_LE(p.size(), 47u);
}

TEST(TracePrefix, NamesThisProcessAndThread) {
    // Not tied to the start of the text, so the date and time are left to the other tests; the two
    // groups pick out the ids.
    const std::regex ids(R"( P([0-9a-f]+)/T([0-9a-f]+) SCLSO$)");
    const std::string p = CTraceLog::TracePrefix().text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p, m, ids)) << p;
    EXPECT_EQ(hex(::GetCurrentProcessId()), m[1].str());
    EXPECT_EQ(hex(::GetCurrentThreadId()), m[2].str());
}

TEST(TracePrefix, DateAndTimeAreTheLocalTime) {
    // The clock is read before and after the prefix is built, so the prefix's own time has to fall
    // between the two.
    SYSTEMTIME before, after;
    ::GetLocalTime(&before);
    const std::string p = CTraceLog::TracePrefix().text;
    ::GetLocalTime(&after);
    // Past midnight the count of milliseconds starts again from 0 and the date differs, so neither
    // comparison below would mean anything.
    if (before.wDay != after.wDay) GTEST_SKIP() << "midnight passed during the test";
    char date[16];
    snprintf(date, sizeof date, "%04d%02d%02d ", before.wYear, before.wMonth, before.wDay);
    EXPECT_EQ(0u, p.find(date)) << p;
    // The fields sit at fixed positions: eight digits of date and a space put the hour at 9, the
    // minute at 12, the second at 15 and the milliseconds at 18.
    const int h = std::stoi(p.substr(9, 2)), mi = std::stoi(p.substr(12, 2)), s = std::stoi(p.substr(15, 2));
    const int ms = std::stoi(p.substr(18, 3));
    // Milliseconds since midnight, so that one comparison covers all four fields: 01:02:03.004
    // gives 3723004.
    const long t = ((h * 60L + mi) * 60 + s) * 1000 + ms;
    const long lo = ((before.wHour * 60L + before.wMinute) * 60 + before.wSecond) * 1000 + before.wMilliseconds;
    const long hi = ((after.wHour * 60L + after.wMinute) * 60 + after.wSecond) * 1000 + after.wMilliseconds;
    EXPECT_GE(t, lo - 1000) << p;  // the clocks may round differently
    EXPECT_LE(t, hi + 1000) << p;
}

TEST(TracePrefix, IsBuiltPerThread) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    // The threads count their mismatches here and the test checks the sum once they have ended,
    // which keeps 8000 calls from each reporting on their own.
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Worked out inside the thread, since the id must be that of the thread that asks for
            // the prefix.
            const std::string own = "/T" + hex(::GetCurrentThreadId()) + " SCLSO";
            while (!go) std::this_thread::yield();
            for (int n = 0; n < kCalls; ++n) {
                const TracePrefixText p = CTraceLog::TracePrefix();
                const std::string s(p.text);
                // The length is compared first because the subtraction after it is unsigned and
                // would wrap for a text shorter than the expected ending.
                if (s.size() < own.size() || s.compare(s.size() - own.size(), own.size(), own) != 0) ++wrong;
            }
        });
    }
    // The threads spin until this point, so that their calls overlap instead of running one thread
    // after another.
    go = true;
    // Joined before the count is read, and before the locals that the threads refer to go out of
    // scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

// --- A service object's lines ----------------------------------------------------------

TEST(TraceScale, ConstructorPropertyReadAndDestructorAreTraced) {
    TraceEnv env;
    TempLog log("scale");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    set_env("VARN_OPOS_TRACE", "on");

    // Created only after the variables are set, because the constructor already writes the first
    // line.
    CScale* scale = new CScale();
    ASSERT_NE(nullptr, scale->m_pTraceFile);
    EXPECT_EQ(1007600, scale->GetPropertyNumber(8));
    // A count of 0 means that the object has deleted itself, so there is no delete here and the
    // pointer must not be used again. The Destructor line expected below depends on it.
    EXPECT_EQ(0u, scale->ExternalRelease());

    const std::string text = log.read();
    // This thread's id is built into the pattern in place of a general one, so each line has to
    // come from the thread that made the calls.
    const std::string prefix = R"(\d{8} \d{2}:\d{2}:\d{2}\.\d{3} P[0-9a-f]{2,}/T)" + hex(::GetCurrentThreadId()) +
                               " SCLSO: ";
    // Describes the entire file: four lines in this order and nothing else. VARN_OPOS_TRACE_ALL
    // stays unset, so verbose lines would break the match.
    const std::regex expected("^" + prefix + "Constructor\n" + prefix + R"(GetPropertyNumber\(8\) entered\n)" +
                              prefix + R"(GetPropertyNumber\(8\) returning, value=1007600\n)" + prefix +
                              "Destructor\n$");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The event window's lines that print its service object and a record.
TEST(TraceScale, EventWindowLinesPrintAddressesWhole) {
    TraceEnv env;
    TempLog log("window");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    set_env("VARN_OPOS_TRACE", "on");
    set_env("VARN_OPOS_TRACE_ALL", "on");
    // Neither address is dereferenced: the window has no service object
    // when the command comes, so it takes no record.
    auto* window = new CEventInterface(reinterpret_cast<CEventSink*>(kFarAddress));
    // Must come before the message is sent: the sink's address is made up, and a window still
    // attached to it could try to use it.
    window->DetachSink();
    ASSERT_NE(nullptr, window->CreateHiddenWindow());
    ::SendMessageA(window->m_hWnd, WM_COMMAND, ADD_EVENT_TO_QUEUE, static_cast<LPARAM>(kFarAddress));
    window->DestroyWindow();  // deletes the object

    const std::string text = log.read();
    // The counts of 1 require the full text of each address, so a line with only its lower half
    // would not be found.
    EXPECT_EQ(1, count_of(text, std::string("SCLSO: CEventInterface(") + kFarText + ") created\n")) << text;
    EXPECT_EQ(1, count_of(text, std::string("SCLSO: ADD_EVENT_TO_QUEUE: Event=") + kFarText + "\n")) << text;
}

TEST(TraceScale, NothingIsWrittenWhenOff) {
    TraceEnv env;
    TempLog log("scaleoff");
    set_env("VARN_OPOS_LOG_FILE", log.path().c_str());
    // Mixed case is not a valid switch, so the variable is set and tracing still stays off; the
    // valid TRACE_ALL value beside it must not open the log either.
    set_env("VARN_OPOS_TRACE", "On");
    set_env("VARN_OPOS_TRACE_ALL", "ON");
    CScale* scale = new CScale();
    EXPECT_EQ(nullptr, scale->m_pTraceFile);
    // Exercises the property read and the destructor without a stream, the same paths that write
    // lines in the first test of this group.
    scale->GetPropertyNumber(8);
    scale->ExternalRelease();
    EXPECT_FALSE(log.exists());
}

}  // namespace
