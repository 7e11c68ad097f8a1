// The scale test window: a device picker, the service object's methods as
// buttons, its switchable properties as check boxes, a large live weight
// display with the scale's state, the result line of the last call, the
// property list and the event log. All device work is done by the device
// thread (device.h); the window only sends requests and shows the reports.
#pragma once
#include "device.h"
#include <windows.h>
#include <string>
#include <vector>

namespace scaletest {

struct Settings {
    std::string device;     // the scale to preselect (and open with --open)
    bool open = false, claim = false, enable = false, live = false;
    std::wstring dumpFile;  // --dump: where the test hook writes the texts
};

class MainWindow {
public:
    explicit MainWindow(const Settings& s) : m_settings(s) {}
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates and shows the window; false when it cannot be created.
    bool Create(int show);
    HWND hwnd() const { return m_hwnd; }
    // For the message loop: dialog-style keyboard handling (Tab, Enter,
    // mnemonics) and the accelerators.
    bool PreTranslate(MSG* msg);

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
    void OnCreate();
    // The steps of OnCreate: each adds one group of controls, in tab order.
    void AddLabel(const wchar_t* text);
    void AddDevicePicker();
    void AddCallButtons();
    void AddHealthAndDirectIO();
    void AddSwitches();
    void AddWeightDisplay();
    void AddPropertyList();
    void AddEventLog();
    void AddPriceFields();
    void CreateAccelerators();
    void StartDevice();
    void CreateFonts();
    void Layout();
    void OnCommand(int id, int code);
    void OnReport(Report* r);
    void Send(const Request& r, const std::string& what);
    void ToggleProperty(int id, long index);
    void ShowBusy();
    void FillDevices();
    void ShowDeviceInfo();
    void SaveLog();
    void WriteDump();
    void AddLog(const std::string& line);
    long EditNumber(int id, long def, bool* ok);
    std::string ControlText(int id);
    void SetText(int id, const std::string& text);
    HWND Item(int id) const { return ::GetDlgItem(m_hwnd, id); }
    int Scale(int v) const { return ::MulDiv(v, m_dpi, 96); }
    HWND Add(const wchar_t* cls, const wchar_t* text, DWORD style, int id, DWORD exStyle = 0);

    Settings m_settings;
    HWND m_hwnd = nullptr;
    HACCEL m_accel = nullptr;
    UINT m_dpi = 96;
    HFONT m_font = nullptr, m_bigFont = nullptr, m_stateFont = nullptr;
    HBRUSH m_displayBrush = nullptr;
    RECT m_displayRect = {};          // the dark panel behind the weight and its state
    DeviceThread m_device;
    Snapshot m_snapshot;
    bool m_busy = false;              // a call is under way on the device thread
    std::string m_busyWhat;
    ULONGLONG m_busyStart = 0;
    std::vector<HWND> m_labels;
    std::vector<std::string> m_logLines;
};

}  // namespace scaletest
