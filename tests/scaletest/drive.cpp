// Drives a running scale test window by messages, the way a technician's
// clicks reach it, and checks what it shows. One step per run:
//   drive wait-window SECONDS          the window exists
//   drive click CONTROL                a button or check box is clicked
//   drive set CONTROL TEXT             an edit field gets TEXT
//   drive expect CONTROL REGEX [S]     the control's text matches within S seconds
//   drive expect-dump FILE REGEX [S]   the window's texts (written to FILE by its
//                                      test hook) match REGEX within S seconds
//   drive expect-focus CONTROL [S]     the keyboard focus is on CONTROL within S seconds
//   drive key KEY                      KEY (Tab, Return, Space, or Alt+letter) is pressed
//                                      on the focused control
//   drive rect                         prints the window's x y width height
//   drive close [S]                    closes the window and waits for it to go
// Exit status 0 when the step held; otherwise the reason is on stderr.
#include "ids.h"
#include "wide.h"
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace scaletest;

namespace {

struct Named {
    const char* name;
    int id;
};
const Named kControls[] = {
    {"Device", kIdDevice},           {"DeviceInfo", kIdDeviceInfo},   {"Reload", kIdReloadDevices},
    {"Open", kIdOpen},               {"Close", kIdClose},             {"Claim", kIdClaim},
    {"ClaimTimeout", kIdClaimTimeout}, {"Release", kIdRelease},       {"ReadWeight", kIdReadWeight},
    {"ReadTimeout", kIdReadTimeout}, {"ZeroScale", kIdZeroScale},     {"ClearInput", kIdClearInput},
    {"CheckHealth", kIdCheckHealth}, {"DirectIO", kIdDirectIO},       {"DioCommand", kIdDioCommand},
    {"DioData", kIdDioData},         {"DioString", kIdDioString},     {"DeviceEnabled", kIdDeviceEnabled},
    {"DataEventEnabled", kIdDataEventEnabled}, {"AsyncMode", kIdAsyncMode}, {"FreezeEvents", kIdFreezeEvents},
    {"PowerNotify", kIdPowerNotify}, {"AutoDisable", kIdAutoDisable}, {"Live", kIdLive},
    {"StatusNotify", kIdStatusNotify}, {"ZeroValid", kIdZeroValid},
    {"Weight", kIdWeight},           {"State", kIdWeightState},       {"Result", kIdResult},
    {"ClearLog", kIdClearLog},
};

int fail(const std::string& why) {
    std::fprintf(stderr, "drive: %s\n", why.c_str());
    return 1;
}

HWND find_window() { return ::FindWindowW(kWindowClass, nullptr); }

bool control(const char* name, HWND* out, int* id) {
    HWND w = find_window();
    for (const Named& n : kControls)
        if (std::string(n.name) == name) {
            *id = n.id;
            *out = w ? ::GetDlgItem(w, n.id) : nullptr;
            return *out != nullptr;
        }
    return false;
}

// WM_GETTEXT across processes; a window that does not answer within 5 s is an error.
bool text_of(HWND w, std::string* out) {
    DWORD_PTR len = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return false;
    std::wstring t(len + 1, L'\0');
    DWORD_PTR got = 0;
    if (!::SendMessageTimeoutW(w, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(&t[0]), SMTO_ABORTIFHUNG, 5000, &got))
        return false;
    t.resize(got);
    *out = Narrow(t);
    return true;
}

bool read_file(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

// Polls get() until its text matches re or the time is up: the window
// changes on its own threads, so every check is a wait with a limit.
template <class Get>
int expect(Get get, const std::string& what, const std::string& pattern, double seconds) {
    std::regex re(pattern, std::regex::ECMAScript | std::regex::multiline);
    ULONGLONG start = ::GetTickCount64(), limit = static_cast<ULONGLONG>(seconds * 1000);
    std::string text;
    for (;;) {
        bool ok = get(&text);
        if (ok && std::regex_search(text, re)) {
            std::printf("drive: %s matched /%s/ after %llu ms\n", what.c_str(), pattern.c_str(),
                        ::GetTickCount64() - start);
            return 0;
        }
        if (::GetTickCount64() - start > limit)
            return fail(what + " did not match /" + pattern + "/ within " + std::to_string(seconds) + " s; it shows:\n" +
                        (ok ? text : std::string("(no answer)")));
        ::Sleep(50);
    }
}

// The control with the keyboard focus in the window's thread.
HWND focus_of(HWND main) {
    GUITHREADINFO gti = {sizeof gti};
    DWORD tid = ::GetWindowThreadProcessId(main, nullptr);
    return ::GetGUIThreadInfo(tid, &gti) ? gti.hwndFocus : nullptr;
}

const char* name_of(int id) {
    for (const Named& n : kControls)
        if (n.id == id) return n.name;
    return "(none)";
}

// Posts the key's messages as the keyboard would; the window's message loop
// turns them into navigation and clicks.
int press(HWND main, const std::string& key) {
    HWND target = focus_of(main);
    if (!target) return fail("no control has the keyboard focus");
    if (key.size() == 5 && key.compare(0, 4, "Alt+") == 0) {
        // The menu character: bit 29 says Alt is down.
        ::PostMessageW(target, WM_SYSCHAR, static_cast<WPARAM>(key[4]), static_cast<LPARAM>(1 | (1 << 29)));
        return 0;
    }
    UINT vk = key == "Tab" ? VK_TAB : key == "Return" ? VK_RETURN : key == "Space" ? VK_SPACE : 0;
    if (!vk) return fail("unknown key " + key);
    UINT scan = ::MapVirtualKeyW(vk, 0);
    ::PostMessageW(target, WM_KEYDOWN, vk, static_cast<LPARAM>(1 | (scan << 16)));
    if (vk == VK_SPACE) ::PostMessageW(target, WM_CHAR, L' ', static_cast<LPARAM>(1 | (scan << 16)));
    ::PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(1 | (scan << 16) | (3u << 30)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("no step given");
    const std::string step = argv[1];
    if (step == "wait-window") {
        double seconds = argc > 2 ? std::atof(argv[2]) : 60;
        ULONGLONG start = ::GetTickCount64();
        while (!find_window()) {
            if (::GetTickCount64() - start > static_cast<ULONGLONG>(seconds * 1000))
                return fail("no scale test window within " + std::to_string(seconds) + " s");
            ::Sleep(100);
        }
        return 0;
    }
    HWND main = find_window();
    if (!main) return fail("no scale test window is running");
    if (step == "click" && argc == 3) {
        HWND w;
        int id;
        if (!control(argv[2], &w, &id)) return fail(std::string("no control ") + argv[2]);
        DWORD_PTR r;
        // The click as the button reports it to its parent.
        if (!::SendMessageTimeoutW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(w),
                                   SMTO_ABORTIFHUNG, 5000, &r))
            return fail("the window did not take the click within 5 s");
        return 0;
    }
    if (step == "set" && argc == 4) {
        HWND w;
        int id;
        if (!control(argv[2], &w, &id)) return fail(std::string("no control ") + argv[2]);
        std::string t = argv[3];
        std::wstring wt(t.begin(), t.end());
        DWORD_PTR r;
        if (!::SendMessageTimeoutW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wt.c_str()), SMTO_ABORTIFHUNG, 5000, &r))
            return fail("the control did not take the text");
        return 0;
    }
    if (step == "expect" && (argc == 4 || argc == 5)) {
        HWND w;
        int id;
        if (!control(argv[2], &w, &id)) return fail(std::string("no control ") + argv[2]);
        return expect([w](std::string* t) { return text_of(w, t); }, argv[2], argv[3], argc == 5 ? std::atof(argv[4]) : 20);
    }
    if (step == "expect-dump" && (argc == 4 || argc == 5)) {
        const std::string path = argv[2];
        auto get = [main, &path](std::string* t) {
            ::DeleteFileA(path.c_str());
            DWORD_PTR r;
            if (!::SendMessageTimeoutW(main, WM_COMMAND, MAKEWPARAM(kIdTestDump, 0), 0, SMTO_ABORTIFHUNG, 5000, &r))
                return false;
            return read_file(path, t);
        };
        return expect(get, "the window's texts", argv[3], argc == 5 ? std::atof(argv[4]) : 20);
    }
    if (step == "expect-focus" && (argc == 3 || argc == 4)) {
        auto get = [main](std::string* t) {
            *t = name_of(::GetDlgCtrlID(focus_of(main)));
            return true;
        };
        return expect(get, "the focus", std::string("^") + argv[2] + "$", argc == 4 ? std::atof(argv[3]) : 20);
    }
    if (step == "key" && argc == 3) return press(main, argv[2]);
    if (step == "rect") {
        RECT r;
        if (!::GetWindowRect(main, &r)) return fail("no window rectangle");
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    if (step == "close") {
        double seconds = argc > 2 ? std::atof(argv[2]) : 30;
        ::PostMessageW(main, WM_CLOSE, 0, 0);
        ULONGLONG start = ::GetTickCount64();
        while (::IsWindow(main)) {
            if (::GetTickCount64() - start > static_cast<ULONGLONG>(seconds * 1000))
                return fail("the window is still there " + std::to_string(seconds) + " s after WM_CLOSE");
            ::Sleep(50);
        }
        return 0;
    }
    return fail("unknown step or wrong arguments: " + step);
}
