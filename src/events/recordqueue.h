// Where a worker's records go: the event window's queue. The weighing and
// the watcher hand their records over through it, from their own threads.
#pragma once
#include "scaleevent.h"
#include <memory>

class CRecordQueue {
public:
    // Counts the records queued at the window; returns the data events.
    virtual long CountQueuedEvents() = 0;
    // Hands record over to the window (any thread).
    virtual void DoQueueEvents(std::unique_ptr<CScaleEvent> record) = 0;

protected:
    ~CRecordQueue() = default;
};
