// scaletest.exe: the scale test window for technicians.
//   scaletest [NAME] [--open] [--claim] [--enable] [--live]
// opens the window with the scale NAME chosen and, as the options ask,
// opened, claimed, enabled and kept live, so that a shortcut opens
// a scale ready to watch. --dump FILE is for the window's own test: the
// command kIdTestDump (ids.h) then writes every text the window shows to FILE.
#include "ids.h"
#include "options.h"
#include "window.h"
#include <commctrl.h>
#include <objbase.h>
#include <cstdio>

namespace {

const char kUsage[] =
    "usage: scaletest [NAME] [--open] [--claim] [--enable] [--live]\n"
    "Opens the scale test window with the scale NAME chosen.\n"
    "  --open      open the scale\n"
    "  --claim     open and claim it\n"
    "  --enable    open, claim and enable it\n"
    "  --live      keep the weight live (with --enable: power notification on too): by\n"
    "              weight-status events where the level has them (StatusNotify), else\n"
    "              by repeated reads\n";

void say(const char* text, bool error) {
    std::fputs(text, error ? stderr : stdout);
    std::fflush(error ? stderr : stdout);
    ::MessageBoxA(nullptr, text, "Scale test", MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

void dpi_aware() {
    HMODULE user = ::GetModuleHandleW(L"user32.dll");
    using ContextFn = BOOL(WINAPI*)(HANDLE);
    auto ctx = reinterpret_cast<ContextFn>(reinterpret_cast<void*>(::GetProcAddress(user, "SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (ctx && ctx(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
    ::SetProcessDPIAware();
}

}  // namespace

int main(int argc, char** argv) {
    scaletool::Options opts;
    std::string why;
    const std::vector<scaletool::OptionSpec> specs = {{"open", false}, {"claim", false}, {"enable", false},
                                                      {"live", false}, {"dump", true},   {"help", false}};
    if (!opts.Parse(argc, argv, 1, specs, &why)) {
        say((why + "\n\n" + kUsage).c_str(), true);
        return 1;
    }
    if (opts.Has("help")) {
        say(kUsage, false);
        return 0;
    }
    if (opts.Positional().size() > 1) {
        say(("unexpected argument '" + opts.Positional()[1] + "'\n\n" + kUsage).c_str(), true);
        return 1;
    }
    scaletest::Settings s;
    if (!opts.Positional().empty()) s.device = opts.Positional()[0];
    s.enable = opts.Has("enable");
    s.claim = s.enable || opts.Has("claim");
    s.open = s.claim || opts.Has("open");
    s.live = opts.Has("live");
    if ((s.open || s.live) && s.device.empty()) {
        say(("the scale's name is missing\n\n" + std::string(kUsage)).c_str(), true);
        return 1;
    }
    if (opts.Has("dump")) {
        std::string d = opts.Value("dump");
        s.dumpFile.assign(d.begin(), d.end());
    }

    dpi_aware();
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&icc);
    int status = 0;
    {
        scaletest::MainWindow window(s);
        if (!window.Create(SW_SHOWNORMAL)) {
            say("the window cannot be created", true);
            status = 2;
        } else {
            MSG msg;
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (window.PreTranslate(&msg)) continue;
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
    }
    if (SUCCEEDED(hr)) ::CoUninitialize();
    return status;
}
