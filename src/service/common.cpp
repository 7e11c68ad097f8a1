// Health check, direct I/O, clear input and the Control Object's freeze.
#include "scale.h"

long CScale::CheckHealth(long Level) {
    if (Level == CHECKHEALTH_PROBE_LEVEL) return SetResult(IsClosed() ? OPOS_E_CLOSED : OPOS_E_ILLEGAL);
    TRACE_LINE(*this, "%s: CheckHealth entered (Level=%d)\n", static_cast<int>(Level));
    long rc = CheckReady();
    if (rc == OPOS_E_CLOSED) {
        // Not open: nothing to check, and the text stays.
    } else if (m_device.Online() == 0) {
        m_strCheckHealthText = "HCheck Not Responding";
        rc = OPOS_E_OFFLINE;
    } else if (rc == OPOS_SUCCESS && (Level == 2 || Level == 3) && !Has(Habit::HealthCheckReportsWhatItKnows)) {
        rc = AskScaleHealth(Level);
    } else if (rc == OPOS_SUCCESS) {
        switch (Level) {
        case 1: m_strCheckHealthText = "Internal HCheck Successful"; break;
        case 2: m_strCheckHealthText = "External HCheck Successful"; break;
        case 3: m_strCheckHealthText = "Interactive HCheck Successful"; break;
        default: rc = OPOS_E_ILLEGAL; break;
        }
    }
    TRACE_LINE(*this, "%s: CheckHealth returning, rc=%d (Level=%d)\n", static_cast<int>(rc), static_cast<int>(Level));
    return SetResult(rc);
}

long CScale::DirectIO(long Command, long*, BSTR*) {
    TRACE_LINE(*this, "%s: DirectIO entered (Command=%d)\n", static_cast<int>(Command));
    const long rc = Command == 1 ? OPOS_SUCCESS : IsClosed() ? OPOS_E_CLOSED : OPOS_E_ILLEGAL;
    TRACE_LINE(*this, "%s: DirectIO returning, rc=%d (Command=%d)\n", static_cast<int>(rc), static_cast<int>(Command));
    return SetResult(rc);
}

long CScale::ClearInput() {
    TRACE_LINE(*this, "%s: ClearInput entered\n");
    if (IsClosed()) return SetResult(OPOS_E_CLOSED);
    if (m_bClaimed == 0) {
        return SetResult(m_claim.AnswerUnclaimed());
    }
    // The pending asynchronous read ends here: nothing of it is reported.
    m_weighing.ClearInput([this] {
        // Posted even when the queue looks empty: records the weighing thread
        // handed over before this call may still be on their way to the
        // window, and the command, coming after them, removes them too.
        m_events.PostClearEventQueue();
    });
    m_lState = OPOS_S_IDLE;
    m_lDataCount = 0;
    TRACE_LINE(*this, "%s: ClearInput() returning, rc=%d\n", 0);
    return SetResult(OPOS_SUCCESS);
}

long CScale::COFreezeEvents(BOOL Freeze) {
    TRACE_LINE(*this, "%s: COFreezeEvents entered (Freeze=%d)\n", static_cast<int>(Freeze));
    // A service that is not open has nothing to freeze; like every answer
    // of this method, the 101 is not stored.
    if (IsClosed()) return OPOS_E_CLOSED;
    m_bCOFreezeEvents = Freeze;
    m_events.SetCONotFrozen(Freeze == 0);
    TRACE_LINE(*this, "%s: COFreezeEvents returning (Freeze=%d)\n", static_cast<int>(Freeze));
    return 0;
}

// The firmware methods, and the statistics methods at 1.7: this scale takes
// no firmware, and keeps no statistics at 1.7, and says so (their Cap
// properties read 0).
long CScale::UnsupportedMethod(const char* name) {
    const long rc = IsClosed() ? OPOS_E_CLOSED : OPOS_E_ILLEGAL;
    TRACE_LINE(*this, "%s: %s returning, rc=%d (not supported)\n", name, static_cast<int>(rc));
    return SetResult(rc);
}

long CScale::CompareFirmwareVersion(const std::string&, long*) { return UnsupportedMethod("CompareFirmwareVersion"); }

long CScale::UpdateFirmware(const std::string&) { return UnsupportedMethod("UpdateFirmware"); }
