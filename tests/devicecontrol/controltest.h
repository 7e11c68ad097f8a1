// Helpers of the device control's tests: the control created and called the
// way the service object does it, attribute lists, a window and a queue
// object standing in for the service object's, and waiting with message
// pumping.
#pragma once
#include "wire/poswire.h"
#include "platform/dispatch.h"
#include "platform/dispdriver.h"
#include "platform/window.h"
#include "simulated/simclient.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace controltest {

// Waits until pred() holds, pumping this thread's messages meanwhile; false
// when it still does not hold after limitMs.
bool WaitFor(const std::function<bool()>& pred, DWORD limitMs = 20000);

constexpr simclient::DeviceAddress Address(uint8_t slot, uint8_t port, uint8_t device) {
    simclient::DeviceAddress a;
    a.slot = slot;
    a.port = port;
    a.device = device;
    return a;
}
// The scales the tests use; SimTest resets them.
constexpr simclient::DeviceAddress kScaleA = Address(0x1f, 0x02, 0x00);
constexpr simclient::DeviceAddress kScaleB = Address(0x1f, 0x02, 0x01);
constexpr LCID kServiceObjectLocale = 0x800;

extern const char* const kControlNames[9];

// An attribute list as the service object builds it: static names, the
// device address, queue and window as 32-bit values, oposType 9000, and in
// the open form weightMode.
class AttributeList {
public:
    AttributeList(simclient::DeviceAddress a, PosValue queue, PosValue window, bool openForm, PosValue weightMode = 1);
    PosAttribute* data() { return m_list.data(); }
    long count() const { return static_cast<long>(m_list.size()); }
    void Set(const char* name, PosValue value);
    void Remove(const char* name);

private:
    std::vector<PosAttribute> m_list;
};

// The control, created from its ProgID and called through IDispatch with
// the argument shapes the service object uses.
class Control {
public:
    Control();
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    HRESULT created() const { return m_created; }
    IDispatch* get() const { return m_disp; }
    HRESULT Lookup(const char* name, DISPID* id) const;

    long Initialize(AttributeList& list);
    long Open(AttributeList& list, const char* first = "OrvoOposScaleSO", const char* second = "PosScale");
    long Read(long handle, ScaleData* out, long length = sizeof(ScaleData));
    // PosRead into a buffer of another layout (a ScalePricedRead).
    long ReadInto(long handle, void* buffer, long length);
    // A request with a 32-bit scratch word and length 0, as the service object sends them.
    long IOCtl(long handle, long request);
    // A request with a buffer (6110: a ScalePriceCaps).
    long IOCtl(long handle, long request, void* buffer, long length);
    long Errno();
    long Close(long handle);
    long Term(IDispatch* queue);
    // The HRESULT of the last Invoke.
    HRESULT lastHr() const { return m_lastHr; }

private:
    long Call(int which, std::vector<VARIANT> args);
    IDispatch* m_disp = nullptr;
    HRESULT m_created = E_FAIL;
    DISPID m_ids[9] = {};
    HRESULT m_lastHr = S_OK;
};

// Stands in for the service object's dispatch: records PosEventMessage.
class FakeQueue : public plat::DispatchImpl {
public:
    FakeQueue();
    struct Call {
        long msg, wParam, lParam;
        DWORD thread;
    };
    std::vector<Call> Calls();
    IDispatch* disp() { return GetIDispatch(); }
    PosValue value() { return PosAddressValue(GetIDispatch()); }

    void Record(long msg, long wParam, long lParam);

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// A hidden window of the test thread recording the messages posted to it.
class MessageWindow : public plat::HiddenWindow {
public:
    struct Message {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    MessageWindow();
    PosValue value() const { return PosAddressValue(m_hWnd); }
    const std::vector<Message>& messages() const { return m_messages; }
    std::size_t Count(UINT msg) const;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    std::vector<Message> m_messages;
};

// Resets the test scales and the global modes, and notes where the call
// log stood, so that each test reads only its own calls.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<simclient::LogEntry> Log() const;
    std::vector<simclient::LogEntry> Log(const char* op) const;
    uint32_t m_logStart = 0;
};

// A control with the device opened the service object's way.
struct OpenDevice {
    OpenDevice(simclient::DeviceAddress a, PosValue queue = 0x1000, PosValue window = 0x2000);
    Control control;
    AttributeList init;
    AttributeList open;
    long handle = 0;
};

// A control whose attribute lists name a real window and queue object.
// Members go in reverse: the control first, then the queue and the window.
struct Listener {
    explicit Listener(simclient::DeviceAddress a) : queue(owner.p), device(a, queue->value(), window.value()) {}
    struct QueueOwner {
        FakeQueue* p = new FakeQueue();
        ~QueueOwner() { p->GetIDispatch()->Release(); }
    };
    MessageWindow window;
    QueueOwner owner;
    FakeQueue* queue;
    OpenDevice device;
};

// Runs a program with the given command line; its exit status, or -1.
// With output, what it wrote to stdout and stderr is collected there.
int RunProgram(const std::wstring& exe, const std::wstring& args, std::string* out = nullptr,
               std::string* err = nullptr, DWORD limitMs = 60000);
std::wstring PanelPath();
std::wstring SelfPath();

}  // namespace controltest
