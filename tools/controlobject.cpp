#include "controlobject.h"
#include "devicekey.h"
#include "oposnames.h"
#include "platform/dispatch.h"
#include "pump.h"
#include <cstdio>

namespace scaletool {

namespace {
// The callbacks' interface id: the service object only uses IDispatch.
const IID kCallbacksIid = {0x3b8f61d2, 0x5c47, 0x4e0a, {0x9d, 0x21, 0x6a, 0x40, 0xc3, 0x7e, 0x15, 0xb9}};

std::string hresult_text(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}
}  // namespace

// The Control Object's dispatch interface as the service object sees it.
class ControlObject::Callbacks : public plat::DispatchImpl {
public:
    explicit Callbacks(ControlObject* owner) : plat::DispatchImpl(kTable, 4, kCallbacksIid), m_owner(owner) {}
    void Detach() { m_owner = nullptr; }

private:
    static Callbacks* C(plat::DispatchImpl* p) { return plat::self_as<Callbacks>(p); }
    static void Deliver(plat::DispatchImpl* p, const ScaleEvent& ev, const char* name) {
        if (ControlObject* o = C(p)->m_owner) o->OnEvent(ev, name);
    }
    static const plat::MethodEntry kTable[4];
    ControlObject* m_owner;
};

const plat::MethodEntry ControlObject::Callbacks::kTable[4] = {
    {L"SOData", plat::Ret::None, 1, {plat::Arg::Long},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult&) {
         ScaleEvent ev{ScaleEvent::Data};
         ev.p[0] = a.Long(0);
         Deliver(p, ev, "SOData");
     }},
    {L"SODirectIO", plat::Ret::None, 3, {plat::Arg::Long, plat::Arg::LongRef, plat::Arg::StringRef},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult&) {
         ScaleEvent ev{ScaleEvent::DirectIO};
         ev.p[0] = a.Long(0);
         ev.p[1] = *a.LongRef(1);
         Deliver(p, ev, "SODirectIO");
     }},
    {L"SOError", plat::Ret::None, 4, {plat::Arg::Long, plat::Arg::Long, plat::Arg::Long, plat::Arg::LongRef},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult&) {
         ScaleEvent ev{ScaleEvent::Error};
         for (int i = 0; i < 3; ++i) ev.p[i] = a.Long(i);
         ev.offered = *a.LongRef(3);
         ControlObject* o = C(p)->m_owner;
         ev.p[3] = o ? o->m_errorResponse : OPOS_ER_CLEAR;
         *a.LongRef(3) = ev.p[3];
         Deliver(p, ev, "SOError");
     }},
    {L"SOStatusUpdate", plat::Ret::None, 1, {plat::Arg::Long},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult&) {
         ScaleEvent ev{ScaleEvent::Status};
         ev.p[0] = a.Long(0);
         // ScaleLiveWeight belongs to the event being delivered: an
         // application reads it in its handler, before the next change.
         ControlObject* o = C(p)->m_owner;
         if (o && IsWeightStatus(ev.p[0])) ev.p[1] = o->m_so.GetPropertyNumber(PIDXScal_ScaleLiveWeight);
         Deliver(p, ev, "SOStatusUpdate");
     }},
};

ControlObject::ControlObject() : m_callbacks(new Callbacks(this)), m_thread(::GetCurrentThreadId()) {}

ControlObject::~ControlObject() {
    if (m_open) {
        if (m_claimed) Release();
        Close();
    }
    m_so.Release();
    m_callbacks->Detach();
    m_callbacks->ExternalRelease();
}

void ControlObject::OnEvent(const ScaleEvent& ev, const char* name) {
    // The service object must deliver on the opening thread, one event at a
    // time, and only while the device is claimed.
    DWORD tid = ::GetCurrentThreadId();
    if (tid != m_thread)
        m_faults.push_back(std::string(name) + " arrived on thread " + std::to_string(tid) +
                           ", not on the opening thread " + std::to_string(m_thread));
    if (m_depth > 0) m_faults.push_back(std::string(name) + " arrived while another event was being delivered");
    if (!m_claimed) m_faults.push_back(std::string(name) + " arrived while the device was not claimed (after Release or Close)");
    ++m_depth;
    m_events.push_back(ev);
    --m_depth;
}

long ControlObject::Open(const std::string& deviceName, std::string* why) {
    m_deviceName = deviceName;
    m_openResult = 0;
    std::string nameProblem;
    if (!CheckDeviceName(deviceName, &nameProblem)) {
        *why = ResultText(OPOS_E_NOEXIST) + ": " + nameProblem;
        return OPOS_E_NOEXIST;
    }
    DeviceEntry entry;
    RegResult rr = ReadEntry(deviceName, &entry);
    if (rr == RegResult::NotFound) {
        *why = ResultText(OPOS_E_NOEXIST) + ": no scale named '" + deviceName +
               "' is configured (see 'scaletool list', 'scaletool configure')";
        return OPOS_E_NOEXIST;
    }
    if (rr != RegResult::Ok) {
        *why = ResultText(OPOS_E_NOEXIST) + ": the device entry '" + deviceName + "' cannot be read: " + RegResultText(rr);
        return OPOS_E_NOEXIST;
    }
    if (!entry.hasDefault || entry.serviceObject.empty()) {
        *why = ResultText(OPOS_E_NOSERVICE) + ": the device entry '" + deviceName + "' names no service object";
        return OPOS_E_NOSERVICE;
    }

    const char* step = "";
    HRESULT hr = m_so.Create(entry.serviceObject, &step);
    if (FAILED(hr)) {
        if (std::string(step) == "CLSIDFromProgID")
            *why = ResultText(OPOS_E_NOSERVICE) + ": the service object '" + entry.serviceObject + "' is not registered (" +
                   hresult_text(hr) + ")";
        else
            *why = ResultText(OPOS_E_NOSERVICE) + ": the service object '" + entry.serviceObject +
                   "' cannot be created (" + hresult_text(hr) + ")";
        return OPOS_E_NOSERVICE;
    }
    // As a Control Object does: count the unbroken run of names now, and
    // once the service object has said its version, check the run is long
    // enough for it. Even a 1.7 object needs the first eighteen to be opened.
    const int found = m_so.LookUpMethods();
    auto missing = [&](int needed, const std::string& forWhat) {
        return ResultText(OPOS_E_NOSERVICE) + ": the service object '" + entry.serviceObject + "' has no method " +
               m_so.MissingMethod() + " (" + std::to_string(found) + " of the " + std::to_string(needed) +
               " methods " + forWhat + " found)";
    };
    if (found < RequiredMethodCount(kVersion17)) {
        *why = missing(RequiredMethodCount(kVersion17), "every service object needs");
        m_so.Release();
        return OPOS_E_NOSERVICE;
    }

    long rc = m_so.OpenService("Scale", deviceName, m_callbacks->GetIDispatch());
    if (m_so.LastFailure() != S_OK) {
        *why = ResultText(OPOS_E_NOSERVICE) + ": OpenService failed in the service object (" +
               hresult_text(m_so.LastFailure()) + ")";
        m_so.Release();
        return OPOS_E_NOSERVICE;
    }
    if (rc != OPOS_SUCCESS) {
        m_openResult = m_so.GetOpenResult();
        long ext = m_so.GetPropertyNumber(PIDX_ResultCodeExtended);
        std::string detail;
        switch (rc) {
        case OPOS_E_NOEXIST:
            if (m_openResult == OPOS_ORS_CONFIG)
                detail = "the service object cannot read the device entry '" + deviceName +
                         "' (OpenResult 403 OPOS_ORS_CONFIG): slotNumber, portNumber or deviceNumber missing or too long";
            else
                detail = "the device access control (" VARNOPOS_DEVICE_CONTROL_PROGID ") cannot be created or is incomplete";
            break;
        case OPOS_E_OFFLINE:
            detail = "the scale is offline (OpenResult " + std::to_string(m_openResult) + ", device error " +
                     std::to_string(ext) + ")";
            break;
        case OPOS_E_EXTENDED:
            detail = "the device subsystem refused to initialise the scale (device error " + std::to_string(ext) + ")";
            break;
        case OPOS_E_NOSERVICE:
            detail = m_openResult == OPOS_ORS_NOPORT
                         ? "the scale cannot be opened (device error " + std::to_string(ext) + ")"
                         : "the service object refused this Control Object";
            break;
        default:
            detail = ResultMeaning(rc);
        }
        *why = ResultText(rc) + ": " + detail;
        m_so.Release();
        return rc;
    }
    m_open = true;

    long version = m_so.GetPropertyNumber(PIDX_ServiceObjectVersion);
    if (version / 1000000 != 1) {
        *why = ResultText(OPOS_E_NOSERVICE) + ": service object version " + FormatVersion(version) +
               " is not supported (the major version must be 1)";
        Close();
        m_so.Release();
        return OPOS_E_NOSERVICE;
    }
    const int needed = RequiredMethodCount(version);
    if (found < needed) {
        *why = missing(needed, "version " + FormatVersion(version) + " needs");
        Close();
        m_so.Release();
        return OPOS_E_NOSERVICE;
    }
    return OPOS_SUCCESS;
}

long ControlObject::Claim(long timeout) {
    // Events may arrive from here on; the flag goes up first so that an event
    // delivered during the claim's own wait is not taken for a fault.
    bool was = m_claimed;
    m_claimed = true;
    long rc = m_so.Claim(timeout);
    if (rc != OPOS_SUCCESS) m_claimed = was;
    // The device subsystem may have told the service object during the
    // claim that the scale is offline (a serial scale that does not answer):
    // its window hears that before the scale is enabled or read.
    if (rc == OPOS_SUCCESS) PumpFor(0);
    return rc;
}

long ControlObject::Release() {
    long rc = m_so.Release2();
    if (rc == OPOS_SUCCESS) m_claimed = false;
    return rc;
}

long ControlObject::Close() {
    if (!m_open) return OPOS_E_CLOSED;
    long rc = m_so.Close();
    if (rc == OPOS_SUCCESS) {
        m_open = false;
        m_claimed = false;
    }
    return rc;
}

long ControlObject::SetNumber(long index, long value) {
    m_so.ClearFailure();
    m_so.SetPropertyNumber(index, value);
    if (m_so.LastFailure() != S_OK) return OPOS_E_NOSERVICE;
    return m_so.GetPropertyNumber(PIDX_ResultCode);
}

bool ControlObject::WaitEvent(ScaleEvent* ev, DWORD ms, Progress* progress) {
    if (!PumpUntil([this] { return !m_events.empty(); }, ms, progress)) return false;
    *ev = m_events.front();
    m_events.pop_front();
    return true;
}

}  // namespace scaletool
