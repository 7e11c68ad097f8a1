// The scale service object: the automation object the OPOS Control Object
// creates as "VARNOPOS.SCALE.SO" and drives through twenty methods.
#pragma once
#include "device/openattributes.h"
#include "device/posaccess.h"
#include "events/eventinterface.h"
#include "platform/dispatch.h"
#include "platform/thread.h"
#include "trace/trace.h"
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}
extern const CLSID CLSID_VarnOposScale;
// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A02}
extern const IID IID_IVarnOposScale;
// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A03}, version 1.0: the type library
// embedded in the DLL.
extern const GUID LIBID_VarnOposScaleLib;
extern const char kScaleProgId[];

// OPOS numbers used throughout (values of the published standard).
enum : long {
    OPOS_SUCCESS = 0,
    OPOS_E_CLOSED = 101,
    OPOS_E_CLAIMED = 102,
    OPOS_E_NOTCLAIMED = 103,
    OPOS_E_NOSERVICE = 104,
    OPOS_E_DISABLED = 105,
    OPOS_E_ILLEGAL = 106,
    OPOS_E_NOHARDWARE = 107,
    OPOS_E_OFFLINE = 108,
    OPOS_E_NOEXIST = 109,
    OPOS_E_EXISTS = 110,
    OPOS_E_FAILURE = 111,
    OPOS_E_TIMEOUT = 112,
    OPOS_E_BUSY = 113,
    OPOS_E_EXTENDED = 114,
    OPOS_S_CLOSED = 1,
    OPOS_S_IDLE = 2,
    OPOS_S_BUSY = 3,
    OPOS_S_ERROR = 4,
    OPOS_ORS_NOPORT = 401,
    OPOS_ORS_CONFIG = 403,
    OPOS_PR_NONE = 0,
    OPOS_PR_STANDARD = 1,
    OPOS_PN_DISABLED = 0,
    OPOS_PN_ENABLED = 1,
    OPOS_PS_UNKNOWN = 2000,
    OPOS_PS_ONLINE = 2001,
    OPOS_PS_OFF_OFFLINE = 2004,
    OPOS_SUE_POWER_ONLINE = 2001,
    OPOS_SUE_POWER_OFF_OFFLINE = 2004,
    OPOS_ER_RETRY = 11,
    OPOS_ER_CLEAR = 12,
    OPOS_ER_CONTINUEINPUT = 13,
    OPOS_EL_INPUT = 2,
    OPOS_ESCAL_OVERWEIGHT = 201,
    SCAL_WU_KILOGRAM = 2,
    SCAL_WU_POUND = 4,
    OPOS_FOREVER = -1,
};

// Property indices.
enum : long {
    PIDX_Claimed = 1,
    PIDX_DataEventEnabled = 2,
    PIDX_DeviceEnabled = 3,
    PIDX_FreezeEvents = 4,
    PIDX_OutputID = 5,
    PIDX_ResultCode = 6,
    PIDX_ResultCodeExtended = 7,
    PIDX_ServiceObjectVersion = 8,
    PIDX_State = 9,
    PIDX_AutoDisable = 10,
    PIDX_BinaryConversion = 11,
    PIDX_DataCount = 12,
    PIDX_PowerNotify = 13,
    PIDX_PowerState = 14,
    PIDX_CapPowerReporting = 501,
    PIDX_CheckHealthText = 1000001,
    PIDX_DeviceDescription = 1000002,
    PIDX_DeviceName = 1000003,
    PIDX_ServiceObjectDescription = 1000004,
    PIDXScal_MaximumWeight = 9001,
    PIDXScal_WeightUnit = 9002,
    PIDXScal_AsyncMode = 9003,
    PIDXScal_MaxDisplayTextChars = 9004,
    PIDXScal_TareWeight = 9005,
    PIDXScal_CapDisplay = 9501,
    PIDXScal_CapDisplayText = 9502,
    PIDXScal_CapPriceCalculating = 9503,
    PIDXScal_CapTareWeight = 9504,
    PIDXScal_CapZeroScale = 9505,
};

class CAsyncRequest {
public:
    explicit CAsyncRequest(long timeout) noexcept : m_lTimeout(timeout) {}
    virtual ~CAsyncRequest() = default;
    long m_lTimeout;
};

// The Control Object's dispatch interface and its callbacks' identifiers.
struct CControlObjectDriver : plat::DispDriver {
    DISPID m_dispidSOData = DISPID_UNKNOWN;
    DISPID m_dispidSODirectIO = DISPID_UNKNOWN;
    DISPID m_dispidSOError = DISPID_UNKNOWN;
    DISPID m_dispidSOStatusUpdate = DISPID_UNKNOWN;
};

class CScale : public plat::DispatchImpl, public CTraceLog {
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

    // --- shared operations ---
    long SetResult(long code) noexcept { m_lResultCode = code; return code; }
    // Not open (never opened, or closed again): every method answers 101.
    bool IsClosed() const noexcept { return m_lState == OPOS_S_CLOSED; }
    long CheckReady();
    long CountQueuedEvents();

    // setters
    long DoDeviceEnabled(long Enabled);
    long DoDataEventEnabled(long Enabled);
    long DoFreezeEvents(long Freeze);
    long DoAutoDisable(long Enabled);
    long DoBinaryConversion(long Value);
    long DoPowerNotify(long Number);
    long DoAsyncMode(long Enabled);
    long DoTareWeight(long Number);
    void DoStatusEventEnabled(long Enabled);

    // claim
    long AcquireDevice();
    long ReleaseDevice();
    // Gives the claim lock back if a service object of this process still
    // holds it; the module calls it when the process ends.
    static void ReleaseClaimAtProcessEnd() noexcept;

    // open
    BOOL ReadWeightModeOption(const std::string& key);
    BOOL ReadZeroScaleOption(const std::string& key);
    void ReadScaleOptions(const std::string& key);
    PosAttribute* BuildOpenAttributes(const char* path, long* count, PosValue queueHandle, PosValue windowHandle,
                                      long* slot, long* port, long* device, PosValue oposType);

    // weighing
    // Sets *extended where GetWeight's extended result code changes.
    long ReadScaleData(ScaleData* record, long timeout, long* extended);
    // One PosRead; on the weighing thread none once its request is withdrawn
    // (*withdrawn is then set).
    long PollScale(ScaleData* record, bool* withdrawn);
    long GetWeight(long* weight, long timeout);
    // GetWeight without touching ResultCode or ResultCodeExtended: the
    // result is returned and the extended code left in *extended (the
    // weighing thread reads this way).
    long ReadWeightValue(long* weight, long timeout, long* extended);
    // Applies, on the window's thread, what the outcome of an asynchronous
    // read changes in the service's state, as the window queues its record.
    void ApplyReadOutcome(const CScaleEvent& record);
    void DoAsyncThread();
    long ProcessAsyncData();
    // Ends the pending asynchronous request (ClearInput, Release, Close):
    // it leaves the queue, and the read serving it stops at its next look
    // and reports nothing. DropAsyncRequests needs m_hQueueMutex held.
    void WithdrawAsyncRequests();
    void DropAsyncRequests();

    // events
    void DoQueueEvents(CScaleEvent* record);
    void DoEventThread();
    void RecordErrorResponse(CScaleEvent* record);
    // True when record was handed over by DoQueueEvents and not yet taken;
    // takes it out of the in-flight set.
    bool TakeInFlight(CScaleEvent* record);

    // Waits while dispatching device messages (see events/pumpingwait.cpp).
    static DWORD PumpingWait(HANDLE handle, DWORD limit);

    // How the event thread posts its delivery requests: PostMessageW (tests
    // put in one that fails, as a full message queue makes it fail).
    static BOOL(WINAPI* s_pfnPostDeliveryRequest)(HWND, UINT, WPARAM, LPARAM);

    // The last thing each worker thread does with the object: a stop handed
    // over to the workers is finished by the last one to end, and the
    // worker's hold on the object goes (the object with it, if last).
    void WorkerEnded();

    // --- state, in declaration order ---
    std::atomic<CEventInterface*> m_pEventInterface{nullptr};
    std::atomic<BOOL> m_bTerminating{0};
    std::string m_strCheckHealthText;
    BOOL m_bClaimed = 0;
    std::atomic<BOOL> m_bDataEventEnabled{0};
    std::atomic<BOOL> m_bDeviceEnabled{0};
    long m_bFreezeEvents = 0;
    std::atomic<long> m_lResultCode{OPOS_E_CLOSED};
    std::atomic<long> m_lResultCodeExtended{0};
    std::atomic<long> m_lState{OPOS_S_CLOSED};
    long m_lBinaryConversion = 0;
    std::atomic<BOOL> m_bCapDisplay{0};
    std::atomic<BOOL> m_bAutoDisable{0};
    std::atomic<long> m_lDataCount{0};
    long m_lCapPowerReporting = OPOS_PR_STANDARD;
    long m_lPowerNotify = OPOS_PN_DISABLED;
    std::atomic<long> m_lPowerState{OPOS_PS_UNKNOWN};
    BOOL m_bCapDisplayText = 0;
    BOOL m_bCapPriceCalculating = 0;
    BOOL m_bCapTareWeight = 0;
    std::atomic<BOOL> m_bCapZeroScale{1};
    std::atomic<BOOL> m_bAsyncMode{0};
    long m_lMaxDisplayTextChars = 0;
    CY m_cySalesPrice = {};
    long m_lTareWeight = 0;
    CY m_cyUnitPrice = {};
    long m_lOpenResult = 0;
    long m_lErrorResponse = 0;
    HANDLE m_hErrorResponseEvent = nullptr;
    PosAttribute* m_pOpenAttributes = nullptr;
    long m_lOpenAttributeCount = 0;
    BOOL m_bVarnCompatible = 0;
    std::string m_strServiceObjectDescription;
    long m_lServiceObjectVersion;
    std::string m_strDeviceDescription;
    std::string m_strDeviceName;
    BOOL m_bCOFreezeEvents = 0;
    std::unique_ptr<plat::WorkerThread> m_pAsyncThread;
    std::unique_ptr<plat::WorkerThread> m_pEventThread;
    long m_lWeightUnit = SCAL_WU_POUND;
    long m_lMaximumWeight = 30;
    CControlObjectDriver m_dispCO;
    CPosAccess m_posAccess;
    HANDLE m_hEventThreadActive = nullptr;
    HANDLE m_hAsyncRequestEvent = nullptr;
    HANDLE m_hClearInputEvent = nullptr;
    HANDLE m_hNotFrozenEvent = nullptr;
    HANDLE m_hCONotFrozenEvent = nullptr;
    HANDLE m_hClaimEvent = nullptr;
    std::list<CAsyncRequest*> m_asyncQueue;  // guarded by m_hQueueMutex for every change
    HANDLE m_hQueueMutex = nullptr;
    long m_lSlotNumber = 0;
    long m_lPortNumber = 0;
    long m_lDeviceNumber = 0;
    std::atomic<long> m_lDeviceHandle{0};
    std::atomic<BOOL> m_bOnline{0};
    std::atomic<long> m_lDeviceSubtype{0};
    std::atomic<long> m_lStatusEventCount{0};

    // --- additions of this implementation ---
    // Manual-reset; set by the stop sequence so that the worker threads'
    // waits and pauses end at once.
    HANDLE m_hStopEvent = nullptr;
    // Named mutex held around the claim lock's re-test and taking, so that
    // two service objects can never both take the claim.
    HANDLE m_hClaimGuard = nullptr;
    // Named shared record of the process whose service object holds the
    // claim (written and cleared under m_hClaimGuard by our service objects),
    // so that a claim left by a killed process can be freed. It names the
    // holder while pid is set and ended is 0. A process that gives the claim
    // back as it ends marks its record ended instead of clearing it: the
    // device may count that process as its holder until it has gone, and
    // the next claimer waits for that.
    struct ClaimHolder {
        uint32_t pid = 0;
        uint32_t ended = 0;
        uint64_t started = 0;  // the process's creation time
    };
    HANDLE m_hClaimHolder = nullptr;     // the file mapping
    ClaimHolder* m_pClaimHolder = nullptr;
    bool m_bOwnsClaimHolder = false;     // Control Object's thread
    ClaimHolder* HolderRecord() const noexcept { return m_pClaimHolder; }
    // The event window's handle, readable from any thread; null once the
    // window is going away.
    std::atomic<HWND> m_hEventWindow{nullptr};
    // Counts the withdrawals of pending asynchronous requests (changed under
    // m_hQueueMutex). The weighing thread notes the count when it takes a
    // request (m_lReadGeneration, weighing thread only); a different count
    // later means the request was withdrawn.
    std::atomic<long> m_lInputGeneration{0};
    long m_lReadGeneration = 0;
    // The running weighing thread's id (0 when none): reads on it serve
    // asynchronous requests.
    std::atomic<DWORD> m_dwAsyncThreadId{0};
    // DeviceEnabled and PowerState change together under this lock.
    std::mutex m_enableLock;

protected:
    ITypeInfo* DispatchTypeInfo() override;
    // The application's last reference went: what is still open stops, and
    // the object goes once no worker thread uses it any more.
    void OnFinalRelease() override;

private:
    plat::com_ptr<ITypeInfo> m_typeInfo;  // loaded on first use
    bool m_bTypeInfoTried = false;
    // This object gives the claim lock back: it no longer needs freeing at
    // the process's end. Called before the lock is set.
    void NoteClaimLockFreed() noexcept;
    // Clears this object's holder record (or, at the process's end, marks it
    // ended) under the guard.
    void GiveBackHolderRecord(bool processEnding) noexcept;
    // Frees a claim whose holder process ended without giving it back;
    // true when it did. Waits at most guardLimit for the guard.
    bool FreeStaleClaim(DWORD guardLimit);
    // Waits for the lock and takes it together with the device.
    long TakeClaim(long Timeout);
    // AcquireDevice, asked again for a while when the device still counts a
    // process that gave the claim back as it ended as its holder.
    long AcquireAfterEndedHolder(ULONGLONG start, long Timeout);
    // Starts a worker that holds the object until it ends (WorkerEnded).
    std::unique_ptr<plat::WorkerThread> StartWorker(plat::WorkerThread::Proc proc, std::size_t stackReserve);
    // True when both workers ended within the stop limit; a worker still
    // running (inside a device call) is kept, to be waited for by the next
    // OpenService.
    bool StopWorkers(const char* eventThreadLine);
    void DestroyEventWindow();
    void CloseKernelObjects();
    void Shutdown();
    void ReclaimInFlight();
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
    // The claim was given up without the device's release request, which
    // ShutdownDevice then makes.
    bool m_bDeviceReleaseOwed = false;

    std::mutex m_inFlightLock;
    std::unordered_set<CScaleEvent*> m_inFlight;  // guarded by m_inFlightLock
};
