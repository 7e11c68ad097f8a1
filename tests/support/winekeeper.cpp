// Keeps one hidden window alive for the length of a test run, so that Wine's
// desktop process is started once, with closed pipes, instead of by the
// first test that creates a window (which would hand it the test runner's
// output pipe and make the runner wait for it).
#include <windows.h>

int main() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"WineKeeper";
    ::RegisterClassW(&wc);
    ::CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}
