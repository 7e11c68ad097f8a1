// Device subsystem notifications posted to the event window.
#include "eventinterface.h"
#include "platform/opos.h"
#include "device/poswire.h"

namespace {
struct DeviceWord {
    long slot, port, device, subtype;
};
DeviceWord split(WPARAM w) {
    const auto v = static_cast<uint32_t>(w);
    return {static_cast<long>((v >> 24) & 0xFF), static_cast<long>((v >> 16) & 0xFF),
            static_cast<long>((v >> 8) & 0xFF), static_cast<long>(v & 0xFF)};
}
}  // namespace

LRESULT CEventInterface::OnPowerChange(WPARAM wParam, LPARAM lParam, bool online) {
    const char* name = online ? "OnSysDeviceOnline" : "OnSysDeviceOffline";
    TRACE_VERBOSE(*this, "%s: %s(0x%x, 0x%x) Entered\n", name, static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
    const DeviceWord d = split(wParam);
    if (online)
        TRACE_LINE(*this, "%s: POSM_SYS_DEVICE_ONLINE:  slot=%x, port=%x, device=%x, subtype=%x\n",
                   static_cast<unsigned>(d.slot), static_cast<unsigned>(d.port), static_cast<unsigned>(d.device),
                   static_cast<unsigned>(d.subtype));
    else
        TRACE_LINE(*this, "%s: POSM_SYS_DEVICE_OFFLINE:  slot=%x, port=%x, device=%x, subtype=%x\n",
                   static_cast<unsigned>(d.slot), static_cast<unsigned>(d.port), static_cast<unsigned>(d.device),
                   static_cast<unsigned>(d.subtype));

    if (m_pSink && m_pSink->powerChanged && d.slot == m_lSlot && d.port == m_lPort && d.device == m_lDevice) {
        if (std::unique_ptr<CScaleEvent> record = m_pSink->powerChanged(online)) AddEventToQueue(std::move(record));
    }
    TRACE_VERBOSE(*this, "%s: %s(0x%x, 0x%x) Exiting\n", name, static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
    return 1;
}

LRESULT CEventInterface::OnSysDeviceOffline(WPARAM wParam, LPARAM lParam) { return OnPowerChange(wParam, lParam, false); }

LRESULT CEventInterface::OnSysDeviceOnline(WPARAM wParam, LPARAM lParam) { return OnPowerChange(wParam, lParam, true); }

LRESULT CEventInterface::OnSysDeviceReleased(WPARAM wParam, LPARAM lParam) {
    TRACE_VERBOSE(*this, "%s: OnSysDeviceReleased(0x%x, 0x%x) Entered\n", static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
    TRACE_LINE(*this, "%s: POSM_SYS_DEVICE_RELEASED: devHandle=%d\n", static_cast<int>(wParam & 0xFF));
    TRACE_VERBOSE(*this, "%s: OnSysDeviceReleased(0x%x, 0x%x) Exiting\n", static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
    return 1;
}
