// A module that scalechild imports, so that the loader initialises it before
// and ends it after every module loaded later, the scale service object's
// among them. Armed, it keeps an ending process alive a while after the
// service object's module has given the claim back: the moment in which the
// device still counts that process as its holder.
#include <windows.h>

namespace {
volatile DWORD g_exitDelayMs = 0;
}  // namespace

extern "C" __declspec(dllexport) void SlowExitArm(DWORD ms) { g_exitDelayMs = ms; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // reserved is set when the process is ending (not on FreeLibrary).
    if (reason == DLL_PROCESS_DETACH && reserved && g_exitDelayMs) ::Sleep(g_exitDelayMs);
    return TRUE;
}
