// What the event window tells the service (CEventSink) and the device
// subsystem's notices.
#include "scale.h"

void CScale::DeliveryStarting(const CScaleEvent& record, CEventSink::QueueAfter after) {
    switch (record.m_lEventType) {
    case DATAEVENT:
    case ERROREVENT:
        // Delivering input disables data events. A status event next goes
        // out at once: at 1.7 by turning DataEventEnabled back on, at 1.13
        // by keeping the event thread awake for it.
        DoDataEventEnabled(0);
        if (after == CEventSink::QueueAfter::StatusNext) {
            if (Has(Habit::InputDeliveryReenablesForStatus))
                DoDataEventEnabled(1);
            else
                DoStatusEventEnabled(1);
        }
        break;
    case STATUSEVENT:
        // A status event never touches DataEventEnabled at 1.13: with live
        // weight they come all the time, and a pending read's data event
        // needs it as the application left it.
        if (after == CEventSink::QueueAfter::Empty) {
            if (Has(Habit::StatusDeliveryEndsDataEvents)) DoDataEventEnabled(0);
        } else if (after == CEventSink::QueueAfter::StatusNext) {
            DoStatusEventEnabled(1);
        }
        break;
    default:
        break;
    }
    if (record.m_lEventType == ERROREVENT) {
        m_lState = OPOS_S_ERROR;
        m_lResultCode = record.m_lParam1;
        m_lResultCodeExtended = record.m_lParam2;
    }
    if (record.m_lEventType == STATUSEVENT && record.m_bLiveWeight) m_lScaleLiveWeight = record.m_lParam2;
    // The scale's own prices of the weight this data event brings.
    if (record.m_lEventType == DATAEVENT && record.m_bPriced) ApplyScalePrices(record.m_lUnitPrice, record.m_lSalesPrice);
}

void CScale::ErrorEventAnswered(CScaleEvent* record) {
    RecordErrorResponse(record);
    m_lState = OPOS_S_IDLE;
}

void CScale::RecordErrorResponse(CScaleEvent* record) {
    const long r = record->m_lResponse;
    m_lErrorResponse = (r == OPOS_ER_RETRY || r == OPOS_ER_CLEAR || r == OPOS_ER_CONTINUEINPUT) ? r : OPOS_ER_CLEAR;
    if (m_session.m_hErrorResponseEvent) ::SetEvent(m_session.m_hErrorResponseEvent.get());
}

std::unique_ptr<CScaleEvent> CScale::NotePowerChange(bool online) {
    m_device.SetOnline(online ? 1 : 0);
    const long status = online ? OPOS_SUE_POWER_ONLINE : OPOS_SUE_POWER_OFF_OFFLINE;
    std::unique_ptr<CScaleEvent> record;
    {
        std::lock_guard<std::mutex> lock(m_enableLock);
        if (m_lCapPowerReporting != 0 && m_lPowerNotify == 1 && m_bDeviceEnabled == 1) {
            record.reset(new (std::nothrow) CStatusEvent(status));
            if (record) m_lPowerState = status;
        }
    }
    // The watcher's NOT_READY is posted, so it reaches the queue after the
    // power event, which the window queues as this returns.
    if (!online) m_watcher.NoteOffline();
    if (m_stats && !IsClosed()) m_stats->NoteOffline(!online);
    NoteServiceState();
    return record;
}

void CScale::PosEventMessage(long Msg, long WParam, long LParam) {
    TRACE_VERBOSE(*this, "%s: PosEventMessage(0x%x, 0x%x, 0x%x) entered\n", static_cast<unsigned>(Msg),
                  static_cast<unsigned>(WParam), static_cast<unsigned>(LParam));
    // Without an event window the service is not open (nor being opened,
    // which creates the window before the device can send anything): the
    // notice changes nothing.
    if (static_cast<unsigned long>(Msg) == POSM_SYS_DEVICE_ONLINE && m_events.Window()) {
        const auto w = static_cast<uint32_t>(WParam);
        const long slot = (w >> 24) & 0xFF, port = (w >> 16) & 0xFF, device = (w >> 8) & 0xFF, subtype = w & 0xFF;
        if (m_device.NoteDeviceOnline(slot, port, device, subtype)) {
            if (device == 1) {
                m_bCapZeroScale = 0;
                m_bCapDisplay = 1;
            } else if (device == 2) {
                m_bCapZeroScale = 1;
            }
        }
    }
    TRACE_VERBOSE(*this, "%s: PosEventMessage(0x%x, 0x%x, 0x%x) returning\n", static_cast<unsigned>(Msg),
                  static_cast<unsigned>(WParam), static_cast<unsigned>(LParam));
}
