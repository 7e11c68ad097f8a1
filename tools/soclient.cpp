#include "soclient.h"
#include "oposnames.h"
#include "platform/owners.h"

namespace scaletool {
namespace {

struct MethodNames {
    const char* name;
    const char* fallback;
};

// The order in which the methods are looked up.
const MethodNames kMethods[kSoMethodCount] = {
    {"COFreezeEvents", nullptr},   {"GetPropertyNumber", nullptr}, {"SetPropertyNumber", nullptr},
    {"GetPropertyString", nullptr}, {"SetPropertyString", nullptr}, {"OpenService", nullptr},
    {"CheckHealth", nullptr},      {"ClaimDevice", "Claim"},       {"CloseService", "Close"},
    {"DirectIO", nullptr},         {"ReleaseDevice", "Release"},   {"ReadWeight", nullptr},
    {"ClearInput", nullptr},       {"GetSalesPrice", nullptr},     {"GetUnitPrice", nullptr},
    {"SetUnitPrice", nullptr},     {"DisplayText", nullptr},       {"ZeroScale", nullptr},
    {"ResetStatistics", nullptr},  {"RetrieveStatistics", nullptr}, {"UpdateStatistics", nullptr},
    {"CompareFirmwareVersion", nullptr}, {"UpdateFirmware", nullptr},
    {"DoPriceCalculating", nullptr}, {"FreezeValue", nullptr}, {"ReadLiveWeightWithTare", nullptr},
    {"SetPriceCalculationMode", nullptr}, {"SetSpecialTare", nullptr}, {"SetTarePriority", nullptr},
    {"SetUnitPriceWithWeightUnit", nullptr},
};

// The unbroken runs a Control Object asks for by version.
constexpr int kMethods17 = 18, kMethods18 = 21, kMethods19 = 23, kMethods114 = 30;

long as_long(VARIANT* v) {
    if (V_VT(v) == VT_I4) return V_I4(v);
    plat::unique_variant tmp;
    if (SUCCEEDED(::VariantChangeType(tmp.get(), v, 0, VT_I4))) return V_I4(tmp.get());
    return 0;
}

}  // namespace

int RequiredMethodCount(long version) {
    if (version < ReleaseVersion(8)) return kMethods17;
    if (version < ReleaseVersion(9)) return kMethods18;
    if (version < ReleaseVersion(14)) return kMethods19;
    return kMethods114;
}

const char* SoMethodName(SoMethod m) { return kMethods[static_cast<int>(m)].name; }
const char* SoMethodFallback(SoMethod m) { return kMethods[static_cast<int>(m)].fallback; }

HRESULT ServiceObjectClient::Create(const std::string& progId, const char** step) {
    m_d.ReleaseDispatch();
    plat::unique_bstr wide(plat::alloc_bstr(progId.c_str()));
    CLSID clsid;
    *step = "CLSIDFromProgID";
    HRESULT hr = ::CLSIDFromProgID(wide.get(), &clsid);
    if (FAILED(hr)) return hr;
    *step = "CoCreateInstance";
    IDispatch* p = nullptr;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return hr;
    if (!p) return E_NOINTERFACE;
    m_d.AttachDispatch(p, true);
    return S_OK;
}

int ServiceObjectClient::LookUpMethods() {
    for (DISPID& id : m_ids) id = DISPID_UNKNOWN;
    m_missing.clear();
    for (int i = 0; i < kSoMethodCount; ++i) {
        DISPID id = DISPID_UNKNOWN;
        if (FAILED(m_d.GetIDOfName(kMethods[i].name, &id)) &&
            (!kMethods[i].fallback || FAILED(m_d.GetIDOfName(kMethods[i].fallback, &id)))) {
            m_missing = kMethods[i].name;
            if (kMethods[i].fallback) m_missing += std::string(" (or ") + kMethods[i].fallback + ")";
            return i;
        }
        m_ids[i] = id;
    }
    return kSoMethodCount;
}

void ServiceObjectClient::NoteFailure(const char* name, HRESULT hr) {
    m_lastHr = hr;
    m_lastFailed = name;
}

HRESULT ServiceObjectClient::Invoke(SoMethod m, std::initializer_list<VARIANT> args, VARIANT* result) {
    DISPID id = m_ids[static_cast<int>(m)];
    HRESULT hr = id == DISPID_UNKNOWN ? DISP_E_MEMBERNOTFOUND : m_d.Call(id, args, result);
    if (FAILED(hr)) NoteFailure(SoMethodName(m), hr);
    return hr;
}

long ServiceObjectClient::CallLong(SoMethod m, std::initializer_list<VARIANT> args) {
    plat::unique_variant r;
    if (FAILED(Invoke(m, args, r.get()))) return OPOS_E_NOSERVICE;
    return as_long(r.get());
}

long ServiceObjectClient::GetPropertyNumber(long index) {
    plat::unique_variant r;
    if (FAILED(Invoke(SoMethod::GetPropertyNumber, {plat::vLong(index)}, r.get()))) return 0;
    return as_long(r.get());
}

void ServiceObjectClient::SetPropertyNumber(long index, long value) {
    Invoke(SoMethod::SetPropertyNumber, {plat::vLong(index), plat::vLong(value)}, nullptr);
}

std::string ServiceObjectClient::GetPropertyString(long index) {
    plat::unique_variant r;
    if (FAILED(Invoke(SoMethod::GetPropertyString, {plat::vLong(index)}, r.get()))) return std::string();
    if (V_VT(r.get()) != VT_BSTR) return std::string();
    return plat::narrow(V_BSTR(r.get()), static_cast<int>(::SysStringLen(V_BSTR(r.get()))));
}

long ServiceObjectClient::OpenService(const char* deviceClass, const std::string& deviceName, IDispatch* co) {
    plat::unique_bstr cls(plat::alloc_bstr(deviceClass));
    plat::unique_bstr name(plat::alloc_bstr(deviceName.c_str()));
    return CallLong(SoMethod::OpenService, {plat::vBstr(cls.get()), plat::vBstr(name.get()), plat::vDisp(co)});
}

long ServiceObjectClient::GetOpenResult() {
    if (!m_openResultLooked) {
        m_openResultLooked = true;
        if (FAILED(m_d.GetIDOfName("GetOpenResult", &m_openResultId))) m_openResultId = DISPID_UNKNOWN;
    }
    if (m_openResultId == DISPID_UNKNOWN) return 0;
    plat::unique_variant r;
    if (FAILED(m_d.Call(m_openResultId, {}, r.get()))) return 0;
    return as_long(r.get());
}

long ServiceObjectClient::COFreezeEvents(bool freeze) { return CallLong(SoMethod::COFreezeEvents, {plat::vBool(freeze)}); }
long ServiceObjectClient::CheckHealth(long level) { return CallLong(SoMethod::CheckHealth, {plat::vLong(level)}); }
long ServiceObjectClient::Claim(long timeout) { return CallLong(SoMethod::Claim, {plat::vLong(timeout)}); }
long ServiceObjectClient::Close() { return CallLong(SoMethod::Close, {}); }
long ServiceObjectClient::Release2() { return CallLong(SoMethod::Release, {}); }
long ServiceObjectClient::ClearInput() { return CallLong(SoMethod::ClearInput, {}); }
long ServiceObjectClient::ZeroScale() { return CallLong(SoMethod::ZeroScale, {}); }

long ServiceObjectClient::DirectIO(long command, long* data, std::string* text) {
    plat::unique_bstr b(plat::alloc_bstr(text ? text->c_str() : ""));
    BSTR raw = b.release();
    long rc = CallLong(SoMethod::DirectIO, {plat::vLong(command), plat::vLongRef(data), plat::vBstrRef(&raw)});
    b.reset(raw);
    if (text) *text = plat::narrow(b.get(), static_cast<int>(::SysStringLen(b.get())));
    return rc;
}

long ServiceObjectClient::ReadWeight(long* weight, long timeout) {
    return CallLong(SoMethod::ReadWeight, {plat::vLongRef(weight), plat::vLong(timeout)});
}

CY ServiceObjectClient::GetSalesPrice() {
    plat::unique_variant r;
    CY cy = {};
    if (SUCCEEDED(Invoke(SoMethod::GetSalesPrice, {}, r.get())) && V_VT(r.get()) == VT_CY) cy = V_CY(r.get());
    return cy;
}

CY ServiceObjectClient::GetUnitPrice() {
    plat::unique_variant r;
    CY cy = {};
    if (SUCCEEDED(Invoke(SoMethod::GetUnitPrice, {}, r.get())) && V_VT(r.get()) == VT_CY) cy = V_CY(r.get());
    return cy;
}

void ServiceObjectClient::SetUnitPrice(CY price) { Invoke(SoMethod::SetUnitPrice, {plat::vCy(price)}, nullptr); }

long ServiceObjectClient::DisplayText(const std::string& text) {
    plat::unique_bstr b(plat::alloc_bstr(text.c_str()));
    return CallLong(SoMethod::DisplayText, {plat::vBstr(b.get())});
}

long ServiceObjectClient::DoPriceCalculating(PriceCalculation* out, long timeout) {
    PriceCalculation r = *out;
    const long rc = CallLong(SoMethod::DoPriceCalculating,
                             {plat::vLongRef(&r.weight), plat::vLongRef(&r.tare), plat::vCyRef(&r.unitPrice),
                              plat::vCyRef(&r.unitPriceX), plat::vLongRef(&r.weightUnitX),
                              plat::vLongRef(&r.numeratorX), plat::vLongRef(&r.denominatorX),
                              plat::vCyRef(&r.price), plat::vLong(timeout)});
    if (rc == OPOS_SUCCESS) *out = r;
    return rc;
}

long ServiceObjectClient::SetUnitPriceWithWeightUnit(CY price, long unit, long numerator, long denominator) {
    return CallLong(SoMethod::SetUnitPriceWithWeightUnit,
                    {plat::vCy(price), plat::vLong(unit), plat::vLong(numerator), plat::vLong(denominator)});
}

}  // namespace scaletool
