// What the event window asks of the service that owns it. Every call is
// made on the window's thread (the thread that opened the service).
#pragma once
#include "controlobject.h"
#include "scaleevent.h"

class CEventSink {
public:
    // True when record was handed over to the window and not yet taken;
    // takes it out of the records in flight.
    virtual bool TakeInFlight(CScaleEvent* record) = 0;
    // Applies what the outcome of an asynchronous read changes in the
    // service's state, as the window queues its record.
    virtual void ApplyReadOutcome(const CScaleEvent& record) = 0;
    // Wakes the event thread (records are queued) or lets it wait (none are
    // left that it may deliver).
    virtual void SetEventsWaiting(bool waiting) = 0;
    virtual long DataEventEnabled() const = 0;
    virtual long DoDataEventEnabled(long Enabled) = 0;
    virtual void DoStatusEventEnabled(long Enabled) = 0;
    // Around an error event's callback: the state and result codes it
    // reports, then the application's answer.
    virtual void ErrorEventStarting(const CScaleEvent& record) = 0;
    virtual void ErrorEventAnswered(CScaleEvent* record) = 0;
    // Right before a status event's callback: what it reports becomes the
    // service's state (ScaleLiveWeight for a weight-status event).
    virtual void StatusEventStarting(const CScaleEvent& record) = 0;
    // The device of this service went online or offline: the status event
    // to queue, or null when none is reported.
    virtual CScaleEvent* NotePowerChange(bool online) = 0;
    // The Control Object the callbacks go to.
    virtual const CControlObjectDriver& ControlObject() const = 0;

protected:
    ~CEventSink() = default;
};
