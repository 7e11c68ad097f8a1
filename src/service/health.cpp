// The health check that asks the scale: from the 1.13 level on, the
// external and interactive levels make one real read of the scale and say
// what it answered, or why it did not.
#include "scale.h"
#include "serialentry.h"
#include "weighing/readrule.h"
#include "wire/serialerrors.h"
#include <cstdio>
#include <cstdlib>

namespace {

std::string FormatWeight(long thousandths, long unit) {
    char text[48];
    const long whole = std::labs(thousandths / 1000), part = std::labs(thousandths % 1000);
    std::snprintf(text, sizeof text, "%s%ld.%03ld %s", thousandths < 0 ? "-" : "", whole, part,
                  unit == SCAL_WU_KILOGRAM ? "kg" : "lb");
    return text;
}

// What the scale's answer showed, after "the scale answered, ".
std::string DescribeAnswer(const ScaleData& record, long unit) {
    const RecordReading r = ReadRecord(record, unit);
    switch (r.shows) {
    case ScaleShows::Weight:
    case ScaleShows::Zero: return FormatWeight(r.weight, unit) + " stable";
    case ScaleShows::UnderZero: return r.settled ? FormatWeight(r.weight, unit) + " stable, below zero" : "below zero";
    case ScaleShows::Overweight: return "over capacity";
    case ScaleShows::Zeroing: return "zeroing";
    case ScaleShows::NotReady: return "not ready";
    case ScaleShows::Unsettled: return "in motion";
    }
    return "in motion";
}

// Why a read of the scale failed, from the device's error number, with the
// setting to check where there is one.
std::string DescribeFailure(long deviceError, const SerialEntry& entry, bool* answered) {
    *answered = false;
    switch (deviceError) {
    case SER_ERR_NO_REPLY:
        return entry.replyTimeoutMs > 0 ? "no reply within " + std::to_string(entry.replyTimeoutMs) + " ms"
                                        : std::string("no reply within the reply timeout");
    case SER_ERR_PORT:
        return entry.comPort.empty() ? std::string("its port cannot be opened")
                                     : entry.comPort + " cannot be opened or went away";
    case POS_ERR_OFFLINE: return "the device control reports it offline";
    case SER_ERR_CONFIG: return "the address's serial configuration cannot work";
    default: break;
    }
    *answered = true;
    switch (deviceError) {
    case SER_ERR_BAD_REPLY: return "a reply that cannot be read: check the protocol";
    case SER_ERR_UNKNOWN_FORMAT: return "a line in a format the protocol does not read: check the protocol and the scale's output format";
    case SER_ERR_LINE: return "parity, framing or overrun errors on the line: check the baud rate and framing";
    case SER_ERR_UNITS: return "units other than the entry's weight mode: check the weight mode";
    case SER_ERR_MEMORY: return "the scale reports a memory error";
    case SER_ERR_CALIBRATION: return "the scale reports a faulty calibration";
    case SER_ERR_ZERO: return "the scale reports a zero error";
    default: return "device error " + std::to_string(deviceError);
    }
}

}  // namespace

long CScale::AskScaleHealth(long Level) {
    const char* name = Level == 2 ? "External" : "Interactive";
    // One exchange: a single attempt, bounded like every read (its first
    // poll here when the device is free, otherwise on the reading thread
    // while this thread waits, giving up after the read's grace).
    CWeighing::ReadProbe probe;
    long extended = m_lResultCodeExtended;
    long weight = 0;
    m_weighing.ReadWeightValue(&weight, 0, &extended, nullptr, &probe);
    const ReadVerdict& v = probe.verdict;
    long rc = OPOS_SUCCESS;
    std::string text = std::string(name) + " HCheck: ";
    if (v.end == ReadEnd::ReadFailed) {
        bool answered = false;
        const std::string why = DescribeFailure(v.deviceError, ReadSerialEntry(m_device.Slot(), m_device.Port(),
                                                                                m_device.DeviceNumber()),
                                                &answered);
        text += answered ? "the scale's answer failed (" + why + ")" : "the scale did not answer (" + why + ")";
        rc = v.deviceError == POS_ERR_OFFLINE ? OPOS_E_OFFLINE : OPOS_E_FAILURE;
        m_lResultCodeExtended = v.deviceError;
    } else if (v.end == ReadEnd::PriceRefused || v.end == ReadEnd::ScaleFailed) {
        // A checkout scale that answered with a refusal or its own error.
        text += "the scale's answer failed (device error " + std::to_string(v.extended) + ")";
        rc = v.result;
        m_lResultCodeExtended = v.extended;
    } else if (probe.gaveUp) {
        // The device was busy (another read under way) past the read's time.
        text += "the scale did not answer in time (the device stayed busy)";
        rc = OPOS_E_TIMEOUT;
    } else {
        text += "the scale answered, " + DescribeAnswer(probe.record, m_lWeightUnit);
    }
    m_strCheckHealthText = text;
    TRACE_LINE(*this, "%s: CheckHealth: %s\n", text.c_str());
    return rc;
}
