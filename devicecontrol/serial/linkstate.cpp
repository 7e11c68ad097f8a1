/*
 * One lock guards the offline flag and the count of failures in a row, while a separate thread
 * sleeps as long as the link is online and runs the given probe while it is offline. Note and
 * Probed return true only when they change the state, so a caller can post one notice per change.
 * The thread looks at the link again only when woken, so whoever turns it offline has to call
 * Wake.
 */
#include "serial/linkstate.h"

namespace serialdev {
namespace {

// Whether the scale is there and speaks: a reading, or "not ready", which
// is a state of the scale too.
bool Answers(Heard h) { return h == Heard::Reading || h == Heard::NotReady; }

}  // namespace

void LinkState::Reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_offline = false;
    m_failures = 0;
}

// An answer clears the count but leaves an offline link offline; that is left to Probed, Acquired
// and Reset. Two failures return false, the third true, a fourth false again; PortGone does not
// wait for the count.
bool LinkState::Note(Heard h) {
    std::lock_guard<std::mutex> g(m_lock);
    if (Answers(h)) {
        m_failures = 0;
        return false;
    }
    ++m_failures;
    if (m_offline || (h != Heard::PortGone && m_failures < kFailuresBeforeOffline)) return false;
    m_offline = true;
    return true;
}

bool LinkState::Acquired(Heard h) {
    std::lock_guard<std::mutex> g(m_lock);
    m_failures = 0;
    m_offline = !Answers(h);
    return m_offline;
}

bool LinkState::Probed(Heard h) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_offline || !Answers(h)) return false;
    m_offline = false;
    m_failures = 0;
    return true;
}

bool LinkState::Offline() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_offline;
}

Prober::Prober(const LinkState& link, std::function<void()> probe, uint32_t periodMs)
    : m_link(link), m_probe(std::move(probe)), m_periodMs(periodMs),
      m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Prober::~Prober() { Stop(); }

void Prober::Start() {
    std::lock_guard<std::mutex> g(m_threadLock);
    if (m_thread) return;
    ::ResetEvent(m_stop.get());
    m_thread = plat::WorkerThread::Begin(&Prober::Main, this);
}

// Waits without limit for a running probe, so neither the probe nor a holder of a lock it needs
// may call this.
void Prober::Stop() {
    std::lock_guard<std::mutex> g(m_threadLock);
    if (!m_thread) return;
    ::SetEvent(m_stop.get());
    ::WaitForSingleObject(m_thread->handle(), INFINITE);
    m_thread.reset();
}

void Prober::Wake() { ::SetEvent(m_wake.get()); }

unsigned Prober::Main(void* self) {
    static_cast<Prober*>(self)->Run();
    return 0;
}

void Prober::Run() {
    // Stop comes first because the wait reports the lowest signalled index, so it wins over a
    // simultaneous wake.
    const HANDLE stopOrWake[] = {m_stop.get(), m_wake.get()};
    for (;;) {
        if (!m_link.Offline()) {
            // A wake that came after the look at the link stays signalled.
            if (::WaitForMultipleObjects(2, stopOrWake, FALSE, INFINITE) == WAIT_OBJECT_0) return;
            continue;
        }
        if (::WaitForSingleObject(m_stop.get(), m_periodMs) != WAIT_TIMEOUT) return;
        // Looked at again because the link may have come back during the wait.
        if (m_link.Offline()) m_probe();
    }
}

}  // namespace serialdev
