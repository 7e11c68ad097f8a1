// Event records queued in the event window and delivered to the Control Object.
#pragma once
#include <atomic>
#include <string>

enum : long {
    DATAEVENT = 1,
    DIRECTIOEVENT = 2,
    ERROREVENT = 3,
    STATUSEVENT = 5,
};

class CScaleEvent {
public:
    explicit CScaleEvent(long type) noexcept : m_lEventType(type) { ++s_lLiveCount; }
    virtual ~CScaleEvent() { --s_lLiveCount; }
    CScaleEvent(const CScaleEvent&) = delete;
    CScaleEvent& operator=(const CScaleEvent&) = delete;

    long m_lEventType;
    long m_lParam1 = 0;
    long m_lParam2 = 0;
    long m_lParam3 = 0;
    long m_lResponse = 0;
    std::wstring m_strParam3;  // the String argument of a direct-I/O event
    // The outcome of an asynchronous read: queuing it also applies what the
    // outcome changes in the service's state (CScale::ApplyReadOutcome).
    bool m_bReadOutcome = false;
    // A weight-status event of live weight: m_lParam1 is the state and
    // m_lParam2 the live weight, which becomes ScaleLiveWeight just before
    // the event is delivered.
    bool m_bLiveWeight = false;
    // A data event of a priced read: the scale's unit price and price to
    // pay (whole currency units), which become UnitPrice and SalesPrice
    // just before the event is delivered.
    bool m_bPriced = false;
    long m_lUnitPrice = 0;
    long m_lSalesPrice = 0;

    // Records alive in this process (tests check it returns to zero).
    static long LiveCount() noexcept { return s_lLiveCount.load(); }

private:
    static std::atomic<long> s_lLiveCount;
};

class CStatusEvent : public CScaleEvent {
public:
    explicit CStatusEvent(long status) noexcept : CScaleEvent(STATUSEVENT) { m_lParam1 = status; }
};

class CDataEvent : public CScaleEvent {
public:
    explicit CDataEvent(long status) noexcept : CScaleEvent(DATAEVENT) { m_lParam1 = status; }
};

class CErrorEvent : public CScaleEvent {
public:
    CErrorEvent(long resultCode, long extended, long locus) noexcept : CScaleEvent(ERROREVENT) {
        m_lParam1 = resultCode;
        m_lParam2 = extended;
        m_lParam3 = locus;
    }
};

class CDirectIOEvent : public CScaleEvent {
public:
    CDirectIOEvent(long eventNumber, long data, std::wstring text) : CScaleEvent(DIRECTIOEVENT) {
        m_lParam1 = eventNumber;
        m_lParam2 = data;
        m_strParam3 = std::move(text);
    }
};
