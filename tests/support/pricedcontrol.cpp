#include "support/pricedcontrol.h"
#include "platform/dispatch.h"
#include "platform/module.h"
#include "wire/names.h"
#include <gtest/gtest.h>

namespace pricedcontrol {

struct State {
    std::mutex lock;
    bool computesPrice = true;
    ScalePriceCaps caps = {sizeof(ScalePriceCaps), SCALE_PRICE_CALCULATING | SCALE_PRICE_TARE, 999999, 9999, 0, 0};
    std::vector<Answer> script = {Status(SCALE_FLAG_MOTION)};
    std::size_t next = 0;
    std::vector<Request> requests;
    long recordReads = 0;
    long capsAsked = 0;
    long lastErrno = 0;

    const Answer& Take() {
        const Answer& a = script[next < script.size() ? next : script.size() - 1];
        if (next < script.size()) ++next;
        return a;
    }
};

namespace {

using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

constexpr long kUnknownRequest = 905;
constexpr long kBadBuffer = 904;

class Control;
Control* C(plat::DispatchImpl* p);

// {4C0F2B1E-7D3A-4E55-9A21-6B8E0D4F7C11}: the interface id the control's
// dispatch part answers besides IDispatch (the service object asks for
// IDispatch only).
const IID kControlIid = {0x4c0f2b1e, 0x7d3a, 0x4e55, {0x9a, 0x21, 0x6b, 0x8e, 0x0d, 0x4f, 0x7c, 0x11}};

class Control : public plat::DispatchImpl {
public:
    explicit Control(std::shared_ptr<State> state);

    long Read(void* buffer, long length) {
        std::lock_guard<std::mutex> g(m_state->lock);
        if (!buffer || length < static_cast<long>(sizeof(ScaleData))) return Fail(kBadBuffer);
        const Answer& a = m_state->Take();
        if (length >= static_cast<long>(sizeof(ScalePricedRead)) && m_state->computesPrice) {
            auto* r = static_cast<ScalePricedRead*>(buffer);
            Request q;
            q.length = length;
            q.size = r->size;
            q.flags = r->requestFlags;
            q.unitPrice = r->unitPrice;
            q.tare = r->tare;
            m_state->requests.push_back(q);
            if (r->size != sizeof(ScalePricedRead) || (r->requestFlags & ~SCALE_PRICE_TARE) != 0) return Fail(kBadBuffer);
            if (a.bytes == 0) return Fail(a.posErrno);
            r->record = {2, a.flags, a.value};
            r->answerFlags = a.answered ? static_cast<uint32_t>(SCALE_PRICE_ANSWERED) : 0u;
            r->answeredUnitPrice = a.answered ? a.unitPrice : 0;
            r->salesPrice = a.answered ? a.salesPrice : 0;
            r->unused = 0;
            return sizeof(ScalePricedRead);
        }
        ++m_state->recordReads;
        if (a.bytes == 0) return Fail(a.posErrno);
        *static_cast<ScaleData*>(buffer) = {2, a.flags, a.value};
        return sizeof(ScaleData);
    }

    long IOCtl(long request, void* buffer, long length) {
        std::lock_guard<std::mutex> g(m_state->lock);
        switch (request) {
        case POS_IOCTL_ACQUIRE:
        case POS_IOCTL_RELEASE: return 0;
        case POS_IOCTL_PRICE_CAPS: {
            ++m_state->capsAsked;
            if (!m_state->computesPrice) return Fail(kUnknownRequest);
            auto* caps = static_cast<ScalePriceCaps*>(buffer);
            if (!caps || length != static_cast<long>(sizeof(ScalePriceCaps)) || caps->size != sizeof(ScalePriceCaps))
                return Fail(kBadBuffer);
            *caps = m_state->caps;
            return 0;
        }
        default: return Fail(kUnknownRequest);
        }
    }

    long Errno() {
        std::lock_guard<std::mutex> g(m_state->lock);
        return m_state->lastErrno;
    }

private:
    long Fail(long number) {
        m_state->lastErrno = number;
        return number == kBadBuffer || number == kUnknownRequest ? -1 : 0;
    }
    std::shared_ptr<State> m_state;
};

Control* C(plat::DispatchImpl* p) { return plat::self_as<Control>(p); }

const plat::MethodEntry kMethods[] = {
    {L"PosClose", Ret::Long, 1, {Arg::Long}, [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = 0; }},
    {L"PosRead", Ret::Long, 3, {Arg::Long, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = C(p)->Read(PosAddressFromVariant(a.Var(1)), a.Long(2));
     }},
    {L"PosWrite", Ret::Long, plat::kAnyArgs, {}, [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = -1; }},
    {L"PosTerm", Ret::Long, 1, {Arg::Dispatch}, [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = 0; }},
    {L"PosVersion", Ret::Long, plat::kAnyArgs, {}, [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = 1; }},
    {L"PosErrno", Ret::Long, 0, {}, [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = C(p)->Errno(); }},
    {L"PosInitialize", Ret::Long, 3, {Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = 0; }},
    {L"PosOpen", Ret::Long, 5, {Arg::String, Arg::String, Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl*, const CallArgs&, CallResult& r) { r.l = 1; }},
    {L"PosIOCtl", Ret::Long, 5, {Arg::Long, Arg::Long, Arg::Any, Arg::Any, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = C(p)->IOCtl(a.Long(1), PosAddressFromVariant(a.Var(2)), a.Long(4));
     }},
};

Control::Control(std::shared_ptr<State> state)
    : plat::DispatchImpl(kMethods, sizeof(kMethods) / sizeof(kMethods[0]), kControlIid), m_state(std::move(state)) {}

// The state of the registration that lives now (one at a time): the class
// factory creates each control over it.
std::shared_ptr<State> g_current;
std::mutex g_currentLock;

HRESULT CreateControl(IUnknown** out) {
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> g(g_currentLock);
        state = g_current;
    }
    if (!state) return E_UNEXPECTED;
    Control* c = new (std::nothrow) Control(std::move(state));
    if (!c) return E_OUTOFMEMORY;
    *out = c->GetIDispatch();
    return S_OK;
}

}  // namespace

Registration::Registration(bool computesPrice) : m_state(std::make_shared<State>()) {
    m_state->computesPrice = computesPrice;
    CLSID clsid;
    plat::unique_bstr progId(plat::alloc_bstr(kDeviceControlProgId));
    if (FAILED(::CLSIDFromProgID(progId.get(), &clsid))) {
        ADD_FAILURE() << "the device access control's class id is not registered";
        return;
    }
    {
        std::lock_guard<std::mutex> g(g_currentLock);
        g_current = m_state;
    }
    const plat::ClassEntry entry = {&clsid, &CreateControl};
    void* factory = nullptr;
    if (FAILED(plat::GetClassObject(&entry, 1, clsid, IID_IUnknown, &factory))) {
        ADD_FAILURE() << "no class factory for the test's device control";
        return;
    }
    m_factory = static_cast<IUnknown*>(factory);
    if (FAILED(::CoRegisterClassObject(clsid, m_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie))) {
        ADD_FAILURE() << "the test's device control cannot be registered";
        m_cookie = 0;
    }
}

Registration::~Registration() {
    if (m_cookie) ::CoRevokeClassObject(m_cookie);
    if (m_factory) m_factory->Release();
    std::lock_guard<std::mutex> g(g_currentLock);
    if (g_current == m_state) g_current.reset();
}

void Registration::Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->script = answers.empty() ? std::vector<Answer>{Status(SCALE_FLAG_MOTION)} : std::move(answers);
    m_state->next = 0;
}

void Registration::SetCaps(const ScalePriceCaps& caps) {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->caps = caps;
}

std::vector<Request> Registration::Requests() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->requests;
}

long Registration::RecordReads() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->recordReads;
}

long Registration::PriceCapsAsked() const {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->capsAsked;
}

}  // namespace pricedcontrol
