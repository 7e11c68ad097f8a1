// What the event window tells the service that owns it: four handlers, set
// by the service before it makes the window and called on the window's
// thread (the thread that opened the service). What the window reads (the
// service's DataEventEnabled, the Control Object) it is given by the event
// part; it calls nothing else of the service.
#pragma once
#include "scaleevent.h"
#include <functional>
#include <memory>

struct CEventSink {
    // What is left in the queue once a record to deliver is out of it.
    enum class QueueAfter { Empty, StatusNext, OtherNext };

    // A record was queued that holds the outcome of an asynchronous read:
    // what the outcome changes in the service's state applies now.
    std::function<void(const CScaleEvent& record)> readOutcomeQueued;
    // Right before record's callback: what a delivery changes in the
    // service's state (DataEventEnabled, for an error event the state and
    // result codes it reports, for a weight-status event ScaleLiveWeight).
    std::function<void(const CScaleEvent& record, QueueAfter after)> deliveryStarting;
    // After an error event's callback: the application's answer.
    std::function<void(CScaleEvent& record)> errorEventAnswered;
    // The device of this service went online or offline: the status event
    // to queue, or null when none is reported.
    std::function<std::unique_ptr<CScaleEvent>(bool online)> powerChanged;
};
