// Opening and closing the service.
#include "scale.h"
#include "wire/names.h"
#include "pricing.h"
#include <cstdlib>

namespace {
// The workers' stacks are shallow: the event thread waits and posts, the
// weighing thread's deepest path is a call into the device access control.
// The default reservation (megabytes each) is most of an open object's
// memory where the system commits stacks whole, as Wine does.
constexpr std::size_t kEventThreadStack = 64 * 1024;
constexpr std::size_t kWeighingThreadStack = 256 * 1024;
// The watcher's and the reading thread's deepest paths are a read, like the
// weighing thread's.
constexpr std::size_t kWatchThreadStack = 256 * 1024;
constexpr std::size_t kReadThreadStack = 256 * 1024;
// The longest the stop waits for each worker.
constexpr DWORD kStopLimitMs = 5000;

// Reads a registry text value of at most 10 bytes into text, which ends in a
// NUL after them even when the stored value has none; false when the key or
// the value cannot be read or the value is longer.
bool read_option(const std::string& key, const char* name, char (&text)[12]) {
    plat::unique_hkey k;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) return false;
    memset(text, 0, sizeof text);
    DWORD size = 10;
    if (::RegQueryValueExA(k.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
        return false;
    text[10] = '\0';
    return true;
}

bool is_true_word(const char* t) { return strcmp(t, "true") == 0 || strcmp(t, "TRUE") == 0; }

// The entry of every worker thread: the worker's loop, then the end of its
// hold on the object.
template <void (CScale::*Loop)()>
unsigned WorkerProc(void* param) {
    CScale* scale = static_cast<CScale*>(param);
    (scale->*Loop)();
    scale->WorkerEnded();  // the object may be gone from here on
    return 0;
}
}  // namespace

BOOL CScale::ReadWeightModeOption(const std::string& key) {
    char text[12];
    return read_option(key, "weightMode", text) && strcmp(text, "1") == 0;
}

BOOL CScale::ReadZeroScaleOption(const std::string& key) {
    char text[12];
    if (!read_option(key, "ZeroScale", text)) return 1;
    return strcmp(text, "1") == 0;
}

void CScale::ReadScaleOptions(const std::string& key) {
    // Each entry's own: an entry without a value reads without it, also
    // after the same object opened an entry that had it.
    m_bCapDisplay = 0;
    m_bVarnCompatible = 0;
    plat::unique_hkey k;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) return;
    TRACE_VERBOSE(*this, "%s: Opened key '%s'\n", key.c_str());
    char text[12];
    if (read_option(key, "RemoteDisplayAttached", text) && is_true_word(text)) m_bCapDisplay = 1;
    if (read_option(key, "VarnCompatible", text) && is_true_word(text)) m_bVarnCompatible = 1;
}

void CScale::ReadPriceOptions(const std::string& key) {
    m_lPriceDecimals = pricing::kDefaultDecimals;
    m_lEntryMinimumWeight = 0;
    char text[12];
    if (read_option(key, "PriceDecimals", text)) {
        if (strlen(text) == 1 && text[0] >= '0' && text[0] - '0' <= pricing::kMaxDecimals)
            m_lPriceDecimals = text[0] - '0';
        else
            TRACE_LINE(*this, "%s: OpenService: PriceDecimals '%s' is not 0 to 4; prices have 2 decimals\n", text);
    }
    if (read_option(key, "MinimumWeight", text)) {
        char* end = nullptr;
        const long value = strtol(text, &end, 10);
        if (text[0] >= '0' && text[0] <= '9' && end && *end == '\0' && value >= 0)
            m_lEntryMinimumWeight = value;
        else
            TRACE_LINE(*this, "%s: OpenService: MinimumWeight '%s' is not a weight in thousandths; it reads 0\n", text);
    }
}

UposLevel CScale::ReadUposLevelOption(const std::string& key) {
    char text[12];
    if (!read_option(key, "UposVersion", text) || strcmp(text, "1.7") == 0) return UposLevel::Upos1_7;
    if (strcmp(text, "1.13") == 0) return UposLevel::Upos1_13;
    if (strcmp(text, "1.14") == 0) return UposLevel::Upos1_14;
    TRACE_LINE(*this, "%s: OpenService: UposVersion '%s' is not 1.7, 1.13 or 1.14; the service works at 1.7\n", text);
    return UposLevel::Upos1_7;
}

long CScale::OpenService(const std::string& DeviceClass, const std::string& DeviceName, IDispatch* pDispatch) {
    TRACE_LINE(*this, "%s: OpenService(%s, %s) entered\n", DeviceClass.c_str(), DeviceName.c_str());
    if (m_lState != OPOS_S_CLOSED) {
        // Already open: a second open would orphan every object of the first.
        TRACE_LINE(*this, "%s: OpenService() returning, rc=%d\n", static_cast<int>(OPOS_E_ILLEGAL));
        return SetResult(OPOS_E_ILLEGAL);
    }
    // Workers of the last session that were still inside a device call at
    // Close own its objects until they end.
    for (plat::WorkerThread* t :
         {m_weighing.Thread(), m_weighing.ReadThreadSlot().Thread(), m_events.Thread(), m_watcher.Thread()}) {
        if (t && plat::PumpingWait(t->handle(), kStopLimitMs) != WAIT_OBJECT_0) {
            TRACE_LINE(*this, "%s: OpenService() returning, rc=%d (the last session's device call still runs)\n",
                       static_cast<int>(OPOS_E_BUSY));
            return SetResult(OPOS_E_BUSY);
        }
    }
    m_weighing.ForgetThread();
    m_weighing.ReadThreadSlot().ForgetThread();
    m_events.ForgetThread();
    m_watcher.ForgetThread();
    const std::string key = std::string(kScaleKeyRoot) + "\\" + DeviceName;
    const UposLevel level = ReadUposLevelOption(key);
    bool connected = false;
    const long rc = OpenSession(key, level, pDispatch, &connected);
    if (rc != OPOS_SUCCESS)
        UndoOpen(connected);
    else
        StartStatistics(DeviceName);

    TRACE_LINE(*this, "%s: OpenService() returning, rc=%d\n", static_cast<int>(rc));
    m_strCheckHealthText = "[Error]";
    return SetResult(rc);
}

// The session's kernel objects, worker threads and event window, each part
// starting afresh. Returns the window, or null when anything could not be
// made (out of kernel objects, threads or windows: nothing can work); what
// was made is left for UndoOpen.
HWND CScale::StartSession(UposLevel level) {
    m_session.m_hErrorResponseEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const bool eventsOpen = m_events.Open();
    m_hStopEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));

    const bool claimLockOpen = m_claim.Open();
    // A reopened service starts without input or requests of its last open.
    const bool weighingOpen = m_weighing.Open();
    const bool watcherOpen = m_watcher.Open();
    m_lDataCount = 0;

    m_bTerminating = 0;

    m_events.AdoptThread(StartWorker(&WorkerProc<&CScale::DoEventThread>, kEventThreadStack));
    m_weighing.AdoptThread(StartWorker(&WorkerProc<&CScale::DoAsyncThread>, kWeighingThreadStack));
    // Live weight exists at 1.13 only; a 1.7 service runs without the thread.
    const bool watches = level != UposLevel::Upos1_7;
    if (watches) m_watcher.AdoptThread(StartWorker(&WorkerProc<&CScale::DoWatchThread>, kWatchThreadStack));

    HWND hwnd = m_events.CreateEventWindow(&m_eventSink);

    if (!weighingOpen || !eventsOpen || !watcherOpen || !m_session.m_hErrorResponseEvent ||
        !m_hStopEvent || !claimLockOpen || !m_events.Thread() || !m_weighing.Thread() ||
        (watches && !m_watcher.Thread()) || !hwnd)
        return nullptr;
    return hwnd;
}

long CScale::OpenSession(const std::string& key, UposLevel level, IDispatch* pDispatch, bool* connected) {
    HWND hwnd = StartSession(level);
    if (!hwnd) return OPOS_E_NOSERVICE;
    if (!m_device.BuildAttributes(key.c_str(), PosAddressValue(GetIDispatch()), PosAddressValue(hwnd),
                                  PIDXScal_RANGE_BASE)) {
        m_lOpenResult = OPOS_ORS_CONFIG;
        return OPOS_E_NOEXIST;
    }
    m_events.NoteDeviceNumbers(m_device.Slot(), m_device.Port(), m_device.DeviceNumber());

    if (!m_device.Connect(kDeviceControlProgId)) return OPOS_E_NOEXIST;
    *connected = true;

    long posErrno = 0;
    if (!m_device.Initialize(&posErrno)) {
        m_lResultCodeExtended = posErrno;
        m_lOpenResult = OPOS_ORS_NOPORT;
        return OPOS_E_EXTENDED;
    }
    m_events.NotePosInitialized();

    m_bCapZeroScale = ReadZeroScaleOption(key);
    const BOOL kilogram = ReadWeightModeOption(key);
    m_lMaximumWeight = kilogram ? 15000 : 30000;
    m_lWeightUnit = kilogram ? SCAL_WU_KILOGRAM : SCAL_WU_POUND;

    const CDeviceSession::OpenOutcome opened = m_device.OpenDevice(kilogram ? 1 : 0, &posErrno);
    if (opened == CDeviceSession::OpenOutcome::NoMemory) return OPOS_E_NOSERVICE;
    if (opened == CDeviceSession::OpenOutcome::Refused) {
        m_lResultCodeExtended = posErrno;
        m_lOpenResult = OPOS_ORS_NOPORT;
        return posErrno == POS_ERR_OFFLINE ? OPOS_E_OFFLINE : OPOS_E_NOSERVICE;
    }

    if (const char* missing = m_events.AttachControlObject(pDispatch)) {
        if (m_pTraceFile) CTraceLog::WriteLine(m_pTraceFile, "Getting names failed on '%s'\n", missing);
        m_bTerminating = 1;
        return OPOS_E_NOSERVICE;
    }

    m_bDeviceEnabled = 0;
    // The level's properties start afresh with each open.
    m_level = level;
    m_lServiceObjectVersion = Level114()   ? SO_VERSION_UPOS_1_14
                              : Level113() ? SO_VERSION_UPOS_1_13
                                           : SO_VERSION_UPOS_1_7;
    m_lStatusNotify = SCAL_SN_DISABLED;
    m_lScaleLiveWeight = 0;
    m_bZeroValid = 0;
    m_lState = OPOS_S_IDLE;
    m_device.SetOnline(1);
    ReadScaleOptions(key);
    OpenPriceCalculation(key);
    return OPOS_SUCCESS;
}

void CScale::UndoOpen(bool connected) {
    m_device.CloseDevice();
    const bool initialized = m_events.PosInitialized();
    const bool ended = StopWorkers("%s: OpenService() - EventThread stopped, rc=%d\n");
    if (initialized) m_device.Terminate(GetIDispatch());
    if (connected || m_device.Connected()) m_device.Disconnect();
    m_events.DestroyEventWindow();
    m_events.ReclaimInFlight();
    m_device.FreeAttributes();
    if (ended)
        CloseKernelObjects();
    else
        HandOverStop();
}

// The reading thread, started by the first synchronous read that hands polls
// over (CO thread, while open); it stays until the session stops.
void CScale::StartReadThread() {
    if (IsClosed() || m_weighing.ReadThreadSlot().Thread()) return;
    m_weighing.ReadThreadSlot().AdoptThread(StartWorker(&WorkerProc<&CScale::DoReadThread>, kReadThreadStack));
}

std::unique_ptr<plat::WorkerThread> CScale::StartWorker(plat::WorkerThread::Proc proc, std::size_t stackReserve) {
    ++m_lHolds;
    ++m_lRunningWorkers;
    std::unique_ptr<plat::WorkerThread> t = plat::WorkerThread::Begin(proc, this, stackReserve);
    if (!t) {
        --m_lRunningWorkers;
        --m_lHolds;  // the application's hold remains
    }
    return t;
}

// Stops the worker threads: sets the stop flag, wakes every wait a worker
// may be in, and waits for each at most kStopLimitMs.
bool CScale::StopWorkers(const char* eventThreadLine) {
    m_bTerminating = 1;
    if (m_hStopEvent) ::SetEvent(m_hStopEvent.get());
    m_weighing.WakeForStop();
    m_events.WakeForStop();
    m_watcher.WakeForStop();
    bool ended = true;
    if (plat::WorkerThread* weighing = m_weighing.Thread()) {
        const DWORD rc = plat::PumpingWait(weighing->handle(), kStopLimitMs);
        TRACE_VERBOSE(*this, "%s: Close: AsyncThread stopped, rc=%d\n", static_cast<int>(rc));
        if (rc == WAIT_OBJECT_0) m_weighing.ForgetThread(); else ended = false;
    }
    if (plat::WorkerThread* reader = m_weighing.ReadThreadSlot().Thread()) {
        const DWORD rc = plat::PumpingWait(reader->handle(), kStopLimitMs);
        TRACE_VERBOSE(*this, "%s: Close: ReadThread stopped, rc=%d\n", static_cast<int>(rc));
        if (rc == WAIT_OBJECT_0) m_weighing.ReadThreadSlot().ForgetThread(); else ended = false;
    }
    if (plat::WorkerThread* events = m_events.Thread()) {
        const DWORD rc = plat::PumpingWait(events->handle(), kStopLimitMs);
        if (eventThreadLine) TRACE_VERBOSE(*this, eventThreadLine, static_cast<int>(rc));
        if (rc == WAIT_OBJECT_0) m_events.ForgetThread(); else ended = false;
    }
    if (plat::WorkerThread* watcher = m_watcher.Thread()) {
        const DWORD rc = plat::PumpingWait(watcher->handle(), kStopLimitMs);
        TRACE_VERBOSE(*this, "%s: Close: WatchThread stopped, rc=%d\n", static_cast<int>(rc));
        if (rc == WAIT_OBJECT_0) m_watcher.ForgetThread(); else ended = false;
    }
    return ended;
}

void CScale::CloseKernelObjects() {
    m_session = SessionObjects();
    m_hStopEvent.reset();
    m_claim.Close();
    m_weighing.Close();
    m_watcher.Close();
    m_events.Close();
}

long CScale::Close() {
    TRACE_LINE(*this, "%s: Close entered\n");
    if (m_lState == OPOS_S_CLOSED) {
        // Nothing is open; a second Close touches nothing.
        TRACE_LINE(*this, "%s: Close returning, rc=%d\n", static_cast<int>(OPOS_E_CLOSED));
        return SetResult(OPOS_E_CLOSED);
    }
    if (m_device.Online() == 0 && Has(Habit::ReleaseAndCloseRefusedOffline)) return SetResult(OPOS_E_OFFLINE);
    Shutdown();
    TRACE_LINE(*this, "%s: Close returning, rc=%d\n", 0);
    return SetResult(OPOS_SUCCESS);
}

// Everything Close releases, in an order that leaves no thread using what
// goes next: the claim, the device's requests, the worker threads, then the
// device connection, the window and the kernel objects.
void CScale::Shutdown() {
    // The watch ends before any of the stop's device requests.
    m_watcher.Stop();
    m_weighing.WithdrawAsyncRequests();
    if (m_bAsyncMode == 1) m_events.PostClearInputIfQueued();
    // The workers stop first. One still inside a device call after the
    // limit holds the device (every call takes the device lock): the
    // device's part of the stop and the kernel objects the worker waits on
    // are then left to it, finished when its call returns (HandOverStop),
    // and Close returns all the same.
    const bool ended = StopWorkers(nullptr);
    if (m_bClaimed == 1) {
        if (m_device.Online() == 1 && ended) {
            Release();
        } else {
            // Offline (only the final release gets here) or the device still
            // busy: give the claim up all the same; the device's release
            // request and the claim lock follow in ShutdownDevice.
            m_events.SetDeviceClaimed(false);
            m_device.OweRelease();
            m_bDeviceEnabled = 0;
            m_bClaimed = 0;
        }
    }
    if (ended) ShutdownDevice();
    m_events.DestroyEventWindow();
    m_events.ReclaimInFlight();
    if (ended) CloseKernelObjects();
    m_events.DetachControlObject();
    m_strCheckHealthText.clear();
    StopStatistics();
    m_lState = OPOS_S_CLOSED;
    if (!ended) HandOverStop();
}

void CScale::ShutdownDevice() {
    // The holder record is given back under the claim guard: never while
    // the device lock is held, which the weighing thread may wait for.
    if (m_device.MakeOwedRelease()) m_claim.Give();
    m_device.Close(GetIDispatch());
}

// Whoever sees the flag set with no worker left finishes the stop: this
// thread, when the last worker ended meanwhile, else that worker.
void CScale::HandOverStop() {
    m_bStopHandedOver = true;
    if (m_lRunningWorkers == 0 && m_bStopHandedOver.exchange(false)) {
        ShutdownDevice();
        CloseKernelObjects();
    }
}

void CScale::WorkerEnded() {
    if (--m_lRunningWorkers == 0 && m_bStopHandedOver.exchange(false)) {
        TRACE_LINE(*this, "%s: Close finished by the last worker thread\n");
        ShutdownDevice();
        CloseKernelObjects();
    }
    DropHold();
}

void CScale::DropHold() noexcept {
    if (--m_lHolds == 0) delete this;
}
