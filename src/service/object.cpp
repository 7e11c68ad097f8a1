// The service object as a COM object: its ids, its dispatch table, its
// construction and its end.
#include "scale.h"
#include "platform/module.h"

// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}
const CLSID CLSID_VarnOposScale = {0x6e1c3a52, 0x9b0d, 0x4c8e, {0xa1, 0xf7, 0x2d, 0x5b, 0x8e, 0x4f, 0x1a, 0x01}};
// {6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A02}
const IID IID_IVarnOposScale = {0x6e1c3a52, 0x9b0d, 0x4c8e, {0xa1, 0xf7, 0x2d, 0x5b, 0x8e, 0x4f, 0x1a, 0x02}};
const char kScaleProgId[] = "VARNOPOS.SCALE.SO";
const GUID LIBID_VarnOposScaleLib = {0x6e1c3a52, 0x9b0d, 0x4c8e, {0xa1, 0xf7, 0x2d, 0x5b, 0x8e, 0x4f, 0x1a, 0x03}};

namespace {
using plat::Arg;
using plat::CallArgs;
using plat::CallResult;
using plat::Ret;

CScale* S(plat::DispatchImpl* p) { return plat::self_as<CScale>(p); }

// DISPIDs are the positions in this table plus one.
const plat::MethodEntry kMethods[] = {
    {L"GetPropertyNumber", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->GetPropertyNumber(a.Long(0)); }},
    {L"SetPropertyNumber", Ret::None, 2, {Arg::Long, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { S(p)->SetPropertyNumber(a.Long(0), a.Long(1)); }},
    {L"GetPropertyString", Ret::String, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.str = S(p)->GetPropertyString(a.Long(0)); }},
    {L"SetPropertyString", Ret::None, 2, {Arg::Long, Arg::String},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { S(p)->SetPropertyString(a.Long(0), a.Str(1)); }},
    {L"GetSalesPrice", Ret::Currency, 0, {},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.cy = S(p)->GetSalesPrice(); }},
    {L"GetUnitPrice", Ret::Currency, 0, {},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.cy = S(p)->GetUnitPrice(); }},
    {L"SetUnitPrice", Ret::None, 1, {Arg::Currency},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { S(p)->SetUnitPrice(a.Cy(0)); }},
    {L"OpenService", Ret::Long, 3, {Arg::String, Arg::String, Arg::Dispatch},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->OpenService(a.Str(0), a.Str(1), a.Disp(2)); }},
    {L"Close", Ret::Long, 0, {}, [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = S(p)->Close(); }},
    {L"Claim", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->Claim(a.Long(0)); }},
    {L"Release", Ret::Long, 0, {}, [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = S(p)->Release(); }},
    {L"CheckHealth", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->CheckHealth(a.Long(0)); }},
    {L"DirectIO", Ret::Long, 3, {Arg::Long, Arg::LongRef, Arg::StringRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = S(p)->DirectIO(a.Long(0), a.LongRef(1), a.StrRef(2));
     }},
    {L"COFreezeEvents", Ret::Long, 1, {Arg::Bool},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->COFreezeEvents(a.Bool(0)); }},
    {L"ClearInput", Ret::Long, 0, {},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = S(p)->ClearInput(); }},
    {L"ReadWeight", Ret::Long, 2, {Arg::LongRef, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->ReadWeight(a.LongRef(0), a.Long(1)); }},
    {L"DisplayText", Ret::Long, 1, {Arg::String},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->DisplayText(a.Str(0)); }},
    {L"ZeroScale", Ret::Long, 0, {}, [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = S(p)->ZeroScale(); }},
    {L"GetOpenResult", Ret::Long, 0, {},
     [](plat::DispatchImpl* p, const CallArgs&, CallResult& r) { r.l = S(p)->GetOpenResult(); }},
    {L"PosEventMessage", Ret::None, 3, {Arg::Long, Arg::Long, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult&) { S(p)->PosEventMessage(a.Long(0), a.Long(1), a.Long(2)); }},
    // After the first twenty, so that those keep their DISPIDs.
    {L"ResetStatistics", Ret::Long, 1, {Arg::String},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->ResetStatistics(a.Str(0)); }},
    {L"RetrieveStatistics", Ret::Long, 1, {Arg::StringRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->RetrieveStatistics(a.StrRef(0)); }},
    {L"UpdateStatistics", Ret::Long, 1, {Arg::String},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->UpdateStatistics(a.Str(0)); }},
    {L"CompareFirmwareVersion", Ret::Long, 2, {Arg::String, Arg::LongRef},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = S(p)->CompareFirmwareVersion(a.Str(0), a.LongRef(1));
     }},
    {L"UpdateFirmware", Ret::Long, 1, {Arg::String},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->UpdateFirmware(a.Str(0)); }},
    // The price calculation of 1.14, after the twenty-five, in the order a
    // 1.14 Control Object looks the names up.
    {L"DoPriceCalculating", Ret::Long, 9,
     {Arg::LongRef, Arg::LongRef, Arg::CurrencyRef, Arg::CurrencyRef, Arg::LongRef, Arg::LongRef, Arg::LongRef,
      Arg::CurrencyRef, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = S(p)->DoPriceCalculating(a.LongRef(0), a.LongRef(1), a.CyRef(2), a.CyRef(3), a.LongRef(4), a.LongRef(5),
                                        a.LongRef(6), a.CyRef(7), a.Long(8));
     }},
    {L"FreezeValue", Ret::Long, 2, {Arg::Long, Arg::Bool},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->FreezeValue(a.Long(0), a.Bool(1)); }},
    {L"ReadLiveWeightWithTare", Ret::Long, 3, {Arg::LongRef, Arg::LongRef, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = S(p)->ReadLiveWeightWithTare(a.LongRef(0), a.LongRef(1), a.Long(2));
     }},
    {L"SetPriceCalculationMode", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->SetPriceCalculationMode(a.Long(0)); }},
    {L"SetSpecialTare", Ret::Long, 2, {Arg::Long, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->SetSpecialTare(a.Long(0), a.Long(1)); }},
    {L"SetTarePriority", Ret::Long, 1, {Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) { r.l = S(p)->SetTarePriority(a.Long(0)); }},
    {L"SetUnitPriceWithWeightUnit", Ret::Long, 4, {Arg::Currency, Arg::Long, Arg::Long, Arg::Long},
     [](plat::DispatchImpl* p, const CallArgs& a, CallResult& r) {
         r.l = S(p)->SetUnitPriceWithWeightUnit(a.Cy(0), a.Long(1), a.Long(2), a.Long(3));
     }},
};
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 32, "thirty-two dispatch methods");
}  // namespace

// The module lock is taken by the dispatch base for the object's lifetime.
CScale::CScale()
    : plat::DispatchImpl(kMethods, sizeof(kMethods) / sizeof(kMethods[0]), IID_IVarnOposScale),
      m_strServiceObjectDescription("Orvo Scale Service Object"),
      m_lServiceObjectVersion(SO_VERSION_UPOS_1_7),
      m_strDeviceDescription("Orvo Scale"),
      m_strDeviceName("Orvo Scale") {
    m_eventSink.readOutcomeQueued = [this](const CScaleEvent& record) { ApplyReadOutcome(record); };
    m_eventSink.deliveryStarting = [this](const CScaleEvent& record, CEventSink::QueueAfter after) {
        DeliveryStarting(record, after);
    };
    m_eventSink.errorEventAnswered = [this](CScaleEvent& record) { ErrorEventAnswered(&record); };
    m_eventSink.powerChanged = [this](bool online) { return NotePowerChange(online); };
    m_weighing.SetReadThreadStarter([this] { StartReadThread(); });
    InitTrace();
    TRACE_LINE(*this, "%s: Constructor\n");
}

void CScale::OnFinalRelease() {
    if (m_lState != OPOS_S_CLOSED) {
        // Close refuses while the device is offline; the object is going all
        // the same, so everything it started stops here.
        if (Close() != OPOS_SUCCESS) Shutdown();
    }
    DropHold();
}

// Runs on the thread that dropped the last hold: the application's, or a
// worker that outlived Close.
CScale::~CScale() {
    TRACE_LINE(*this, "%s: Destructor\n");
    CloseTrace();
}

HRESULT CScale::Create(IUnknown** out) {
    if (!out) return E_POINTER;
    CScale* p = new (std::nothrow) CScale();
    if (!p) return E_OUTOFMEMORY;
    *out = p->GetIDispatch();
    return S_OK;
}

ITypeInfo* CScale::DispatchTypeInfo() {
    if (!m_bTypeInfoTried) {
        m_bTypeInfoTried = true;
        // The type library is a resource of the module that holds this code.
        plat::com_ptr<ITypeLib> lib;
        const std::wstring path = plat::ModulePath();
        if (SUCCEEDED(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put())))
            lib->GetTypeInfoOfGuid(IID_IVarnOposScale, m_typeInfo.put());
    }
    return m_typeInfo.get();
}
