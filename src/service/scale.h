// The scale service object: the automation object the OPOS Control Object
// creates as "VARNOPOS.SCALE.SO" and drives through its dispatch methods.
#pragma once
#include "claimlock.h"
#include "parts/stateview.h"
#include "weighing/watcherpart.h"
#include "weighing/weighingpart.h"
#include "device/devicesession.h"
#include "events/eventpart.h"
#include "events/eventsink.h"
#include "platform/pumpingwait.h"
#include "platform/dispatch.h"
#include "platform/opos.h"
#include "platform/thread.h"
#include "trace/trace.h"
#include "wire/poswire.h"
#include "stats/statistics.h"
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}
extern const CLSID CLSID_VarnOposScale;
// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A02}
extern const IID IID_IVarnOposScale;
// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A03}, version 1.0: the type library
// embedded in the DLL.
extern const GUID LIBID_VarnOposScaleLib;
extern const char kScaleProgId[];

class CScale : public plat::DispatchImpl,
               public CTraceLog,
               public CServiceStateView {
public:
    CScale();
    ~CScale() override;

    static HRESULT Create(IUnknown** out);

    // --- dispatch methods, DISPIDs 1 to 20 in this order ---
    long GetPropertyNumber(long PropIndex);
    void SetPropertyNumber(long PropIndex, long Number);
    BSTR GetPropertyString(long PropIndex);
    void SetPropertyString(long PropIndex, const std::string& Text);
    CY GetSalesPrice();
    CY GetUnitPrice();
    void SetUnitPrice(CY UnitPrice);
    long OpenService(const std::string& DeviceClass, const std::string& DeviceName, IDispatch* pDispatch);
    long Close();
    long Claim(long Timeout);
    long Release();
    long CheckHealth(long Level);
    long DirectIO(long Command, long* pData, BSTR* pString);
    long COFreezeEvents(BOOL Freeze);
    long ClearInput();
    long ReadWeight(long* pWeightData, long Timeout);
    long DisplayText(const std::string& Data);
    long ZeroScale();
    long GetOpenResult();
    void PosEventMessage(long Msg, long WParam, long LParam);
    // --- DISPIDs 21 to 25: the statistics and firmware methods, which a
    // Control Object of a later level looks up by name. The statistics
    // methods work from the 1.13 level on (statistics.cpp); at 1.7, and for
    // the firmware methods at every level, each answers 106 (101 while not
    // open).
    long ResetStatistics(const std::string& StatisticsBuffer);
    long RetrieveStatistics(BSTR* pStatisticsBuffer);
    long UpdateStatistics(const std::string& StatisticsBuffer);
    long CompareFirmwareVersion(const std::string& FirmwareFileName, long* pResult);
    long UpdateFirmware(const std::string& FirmwareFileName);
    // --- DISPIDs 26 to 32: the price calculation of UnifiedPOS 1.14, in the
    // order a 1.14 Control Object looks them up. Below 1.14, and on an entry
    // whose scale computes no price, each answers 106 (101 while not open).
    long DoPriceCalculating(long* pWeightValue, long* pTare, CY* pUnitPrice, CY* pUnitPriceX, long* pWeightUnitX,
                            long* pWeightNumeratorX, long* pWeightDenominatorX, CY* pPrice, long Timeout);
    long FreezeValue(long Item, BOOL Freeze);
    long ReadLiveWeightWithTare(long* pWeightData, long* pTare, long Timeout);
    long SetPriceCalculationMode(long Mode);
    long SetSpecialTare(long Mode, long Data);
    long SetTarePriority(long Priority);
    long SetUnitPriceWithWeightUnit(CY UnitPrice, long WeightUnit, long WeightNumerator, long WeightDenominator);

    // --- shared operations ---
    long SetResult(long code) noexcept { m_lResultCode = code; return code; }
    // Not open (never opened, or closed again): every method answers 101.
    bool IsClosed() const noexcept { return m_lState == OPOS_S_CLOSED; }
    long CheckReady();
    // A device request of DisplayText or ZeroScale: its OPOS result code.
    long DeviceCommand(long request);
    // The data events queued at the window (see CEventPart).
    long CountQueuedEvents() { return m_events.CountQueuedEvents(); }
    // A numeric property's value; 0 for an index the level does not have.
    long ReadNumber(long PropIndex);
    long ReadLevel114Number(long PropIndex);
    // SetPropertyNumber on an open service: the property's setter, or 106
    // for an index that is read-only or unknown at this level.
    void WriteNumber(long PropIndex, long Number);
    void RefuseWrite(long PropIndex);
    // The answer of a method this scale does not support (106; 101 while
    // not open), traced under its name.
    long UnsupportedMethod(const char* name);

    // statistics (statistics.cpp): kept from the 1.13 level on.
    bool KeepsStatistics() const noexcept { return m_level != UposLevel::Upos1_7; }
    // OpenService: the device entry's statistics, with what the entry tells
    // of the equipment, flushed at once so that the store shows them.
    void StartStatistics(const std::string& deviceName);
    // Close, once the workers stopped: the last counts go to the store.
    void StopStatistics();
    // The scale enters or leaves service (enabled and online), or goes
    // offline or comes back: the time statistics follow.
    void NoteServiceState();
    void NoteZeroRequest(bool succeeded);
    // The statistics methods' common check: 0, or the code to answer.
    long StatisticsReady();
    using StatisticsChange = long (stats::Statistics::*)(const std::string&, long*, std::string*);
    long ChangeStatistics(const char* name, const std::string& buffer, StatisticsChange change);

    // health check (health.cpp): the external and interactive levels from
    // 1.13 on, one real read of the scale; the result, with
    // CheckHealthText and ResultCodeExtended set.
    long AskScaleHealth(long Level);

    // setters
    long DoDeviceEnabled(long Enabled);
    long DoDataEventEnabled(long Enabled);
    long DoFreezeEvents(long Freeze);
    long DoAutoDisable(long Enabled);
    long DoBinaryConversion(long Value);
    long DoPowerNotify(long Number);
    long DoAsyncMode(long Enabled);
    long DoTareWeight(long Number);
    long DoStatusNotify(long Number);
    long DoZeroValid(long Enabled);
    void DoStatusEventEnabled(long Enabled);

    // claim
    long AcquireDevice();
    long ReleaseDevice();

    // open
    BOOL ReadWeightModeOption(const std::string& key);
    BOOL ReadZeroScaleOption(const std::string& key);
    void ReadScaleOptions(const std::string& key);
    // "UposVersion": "1.13" gives the 1.13 level, absent or "1.7" the 1.7
    // level; any other text is taken as 1.7 (and traced).
    UposLevel ReadUposLevelOption(const std::string& key);
    // The price calculation, asked of the device once it is opened: the
    // caps, "PriceDecimals" and "MinimumWeight" of the entry, and the
    // prices and tare starting afresh.
    void OpenPriceCalculation(const std::string& key);
    // The scale's own prices of a priced read that weighed, as UnitPrice
    // and SalesPrice (whole units to CY, exact).
    void ApplyScalePrices(long unitPrice, long salesPrice);
    // A price method's answer where it does not apply: closed 101, below
    // 1.14 or without price calculation 106; 0 when it applies.
    long PriceMethodRefusal(const char* name);
    // A tare for the scale (TareWeight, SetSpecialTare): 0 and stored when
    // the scale takes a tare and it is within its range, else 106.
    long StoreTare(long tare);
    void SetScaleUnitPrice(CY UnitPrice);
    // "PriceDecimals" (0 to 4, else 2) and "MinimumWeight" (thousandths).
    void ReadPriceOptions(const std::string& key);

    // weighing: a read that sets ResultCode and ResultCodeExtended (the
    // reads themselves are the weighing part's).
    long GetWeight(long* weight, long timeout);
    // Applies, on the window's thread, what the outcome of an asynchronous
    // read changes in the service's state, as the window queues its record.
    void ApplyReadOutcome(const CScaleEvent& record);
    // The weighing thread's loop, and the reading thread's (see CWeighing).
    void DoAsyncThread() { m_weighing.DoAsyncThread(); }
    void DoReadThread() { m_weighing.DoReadThread(); }
    // The live-weight watcher's loop (see CWeightWatcher), at 1.13 only.
    void DoWatchThread() { m_watcher.DoWatchThread(); }

    // events
    // Hands a record over to the window (see CEventPart).
    void DoQueueEvents(std::unique_ptr<CScaleEvent> record) { m_events.DoQueueEvents(std::move(record)); }
    // The event thread's loop (see CEventPart).
    void DoEventThread() { m_events.DoEventThread(); }
    void RecordErrorResponse(CScaleEvent* record);
    // What the event window tells the service (m_eventSink's handlers).
    void DeliveryStarting(const CScaleEvent& record, CEventSink::QueueAfter after);
    void ErrorEventAnswered(CScaleEvent* record);
    std::unique_ptr<CScaleEvent> NotePowerChange(bool online);

    // The last thing each worker thread does with the object: a stop handed
    // over to the workers is finished by the last one to end, and the
    // worker's hold on the object goes (the object with it, if last).
    void WorkerEnded();

protected:
    ITypeInfo* DispatchTypeInfo() override;
    // The application's last reference went: what is still open stops, and
    // the object goes once no worker thread uses it any more.
    void OnFinalRelease() override;

private:
    // Threads. "CO thread": the thread that opened the service; it calls the
    // methods and owns the event window. The event thread, the weighing
    // thread, the reading thread and (at 1.13) the watcher's thread are the
    // workers. A field without a note of its own belongs to the CO thread;
    // atomics are read from the workers or the window as their notes say.

    // The OPOS properties (CO thread unless noted).
    std::string m_strCheckHealthText;
    BOOL m_bClaimed = 0;
    // Written together with PowerState under m_enableLock; read without it
    // by the methods of the CO thread.
    std::atomic<BOOL> m_bDeviceEnabled{0};
    long m_bFreezeEvents = 0;
    long m_lBinaryConversion = 0;
    std::atomic<BOOL> m_bCapDisplay{0};
    std::atomic<BOOL> m_bAutoDisable{0};
    std::atomic<long> m_lDataCount{0};
    long m_lCapPowerReporting = OPOS_PR_STANDARD;
    long m_lPowerNotify = OPOS_PN_DISABLED;              // written under m_enableLock
    std::atomic<long> m_lPowerState{OPOS_PS_UNKNOWN};    // written under m_enableLock
    BOOL m_bCapDisplayText = 0;
    BOOL m_bCapPriceCalculating = 0;
    BOOL m_bCapTareWeight = 0;
    std::atomic<BOOL> m_bCapZeroScale{1};
    long m_lMaxDisplayTextChars = 0;
    CY m_cySalesPrice = {};
    long m_lTareWeight = 0;
    CY m_cyUnitPrice = {};
    long m_lOpenResult = 0;
    std::string m_strServiceObjectDescription;
    long m_lServiceObjectVersion;
    std::string m_strDeviceDescription;
    std::string m_strDeviceName;
    BOOL m_bCOFreezeEvents = 0;
    long m_lMaximumWeight = 30;
    // The answer to the last error event; set on the CO thread when the
    // callback returns, and m_hErrorResponseEvent with it.
    long m_lErrorResponse = 0;

    // The 1.13 properties. StatusNotify changes only while the device is
    // disabled; ScaleLiveWeight is written by the window as it delivers a
    // weight-status event, just before the callback. ZeroValid is with the
    // parts' state (CServiceStateView).
    long m_lStatusNotify = SCAL_SN_DISABLED;
    std::atomic<long> m_lScaleLiveWeight{0};
    BOOL m_bCapStatusUpdate = 1;  // reported at 1.13 only

    // The price calculation (see pricecalc.cpp). The caps the device gave
    // at open (all 0 when it computes no price), the entry's currency
    // decimals and minimum weight, and what the 1.14 methods set.
    ScalePriceCaps m_priceCaps = {};
    long m_lPriceDecimals = 2;
    long m_lEntryMinimumWeight = 0;
    long m_lPriceCalculationMode = SCAL_PCM_OPERATOR;
    long m_lSpecialTare = SCAL_SST_DEFAULT;
    long m_lTarePriority = SCAL_STP_FIRST;
    // The unit price as SetUnitPriceWithWeightUnit gave it, handed back by
    // DoPriceCalculating; m_bUnitPriceXSet is false once UnitPrice is set
    // otherwise (the entry's own unit then stands for it).
    bool m_bUnitPriceXSet = false;
    CY m_cyUnitPriceX = {};
    long m_lWeightUnitX = 0;
    long m_lWeightNumeratorX = 1;
    long m_lWeightDenominatorX = 1;

    // The kernel objects of one open session (the stop event is with the
    // parts' state). OpenService creates them; whoever finishes the stop
    // (Close, or the last worker when a worker was still inside a device
    // call) closes them all at once.
    struct SessionObjects {
        // Set when the application has answered an error event.
        plat::unique_handle m_hErrorResponseEvent;
    };
    SessionObjects m_session;

    // DeviceEnabled, PowerNotify and PowerState change together under this
    // lock; the window reads them under it when the power changes.
    std::mutex m_enableLock;

    plat::com_ptr<ITypeInfo> m_typeInfo;  // loaded on first use
    bool m_bTypeInfoTried = false;
    // Waits for the claim lock and takes it together with the device.
    long TakeClaim(long Timeout);
    // Starts a worker that holds the object until it ends (WorkerEnded).
    std::unique_ptr<plat::WorkerThread> StartWorker(plat::WorkerThread::Proc proc, std::size_t stackReserve);
    void StartReadThread();
    // Opens the session of the device entry at key: the kernel objects,
    // workers and window (StartSession), then the device access control,
    // the device and the Control Object's callbacks. OPOS_SUCCESS, or the
    // result OpenService returns, with what was made left for UndoOpen;
    // *connected is set once the device access control is connected.
    long OpenSession(const std::string& key, UposLevel level, IDispatch* pDispatch, bool* connected);
    HWND StartSession(UposLevel level);
    // Undoes everything a failed OpenSession made.
    void UndoOpen(bool connected);
    // True when both workers ended within the stop limit; a worker still
    // running (inside a device call) is kept, to be waited for by the next
    // OpenService.
    bool StopWorkers(const char* eventThreadLine);
    void CloseKernelObjects();
    void Shutdown();
    // The device's part of the stop: the release request the claim still
    // owes, the handle, the connection and the initialisation list.
    void ShutdownDevice();
    // Leaves ShutdownDevice and CloseKernelObjects to the last worker to end.
    void HandOverStop();
    void DropHold() noexcept;

    // One hold for the application's references together and one for each
    // worker thread started; the object is deleted with the last.
    std::atomic<long> m_lHolds{1};
    std::atomic<long> m_lRunningWorkers{0};
    // Set by HandOverStop and taken by whoever finishes the stop.
    std::atomic<bool> m_bStopHandedOver{false};
    // The claim lock: opened by OpenService, closed with the session's
    // kernel objects; CO thread (see CClaimLock).
    CClaimLock m_claim{*this};
    // The device session: opened by OpenService, closed by ShutdownDevice
    // (see CDeviceSession for its threads).
    CDeviceSession m_device;
    // What the event window tells the service: handlers that call the four
    // methods above; set by the constructor, given to every window.
    CEventSink m_eventSink;
    // The event part: the window, the event thread, the records in flight
    // and the Control Object (see CEventPart for its threads); the weighing and the
    // watcher hand their records to it.
    CEventPart m_events{*this, *this};
    // The weighing part: the asynchronous requests, the weighing thread and
    // the scale's reads (see CWeighing for its threads).
    CWeighing m_weighing{*this, *this, m_events, m_device};
    // The live-weight watcher: its thread runs at the 1.13 level only (see
    // CWeightWatcher for its threads).
    CWeightWatcher m_watcher{*this, *this, m_events, m_device};
    // The device entry's statistics from the 1.13 level on (null at 1.7):
    // made by OpenService, kept until the next one (a worker still inside a
    // device call after Close may count into it); counted from any thread,
    // flushed by the weighing thread and by Close.
    std::unique_ptr<stats::Statistics> m_stats;

public:
    // The parts, read-only (tests look at what each holds through them).
    const CClaimLock& ClaimLock() const noexcept { return m_claim; }
    const CDeviceSession& Device() const noexcept { return m_device; }
    const CWeighing& Weighing() const noexcept { return m_weighing; }
    const CWeightWatcher& Watcher() const noexcept { return m_watcher; }
    const CEventPart& Events() const noexcept { return m_events; }

    // For tests: what the object stores that no property shows (while the
    // device is disabled TareWeight and UnitPrice read 0 whatever is
    // stored), and the capabilities a device-online notice changes, set as
    // if an earlier notice had.
    long StoredTareWeight() const noexcept { return m_lTareWeight; }
    CY StoredUnitPrice() const noexcept { return m_cyUnitPrice; }
    BOOL StoredCOFreezeEvents() const noexcept { return m_bCOFreezeEvents; }
    long ErrorResponse() const noexcept { return m_lErrorResponse; }
    HANDLE ErrorResponseEventForTest() const noexcept { return m_session.m_hErrorResponseEvent.get(); }
    void SetCapabilitiesForTest(BOOL zeroScale, BOOL display) noexcept {
        m_bCapZeroScale = zeroScale;
        m_bCapDisplay = display;
    }
};
