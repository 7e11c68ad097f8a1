#include "inflight.h"
#include "eventinterface.h"

void CInFlightRecords::Post(HWND window, CScaleEvent* record) {
    bool posted = false;
    if (window && record) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_records.insert(record);
        }
        posted = ::PostMessageW(window, WM_COMMAND, ADD_EVENT_TO_QUEUE, reinterpret_cast<LPARAM>(record)) != FALSE;
        if (!posted) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_records.erase(record);
        }
    }
    if (!posted) delete record;
}

bool CInFlightRecords::Take(CScaleEvent* record) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.erase(record) == 1;
}

void CInFlightRecords::Reclaim() {
    std::unordered_set<CScaleEvent*> left;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        left.swap(m_records);
    }
    for (CScaleEvent* record : left) delete record;
}
