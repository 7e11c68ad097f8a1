// The scale test window's device thread: it owns the Control Object (and
// through it the service object), makes every call on its own thread and
// reports back to the window by posted messages. The calls that wait (Claim,
// a synchronous ReadWeight) wait here, so the window keeps painting and shows
// that a call is under way. Events arrive on this thread too, through the
// service object's hidden window, which this thread's message loop serves.
#pragma once
#include "platform/owners.h"
#include "platform/thread.h"
#include <windows.h>
#include <memory>
#include <string>
#include <vector>

namespace scaletest {

// What the window asks the device thread to do.
struct Request {
    enum Op {
        Start,         // name; a = open, claim, enable, live (bits 0..3), b = claim timeout
        Open,          // name
        Close,
        Claim,         // a = timeout
        Release,
        SetProperty,   // a = index, b = value
        ReadWeight,    // a = timeout; text = unit price, tare = tare (both empty: none set)
        ZeroScale,
        CheckHealth,   // a = level
        ClearInput,
        DirectIO,      // a = command, b = data, text = string
        Live,          // a = 1 on, 0 off
        Refresh,       // a new snapshot only
    } op;
    std::string name;
    long a = 0, b = 0;
    std::string text;
    std::string tare;
};

enum StartFlags : long { kStartOpen = 1, kStartClaim = 2, kStartEnable = 4, kStartLive = 8 };

struct PropertyRow {
    std::string name, value, meaning;
};

// What the window shows, as the device thread saw it after a call or event.
struct Snapshot {
    bool open = false;
    bool claimed = false;
    bool live = false;
    std::string device;                // the open device's name
    std::string weight;                // "1.250 kg", or "---" without a reading
    std::string state;                 // "stable", "no stable weight", "overweight", ...; with live
                                       // weight the state word of the last weight-status event
    std::string price;                 // "at 2.50/kg = 3.09": the scale's prices of the last read
                                       // (a checkout scale), empty otherwise
    std::vector<PropertyRow> properties;
    // The properties behind the check boxes (-1 when not open).
    long deviceEnabled = -1, dataEventEnabled = -1, asyncMode = -1, freezeEvents = -1, powerNotify = -1,
         autoDisable = -1, statusNotify = -1, zeroValid = -1;
    // Whether the open service object's version has the property at all.
    bool hasStatusNotify = false, hasZeroValid = false;
};

// One message to the window; the window deletes it.
struct Report {
    bool callDone = false;        // the answer to a call: ends the window's waiting display
    std::string result;           // the call's result line (empty for events)
    std::vector<std::string> log; // lines for the event log
    Snapshot snapshot;
};

class DeviceThread {
public:
    DeviceThread() = default;
    ~DeviceThread() { Stop(); }
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

    // Starts the thread; its reports go to window as message with a Report*
    // in lParam. False when the thread cannot start.
    bool Start(HWND window, UINT message);
    // Queues a request; false when the thread is not running.
    bool Post(const Request& r);
    // Closes the scale (disable, release, close as far as done) and ends
    // the thread; waits up to ms for it.
    void Stop(DWORD ms = 15000);

private:
    static unsigned Run(void* self);
    std::unique_ptr<plat::WorkerThread> m_thread;
    plat::unique_handle m_ready;
    HWND m_target = nullptr;  // the thread's message-only window; set before m_ready
    HWND m_window = nullptr;
    UINT m_message = 0;
};

// The state beside the weight for a read that ended with rc (extended ext).
// Empty when the result says nothing about the scale (the read was refused).
std::string ReadState(long rc, long ext);

}  // namespace scaletest
