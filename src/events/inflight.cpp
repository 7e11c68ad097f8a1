#include "inflight.h"
#include "eventinterface.h"

BOOL(WINAPI* CInFlightRecords::s_pfnPostRecord)(HWND, UINT, WPARAM, LPARAM) = &::PostMessageW;

void CInFlightRecords::Post(HWND window, std::unique_ptr<CScaleEvent> record) {
    if (!window || !record) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiting.push_back(std::move(record));
    PostWaiting(window);
}

void CInFlightRecords::PostWaiting(HWND window) {
    while (!m_waiting.empty()) {
        CScaleEvent* raw = m_waiting.front().get();
        m_posted.insert(raw);
        if (!s_pfnPostRecord(window, WM_COMMAND, ADD_EVENT_TO_QUEUE, reinterpret_cast<LPARAM>(raw))) {
            m_posted.erase(raw);
            return;
        }
        // The message holds the record now; the set adopts it again when
        // the window takes it.
        m_waiting.front().release();
        m_waiting.pop_front();
    }
}

std::unique_ptr<CScaleEvent> CInFlightRecords::Take(CScaleEvent* raw) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_posted.erase(raw) != 1) return nullptr;
    return std::unique_ptr<CScaleEvent>(raw);
}

std::deque<std::unique_ptr<CScaleEvent>> CInFlightRecords::TakeWaiting() {
    std::deque<std::unique_ptr<CScaleEvent>> taken;
    std::lock_guard<std::mutex> lock(m_lock);
    taken.swap(m_waiting);
    return taken;
}

void CInFlightRecords::DropWaitingInput() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if ((*it)->m_lEventType == STATUSEVENT)
            ++it;
        else
            it = m_waiting.erase(it);
    }
}

void CInFlightRecords::Reclaim() {
    std::unordered_set<CScaleEvent*> posted;
    std::deque<std::unique_ptr<CScaleEvent>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        posted.swap(m_posted);
        waiting.swap(m_waiting);
    }
    for (CScaleEvent* raw : posted) std::unique_ptr<CScaleEvent> adopted(raw);
}
