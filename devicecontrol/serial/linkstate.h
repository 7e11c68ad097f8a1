// Whether the scale on a held port counts as online, and the probing that
// brings it back.
//
// A read that gets no reply, a reply that cannot be read or a line error
// is a failure; three in a row, or a port that went away, make the device
// offline. What the scale reports about the load or itself (motion, over
// capacity, under zero, a zero error, units it was not asked for, a line in
// a format the protocol does not read) is an answer, and so is "not ready":
// the line works, and the count starts again. Offline, a probe asks the
// scale about once a second (opening the port again when it went away);
// only an answer that reads (a weight, a state of the scale, "not ready")
// brings it back online, never garbage, silence or a handshake answered
// without its reply: a scale that answers garbage stays offline for as long
// as it does. The acquire's first answer counts the same way.
#pragma once
#include "platform/owners.h"
#include "platform/thread.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace serialdev {

constexpr int kFailuresBeforeOffline = 3;
constexpr uint32_t kProbePeriodMs = 1000;

// What a read, the acquire or a probe heard from the scale.
enum class Heard {
    Reading,   // a reply that reads: a weight, or a state the scale reports
    NotReady,  // the scale answered that it is not ready: the line works
    Failure,   // no reply, a reply that cannot be read, a line error
    PortGone,  // the COM port is not there or went away
};

// Thread-safe.
class LinkState {
public:
    // The port is held (again): online, no failures.
    void Reset();
    // A read's (or a zero request's) outcome. True when it made the device
    // offline: the caller posts the offline notice and wakes the prober.
    bool Note(Heard h);
    // The acquire's first answer: online when the scale answered (a reading,
    // or not ready), else offline (true).
    bool Acquired(Heard h);
    // A probe's answer, counted as the acquire's. True when it brought the
    // device back online: the caller posts the online notice.
    bool Probed(Heard h);
    bool Offline() const;

private:
    mutable std::mutex m_lock;
    bool m_offline = false;
    int m_failures = 0;
};

// The probing of a held port: a thread from the acquire to the release that
// sleeps while the link is online and, while it is offline, calls probe
// about once a period; the probe tells the link what it heard. One thread
// for the whole holding, never one per offline spell, so that going offline
// again while a probe is ending cannot leave the device without one.
class Prober {
public:
    Prober(const LinkState& link, std::function<void()> probe, uint32_t periodMs = kProbePeriodMs);
    ~Prober();

    void Start();
    void Stop();  // waits for a probe under way
    // The link went offline.
    void Wake();

private:
    static unsigned Main(void* self);
    void Run();

    const LinkState& m_link;
    const std::function<void()> m_probe;
    const uint32_t m_periodMs;
    std::mutex m_threadLock;  // Start and Stop
    plat::unique_handle m_stop;
    plat::unique_handle m_wake;  // auto-reset
    std::unique_ptr<plat::WorkerThread> m_thread;
};

}  // namespace serialdev
