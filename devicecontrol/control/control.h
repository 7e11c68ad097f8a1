// The device access control: one COM object per CoCreateInstance.
// It logs every name lookup and call, hides the name the missing-name mode
// names, and answers PosWrite and PosVersion whatever their arguments. Calls
// may come from any number of threads at once.
#pragma once
#include "core/device.h"
#include "core/sharedstate.h"
#include "wire/names.h"
#include "platform/dispatch.h"
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The control's class and dispinterface ids: defined once in the build
// (cmake/classids.cmake), which generates their definitions (classids.cpp.in)
// and writes them for the installer.
extern const CLSID CLSID_VarnOposDeviceControl;
extern const IID DIID_VarnOposDeviceControl;

class DeviceControl;

// A notification for one instance, collected by the watcher and delivered
// outside every lock.
struct Delivery {
    DeviceControl* target;
    HWND window;
    IDispatch* queue;  // called for online notices only; null otherwise
    UINT msg;
    WPARAM wParam;
};

class DeviceControl : public plat::DispatchImpl {
public:
    static HRESULT Create(IUnknown** out);
    uint32_t Id() const noexcept { return m_id; }

    // The control's calls, in the table's order.
    long PosClose(long handle);
    long PosRead(long handle, const VARIANT* buffer, long length);
    long PosWrite(UINT argc);
    long PosTerm(const VARIANT* queue);
    long PosVersion(UINT argc);
    long PosErrno();
    long PosInitialize(const VARIANT* list, const VARIANT* extra, long count);
    long PosOpen(const std::string& first, const std::string& second, const VARIANT* list, const VARIANT* extra,
                 long count);
    long PosIOCtl(long handle, long request, const VARIANT* buffer, const VARIANT* extra, long length);

    // Watcher side: the deliveries a notice means for this instance; each
    // one collected is finished with DeliveryDone.
    void CollectDeliveries(const devctl::NoticeRecord& n, std::vector<Delivery>* out);
    void DeliveryDone();
    // Still initialised and not terminated: a delivery is still wanted.
    bool Live();

protected:
    void OnFinalRelease() override;
    // Logs the lookup and refuses the name the missing-name mode names.
    HRESULT NamesLookedUp(LPOLESTR* names, UINT count, DISPID* ids, HRESULT hr) override;

private:
    DeviceControl();
    ~DeviceControl() override;

    struct OpenHandle {
        long handle;
        devctl::Address address;
        std::shared_ptr<devctl::Device> device;
    };
    using AttrList = std::vector<std::pair<std::string, PosValue>>;

    devctl::LogRecord NewRecord(int32_t op) const;
    // The instance's initialised device, for the calls that name none.
    void NoteInitAddress(devctl::LogRecord& rec);
    void Finish(devctl::LogRecord& rec, long result, long error);
    // PosWrite and PosVersion: logged with their argument count, answered 0.
    long AnyArgsCall(int name, int32_t op, UINT argc);
    bool FindHandle(long handle, OpenHandle* out);
    // PosRead with a ScalePricedRead, and request 6110, of a device whose
    // scale computes the price.
    long PricedRead(const OpenHandle& h, void* buf, devctl::LogRecord& rec);
    devctl::Outcome PriceCaps(const OpenHandle& h, void* buf, long length);
    // Waits out the delay armed for call name (an index into kControlNames)
    // on the device the call concerns: that of its handle or list, else the
    // instance's initialised device. Sleeps outside every lock.
    void DelayCall(int name, const devctl::Address* device);
    int32_t InitListState();
    void CloseAll();
    void WaitIdle();

    const uint32_t m_id;
    std::atomic<long> m_errno{0};

    std::mutex m_lock;  // guards everything below
    bool m_initialized = false;
    bool m_terminated = false;
    devctl::Address m_initAddress = {};
    HWND m_window = nullptr;
    IDispatch* m_queue = nullptr;  // the service object's; not a counted reference
    const PosAttribute* m_initList = nullptr;
    AttrList m_initCopy;
    std::vector<OpenHandle> m_handles;
    int m_inflight = 0;  // deliveries collected and not yet done
    bool m_deleteWhenIdle = false;
    plat::unique_handle m_idle;  // manual-reset, set while m_inflight == 0
};
