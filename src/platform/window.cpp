#include "window.h"
#include "module.h"

namespace plat {
namespace {
const wchar_t kClassName[] = L"VarnOposHiddenWindow";

ATOM register_class() {
    // Registered once per module; a second registration of the same class
    // answers ERROR_CLASS_ALREADY_EXISTS, which is fine.
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = ModuleInstance();
    wc.lpszClassName = kClassName;
    return ::RegisterClassW(&wc);
}
}  // namespace

HiddenWindow::~HiddenWindow() {
    if (m_hWnd) {
        HWND h = m_hWnd;
        ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
        m_hWnd = nullptr;
        ::DestroyWindow(h);
    }
}

HWND HiddenWindow::CreateHidden(int x, int y, int width, int height) {
    register_class();
    HWND h = ::CreateWindowExW(0, kClassName, nullptr, 0, x, y, width, height, nullptr, nullptr,
                               ModuleInstance(), nullptr);
    if (!h) return nullptr;
    m_hWnd = h;
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HiddenWindow::StaticProc));
    return h;
}

BOOL HiddenWindow::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    m_bDestroying = true;
    // On success the object may be gone (PostNcDestroy): nothing after it.
    if (::DestroyWindow(m_hWnd)) return TRUE;
    m_bDestroying = false;
    return FALSE;
}

LRESULT HiddenWindow::Default(UINT msg, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(m_hWnd, msg, wParam, lParam);
}

LRESULT HiddenWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COMMAND && OnCommand(wParam, lParam)) return 0;
    // Nothing outside closes this window: it lives as long as its owner says.
    if (msg == WM_CLOSE || msg == WM_QUIT) return 0;
    return Default(msg, wParam, lParam);
}

BOOL HiddenWindow::OnCommand(WPARAM, LPARAM) { return FALSE; }

LRESULT CALLBACK HiddenWindow::StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<HiddenWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        // Only the destruction this object asked for ends it: a WM_NCDESTROY
        // posted by anyone else would otherwise delete the object under its
        // owner's feet.
        if (!self->m_bDestroying) return 0;
        LRESULT r = ::DefWindowProcW(hwnd, msg, wParam, lParam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
        try { self->PostNcDestroy(); } catch (...) {}
        return r;
    }
    try {
        return self->WindowProc(msg, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

}  // namespace plat
