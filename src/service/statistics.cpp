// The device entry's statistics: kept from the 1.13 level on, counted by the
// weighing part and here, and the three statistics methods.
#include "scale.h"
#include "serialentry.h"
#include <cstdio>

namespace {
// Our device control's own configuration: a serial scale's address has a key
// of its own there ("ss-pp-dd", two hex digits each).
constexpr char kDeviceControlDevicesKey[] = "SOFTWARE\\VarnOpos\\DeviceControl\\Devices";

std::string ReadText(HKEY key, const char* name) {
    char text[64] = {};
    DWORD size = sizeof text - 1, type = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::string();
    text[sizeof text - 1] = '\0';
    return text;
}

const char* LevelText(UposLevel level) {
    switch (level) {
    case UposLevel::Upos1_7: return "1.7";
    case UposLevel::Upos1_13: return "1.13";
    case UposLevel::Upos1_14: return "1.14";
    }
    return "";
}
}  // namespace

SerialEntry ReadSerialEntry(long slot, long port, long device) {
    SerialEntry entry;
    char key[128];
    std::snprintf(key, sizeof key, "%s\\%02lx-%02lx-%02lx", kDeviceControlDevicesKey, slot & 0xFF, port & 0xFF,
                  device & 0xFF);
    plat::unique_hkey k;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, k.put()) != ERROR_SUCCESS) return entry;
    entry.comPort = ReadText(k.get(), "ComPort");
    entry.protocol = ReadText(k.get(), "Protocol");
    entry.serial = !entry.comPort.empty();
    DWORD ms = 0, size = sizeof ms, type = 0;
    if (::RegQueryValueExA(k.get(), "ReplyTimeoutMs", nullptr, &type, reinterpret_cast<BYTE*>(&ms), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && ms <= 600000)
        entry.replyTimeoutMs = static_cast<long>(ms);
    return entry;
}

void CScale::StartStatistics(const std::string& deviceName) {
    if (!KeepsStatistics()) {
        m_weighing.SetStatistics(nullptr);
        m_stats.reset();
        return;
    }
    // No worker reads at this point: the last session's have ended, and
    // this session's read nothing before the open is over.
    m_weighing.SetStatistics(nullptr);
    m_stats.reset(new (std::nothrow) stats::Statistics(deviceName));
    if (!m_stats) return;
    stats::Equipment equipment;
    equipment.unifiedPosVersion = LevelText(m_level);
    equipment.interfaceName =
        ReadSerialEntry(m_device.Slot(), m_device.Port(), m_device.DeviceNumber()).serial ? "RS232" : "Simulated";
    m_stats->SetEquipment(equipment);
    m_stats->NoteOffline(m_device.Online() == 0);
    if (!m_stats->Flush())
        TRACE_LINE(*this, "%s: OpenService: the statistics cannot be written now; they are kept for later\n");
    m_weighing.SetStatistics(m_stats.get());
}

void CScale::StopStatistics() {
    m_weighing.SetStatistics(nullptr);
    if (!m_stats) return;
    m_stats->NoteInService(false);
    m_stats->NoteOffline(false);
    if (!m_stats->Flush()) TRACE_LINE(*this, "%s: Close: the statistics could not be written\n");
}

void CScale::NoteServiceState() {
    if (!m_stats || IsClosed()) return;
    m_stats->NoteInService(m_bDeviceEnabled == 1 && m_device.Online() == 1);
}

void CScale::NoteZeroRequest(bool succeeded) {
    if (m_stats && !IsClosed()) m_stats->CountZeroRequest(succeeded);
}

// The statistics methods need the device claimed and enabled, as every
// method that reaches the device's state; the scale need not be online, as
// the statistics are the driver's, not the scale's.
long CScale::StatisticsReady() {
    if (IsClosed()) return OPOS_E_CLOSED;
    if (m_bClaimed == 0) return m_claim.AnswerUnclaimed();
    if (m_bDeviceEnabled == 0) return OPOS_E_DISABLED;
    if (!m_stats) return OPOS_E_FAILURE;  // no memory for them at open
    return OPOS_SUCCESS;
}

long CScale::RetrieveStatistics(BSTR* pStatisticsBuffer) {
    if (!KeepsStatistics() || IsClosed()) return UnsupportedMethod("RetrieveStatistics");
    TRACE_LINE(*this, "%s: RetrieveStatistics entered\n");
    long rc = StatisticsReady();
    if (rc == OPOS_SUCCESS) {
        const std::string selection = *pStatisticsBuffer ? plat::narrow(*pStatisticsBuffer) : std::string();
        std::string xml, why;
        rc = m_stats->Retrieve(selection, &xml, &why);
        if (rc == OPOS_SUCCESS) {
            BSTR out = plat::alloc_bstr(xml.c_str());
            if (!out) {
                rc = OPOS_E_FAILURE;
            } else {
                ::SysFreeString(*pStatisticsBuffer);
                *pStatisticsBuffer = out;
            }
        } else {
            TRACE_LINE(*this, "%s: RetrieveStatistics: %s\n", why.c_str());
        }
    }
    TRACE_LINE(*this, "%s: RetrieveStatistics returning, rc=%d\n", static_cast<int>(rc));
    return SetResult(rc);
}

// ResetStatistics and UpdateStatistics: all the named statistics change or
// none; 106 for a name that is not ours or cannot be changed, 114 with 280
// when the store cannot be changed.
long CScale::ChangeStatistics(const char* name, const std::string& buffer, StatisticsChange change) {
    if (!KeepsStatistics() || IsClosed()) return UnsupportedMethod(name);
    TRACE_LINE(*this, "%s: %s('%s') entered\n", name, buffer.c_str());
    long rc = StatisticsReady();
    if (rc == OPOS_SUCCESS) {
        long extended = 0;
        std::string why;
        rc = (m_stats.get()->*change)(buffer, &extended, &why);
        if (rc == OPOS_E_EXTENDED) m_lResultCodeExtended = extended;
        if (rc != OPOS_SUCCESS) TRACE_LINE(*this, "%s: %s: %s\n", name, why.c_str());
    }
    TRACE_LINE(*this, "%s: %s returning, rc=%d\n", name, static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::ResetStatistics(const std::string& StatisticsBuffer) {
    return ChangeStatistics("ResetStatistics", StatisticsBuffer, &stats::Statistics::Reset);
}

long CScale::UpdateStatistics(const std::string& StatisticsBuffer) {
    return ChangeStatistics("UpdateStatistics", StatisticsBuffer, &stats::Statistics::Update);
}
