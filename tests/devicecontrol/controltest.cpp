#include "devicecontrol/controltest.h"
#include "wire/names.h"
#include "platform/owners.h"
#include "platform/pump.h"
#include "support/startprocess.h"
#include <cstring>

namespace controltest {

const char* const kControlNames[9] = {"PosClose",  "PosRead",  "PosWrite",      "PosTerm", "PosVersion",
                                      "PosErrno",  "PosInitialize", "PosOpen", "PosIOCtl"};
namespace {
enum { kClose, kRead, kWrite, kTerm, kVersion, kErrno, kInitialize, kOpen, kIOCtl };

// Names live as long as the process, as the service object's do.
const char kSlot[] = "slotNumber";
const char kPort[] = "portNumber";
const char kDevice[] = "deviceNumber";
const char kQueue[] = "queueHandle";
const char kWindow[] = "windowHandle";
const char kType[] = "oposType";
const char kWeightMode[] = "weightMode";

PosAttribute attr(const char* name, PosValue value) { return PosAttribute{PosAddressValue(name), value}; }

VARIANT by_ref(VARIANT* v) { return plat::vVarRef(v); }
}  // namespace

bool WaitFor(const std::function<bool()>& pred, DWORD limitMs) { return plat::PumpUntil(pred, limitMs); }

// --- AttributeList -----------------------------------------------------------

AttributeList::AttributeList(simclient::DeviceAddress a, PosValue queue, PosValue window, bool openForm,
                             PosValue weightMode) {
    m_list = {attr(kSlot, a.slot), attr(kPort, a.port), attr(kDevice, a.device),
              attr(kQueue, queue), attr(kWindow, window), attr(kType, 9000)};
    if (openForm) m_list.push_back(attr(kWeightMode, weightMode));
}

void AttributeList::Set(const char* name, PosValue value) {
    for (PosAttribute& a : m_list)
        if (std::strcmp(PosAttributeName(a), name) == 0) a.value = value;
}

void AttributeList::Remove(const char* name) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (std::strcmp(PosAttributeName(*it), name) == 0) {
            m_list.erase(it);
            return;
        }
    }
}

// --- Control -----------------------------------------------------------------

Control::Control() {
    CLSID clsid;
    plat::unique_bstr progId(plat::alloc_bstr(kDeviceControlProgId));
    m_created = ::CLSIDFromProgID(progId.get(), &clsid);
    if (SUCCEEDED(m_created))
        m_created = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(&m_disp));
    if (FAILED(m_created)) return;
    for (int i = 0; i < 9; ++i) Lookup(kControlNames[i], &m_ids[i]);
}

Control::~Control() {
    if (m_disp) m_disp->Release();
}

HRESULT Control::Lookup(const char* name, DISPID* id) const {
    if (!m_disp) return E_POINTER;
    plat::unique_bstr wide(plat::alloc_bstr(name));
    LPOLESTR names[1] = {wide.get()};
    return m_disp->GetIDsOfNames(IID_NULL, names, 1, kServiceObjectLocale, id);
}

long Control::Call(int which, std::vector<VARIANT> args) {
    if (!m_disp) {
        m_lastHr = E_POINTER;
        return -9999;
    }
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS dp = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    plat::unique_excepinfo ei;
    UINT argErr = 0;
    m_lastHr =
        m_disp->Invoke(m_ids[which], IID_NULL, kServiceObjectLocale, DISPATCH_METHOD, &dp, &result, ei.get(), &argErr);
    if (FAILED(m_lastHr)) return -9999;
    long r = V_VT(&result) == VT_I4 ? V_I4(&result) : -9998;
    VariantClear(&result);
    return r;
}

long Control::Initialize(AttributeList& list) {
    VARIANT address, empty;
    PosSetAddressVariant(&address, list.data());
    VariantInit(&empty);
    return Call(kInitialize, {by_ref(&address), by_ref(&empty), plat::vLong(list.count())});
}

long Control::Open(AttributeList& list, const char* first, const char* second) {
    VARIANT address, empty;
    PosSetAddressVariant(&address, list.data());
    VariantInit(&empty);
    plat::unique_bstr a(plat::alloc_bstr(first)), b(plat::alloc_bstr(second));
    return Call(kOpen, {plat::vBstr(a.get()), plat::vBstr(b.get()), by_ref(&address), by_ref(&empty),
                        plat::vLong(list.count())});
}

long Control::Read(long handle, ScaleData* out, long length) {
    VARIANT address;
    PosSetAddressVariant(&address, out);
    return Call(kRead, {plat::vLong(handle), by_ref(&address), plat::vLong(length)});
}

long Control::ReadInto(long handle, void* buffer, long length) {
    VARIANT address;
    PosSetAddressVariant(&address, buffer);
    return Call(kRead, {plat::vLong(handle), by_ref(&address), plat::vLong(length)});
}

long Control::IOCtl(long handle, long request) {
    uint32_t scratch = 0;
    return IOCtl(handle, request, &scratch, 0);
}

long Control::IOCtl(long handle, long request, void* buffer, long length) {
    VARIANT address, empty;
    PosSetAddressVariant(&address, buffer);
    VariantInit(&empty);
    return Call(kIOCtl, {plat::vLong(handle), plat::vLong(request), by_ref(&address), by_ref(&empty), plat::vLong(length)});
}

long Control::Errno() { return Call(kErrno, {}); }
long Control::Close(long handle) { return Call(kClose, {plat::vLong(handle)}); }
long Control::Term(IDispatch* queue) { return Call(kTerm, {plat::vDisp(queue)}); }

// --- FakeQueue -----------------------------------------------------------------

namespace {
const IID kFakeQueueIid = {0x5d1e9a40, 0x1b2c, 0x4e3d, {0x9f, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const plat::MethodEntry kQueueMethods[] = {
    {L"PosEventMessage", plat::Ret::None, 3, {plat::Arg::Long, plat::Arg::Long, plat::Arg::Long},
     [](plat::DispatchImpl* p, const plat::CallArgs& a, plat::CallResult&) {
         plat::self_as<FakeQueue>(p)->Record(a.Long(0), a.Long(1), a.Long(2));
     }},
};
}  // namespace

FakeQueue::FakeQueue() : plat::DispatchImpl(kQueueMethods, 1, kFakeQueueIid) {}

void FakeQueue::Record(long msg, long wParam, long lParam) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(Call{msg, wParam, lParam, ::GetCurrentThreadId()});
}

std::vector<FakeQueue::Call> FakeQueue::Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

// --- MessageWindow -----------------------------------------------------------------

MessageWindow::MessageWindow() { CreateHidden(0, 0, 10, 10); }

LRESULT MessageWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg >= WM_USER) m_messages.push_back(Message{msg, wParam, lParam});
    return HiddenWindow::WindowProc(msg, wParam, lParam);
}

std::size_t MessageWindow::Count(UINT msg) const {
    std::size_t n = 0;
    for (const Message& m : m_messages) n += m.msg == msg;
    return n;
}

// --- SimTest -----------------------------------------------------------------

void SimTest::SetUp() {
    ASSERT_TRUE(simclient::SetMissingName(""));
    for (auto a : {kScaleA, kScaleB}) ASSERT_TRUE(simclient::Scale(a).Reset());
    m_logStart = simclient::LastLogSeq();
}

void SimTest::TearDown() { simclient::SetMissingName(""); }

std::vector<simclient::LogEntry> SimTest::Log() const {
    std::vector<simclient::LogEntry> out;
    EXPECT_TRUE(simclient::ReadLog(&out, m_logStart));
    return out;
}

std::vector<simclient::LogEntry> SimTest::Log(const char* op) const {
    std::vector<simclient::LogEntry> out;
    for (auto& e : Log())
        if (e.op == op) out.push_back(e);
    return out;
}

OpenDevice::OpenDevice(simclient::DeviceAddress a, PosValue queue, PosValue window)
    : init(a, queue, window, false), open(a, queue, window, true) {
    if (FAILED(control.created())) return;
    if (control.Initialize(init) < 0) return;
    handle = control.Open(open);
}

// --- programs -----------------------------------------------------------------

namespace {
// An inheritable temporary file collecting one of a program's outputs.
struct Capture {
    Capture() {
        wchar_t dir[MAX_PATH], name[MAX_PATH];
        ::GetTempPathW(MAX_PATH, dir);
        ::GetTempFileNameW(dir, L"sim", 0, name);
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        file.reset(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    }
    std::string Text() const {
        std::string text;
        ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN);
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(file.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
        return text;
    }
    plat::unique_file file;
};
}  // namespace

int RunProgram(const std::wstring& exe, const std::wstring& args, std::string* out, std::string* err, DWORD limitMs) {
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    Capture o, e;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    plat::unique_file nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = o.file.get();
    si.hStdError = e.file.get();
    PROCESS_INFORMATION pi = {};
    if (!StartTestProcess(exe.c_str(), &cmd[0], TRUE, &si, &pi)) return -1;
    plat::unique_handle process(pi.hProcess), thread(pi.hThread);
    // Messages for this thread's windows keep flowing while the program runs.
    bool ended = WaitFor([&] { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }, limitMs);
    if (!ended) {
        ::TerminateProcess(process.get(), 99);
        return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    if (out) *out = o.Text();
    if (err) *err = e.Text();
    return static_cast<int>(code);
}

std::wstring PanelPath() {
    // The build's path of the panel, as a path on Wine's root drive.
    std::string unix = SCALESIM_EXE;
    std::wstring w = L"Z:";
    for (char c : unix) w += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return w;
}

std::wstring SelfPath() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
    return std::wstring(buf, n);
}

}  // namespace controltest
