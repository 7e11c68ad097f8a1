// The tool's own minimal OPOS Control Object for the scale: it finds the
// service object through the device entry, creates it, checks its methods
// and version, opens it with its own dispatch interface for the callbacks
// (SOData, SODirectIO, SOError, SOStatusUpdate) and queues the events it
// receives for the command to take. It opens on the calling thread, which
// must be a single-threaded apartment that pumps messages while it waits
// (see pump.h); every event must arrive on that thread, one at a time, and
// none after Release or Close: anything else is reported as a fault.
#pragma once
#include "soclient.h"
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace scaletool {

struct ScaleEvent {
    enum Kind { Data, DirectIO, Error, Status } kind;
    long p[4] = {};       // Data: weight; Error: result, extended, locus, response given back;
                          // Status: status, and for a weight state ScaleLiveWeight read during delivery
    long offered = 0;     // Error: the response the service object proposed
};

class ControlObject {
public:
    ControlObject();
    ~ControlObject();  // closes what is still open
    ControlObject(const ControlObject&) = delete;
    ControlObject& operator=(const ControlObject&) = delete;

    // Opens the device NAME; 0 or an OPOS result with a one-line reason.
    long Open(const std::string& deviceName, std::string* why);
    bool IsOpen() const { return m_open; }
    // The OpenResult read after a failed OpenService (0 when none).
    long OpenResult() const { return m_openResult; }

    // Claim, Release, Close in the service object's terms; event intake
    // follows the claim (none accepted outside Claim..Release).
    long Claim(long timeout);
    long Release();
    long Close();

    // SetPropertyNumber followed by the ResultCode read-back.
    long SetNumber(long index, long value);
    long Number(long index) { return m_so.GetPropertyNumber(index); }
    std::string String(long index) { return m_so.GetPropertyString(index); }
    ServiceObjectClient& so() { return m_so; }

    // The response SOError gives back (OPOS_ER_CLEAR unless changed).
    void SetErrorResponse(long response) { m_errorResponse = response; }

    // Waits (pumping messages) up to ms for the next event; false on timeout
    // or stop. Events already queued are returned at once.
    bool WaitEvent(ScaleEvent* ev, DWORD ms, class Progress* progress = nullptr);
    bool HasEvent() const { return !m_events.empty(); }
    // Takes the next queued event without pumping messages; false when none.
    bool TakeEvent(ScaleEvent* ev) {
        if (m_events.empty()) return false;
        *ev = m_events.front();
        m_events.pop_front();
        return true;
    }
    void DropEvents() { m_events.clear(); }

    // Faults seen in the service object's event delivery (wrong thread,
    // nested delivery, an event outside the claim); empty when none.
    const std::vector<std::string>& Faults() const { return m_faults; }

    // Called by the callback object.
    void OnEvent(const ScaleEvent& ev, const char* name);

private:
    class Callbacks;
    ServiceObjectClient m_so;
    Callbacks* m_callbacks = nullptr;  // one reference, ours
    std::deque<ScaleEvent> m_events;
    std::vector<std::string> m_faults;
    DWORD m_thread = 0;
    bool m_open = false;
    bool m_claimed = false;
    int m_depth = 0;
    long m_errorResponse = 12;
    long m_openResult = 0;
    std::string m_deviceName;
};

}  // namespace scaletool
