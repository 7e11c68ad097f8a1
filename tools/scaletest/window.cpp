#include "window.h"
#include "ids.h"
#include "devicekey.h"
#include "oposnames.h"
#include "options.h"
#include "wide.h"
#include <commctrl.h>
#include <commdlg.h>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace scaletest {
namespace {

constexpr UINT kMsgReport = WM_APP + 10;
constexpr UINT_PTR kTimerBusy = 1;
constexpr std::size_t kMaxLogLines = 10000;
constexpr long kDefaultTimeout = 3000;

// The styles of the controls that take the focus.
constexpr DWORD kTab = WS_TABSTOP;
constexpr DWORD kButton = BS_PUSHBUTTON | kTab;
constexpr DWORD kCheck = BS_CHECKBOX | kTab;  // toggled by the device's answer, not by the click
constexpr DWORD kEdit = ES_AUTOHSCROLL | kTab;

// The check boxes and the property each one switches: checked at the value
// on, cleared at off. Those of later releases are usable only where the
// open service object's version has them.
struct Switch {
    int id;
    long index;
    const wchar_t* label;
    long Snapshot::*value;
    int width;
    long on = 1, off = 0;
    bool Snapshot::*usable = nullptr;  // null: always usable
};
const Switch kSwitches[] = {
    {kIdDeviceEnabled, PIDX_DeviceEnabled, L"Device&Enabled", &Snapshot::deviceEnabled, 112},
    {kIdDataEventEnabled, PIDX_DataEventEnabled, L"DataE&ventEnabled", &Snapshot::dataEventEnabled, 132},
    {kIdAsyncMode, PIDXScal_AsyncMode, L"&AsyncMode", &Snapshot::asyncMode, 100},
    {kIdFreezeEvents, PIDX_FreezeEvents, L"&FreezeEvents", &Snapshot::freezeEvents, 108},
    {kIdPowerNotify, PIDX_PowerNotify, L"&PowerNotify", &Snapshot::powerNotify, 104},
    {kIdAutoDisable, 10, L"AutoDisa&ble", &Snapshot::autoDisable, 100},
    {kIdStatusNotify, PIDXScal_StatusNotify, L"Status&Notify", &Snapshot::statusNotify, 104, SCAL_SN_ENABLED,
     SCAL_SN_DISABLED, &Snapshot::hasStatusNotify},
    {kIdZeroValid, PIDXScal_ZeroValid, L"ZeroValid", &Snapshot::zeroValid, 90, 1, 0, &Snapshot::hasZeroValid},
};

// Per-monitor DPI awareness where the system has it, system awareness otherwise.
UINT window_dpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static auto fn = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (fn && hwnd) {
        UINT d = fn(hwnd);
        if (d) return d;
    }
    HDC dc = ::GetDC(nullptr);
    int d = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ::ReleaseDC(nullptr, dc);
    return d > 0 ? static_cast<UINT>(d) : 96;
}

COLORREF state_colour(const std::string& state) {
    if (state == "stable" || state == "zero") return RGB(60, 230, 90);
    if (state == "overweight" || state == "over capacity" || state == "under zero" || state == "offline")
        return RGB(255, 90, 80);
    if (state == "closed" || state == "not claimed" || state == "not enabled") return RGB(160, 160, 170);
    return RGB(255, 200, 60);  // no stable weight, zeroing, waiting
}

}  // namespace

bool MainWindow::Create(int show) {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {sizeof wc};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc)) return false;
    UINT dpi = window_dpi(nullptr);
    m_hwnd = ::CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, L"Scale test", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                               CW_USEDEFAULT, CW_USEDEFAULT, ::MulDiv(1060, dpi, 96), ::MulDiv(740, dpi, 96), nullptr,
                               nullptr, inst, this);
    if (!m_hwnd) return false;
    ::ShowWindow(m_hwnd, show);
    ::UpdateWindow(m_hwnd);
    return true;
}

bool MainWindow::PreTranslate(MSG* msg) {
    if (!m_hwnd) return false;
    if (m_accel && ::TranslateAcceleratorW(m_hwnd, m_accel, msg)) return true;
    // Enter presses the focused button, as in a dialog.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        HWND focus = ::GetFocus();
        if (focus && ::IsChild(m_hwnd, focus) &&
            (::SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_BUTTON | DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
            ::SendMessageW(focus, BM_CLICK, 0, 0);
            return true;
        }
    }
    return ::IsDialogMessageW(m_hwnd, msg) != 0;
}

LRESULT CALLBACK MainWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_hwnd = hwnd;
    }
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    try {
        return self->Handle(msg, wp, lp);
    } catch (...) {
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

HWND MainWindow::Add(const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle) {
    HWND h = ::CreateWindowExW(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_hwnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    if (h) ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
    return h;
}

void MainWindow::CreateFonts() {
    for (HFONT* f : {&m_font, &m_bigFont, &m_stateFont})
        if (*f) {
            ::DeleteObject(*f);
            *f = nullptr;
        }
    NONCLIENTMETRICSW ncm = {sizeof ncm};
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    LOGFONTW lf = ncm.lfMessageFont;
    lf.lfHeight = -::MulDiv(9, static_cast<int>(m_dpi), 72);
    m_font = ::CreateFontIndirectW(&lf);
    lf.lfHeight = -Scale(60);
    lf.lfWeight = FW_BOLD;
    m_bigFont = ::CreateFontIndirectW(&lf);
    lf.lfHeight = -Scale(24);
    m_stateFont = ::CreateFontIndirectW(&lf);
}

void MainWindow::OnCreate() {
    m_dpi = window_dpi(m_hwnd);
    CreateFonts();
    m_displayBrush = ::CreateSolidBrush(RGB(16, 20, 24));
    // Controls in tab order.
    AddDevicePicker();
    AddCallButtons();
    AddHealthAndDirectIO();
    AddSwitches();
    AddWeightDisplay();
    AddPropertyList();
    AddEventLog();
    AddPriceFields();
    CreateAccelerators();

    FillDevices();
    Layout();
    StartDevice();
}

void MainWindow::AddLabel(const wchar_t* text) {
    m_labels.push_back(Add(L"STATIC", text, SS_LEFT | SS_CENTERIMAGE, kIdLabelFirst + static_cast<int>(m_labels.size())));
}

void MainWindow::AddDevicePicker() {
    AddLabel(L"&Scale:");
    Add(L"COMBOBOX", L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | CBS_SORT | WS_VSCROLL | kTab, kIdDevice);
    Add(L"BUTTON", L"Reload", kButton, kIdReloadDevices);
    Add(L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX | SS_ENDELLIPSIS, kIdDeviceInfo);
}

void MainWindow::AddCallButtons() {
    Add(L"BUTTON", L"&Open", kButton, kIdOpen);
    Add(L"BUTTON", L"&Close", kButton, kIdClose);
    Add(L"BUTTON", L"Clai&m", kButton, kIdClaim);
    AddLabel(L"timeout (ms)");
    Add(L"EDIT", L"3000", kEdit, kIdClaimTimeout, WS_EX_CLIENTEDGE);
    Add(L"BUTTON", L"&Release", kButton, kIdRelease);
    Add(L"BUTTON", L"Read&Weight", kButton, kIdReadWeight);
    AddLabel(L"timeout (ms)");
    Add(L"EDIT", L"3000", kEdit, kIdReadTimeout, WS_EX_CLIENTEDGE);
    Add(L"BUTTON", L"&ZeroScale", kButton, kIdZeroScale);
    Add(L"BUTTON", L"Clear&Input", kButton, kIdClearInput);
}

void MainWindow::AddHealthAndDirectIO() {
    Add(L"BUTTON", L"Check&Health", kButton, kIdCheckHealth);
    HWND level = Add(L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | kTab, kIdHealthLevel);
    for (const wchar_t* t : {L"1 internal", L"2 external", L"3 interactive"})
        ::SendMessageW(level, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
    ::SendMessageW(level, CB_SETCURSEL, 0, 0);
    Add(L"BUTTON", L"&DirectIO", kButton, kIdDirectIO);
    AddLabel(L"command");
    Add(L"EDIT", L"0", kEdit, kIdDioCommand, WS_EX_CLIENTEDGE);
    AddLabel(L"data");
    Add(L"EDIT", L"0", kEdit, kIdDioData, WS_EX_CLIENTEDGE);
    AddLabel(L"string");
    Add(L"EDIT", L"", kEdit, kIdDioString, WS_EX_CLIENTEDGE);
}

// A checkout scale's unit price and tare for ReadWeight, and the scale's
// prices of the last read (made last, so that the other labels keep their
// places).
void MainWindow::AddPriceFields() {
    AddLabel(L"unit price");
    Add(L"EDIT", L"", kEdit, kIdUnitPrice, WS_EX_CLIENTEDGE);
    AddLabel(L"tare");
    Add(L"EDIT", L"", kEdit, kIdTare, WS_EX_CLIENTEDGE);
    Add(L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, kIdPrice, WS_EX_STATICEDGE);
}

void MainWindow::AddSwitches() {
    for (const Switch& s : kSwitches) {
        HWND box = Add(L"BUTTON", s.label, kCheck, s.id);
        if (s.usable) ::EnableWindow(box, FALSE);  // until an open service object has it
    }
    Add(L"BUTTON", L"&Live", kCheck, kIdLive);
}

void MainWindow::AddWeightDisplay() {
    Add(L"STATIC", L"---", SS_RIGHT | SS_CENTERIMAGE | SS_NOPREFIX, kIdWeight);
    Add(L"STATIC", L"closed", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, kIdWeightState);
    ::SendMessageW(Item(kIdWeight), WM_SETFONT, reinterpret_cast<WPARAM>(m_bigFont), FALSE);
    ::SendMessageW(Item(kIdWeightState), WM_SETFONT, reinterpret_cast<WPARAM>(m_stateFont), FALSE);
    Add(L"STATIC", L"", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX | SS_ENDELLIPSIS, kIdResult, WS_EX_STATICEDGE);
}

// The property list: one row per property, the values filled by the reports.
void MainWindow::AddPropertyList() {
    AddLabel(L"Properties");
    HWND list = Add(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | kTab, kIdProperties,
                    WS_EX_CLIENTEDGE);
    ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    const wchar_t* columns[] = {L"Property", L"Value", L"Meaning"};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW c = {};
        c.mask = LVCF_TEXT | LVCF_WIDTH;
        c.pszText = const_cast<wchar_t*>(columns[i]);
        c.cx = Scale(i == 0 ? 170 : i == 1 ? 80 : 260);
        ListView_InsertColumn(list, i, &c);
    }
    std::size_t n = 0;
    const scaletool::PropertyInfo* props = scaletool::Properties(&n);
    for (std::size_t i = 0; i < n; ++i) {
        LVITEMW it = {};
        it.mask = LVIF_TEXT;
        it.iItem = static_cast<int>(i);
        std::wstring name = Widen(props[i].name);
        it.pszText = &name[0];
        ListView_InsertItem(list, &it);
    }
}

void MainWindow::AddEventLog() {
    AddLabel(L"Events");
    Add(L"BUTTON", L"Save lo&g...", kButton, kIdSaveLog);
    Add(L"BUTTON", L"Clear log", kButton, kIdClearLog);
    Add(L"LISTBOX", L"", LBS_NOINTEGRALHEIGHT | LBS_NOTIFY | WS_VSCROLL | WS_HSCROLL | kTab, kIdLog, WS_EX_CLIENTEDGE);
}

void MainWindow::CreateAccelerators() {
    ACCEL acc[] = {
        {FVIRTKEY, VK_F5, static_cast<WORD>(kIdReloadDevices)},
        {FVIRTKEY, VK_F8, static_cast<WORD>(kIdReadWeight)},
        {FVIRTKEY | FCONTROL, 'S', static_cast<WORD>(kIdSaveLog)},
        {FVIRTKEY | FCONTROL | FSHIFT, VK_DELETE, static_cast<WORD>(kIdClearLog)},
    };
    m_accel = ::CreateAcceleratorTableW(acc, sizeof acc / sizeof acc[0]);
}

// The device thread, and its first request: the settings' scale, opened,
// claimed, enabled and read live as far as the command line asked.
void MainWindow::StartDevice() {
    if (!m_device.Start(m_hwnd, kMsgReport)) {
        SetText(kIdResult, "the device thread cannot be started");
        return;
    }
    Request r{Request::Start};
    r.name = m_settings.device;
    if (m_settings.open) r.a |= kStartOpen;
    if (m_settings.claim) r.a |= kStartClaim;
    if (m_settings.enable) r.a |= kStartEnable;
    if (m_settings.live) r.a |= kStartLive;
    r.b = kDefaultTimeout;
    Send(r, r.a & (kStartOpen | kStartClaim | kStartEnable) ? "opening " + m_settings.device : "starting");
    ::SetFocus(Item(m_settings.device.empty() ? kIdDevice : kIdOpen));
}

void MainWindow::Layout() {
    RECT rc;
    ::GetClientRect(m_hwnd, &rc);
    const int m = Scale(8), gap = Scale(6), h = Scale(26), W = rc.right - rc.left, H = rc.bottom - rc.top;
    HDWP dwp = ::BeginDeferWindowPos(64);
    auto put = [&](HWND w, int x, int y, int cx, int cy) {
        if (w && dwp) dwp = ::DeferWindowPos(dwp, w, nullptr, x, y, cx < 0 ? 0 : cx, cy < 0 ? 0 : cy, SWP_NOZORDER | SWP_NOACTIVATE);
    };
    int x = m, y = m;
    auto next = [&](HWND w, int cx, int cy = 0) {
        put(w, x, y, cx, cy ? cy : h);
        x += cx + gap;
    };
    auto lbl = [&](int i) { return i < static_cast<int>(m_labels.size()) ? m_labels[static_cast<std::size_t>(i)] : nullptr; };
    // Row 1: the device picker.
    next(lbl(0), Scale(44));
    next(Item(kIdDevice), Scale(200), Scale(200));
    next(Item(kIdReloadDevices), Scale(70));
    put(Item(kIdDeviceInfo), x, y, W - m - x, h);
    // Row 2: open, claim, read.
    x = m;
    y += h + gap;
    next(Item(kIdOpen), Scale(74));
    next(Item(kIdClose), Scale(74));
    next(Item(kIdClaim), Scale(74));
    next(lbl(1), Scale(78));
    next(Item(kIdClaimTimeout), Scale(56));
    next(Item(kIdRelease), Scale(74));
    x += Scale(12);
    next(Item(kIdReadWeight), Scale(94));
    next(lbl(2), Scale(78));
    next(Item(kIdReadTimeout), Scale(56));
    next(Item(kIdZeroScale), Scale(84));
    next(Item(kIdClearInput), Scale(84));
    // Row 3: health and direct I/O.
    x = m;
    y += h + gap;
    next(Item(kIdCheckHealth), Scale(94));
    next(Item(kIdHealthLevel), Scale(110), Scale(120));
    x += Scale(12);
    next(Item(kIdDirectIO), Scale(80));
    next(lbl(3), Scale(60));
    next(Item(kIdDioCommand), Scale(60));
    next(lbl(4), Scale(32));
    next(Item(kIdDioData), Scale(60));
    next(lbl(5), Scale(40));
    next(Item(kIdDioString), Scale(160));
    x += Scale(12);
    next(lbl(8), Scale(64));
    next(Item(kIdUnitPrice), Scale(64));
    next(lbl(9), Scale(28));
    next(Item(kIdTare), Scale(56));
    // Row 4: the switches.
    x = m;
    y += h + gap;
    for (const Switch& s : kSwitches) next(Item(s.id), Scale(s.width));
    x += Scale(12);
    next(Item(kIdLive), Scale(70));
    // The weight display with the state beside it.
    y += h + gap;
    const int dh = Scale(84), stateW = Scale(280), pad = Scale(16);
    m_displayRect = {m, y, W - m, y + dh};
    ::InvalidateRect(m_hwnd, &m_displayRect, TRUE);
    put(Item(kIdWeight), m + pad, y + Scale(4), W - 2 * m - stateW - 3 * pad, dh - Scale(8));
    put(Item(kIdWeightState), W - m - stateW - pad, y + Scale(4), stateW, dh - Scale(8));
    y += dh + gap;
    const int priceW = Scale(220);
    put(Item(kIdResult), m, y, W - 2 * m - priceW - gap, h);
    put(Item(kIdPrice), W - m - priceW, y, priceW, h);
    y += h + gap;
    // The property list and the event log share the rest.
    const int listW = (W - 2 * m - gap) * 9 / 20, logX = m + listW + gap, logW = W - m - logX;
    put(lbl(6), m, y, listW, h);
    put(lbl(7), logX, y, Scale(60), h);
    put(Item(kIdSaveLog), W - m - Scale(190), y, Scale(96), h);
    put(Item(kIdClearLog), W - m - Scale(88), y, Scale(88), h);
    y += h + Scale(2);
    put(Item(kIdProperties), m, y, listW, H - m - y);
    put(Item(kIdLog), logX, y, logW, H - m - y);
    if (dwp) ::EndDeferWindowPos(dwp);
    // The meaning column takes the list's remaining width.
    HWND list = Item(kIdProperties);
    int rest = listW - ListView_GetColumnWidth(list, 0) - ListView_GetColumnWidth(list, 1) -
               ::GetSystemMetrics(SM_CXVSCROLL) - Scale(6);
    ListView_SetColumnWidth(list, 2, rest > Scale(120) ? rest : Scale(120));
}

LRESULT MainWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = Scale(760);
        mm->ptMinTrackSize.y = Scale(520);
        return 0;
    }
    case 0x02E0: {  // WM_DPICHANGED
        m_dpi = HIWORD(wp);
        CreateFonts();
        for (HWND c = ::GetWindow(m_hwnd, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT))
            ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
        ::SendMessageW(Item(kIdWeight), WM_SETFONT, reinterpret_cast<WPARAM>(m_bigFont), FALSE);
        ::SendMessageW(Item(kIdWeightState), WM_SETFONT, reinterpret_cast<WPARAM>(m_stateFont), FALSE);
        auto* r = reinterpret_cast<RECT*>(lp);
        ::SetWindowPos(m_hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        Layout();
        ::InvalidateRect(m_hwnd, nullptr, TRUE);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(m_hwnd, &ps);
        ::FillRect(dc, &m_displayRect, m_displayBrush);
        ::EndPaint(m_hwnd, &ps);
        return 0;
    }
    case WM_CTLCOLORSTATIC: {
        HWND w = reinterpret_cast<HWND>(lp);
        HDC dc = reinterpret_cast<HDC>(wp);
        if (w == Item(kIdWeight) || w == Item(kIdWeightState)) {
            ::SetBkColor(dc, RGB(16, 20, 24));
            ::SetTextColor(dc, w == Item(kIdWeight) ? RGB(235, 240, 235) : state_colour(m_snapshot.state));
            return reinterpret_cast<LRESULT>(m_displayBrush);
        }
        break;
    }
    case WM_COMMAND:
        OnCommand(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_TIMER:
        if (wp == kTimerBusy) ShowBusy();
        return 0;
    case WM_SETCURSOR:
        if (m_busy && LOWORD(lp) == HTCLIENT) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
            return TRUE;
        }
        break;
    case kMsgReport: {
        std::unique_ptr<Report> r(reinterpret_cast<Report*>(lp));
        OnReport(r.get());
        return 0;
    }
    case WM_CLOSE:
        ::DestroyWindow(m_hwnd);
        return 0;
    case WM_DESTROY: {
        SetText(kIdResult, "closing the scale...");
        m_device.Stop();
        MSG m;
        while (::PeekMessageW(&m, m_hwnd, kMsgReport, kMsgReport, PM_REMOVE)) delete reinterpret_cast<Report*>(m.lParam);
        if (m_accel) ::DestroyAcceleratorTable(m_accel);
        for (HFONT f : {m_font, m_bigFont, m_stateFont})
            if (f) ::DeleteObject(f);
        if (m_displayBrush) ::DeleteObject(m_displayBrush);
        ::PostQuitMessage(0);
        return 0;
    }
    }
    return ::DefWindowProcW(m_hwnd, msg, wp, lp);
}

std::string MainWindow::ControlText(int id) {
    HWND w = Item(id);
    int n = w ? ::GetWindowTextLengthW(w) : 0;
    std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
    if (n > 0) ::GetWindowTextW(w, &t[0], n + 1);
    t.resize(static_cast<std::size_t>(n));
    return Narrow(t);
}

void MainWindow::SetText(int id, const std::string& text) {
    if (ControlText(id) != text) ::SetWindowTextW(Item(id), Widen(text).c_str());
}

long MainWindow::EditNumber(int id, long def, bool* ok) {
    std::string t = ControlText(id);
    long v = def;
    if (!t.empty() && !scaletool::ParseDecimal(t, &v)) {
        SetText(kIdResult, "'" + t + "' is not a whole number");
        ::SetFocus(Item(id));
        *ok = false;
        return def;
    }
    *ok = true;
    return v;
}

void MainWindow::Send(const Request& r, const std::string& what) {
    if (m_busy) {
        SetText(kIdResult, "still waiting for " + m_busyWhat + "; try again when it returns");
        return;
    }
    if (!m_device.Post(r)) {
        SetText(kIdResult, "the device thread is not running");
        return;
    }
    m_busy = true;
    m_busyWhat = what;
    m_busyStart = ::GetTickCount64();
    ::SetTimer(m_hwnd, kTimerBusy, 200, nullptr);
    ShowBusy();
}

void MainWindow::ShowBusy() {
    if (!m_busy) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(::GetTickCount64() - m_busyStart) / 1000.0);
    SetText(kIdResult, m_busyWhat + ": waiting... " + buf);
}

void MainWindow::ToggleProperty(int id, long index) {
    const Switch* sw = nullptr;
    for (const Switch& s : kSwitches)
        if (s.id == id) sw = &s;
    if (!sw) return;
    if (sw->usable && !(m_snapshot.*sw->usable)) {
        // A disabled box takes no click; a click sent as a message is
        // answered here, as a Control Object answers for a later property.
        std::string name = Narrow(sw->label);
        name.erase(std::remove(name.begin(), name.end(), '&'), name.end());
        SetText(kIdResult, name + ": not available: the open service object's version does not have it");
        return;
    }
    Request r{Request::SetProperty};
    r.a = index;
    r.b = m_snapshot.*sw->value == sw->on ? sw->off : sw->on;
    Send(r, "setting a property");
}

void MainWindow::OnCommand(int id, int code) {
    bool ok = true;
    switch (id) {
    case kIdDevice:
        if (code == CBN_SELCHANGE || code == CBN_EDITCHANGE) {
            if (code == CBN_SELCHANGE) {
                int sel = static_cast<int>(::SendMessageW(Item(kIdDevice), CB_GETCURSEL, 0, 0));
                wchar_t buf[300] = {};
                if (sel >= 0 && ::SendMessageW(Item(kIdDevice), CB_GETLBTEXTLEN, sel, 0) < 299)
                    ::SendMessageW(Item(kIdDevice), CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(buf));
                ::SetWindowTextW(Item(kIdDevice), buf);
            }
            ShowDeviceInfo();
        }
        return;
    case kIdReloadDevices:
        FillDevices();
        return;
    case kIdOpen: {
        Request r{Request::Open};
        r.name = ControlText(kIdDevice);
        Send(r, "Open(" + r.name + ")");
        return;
    }
    case kIdClose:
        Send(Request{Request::Close}, "Close");
        return;
    case kIdClaim: {
        Request r{Request::Claim};
        r.a = EditNumber(kIdClaimTimeout, kDefaultTimeout, &ok);
        if (ok) Send(r, "ClaimDevice(" + std::to_string(r.a) + ")");
        return;
    }
    case kIdRelease:
        Send(Request{Request::Release}, "ReleaseDevice");
        return;
    case kIdReadWeight: {
        Request r{Request::ReadWeight};
        r.a = EditNumber(kIdReadTimeout, kDefaultTimeout, &ok);
        r.text = ControlText(kIdUnitPrice);
        r.tare = ControlText(kIdTare);
        if (ok) Send(r, "ReadWeight(" + std::to_string(r.a) + ")");
        return;
    }
    case kIdZeroScale:
        Send(Request{Request::ZeroScale}, "ZeroScale");
        return;
    case kIdClearInput:
        Send(Request{Request::ClearInput}, "ClearInput");
        return;
    case kIdCheckHealth: {
        Request r{Request::CheckHealth};
        r.a = static_cast<long>(::SendMessageW(Item(kIdHealthLevel), CB_GETCURSEL, 0, 0)) + 1;
        if (r.a < 1) r.a = 1;
        Send(r, "CheckHealth(" + std::to_string(r.a) + ")");
        return;
    }
    case kIdDirectIO: {
        Request r{Request::DirectIO};
        r.a = EditNumber(kIdDioCommand, 0, &ok);
        if (ok) r.b = EditNumber(kIdDioData, 0, &ok);
        r.text = ControlText(kIdDioString);
        if (ok) Send(r, "DirectIO");
        return;
    }
    case kIdLive: {
        // Not a call of the service object by itself: no waiting display.
        Request r{Request::Live};
        r.a = m_snapshot.live ? 0 : 1;
        m_snapshot.live = r.a != 0;
        ::SendMessageW(Item(kIdLive), BM_SETCHECK, r.a ? BST_CHECKED : BST_UNCHECKED, 0);
        m_device.Post(r);
        return;
    }
    case kIdSaveLog:
        SaveLog();
        return;
    case kIdClearLog:
        ::SendMessageW(Item(kIdLog), LB_RESETCONTENT, 0, 0);
        m_logLines.clear();
        return;
    case kIdTestDump:
        WriteDump();
        return;
    }
    for (const Switch& s : kSwitches)
        if (s.id == id) ToggleProperty(id, s.index);
}

void MainWindow::AddLog(const std::string& line) {
    HWND log = Item(kIdLog);
    if (m_logLines.size() >= kMaxLogLines) {
        m_logLines.erase(m_logLines.begin());
        ::SendMessageW(log, LB_DELETESTRING, 0, 0);
    }
    m_logLines.push_back(line);
    std::wstring w = Widen(line);
    LRESULT i = ::SendMessageW(log, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    // Follow the newest line; widen the scroll range for long lines.
    ::SendMessageW(log, LB_SETTOPINDEX, static_cast<WPARAM>(i), 0);
    HDC dc = ::GetDC(log);
    if (dc) {
        HGDIOBJ old = ::SelectObject(dc, m_font);
        SIZE sz;
        if (::GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &sz)) {
            LRESULT ext = ::SendMessageW(log, LB_GETHORIZONTALEXTENT, 0, 0);
            if (sz.cx + Scale(8) > ext) ::SendMessageW(log, LB_SETHORIZONTALEXTENT, sz.cx + Scale(8), 0);
        }
        ::SelectObject(dc, old);
        ::ReleaseDC(log, dc);
    }
}

void MainWindow::OnReport(Report* r) {
    if (r->callDone) {
        m_busy = false;
        ::KillTimer(m_hwnd, kTimerBusy);
    }
    if (!r->result.empty() && !m_busy) SetText(kIdResult, r->result);
    for (const std::string& l : r->log) AddLog(l);
    const Snapshot& s = r->snapshot;
    bool stateChanged = s.state != m_snapshot.state;
    HWND list = Item(kIdProperties);
    for (std::size_t i = 0; i < s.properties.size(); ++i) {
        const PropertyRow& p = s.properties[i];
        const PropertyRow* old = i < m_snapshot.properties.size() ? &m_snapshot.properties[i] : nullptr;
        if (!old || old->value != p.value) {
            std::wstring w = Widen(p.value);
            ListView_SetItemText(list, static_cast<int>(i), 1, &w[0]);
        }
        if (!old || old->meaning != p.meaning) {
            std::wstring w = Widen(p.meaning);
            ListView_SetItemText(list, static_cast<int>(i), 2, &w[0]);
        }
    }
    m_snapshot = s;
    SetText(kIdWeight, s.weight);
    SetText(kIdWeightState, s.state);
    SetText(kIdPrice, s.price);
    if (stateChanged) ::InvalidateRect(Item(kIdWeightState), nullptr, TRUE);
    for (const Switch& sw : kSwitches) {
        ::SendMessageW(Item(sw.id), BM_SETCHECK, s.*sw.value == sw.on ? BST_CHECKED : BST_UNCHECKED, 0);
        if (sw.usable) ::EnableWindow(Item(sw.id), s.*sw.usable ? TRUE : FALSE);
    }
    ::SendMessageW(Item(kIdLive), BM_SETCHECK, s.live ? BST_CHECKED : BST_UNCHECKED, 0);
    std::string title = s.open ? "Scale test - " + s.device + " - " + s.state : "Scale test";
    ::SetWindowTextW(m_hwnd, Widen(title).c_str());
}

void MainWindow::FillDevices() {
    HWND combo = Item(kIdDevice);
    std::string current = ControlText(kIdDevice);
    if (current.empty()) current = m_settings.device;
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    std::vector<std::string> names;
    scaletool::RegResult rr = scaletool::ListEntries(&names);
    for (const std::string& n : names) {
        std::wstring w = Widen(n);
        ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(w.c_str()));
    }
    if (current.empty() && !names.empty()) current = names.front();
    ::SetWindowTextW(combo, Widen(current).c_str());
    if (rr != scaletool::RegResult::Ok && rr != scaletool::RegResult::NotFound)
        SetText(kIdDeviceInfo, "the scale entries cannot be read: " + scaletool::RegResultText(rr));
    else
        ShowDeviceInfo();
}

void MainWindow::ShowDeviceInfo() {
    std::string name = ControlText(kIdDevice);
    if (name.empty()) {
        SetText(kIdDeviceInfo, "no scale is configured (scaletool configure NAME ...)");
        return;
    }
    scaletool::DeviceEntry e;
    scaletool::RegResult rr = scaletool::ReadEntry(name, &e);
    if (rr == scaletool::RegResult::NotFound) {
        SetText(kIdDeviceInfo, "no scale named '" + name + "' is configured");
        return;
    }
    if (rr != scaletool::RegResult::Ok) {
        SetText(kIdDeviceInfo, "the entry cannot be read: " + scaletool::RegResultText(rr));
        return;
    }
    // The same values as 'scaletool list': address, unit and any problem.
    auto value = [&e](const char* n) {
        const scaletool::DeviceEntry::Value* v = e.Find(n);
        return v && v->present ? v->text : std::string("-");
    };
    const scaletool::DeviceEntry::Value* wm = e.Find("weightMode");
    std::string info = "address " + value("slotNumber") + ":" + value("portNumber") + ":" + value("deviceNumber");
    // A serial entry's port and protocol, as 'scaletool list' names them.
    const std::string device = scaletool::DescribeDevice(e);
    if (device.compare(0, 12, "serial scale") == 0) info += " (" + device + ")";
    info += std::string(", ") + (wm && wm->present && wm->text == "1" ? "kilogram" : "pound") + ", UnifiedPOS " +
            e.Level() + ", service object " + e.serviceObject;
    std::string problems = e.Problems();
    if (!problems.empty()) info += "; problem: " + problems;
    SetText(kIdDeviceInfo, info);
}

void MainWindow::SaveLog() {
    wchar_t path[MAX_PATH] = L"scaletest-log.txt";
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hwnd;
    ofn.lpstrFilter = L"Text files (*.txt)\0*.txt\0All files\0*.*\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = L"txt";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!::GetSaveFileNameW(&ofn)) return;
    FILE* f = ::_wfopen(path, L"wb");
    if (!f) {
        SetText(kIdResult, "Save log: " + Narrow(path) + " cannot be written");
        return;
    }
    bool good = true;
    for (const std::string& l : m_logLines) good = std::fprintf(f, "%s\r\n", l.c_str()) > 0 && good;
    good = std::fclose(f) == 0 && good;
    SetText(kIdResult, "Save log: " + std::to_string(m_logLines.size()) + " lines " +
                           (good ? "written to " : "could not all be written to ") + Narrow(path));
}

void MainWindow::WriteDump() {
    if (m_settings.dumpFile.empty()) return;
    FILE* f = ::_wfopen(m_settings.dumpFile.c_str(), L"wb");
    if (!f) return;
    std::fprintf(f, "device: %s\n", ControlText(kIdDevice).c_str());
    std::fprintf(f, "info: %s\n", ControlText(kIdDeviceInfo).c_str());
    std::fprintf(f, "weight: %s\n", ControlText(kIdWeight).c_str());
    std::fprintf(f, "state: %s\n", ControlText(kIdWeightState).c_str());
    std::fprintf(f, "price: %s\n", ControlText(kIdPrice).c_str());
    std::fprintf(f, "result: %s\n", ControlText(kIdResult).c_str());
    for (const Switch& s : kSwitches) {
        std::string label = Narrow(s.label);
        label.erase(std::remove(label.begin(), label.end(), '&'), label.end());
        bool checked = ::SendMessageW(Item(s.id), BM_GETCHECK, 0, 0) == BST_CHECKED;
        std::fprintf(f, "check: %s = %d\n", label.c_str(), checked ? 1 : 0);
        std::fprintf(f, "usable: %s = %d\n", label.c_str(), ::IsWindowEnabled(Item(s.id)) ? 1 : 0);
    }
    std::fprintf(f, "check: Live = %d\n", ::SendMessageW(Item(kIdLive), BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
    // The property list as shown.
    HWND list = Item(kIdProperties);
    int rows = ListView_GetItemCount(list);
    for (int i = 0; i < rows; ++i) {
        wchar_t cell[3][512];
        for (int c = 0; c < 3; ++c) {
            cell[c][0] = 0;
            ListView_GetItemText(list, i, c, cell[c], 512);
        }
        std::string meaning = Narrow(cell[2]);
        std::fprintf(f, "property: %s = %s%s\n", Narrow(cell[0]).c_str(), Narrow(cell[1]).c_str(),
                     meaning.empty() ? "" : (" (" + meaning + ")").c_str());
    }
    HWND log = Item(kIdLog);
    int lines = static_cast<int>(::SendMessageW(log, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < lines; ++i) {
        int n = static_cast<int>(::SendMessageW(log, LB_GETTEXTLEN, i, 0));
        if (n < 0) continue;
        std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
        ::SendMessageW(log, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&t[0]));
        t.resize(static_cast<std::size_t>(n));
        std::fprintf(f, "log: %s\n", Narrow(t).c_str());
    }
    std::fclose(f);
}

}  // namespace scaletest
