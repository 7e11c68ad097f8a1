// scalesim: the simulated scales' command-line panel.
#include "simulated/panel/commands.h"
#include <windows.h>
#include <shellapi.h>

int main() {
    // The wide command line, so that arguments are taken as typed.
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) {
        int n = ::WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
        if (n > 1) ::WideCharToMultiByte(CP_ACP, 0, argv[i], -1, &s[0], n, nullptr, nullptr);
        args.push_back(s);
    }
    if (argv) ::LocalFree(argv);
    const int rc = panel::Run(args, stdout, stderr);
    fflush(stdout);
    fflush(stderr);
    return rc;
}
