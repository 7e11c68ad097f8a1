// The device session: the device access control's client, the device's
// handle, its numbers and the attribute lists it was opened with, and
// whether it is online. Opened and closed on the CO thread (the thread that
// opened the service) or by whoever finishes a stop; every call of the
// control goes through the client's lock, which the weighing thread shares
// for its reads.
#pragma once
#include "openattributes.h"
#include "posaccess.h"
#include "platform/owners.h"
#include <atomic>
#include <mutex>

class CDeviceSession {
public:
    CDeviceSession() = default;
    CDeviceSession(const CDeviceSession&) = delete;
    CDeviceSession& operator=(const CDeviceSession&) = delete;

    // --- opening, in OpenService's order ---
    // The initialisation list from the scale's registry key (see
    // openattr::BuildInitializeForm); false when a number is missing.
    bool BuildAttributes(const char* key, PosValue queueHandle, PosValue windowHandle, PosValue oposType);
    // Creates the control; true when it is there with all its names.
    bool Connect(const char* progId) { return m_posAccess.Connect(progId) == 0; }
    // PosInitialize with the list; false with *posErrno set on refusal.
    bool Initialize(long* posErrno);
    enum class OpenOutcome { Opened, NoMemory, Refused };
    // PosOpen with the list and the weight mode (1 kilogram); on Refused
    // *posErrno is the control's error number.
    OpenOutcome OpenDevice(long weightMode, long* posErrno);

    // --- closing ---
    // The device's handle goes (PosClose), if it has one.
    void CloseDevice();
    // PosTerm for the queue the list named, the control, and the list (the
    // control may read it until PosTerm).
    void Terminate(IDispatch* queue) { m_posAccess.PosTerm(queue); }
    void Disconnect() noexcept { m_posAccess.Disconnect(); }
    void FreeAttributes() noexcept { m_pOpenAttributes.reset(); m_lOpenAttributeCount = 0; }
    // The whole device part of a stop: handle, PosTerm, control, list.
    void Close(IDispatch* queue);

    // --- requests ---
    // PosIOCtl(request) with a scratch word, under the lock: the control's
    // result (0 done); on failure *posErrno is its error number.
    long IOCtl(long request, long* posErrno);
    // One PosRead of a record into record (the lock is taken; a caller that
    // must test something together with the read holds Lock() around it).
    long Read(ScaleData* record);
    // A priced read (the caller filled the request half): what PosRead
    // returned, with *posErrno the device's number when it placed nothing.
    long ReadPriced(ScalePricedRead* read, long* posErrno);
    // POS_IOCTL_PRICE_CAPS: true when the device answered with caps of the
    // right size; false (the scale computes no price) when it does not know
    // the request, answered anything else, or has no handle.
    bool PriceCaps(ScalePriceCaps* caps);
    // The control's error number of its last failed call (PosErrno). A
    // caller that wants the number of its own call holds Lock() around both.
    long LastError();
    std::unique_lock<std::recursive_mutex> Lock() { return m_posAccess.Lock(); }
    // The lock when no other thread holds it (false when the lock is
    // busy, owns_lock() tells).
    std::unique_lock<std::recursive_mutex> TryLock() { return m_posAccess.TryLock(); }

    // The claim was given up without the device's release request: it is
    // owed when the device has a handle. MakeOwedRelease makes it (true
    // when it did), whoever finishes the stop.
    void OweRelease() noexcept { m_bDeviceReleaseOwed = m_lDeviceHandle != 0; }
    bool MakeOwedRelease();

    // A device online notice: the subtype changes when the notice names
    // this device and another subtype (true then).
    bool NoteDeviceOnline(long slot, long port, long device, long subtype) noexcept;

    // --- what the session knows ---
    long Handle() const noexcept { return m_lDeviceHandle; }
    BOOL Online() const noexcept { return m_bOnline; }
    void SetOnline(BOOL online) noexcept { m_bOnline = online; }
    long Subtype() const noexcept { return m_lDeviceSubtype; }
    long Slot() const noexcept { return m_lSlotNumber; }
    long Port() const noexcept { return m_lPortNumber; }
    long DeviceNumber() const noexcept { return m_lDeviceNumber; }
    bool Connected() const noexcept { return m_posAccess.get() != nullptr; }
    const PosAttribute* OpenAttributes() const noexcept { return m_pOpenAttributes.get(); }

private:
    // The device access control's client; every call takes its lock.
    CPosAccess m_posAccess;
    // The initialisation list; the control may read it until PosTerm
    // (whoever finishes the stop frees it).
    plat::unique_malloc<PosAttribute> m_pOpenAttributes;
    long m_lOpenAttributeCount = 0;
    long m_lSlotNumber = 0;  // set by OpenService; read by the CO thread
    long m_lPortNumber = 0;
    long m_lDeviceNumber = 0;
    std::atomic<long> m_lDeviceHandle{0};   // set on the CO thread; read by the weighing thread
    std::atomic<BOOL> m_bOnline{0};         // written by the window (power notices), CO thread
    std::atomic<long> m_lDeviceSubtype{0};  // written by PosEventMessage; read by DisplayText
    // Set by the stop when the claim went without the release request;
    // whoever finishes the stop makes it.
    bool m_bDeviceReleaseOwed = false;
};
