#include "device.h"
#include "commands.h"
#include "controlobject.h"
#include "devicekey.h"
#include "oposnames.h"
#include "options.h"
#include <algorithm>
#include <climits>
#include <cstdio>

using namespace scaletool;

namespace scaletest {
namespace {

constexpr UINT kMsgRequest = WM_APP + 1;
constexpr UINT kMsgQuit = WM_APP + 2;
constexpr UINT_PTR kTimerLive = 1;
constexpr wchar_t kWorkerClass[] = L"VarnOposScaleTestDevice";

// Live reading: each asynchronous read waits this long for a stable weight;
// the next starts this long after a weight (or after a failure) arrived.
constexpr long kLiveTimeout = 1000;
constexpr UINT kLiveInterval = 300;
constexpr UINT kLiveRetry = 1000;

const char kNoWeight[] = "---";

std::string now_text() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return buf;
}

std::string extended_suffix(long ext) { return "; extended " + std::to_string(ext); }

// A result line with the extended code once: not again when the line names
// it already.
std::string with_extended(const std::string& line, long ext) {
    if (line.find("extended ") != std::string::npos || line.find("device error ") != std::string::npos) return line;
    return line + extended_suffix(ext);
}

// The thread's state; lives on the device thread's stack.
class Worker {
public:
    Worker(HWND window, UINT message) : m_window(window), m_message(message) {}
    ~Worker() { CloseScale(); }

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        auto* w = reinterpret_cast<Worker*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        if (!w) return ::DefWindowProcW(hwnd, msg, wp, lp);
        try {
            switch (msg) {
            case kMsgRequest: {
                std::unique_ptr<Request> r(reinterpret_cast<Request*>(lp));
                w->Handle(*r);
                return 0;
            }
            case WM_TIMER:
                if (wp == kTimerLive) {
                    ::KillTimer(hwnd, kTimerLive);
                    Report r;
                    w->ArmLive(&r);
                    w->SendReport(std::move(r));
                }
                return 0;
            }
        } catch (...) {
            // No exception leaves a window procedure; the call's answer says so.
            Report r;
            r.callDone = true;
            r.result = "internal error in the test window";
            w->SendReport(std::move(r));
            return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }

    HWND CreateTarget() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WndProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kWorkerClass;
        ::RegisterClassW(&wc);
        m_hwnd = ::CreateWindowExW(0, kWorkerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
        return m_hwnd;
    }

    // Events the service object delivered while a message was dispatched.
    void TakeEvents() {
        if (!m_co) return;
        Report r;
        ScaleEvent ev;
        while (m_co->TakeEvent(&ev)) OnEvent(ev, &r);
        NoteFaults(&r);
        if (!r.log.empty()) SendReport(std::move(r));
    }

    // Disables, releases and closes, as far as the scale got, in the order
    // an application does; then lets go of the service object.
    void CloseScale() {
        if (m_hwnd) ::KillTimer(m_hwnd, kTimerLive);
        m_pending = false;
        if (IsOpen()) {
            if (m_co->Number(PIDX_DeviceEnabled) == 1) m_co->SetNumber(PIDX_DeviceEnabled, 0);
            if (m_co->Number(PIDX_Claimed) == 1) m_co->Release();
            m_co->Close();
        }
        m_session.reset();
        m_co.reset();
    }

private:
    void SendReport(Report r) {
        r.snapshot = TakeSnapshot();
        auto* p = new Report(std::move(r));
        if (!::PostMessageW(m_window, m_message, 0, reinterpret_cast<LPARAM>(p))) delete p;
    }

    void Answer(const std::string& line, Report r = Report{}) {
        // The command line's sequence answers once, at its end.
        r.callDone = !m_inStart;
        m_lastLine = line;
        r.result = line;
        r.log.insert(r.log.begin(), now_text() + "  call: " + line);
        NoteFaults(&r);
        SendReport(std::move(r));
    }

    bool IsOpen() const { return m_co && m_co->IsOpen(); }
    long Version() { return IsOpen() ? m_co->Number(PIDX_ServiceObjectVersion) : 0; }
    // Weight-status events: 1.9 and later, where CapStatusUpdate says so.
    bool HasLiveWeight() {
        return Version() >= ReleaseVersion(9) && m_co->Number(PIDXScal_CapStatusUpdate) == 1;
    }
    long Extended() { return m_co->Number(PIDX_ResultCodeExtended); }

    // "Method: OPOS_E_ILLEGAL (106): the request is not allowed ...; extended 0".
    std::string Line(const std::string& method, long rc) {
        return method + ": " + ResultText(rc) + ": " + ResultMeaning(rc) + extended_suffix(Extended());
    }

    bool NeedOpen(const std::string& method) {
        if (IsOpen()) return true;
        Answer(method + ": " + ResultText(OPOS_E_CLOSED) + ": " + ResultMeaning(OPOS_E_CLOSED) + " (open it first)");
        return false;
    }

    void Handle(const Request& r) {
        switch (r.op) {
        case Request::Start: DoStart(r); break;
        case Request::Open: DoOpen(r.name); break;
        case Request::Close: DoClose(); break;
        case Request::Claim: DoClaim(r.a); break;
        case Request::Release: DoRelease(); break;
        case Request::SetProperty: DoSetProperty(r.a, r.b); break;
        case Request::ReadWeight: DoReadWeight(r.a, r.text, r.tare); break;
        case Request::ZeroScale: DoSimple("ZeroScale", [this] { return m_co->so().ZeroScale(); }); break;
        case Request::ClearInput: DoSimple("ClearInput", [this] { return m_co->so().ClearInput(); }); break;
        case Request::CheckHealth: DoCheckHealth(r.a); break;
        case Request::DirectIO: DoDirectIO(r.a, r.b, r.text); break;
        case Request::Live: DoLive(r.a != 0); break;
        case Request::Refresh: SendReport(Report{}); break;
        }
    }

    // The command line's sequence: stops at the first step that fails.
    void DoStart(const Request& r) {
        m_inStart = true;
        StartSteps(r);
        m_inStart = false;
        Report done;
        done.callDone = true;
        done.result = m_lastLine;
        SendReport(std::move(done));
    }

    void StartSteps(const Request& r) {
        if (r.a & kStartLive) m_live = true;
        if (!(r.a & (kStartOpen | kStartClaim | kStartEnable))) {
            Answer("ready: choose a scale and press Open");
            return;
        }
        if (!DoOpen(r.name) || !(r.a & (kStartClaim | kStartEnable))) return;
        if (!DoClaim(r.b) || !(r.a & kStartEnable)) return;
        // PowerNotify and StatusNotify can only change while the device is
        // disabled; live reading wants the power status events. Where the
        // service object has live weight, its weight-status events take the
        // place of the repeated reads.
        if ((r.a & kStartLive) && !DoSetProperty(PIDX_PowerNotify, 1)) return;
        if ((r.a & kStartLive) && HasLiveWeight()) {
            if (!DoSetProperty(PIDXScal_StatusNotify, SCAL_SN_ENABLED)) return;
            m_live = false;
        }
        DoSetProperty(PIDX_DeviceEnabled, 1);
        if (m_live) ArmLive();
    }

    bool DoOpen(const std::string& name) {
        const std::string method = "Open(" + name + ")";
        if (IsOpen()) {
            Answer(method + ": " + ResultText(OPOS_E_ILLEGAL) + ": " + m_device + " is already open; close it first");
            return false;
        }
        CloseScale();
        m_co = std::make_unique<ControlObject>();
        m_session = std::make_unique<Session>(*m_co);
        m_device = name;
        m_source = ReadFailureSource::For(name);
        m_weight = kNoWeight;
        m_powerOff = false;
        m_faultsShown = 0;
        std::string why;
        long rc = m_co->Open(name, &why);
        if (rc != OPOS_SUCCESS) {
            const std::string device = m_source.OpenReason();
            Answer(with_extended(method + ": " + why + (device.empty() ? std::string() : ": " + device),
                                 m_co->OpenResult()));
            m_state = "closed";
            return false;
        }
        m_unit = m_co->Number(PIDXScal_WeightUnit);
        m_state = "not claimed";
        // What reaches the scale: a serial entry's port and protocol.
        Report report;
        DeviceEntry entry;
        if (ReadEntry(name, &entry) == RegResult::Ok) {
            const std::string device = DescribeDevice(entry);
            if (!device.empty()) report.log.push_back(now_text() + "  device: " + device);
        }
        Answer(Line(method, rc), std::move(report));
        return true;
    }

    void DoClose() {
        if (!NeedOpen("Close")) return;
        m_pending = false;
        long rc = m_co->Close();
        m_state = IsOpen() ? m_state : "closed";
        m_weight = kNoWeight;
        std::string line = "Close: " + ResultText(rc) + ": " + ResultMeaning(rc);
        if (!IsOpen()) {
            // Nothing is left to finish; the next Open starts afresh.
            m_session.reset();
        }
        Answer(line);
    }

    bool DoClaim(long timeout) {
        const std::string method = "ClaimDevice(" + std::to_string(timeout) + ")";
        if (!NeedOpen(method)) return false;
        long rc = m_co->Claim(timeout);
        if (rc == OPOS_SUCCESS) {
            m_state = "not enabled";
            Answer(Line(method, rc));
            return true;
        }
        long code = rc;
        std::string why = m_session->ExplainClaimFailure(rc, timeout, &code);
        if (code == OPOS_E_OFFLINE) m_state = "offline";
        Answer(method + ": " + why + extended_suffix(Extended()));
        return false;
    }

    void DoRelease() {
        if (!NeedOpen("ReleaseDevice")) return;
        long rc = m_co->Release();
        if (rc == OPOS_SUCCESS) {
            m_state = "not claimed";
            m_pending = false;
            m_weight = kNoWeight;  // a released scale shows no reading
        }
        Answer(Line("ReleaseDevice", rc));
    }

    static const char* PropertyName(long index) {
        std::size_t n = 0;
        const PropertyInfo* props = Properties(&n);
        for (std::size_t i = 0; i < n; ++i)
            if (props[i].index == index) return props[i].name;
        return "property";
    }

    bool DoSetProperty(long index, long value) {
        const std::string method = std::string(PropertyName(index)) + " = " + std::to_string(value);
        if (!NeedOpen(method)) return false;
        long rc = m_co->SetNumber(index, value);
        if (rc == OPOS_SUCCESS && index == PIDX_DeviceEnabled) {
            m_state = value ? (m_powerOff ? "offline" : "no reading yet") : "not enabled";
            if (value && m_live) ArmLive();
        }
        std::string line = Line(method, rc);
        if (rc == OPOS_E_OFFLINE && index == PIDX_DeviceEnabled) m_state = "offline";
        Answer(line);
        return rc == OPOS_SUCCESS;
    }

    void ShowRead(long rc, long ext, long weight) {
        if (rc == OPOS_SUCCESS) {
            m_weight = FormatWeight(weight, m_unit);
            m_powerOff = false;
        } else if (rc == OPOS_E_OFFLINE) {
            m_weight = kNoWeight;
        }
        // A checkout scale's prices of this read, as the service object took
        // them from the scale; a failed read has none.
        m_price.clear();
        if (rc == OPOS_SUCCESS && m_co->Number(PIDXScal_CapPriceCalculating) == 1) {
            const std::string line =
                FormatPricedWeight(weight, m_co->so().GetUnitPrice().int64, m_co->so().GetSalesPrice().int64, m_unit);
            m_price = line.substr(line.find(" at ") + 1);
        }
        std::string s = ReadState(rc, ext);
        if (!s.empty()) m_state = s;
    }

    // The unit price and tare fields for a checkout scale, set before the
    // read; false with the answer given when either is refused.
    bool SetPrice(const std::string& method, const std::string& unitPrice, const std::string& tare) {
        if (unitPrice.empty() && tare.empty()) return true;
        long long cy = 0, thousandths = 0;
        if (!unitPrice.empty() && !ParseFixed(unitPrice, 4, 4, &cy)) {
            Answer(method + ": the unit price '" + unitPrice + "' is not a price such as 2.50");
            return false;
        }
        if (!tare.empty() && (!ParseFixed(tare, 3, 3, &thousandths) || thousandths > LONG_MAX)) {
            Answer(method + ": the tare '" + tare + "' is not a weight such as 0.100");
            return false;
        }
        if (m_co->Number(PIDXScal_CapPriceCalculating) != 1) {
            Answer(method + ": the scale computes no price (CapPriceCalculating false): clear the unit price and tare");
            return false;
        }
        if (!unitPrice.empty()) {
            CY price = {};
            price.int64 = cy;
            m_co->so().SetUnitPrice(price);
            const long rc = m_co->Number(PIDX_ResultCode);
            if (rc != OPOS_SUCCESS) {
                Answer(method + ": SetUnitPrice(" + unitPrice + "): " + ResultText(rc) +
                       ": the scale's digits cannot carry it exactly");
                return false;
            }
        }
        if (!tare.empty()) {
            const long rc = m_co->SetNumber(PIDXScal_TareWeight, static_cast<long>(thousandths));
            if (rc != OPOS_SUCCESS) {
                Answer(method + ": TareWeight " + tare + ": " + ResultText(rc) + ": outside the scale's tare range");
                return false;
            }
        }
        return true;
    }

    void DoReadWeight(long timeout, const std::string& unitPrice, const std::string& tare) {
        const std::string method = "ReadWeight(" + std::to_string(timeout) + ")";
        if (!NeedOpen(method)) return;
        if (!SetPrice(method, unitPrice, tare)) return;
        bool async = m_co->Number(PIDXScal_AsyncMode) == 1;
        long weight = 0;
        m_co->so().ClearFailure();
        long rc = m_co->so().ReadWeight(&weight, timeout);
        long ext = Extended();
        if (async) {
            if (rc == OPOS_SUCCESS) {
                m_pending = true;
                m_pendingLive = false;
                std::string line = method + ": " + ResultText(rc) + ": the weight follows as a data event";
                if (m_co->Number(PIDX_DataEventEnabled) != 1)
                    line += " once DataEventEnabled is switched on";
                Answer(line + extended_suffix(ext));
                return;
            }
        } else {
            ShowRead(rc, ext, weight);
        }
        if (rc == OPOS_SUCCESS)
            Answer(method + ": " + ResultText(rc) + ": " + FormatWeight(weight, m_unit) + extended_suffix(ext));
        else
            Answer(method + ": " + with_extended(m_source.Explain(rc, ext, timeout), ext));
    }

    template <class F>
    void DoSimple(const char* method, F call) {
        if (!NeedOpen(method)) return;
        long rc = call();
        if (rc == OPOS_SUCCESS && std::string(method) == "ZeroScale") m_state = "zeroing";
        Answer(Line(method, rc));
    }

    void DoCheckHealth(long level) {
        const std::string method = "CheckHealth(" + std::to_string(level) + ")";
        if (!NeedOpen(method)) return;
        long rc = m_co->so().CheckHealth(level);
        Answer(Line(method, rc) + "; CheckHealthText \"" + m_co->String(PIDX_CheckHealthText) + "\"");
    }

    void DoDirectIO(long command, long data, const std::string& text) {
        const std::string method = "DirectIO(" + std::to_string(command) + ", " + std::to_string(data) + ", \"" + text + "\")";
        if (!NeedOpen(method)) return;
        std::string s = text;
        long d = data;
        long rc = m_co->so().DirectIO(command, &d, &s);
        Answer(Line(method, rc) + "; data " + std::to_string(d) + ", string \"" + s + "\"");
    }

    void DoLive(bool on) {
        m_live = on;
        if (!on) ::KillTimer(m_hwnd, kTimerLive);
        Report r;
        r.log.push_back(now_text() + "  live reading " + (on ? "on" : "off"));
        if (on) ArmLive(&r);
        SendReport(std::move(r));
    }

    // Starts the next asynchronous read of live reading, as scaletool watch
    // does: AsyncMode and DataEventEnabled on, then ReadWeight. A refusal is
    // logged once and retried a second later.
    void ArmLive(Report* r = nullptr) {
        if (!m_live || m_pending || !IsOpen() || !m_co->so().Created()) return;
        if (m_co->Number(PIDX_Claimed) != 1) return;  // nothing to read until claimed
        long rc = OPOS_SUCCESS;
        if (m_co->Number(PIDXScal_AsyncMode) != 1) rc = m_co->SetNumber(PIDXScal_AsyncMode, 1);
        if (rc == OPOS_SUCCESS) rc = m_co->SetNumber(PIDX_DataEventEnabled, 1);
        long unused = 0;
        if (rc == OPOS_SUCCESS) rc = m_co->so().ReadWeight(&unused, kLiveTimeout);
        if (rc == OPOS_SUCCESS) {
            m_pending = true;
            m_pendingLive = true;
            m_lastRefusal = OPOS_SUCCESS;
            return;
        }
        long ext = Extended();
        if (rc == OPOS_E_OFFLINE) {
            m_state = "offline";
            m_weight = kNoWeight;
        } else if (rc == OPOS_E_DISABLED) {
            m_state = "not enabled";
        }
        if (rc != m_lastRefusal) {
            std::string line = now_text() + "  live read not started: " + ExplainReadFailure(rc, ext, kLiveTimeout);
            if (r)
                r->log.push_back(line);
            else
                m_laterLog.push_back(line);
        }
        m_lastRefusal = rc;
        ::SetTimer(m_hwnd, kTimerLive, kLiveRetry, nullptr);
    }

    void OnEvent(const ScaleEvent& ev, Report* r) {
        std::string text = DescribeEvent(ev, m_unit);
        bool fromLive = m_pendingLive && (ev.kind == ScaleEvent::Data || ev.kind == ScaleEvent::Error);
        switch (ev.kind) {
        case ScaleEvent::Data:
            m_pending = false;
            ShowRead(OPOS_SUCCESS, 0, ev.p[0]);
            if (m_live) ::SetTimer(m_hwnd, kTimerLive, kLiveInterval, nullptr);
            break;
        case ScaleEvent::Error:
            m_pending = false;
            text += ": " + m_source.Reason(ev.p[0], ev.p[1], kLiveTimeout, true);
            ShowRead(ev.p[0] == OPOS_SUCCESS ? OPOS_E_FAILURE : ev.p[0], ev.p[1] == 0 && ev.p[0] == OPOS_E_FAILURE ? 2 : ev.p[1], 0);
            if (m_live) ::SetTimer(m_hwnd, kTimerLive, kLiveRetry, nullptr);
            break;
        case ScaleEvent::Status:
            m_lastLiveText.clear();  // the next reading is shown whatever it is
            if (IsWeightStatus(ev.p[0])) {
                ShowWeightState(ev.p[0], ev.p[1]);
                text = "status: " + std::to_string(ev.p[0]) + " " + WeightStatusText(ev.p[0], ev.p[1], m_unit) + " (" +
                       StatusName(ev.p[0]) + ")";
            } else if (ev.p[0] == OPOS_SUE_POWER_ONLINE) {
                m_powerOff = false;
                m_state = "online";
                if (m_live) ::SetTimer(m_hwnd, kTimerLive, 1, nullptr);
            } else if (ev.p[0] >= OPOS_SUE_POWER_OFF && ev.p[0] <= OPOS_SUE_POWER_OFF_OFFLINE) {
                m_powerOff = true;
                m_state = "offline";
                m_weight = kNoWeight;
            }
            // A service object of a level before 1.13 switches
            // DataEventEnabled off with a status event that empties its queue
            // (this driver keeps that at 1.7); a pending read's event needs
            // it on.
            if (m_pending && Version() < ReleaseVersion(13)) m_co->SetNumber(PIDX_DataEventEnabled, 1);
            break;
        case ScaleEvent::DirectIO:
            break;
        }
        // Live reading repeats the same weight every fraction of a second:
        // the log shows a reading only when it differs from the one before.
        if (fromLive) {
            m_pendingLive = false;
            if (text == m_lastLiveText) return;
            m_lastLiveText = text;
        }
        r->log.push_back(now_text() + "  " + text);
    }

    // Live weight: the display shows ScaleLiveWeight (as read while the event
    // was delivered) in the stable state, zero in the zero state, and no
    // weight in the others; the state word is the event's. Not ready after
    // the scale went off or offline stays "offline", the more telling word.
    void ShowWeightState(long status, long liveWeight) {
        switch (status) {
        case SCAL_SUE_STABLE_WEIGHT: m_weight = FormatWeight(liveWeight, m_unit); break;
        case SCAL_SUE_WEIGHT_ZERO: m_weight = FormatWeight(0, m_unit); break;
        default: m_weight = kNoWeight; break;
        }
        if (status == SCAL_SUE_NOT_READY && m_powerOff) return;
        m_state = WeightStatusText(status, 0, m_unit);
        if (status == SCAL_SUE_STABLE_WEIGHT) m_state = "stable";
        if (status != SCAL_SUE_NOT_READY) m_powerOff = false;
    }

    void NoteFaults(Report* r) {
        for (std::string& l : m_laterLog) r->log.push_back(std::move(l));
        m_laterLog.clear();
        if (!m_co) return;
        const std::vector<std::string>& f = m_co->Faults();
        for (; m_faultsShown < f.size(); ++m_faultsShown)
            r->log.push_back(now_text() + "  fault in the service object: " + f[m_faultsShown]);
    }

    Snapshot TakeSnapshot() {
        Snapshot s;
        s.live = m_live;
        s.open = IsOpen();
        s.device = m_device;
        s.weight = s.open ? m_weight : kNoWeight;
        s.state = s.open ? m_state : "closed";
        s.price = s.open ? m_price : std::string();
        const long version = Version();
        if (s.open) {
            s.hasStatusNotify = HasLiveWeight();
            s.hasZeroValid = version >= ReleaseVersion(13);
        }
        std::size_t n = 0;
        const PropertyInfo* props = Properties(&n);
        for (std::size_t i = 0; i < n; ++i) {
            PropertyRow row{props[i].name, "", ""};
            if (s.open && version < props[i].since) {
                // Asked nothing, as a Control Object asks an older service object nothing.
                row.meaning = "not at this level (" + FormatVersion(version) + ")";
            } else if (s.open) {
                if (props[i].isString) {
                    row.value = "\"" + m_co->String(props[i].index) + "\"";
                } else {
                    long v = m_co->Number(props[i].index);
                    row.value = std::to_string(v);
                    row.meaning = props[i].meaning(v, m_unit);
                    switch (props[i].index) {
                    case PIDX_Claimed: s.claimed = v == 1; break;
                    case PIDX_DeviceEnabled: s.deviceEnabled = v; break;
                    case PIDX_DataEventEnabled: s.dataEventEnabled = v; break;
                    case PIDXScal_AsyncMode: s.asyncMode = v; break;
                    case PIDX_FreezeEvents: s.freezeEvents = v; break;
                    case PIDX_PowerNotify: s.powerNotify = v; break;
                    case 10: s.autoDisable = v; break;  // AutoDisable
                    case PIDXScal_StatusNotify: s.statusNotify = v; break;
                    case PIDXScal_ZeroValid: s.zeroValid = v; break;
                    }
                }
            }
            s.properties.push_back(std::move(row));
        }
        if (s.open && !s.claimed) s.state = "not claimed";
        return s;
    }

    HWND m_window;
    UINT m_message;
    HWND m_hwnd = nullptr;
    std::unique_ptr<ControlObject> m_co;
    std::unique_ptr<Session> m_session;  // after m_co: ends before it
    std::string m_device;
    // Where a failed read's reason is found (set at each Open).
    ReadFailureSource m_source;
    long m_unit = SCAL_WU_KILOGRAM;
    std::string m_weight = kNoWeight;
    std::string m_state = "closed";
    std::string m_price;  // the scale's prices of the last read (a checkout scale)
    bool m_powerOff = false;  // a status event said off or offline
    bool m_live = false;
    bool m_inStart = false;
    std::string m_lastLine;
    bool m_pending = false;   // an asynchronous read waits for its event
    bool m_pendingLive = false;  // and live reading started it
    std::string m_lastLiveText;
    long m_lastRefusal = OPOS_SUCCESS;
    std::vector<std::string> m_laterLog;
    std::size_t m_faultsShown = 0;
};

}  // namespace

std::string ReadState(long rc, long ext) {
    switch (rc) {
    case OPOS_SUCCESS: return "stable";
    case OPOS_E_TIMEOUT: return "no stable weight";
    case OPOS_E_EXTENDED:
        return ext == OPOS_ESCAL_OVERWEIGHT ? "overweight" : ext == OPOS_ESCAL_UNDER_ZERO ? "under zero" : "";
    case OPOS_E_FAILURE: return ext == SCAL_EXT_ZEROING ? "zeroing" : "no stable weight";
    case OPOS_E_OFFLINE: return "offline";
    case OPOS_E_NOTCLAIMED: return "not claimed";
    case OPOS_E_DISABLED: return "not enabled";
    default: return "";
    }
}

bool DeviceThread::Start(HWND window, UINT message) {
    m_window = window;
    m_message = message;
    m_ready.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_ready) return false;
    // The service object is apartment-bound, and its events come through its
    // hidden window on the thread that opened it: every call and every event
    // on this thread, in a single-threaded apartment of its own.
    m_thread = plat::WorkerThread::Begin(&Run, this, 0, plat::WorkerThread::Apartment::SingleThreaded);
    if (!m_thread) return false;
    HANDLE h[2] = {m_ready.get(), m_thread->handle()};
    ::WaitForMultipleObjects(2, h, FALSE, INFINITE);
    return m_target != nullptr;
}

bool DeviceThread::Post(const Request& r) {
    if (!m_target) return false;
    auto* p = new Request(r);
    if (::PostMessageW(m_target, kMsgRequest, 0, reinterpret_cast<LPARAM>(p))) return true;
    delete p;
    return false;
}

void DeviceThread::Stop(DWORD ms) {
    if (m_thread) {
        if (m_target) ::PostMessageW(m_target, kMsgQuit, 0, 0);
        if (::WaitForSingleObject(m_thread->handle(), ms) != WAIT_OBJECT_0) {
            // A call that does not come back (a read without a time limit):
            // the process ends anyway, with the scale's claim given back by
            // the system when the process goes.
        }
        m_thread.reset();
    }
    m_ready.reset();
    m_target = nullptr;
}

unsigned DeviceThread::Run(void* self) {
    auto* t = static_cast<DeviceThread*>(self);
    {
        Worker w(t->m_window, t->m_message);
        // After m_ready the thread uses nothing of *t: Stop may stop waiting
        // for a call that does not return, and *t may then be gone.
        HWND target = w.CreateTarget();
        t->m_target = target;
        ::SetEvent(t->m_ready.get());
        if (target) {
            MSG msg;
            while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (msg.hwnd == target && msg.message == kMsgQuit) break;
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
                w.TakeEvents();
            }
            // Requests still queued are dropped.
            while (::PeekMessageW(&msg, target, kMsgRequest, kMsgRequest, PM_REMOVE))
                delete reinterpret_cast<Request*>(msg.lParam);
            w.CloseScale();
            ::DestroyWindow(target);
        }
    }
    return 0;
}

}  // namespace scaletest
