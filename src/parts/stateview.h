// The part of the service object's state that its parts read: the OPOS
// properties the weighing and the watcher act on, DataEventEnabled for the
// event thread and the window, the level and its habits, and the stop of the
// session. The service object keeps these fields here and alone writes them
// (they are protected: only the service object, which derives from this
// block, reaches them); a part reads them through the accessors, from
// whichever thread it runs on, and never reaches into the service's other
// fields.
#pragma once
#include "habits.h"
#include "platform/opos.h"
#include "platform/owners.h"
#include <windows.h>
#include <atomic>

class CServiceStateView {
public:
    long State() const noexcept { return m_lState; }
    BOOL AsyncMode() const noexcept { return m_bAsyncMode; }
    long ResultCodeExtended() const noexcept { return m_lResultCodeExtended; }
    long WeightUnit() const noexcept { return m_lWeightUnit; }
    // "VarnCompatible": a read that runs out of time on a zero succeeds.
    BOOL VarnCompatible() const noexcept { return m_bVarnCompatible; }
    // ZeroValid: a settled zero is a weight for ReadWeight.
    BOOL ZeroValid() const noexcept { return m_bZeroValid; }
    UposLevel Level() const noexcept { return m_level; }
    // At least 1.13 (1.14 has everything of 1.13).
    bool Level113() const noexcept { return m_level != UposLevel::Upos1_7; }
    bool Level114() const noexcept { return m_level == UposLevel::Upos1_14; }
    // The scale computes the price (the device answered the price caps):
    // every read is a priced read with the unit price and tare below, in
    // the scale's whole currency units and the entry's thousandths.
    bool PriceCalculating() const noexcept { return m_bPriceCalculating != 0; }
    long PriceRequestUnitPrice() const noexcept { return m_lPriceRequestUnitPrice; }
    long PriceRequestTare() const noexcept { return m_lPriceRequestTare; }
    bool PriceRequestSendsTare() const noexcept { return m_bPriceRequestSendsTare != 0; }
    // Whether the service has habit at its level (see parts/habits.h).
    bool Has(Habit habit) const noexcept { return HabitOn(m_level, habit); }
    long DataEventEnabled() const noexcept { return m_bDataEventEnabled; }
    // The stop of the session: its flag, and its manual-reset event, set
    // with it so that the workers' waits and pauses end at once (null while
    // closed).
    bool Terminating() const noexcept { return m_bTerminating != 0; }
    HANDLE StopEvent() const noexcept { return m_hStopEvent.get(); }

protected:
    CServiceStateView() = default;
    ~CServiceStateView() = default;

    // CO thread: the methods, and the window's deliveries, which run on it.
    std::atomic<long> m_lResultCode{OPOS_E_CLOSED};
    std::atomic<long> m_lResultCodeExtended{0};
    std::atomic<long> m_lState{OPOS_S_CLOSED};  // read by the weighing thread
    std::atomic<BOOL> m_bAsyncMode{0};           // read by the weighing thread
    std::atomic<BOOL> m_bDataEventEnabled{0};    // read by the event thread
    // Set by OpenService before a worker reads (a read reaches a worker
    // through the queue mutex or the read hand-over's lock); read by the
    // weighing and reading threads.
    long m_lWeightUnit = SCAL_WU_POUND;
    BOOL m_bVarnCompatible = 0;
    std::atomic<BOOL> m_bZeroValid{0};  // read by the weighing thread
    // The level of the open device entry; set by OpenService, kept after
    // Close until the next open.
    UposLevel m_level = UposLevel::Upos1_7;
    // Set by OpenService (the price calculation) and by SetUnitPrice,
    // TareWeight and their 1.14 relatives on the CO thread; read by the
    // workers at each priced poll.
    std::atomic<BOOL> m_bPriceCalculating{0};
    std::atomic<long> m_lPriceRequestUnitPrice{0};
    std::atomic<long> m_lPriceRequestTare{0};
    std::atomic<BOOL> m_bPriceRequestSendsTare{0};
    // Set by the stop sequence and read by every worker.
    std::atomic<BOOL> m_bTerminating{0};
    // Manual-reset, one per open session: made by OpenService, set by the
    // stop sequence, closed with the session's other kernel objects.
    plat::unique_handle m_hStopEvent;
};
