// The service object seen through its dispatch interface, the way a
// Control Object drives it: methods found by name in a fixed order (with
// the older names as fallbacks), arguments in the forms Control Objects
// pass, and every failing Invoke reported to the caller as OPOS_E_NOSERVICE.
#pragma once
#include "platform/dispdriver.h"
#include <string>

namespace scaletool {

enum class SoMethod : int {
    COFreezeEvents,
    GetPropertyNumber,
    SetPropertyNumber,
    GetPropertyString,
    SetPropertyString,
    OpenService,
    CheckHealth,
    Claim,      // "ClaimDevice", else "Claim"
    Close,      // "CloseService", else "Close"
    DirectIO,
    Release,    // "ReleaseDevice", else "Release"
    ReadWeight,
    ClearInput,
    GetSalesPrice,
    GetUnitPrice,
    SetUnitPrice,
    DisplayText,
    ZeroScale,
    // UnifiedPOS 1.8: statistics.
    ResetStatistics,
    RetrieveStatistics,
    UpdateStatistics,
    // UnifiedPOS 1.9: firmware.
    CompareFirmwareVersion,
    UpdateFirmware,
    // UnifiedPOS 1.14: the price calculation.
    DoPriceCalculating,
    FreezeValue,
    ReadLiveWeightWithTare,
    SetPriceCalculationMode,
    SetSpecialTare,
    SetTarePriority,
    SetUnitPriceWithWeightUnit,
    Count
};
constexpr int kSoMethodCount = static_cast<int>(SoMethod::Count);

// How many methods, counted in lookup order, a service object of a version
// must have: 18 up to 1.7, 21 for 1.8, 23 for 1.9 to 1.13, 30 from 1.14 on.
int RequiredMethodCount(long version);

// The name (and fallback name, or null) looked up for a method.
const char* SoMethodName(SoMethod m);
const char* SoMethodFallback(SoMethod m);

class ServiceObjectClient {
public:
    ServiceObjectClient() = default;
    ServiceObjectClient(const ServiceObjectClient&) = delete;
    ServiceObjectClient& operator=(const ServiceObjectClient&) = delete;

    // CLSIDFromProgID, CoCreateInstance, IDispatch. *step names what failed.
    HRESULT Create(const std::string& progId, const char** step);
    // Looks the methods up in order and stops at the first missing one;
    // returns how many were found in an unbroken run from the first
    // (kSoMethodCount when all).
    int LookUpMethods();
    // The name that was missing when LookUpMethods stopped early.
    std::string MissingMethod() const { return m_missing; }
    bool Has(SoMethod m) const { return m_ids[static_cast<int>(m)] != DISPID_UNKNOWN; }
    void Release() { m_d.ReleaseDispatch(); }
    bool Created() const { return m_d.get() != nullptr; }

    long GetPropertyNumber(long index);
    void SetPropertyNumber(long index, long value);
    std::string GetPropertyString(long index);
    long OpenService(const char* deviceClass, const std::string& deviceName, IDispatch* co);
    long GetOpenResult();  // looked up by name when needed
    long COFreezeEvents(bool freeze);
    long CheckHealth(long level);
    long Claim(long timeout);
    long Close();
    long DirectIO(long command, long* data, std::string* text);
    long Release2();  // OPOS Release (the name Release is taken by the COM sense)
    long ReadWeight(long* weight, long timeout);
    long ClearInput();
    CY GetSalesPrice();
    CY GetUnitPrice();
    void SetUnitPrice(CY price);
    long DisplayText(const std::string& text);
    long ZeroScale();
    // The price calculation of 1.14, in the Control Object's calling forms
    // (the results by reference: VT_BYREF|VT_I4 and VT_BYREF|VT_CY).
    struct PriceCalculation {
        long weight = 0, tare = 0;
        CY unitPrice = {}, unitPriceX = {};
        long weightUnitX = 0, numeratorX = 0, denominatorX = 0;
        CY price = {};
    };
    long DoPriceCalculating(PriceCalculation* out, long timeout);
    long SetUnitPriceWithWeightUnit(CY price, long unit, long numerator, long denominator);

    // The HRESULT of the last failed Invoke (S_OK when none failed) and the
    // method it was.
    HRESULT LastFailure() const { return m_lastHr; }
    const std::string& LastFailedMethod() const { return m_lastFailed; }
    // Clears the record of the last failure.
    void ClearFailure() { m_lastHr = S_OK; m_lastFailed.clear(); }

private:
    HRESULT Invoke(SoMethod m, std::initializer_list<VARIANT> args, VARIANT* result);
    long CallLong(SoMethod m, std::initializer_list<VARIANT> args);
    void NoteFailure(const char* name, HRESULT hr);

    plat::DispDriver m_d;
    DISPID m_ids[kSoMethodCount] = {};
    DISPID m_openResultId = DISPID_UNKNOWN;
    bool m_openResultLooked = false;
    std::string m_missing;
    HRESULT m_lastHr = S_OK;
    std::string m_lastFailed;
};

}  // namespace scaletool
