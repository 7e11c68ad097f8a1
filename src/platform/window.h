// A hidden, never-shown window owned by the thread that creates it. Derived
// classes handle messages in WindowProc and WM_COMMAND in OnCommand; the
// object learns of its window's end through PostNcDestroy.
#pragma once
#include <windows.h>

namespace plat {

class HiddenWindow {
public:
    HiddenWindow() noexcept = default;
    virtual ~HiddenWindow();
    HiddenWindow(const HiddenWindow&) = delete;
    HiddenWindow& operator=(const HiddenWindow&) = delete;

    // Creates the window at (x, y) with the given size, no parent, never shown.
    HWND CreateHidden(int x, int y, int width, int height);
    BOOL DestroyWindow();

    HWND m_hWnd = nullptr;  // owning thread only

protected:
    virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    // WM_COMMAND; return TRUE when handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // The window is gone; the object may delete itself here.
    virtual void PostNcDestroy() {}
    LRESULT Default(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    bool m_bDestroying = false;  // set by DestroyWindow; owning thread only
};

}  // namespace plat
