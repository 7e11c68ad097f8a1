// What the service object's parts may read of its state, and the one way a
// part hands a record to the event window. The service object implements
// both; a part never reaches into its fields.
#pragma once
#include "events/eventthread.h"
#include "events/scaleevent.h"
#include <windows.h>
#include <memory>

// The event thread reads DataEventEnabled and the stop (CEventThreadView).
class CServiceStateView : public CEventThreadView {
public:
    // The OPOS properties the parts act on; safe to read from any thread.
    virtual long State() const noexcept = 0;
    virtual BOOL AsyncMode() const noexcept = 0;
    virtual long ResultCodeExtended() const noexcept = 0;
    virtual long WeightUnit() const noexcept = 0;
    // "VarnCompatible": a read that times out succeeds.
    virtual BOOL VarnCompatible() const noexcept = 0;
    // ZeroValid: a settled zero is a weight for ReadWeight.
    virtual BOOL ZeroValid() const noexcept = 0;
    // At 1.13 a read that finds the scale below zero ends with 114 and 202.
    virtual bool UnderZeroEndsRead() const noexcept = 0;

protected:
    ~CServiceStateView() = default;
};

// Where a worker's records go: the event window's queue.
class CRecordQueue {
public:
    // Counts the records queued at the window; returns the data events.
    virtual long CountQueuedEvents() = 0;
    // Hands record over to the window (any thread).
    virtual void DoQueueEvents(std::unique_ptr<CScaleEvent> record) = 0;

protected:
    ~CRecordQueue() = default;
};
