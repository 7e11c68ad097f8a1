// What the event window tells the service that owns it, and the little it
// reads of it. Every call is made on the window's thread (the thread that
// opened the service).
#pragma once
#include "controlobject.h"
#include "scaleevent.h"
#include <memory>

class CEventSink {
public:
    // What is left in the queue once a record to deliver is out of it.
    enum class QueueAfter { Empty, StatusNext, OtherNext };

    // A record was queued that holds the outcome of an asynchronous read:
    // what the outcome changes in the service's state applies now.
    virtual void ApplyReadOutcome(const CScaleEvent& record) = 0;
    // DataEventEnabled as it is now.
    virtual long DataEventEnabled() const = 0;
    // Right before record's callback: what a delivery changes in the
    // service's state (DataEventEnabled, for an error event the state and
    // result codes it reports, for a weight-status event ScaleLiveWeight).
    virtual void DeliveryStarting(const CScaleEvent& record, QueueAfter after) = 0;
    // After an error event's callback: the application's answer.
    virtual void ErrorEventAnswered(CScaleEvent* record) = 0;
    // The device of this service went online or offline: the status event
    // to queue, or null when none is reported.
    virtual std::unique_ptr<CScaleEvent> NotePowerChange(bool online) = 0;
    // The Control Object the callbacks go to.
    virtual const CControlObjectDriver& ControlObject() const = 0;

protected:
    ~CEventSink() = default;
};
