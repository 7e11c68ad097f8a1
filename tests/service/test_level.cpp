// The level a device entry asks for ("UposVersion"): how a Control Object
// of a later level finds its method names and opens the service, the
// properties each level has, and the answers to writes the service cannot
// take.
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

// The names a Control Object looks up right after creating the service
// object, in its order; a row with two names takes either. It counts the
// unbroken run of rows found from the first.
const std::vector<std::vector<const wchar_t*>> kLookupOrder = {
    {L"COFreezeEvents"}, {L"GetPropertyNumber"}, {L"SetPropertyNumber"}, {L"GetPropertyString"},
    {L"SetPropertyString"}, {L"OpenService"}, {L"CheckHealth"}, {L"ClaimDevice", L"Claim"},
    {L"CloseService", L"Close"}, {L"DirectIO"}, {L"ReleaseDevice", L"Release"}, {L"ReadWeight"},
    {L"ClearInput"}, {L"GetSalesPrice"}, {L"GetUnitPrice"}, {L"SetUnitPrice"}, {L"DisplayText"},
    {L"ZeroScale"}, {L"ResetStatistics"}, {L"RetrieveStatistics"}, {L"UpdateStatistics"},
    {L"CompareFirmwareVersion"}, {L"UpdateFirmware"},
    // the 1.14 names
    {L"DoPriceCalculating"}, {L"FreezeValue"}, {L"ReadLiveWeightWithTare"}, {L"SetPriceCalculationMode"},
    {L"SetSpecialTare"}, {L"SetTarePriority"}, {L"SetUnitPriceWithWeightUnit"},
};

// The run of names a service object must have for the version it reports.
std::size_t NamesNeeded(long version) {
    const long minor = (version / 1000) % 1000;
    if (minor <= 7) return 18;
    if (minor == 8) return 21;
    if (minor <= 13) return 23;
    return 30;
}

// How many rows of the lookup order the object answers, from the first;
// hidden stands for a name the object would lack.
std::size_t CountNames(IDispatch* so, const wchar_t* hidden) {
    std::size_t found = 0;
    for (const auto& row : kLookupOrder) {
        bool any = false;
        for (const wchar_t* n : row) {
            if (hidden && wcscmp(n, hidden) == 0) continue;
            std::wstring name(n);
            LPOLESTR p = &name[0];
            DISPID id = DISPID_UNKNOWN;
            if (SUCCEEDED(so->GetIDsOfNames(IID_NULL, &p, 1, LOCALE_USER_DEFAULT, &id))) {
                any = true;
                break;
            }
        }
        if (!any) break;
        ++found;
    }
    return found;
}

// Opens the entry as a Control Object does: the names first, then
// OpenService, then ServiceObjectVersion against the names found; with too
// few it closes the service again and its Open fails.
struct LookupOpen {
    std::size_t names = 0;
    long openRc = -1;
    long version = 0;
    bool opened = false;
};
LookupOpen OpenThroughLookup(SimScaleFixture& f, const wchar_t* hidden) {
    LookupOpen r;
    EXPECT_HRESULT_SUCCEEDED(f.so().Create());
    r.names = CountNames(f.so().get(), hidden);
    r.openRc = f.so().Open(f.key().name(), f.co().GetIDispatch());
    if (r.openRc != OPOS_SUCCESS) return r;
    r.version = f.so().GetNumber(PIDX_ServiceObjectVersion);
    r.opened = r.names >= NamesNeeded(r.version);
    if (!r.opened) f.so().Close();
    return r;
}

TEST(ControlObjectLookup, EachLevelOpensWithTheNamesItNeeds) {
    struct Case {
        const char* upos;  // the entry's "UposVersion"; null: no such value
        const wchar_t* hidden;
        long version;
        bool opened;
    } cases[] = {
        {nullptr, nullptr, 1007600, true},
        {"1.7", nullptr, 1007600, true},
        {"1.13", nullptr, 1013000, true},
        {"1.14", nullptr, 1014000, true},
        // any other text is taken as 1.7
        {"1.15", nullptr, 1007600, true},
        {"1.13 ", nullptr, 1007600, true},
        {"1.14 ", nullptr, 1007600, true},
        {"", nullptr, 1007600, true},
        // one of the five names missing: enough for 1.7, too few for 1.13
        {"1.7", L"UpdateFirmware", 1007600, true},
        {"1.13", L"UpdateFirmware", 1013000, false},
        {"1.13", L"ResetStatistics", 1013000, false},
        // one of the seven 1.14 names missing: enough for 1.13, too few for 1.14
        {"1.13", L"DoPriceCalculating", 1013000, true},
        {"1.14", L"SetUnitPriceWithWeightUnit", 1014000, false},
        {"1.14", L"DoPriceCalculating", 1014000, false},
        // a name of the first eighteen missing fails either level
        {"1.7", L"Release", 1007600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("UposVersion ") + (c.upos ? c.upos : "(none)") +
                     (c.hidden ? ", without " + plat::narrow(c.hidden) : std::string()));
        SimScaleFixture f;
        if (c.upos) f.key().Set("UposVersion", c.upos);
        const LookupOpen r = OpenThroughLookup(f, c.hidden);
        EXPECT_EQ(OPOS_SUCCESS, r.openRc);
        EXPECT_EQ(c.version, r.version);
        EXPECT_EQ(c.opened, r.opened) << r.names << " names found";
        if (!c.hidden) {
            EXPECT_EQ(30u, r.names);
        }
    }
}

TEST(ControlObjectLookup, TheLevelFollowsTheEntryAtEachOpen) {
    SimScaleFixture f;
    ASSERT_HRESULT_SUCCEEDED(f.so().Create());
    EXPECT_EQ(1007600, f.so().GetNumber(PIDX_ServiceObjectVersion)) << "before any open";
    f.key().Set("UposVersion", "1.13");
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(1013000, f.so().GetNumber(PIDX_ServiceObjectVersion));
    ASSERT_EQ(0, f.so().Close());
    f.key().Set("UposVersion", "1.7");
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(1007600, f.so().GetNumber(PIDX_ServiceObjectVersion));
    EXPECT_EQ(0, f.so().GetNumber(PIDXScal_CapStatusUpdate));
}

// --- the properties of each level ------------------------------------------

TEST(LevelProperties, ReadsAfterOpen) {
    struct Case {
        long index;
        long at17, at113, at114;
    } cases[] = {
        {PIDX_CapStatisticsReporting, 0, 1, 1}, {PIDX_CapUpdateStatistics, 0, 1, 1},
        {PIDX_CapCompareFirmwareVersion, 0, 0, 0}, {PIDX_CapUpdateFirmware, 0, 0, 0},
        {PIDXScal_ScaleLiveWeight, 0, 0, 0},    {PIDXScal_StatusNotify, 0, SCAL_SN_DISABLED, SCAL_SN_DISABLED},
        {PIDXScal_ZeroValid, 0, 0, 0},          {PIDXScal_CapStatusUpdate, 0, 1, 1},
        {PIDX_CapPowerReporting, 1, 1, 1},      {PIDXScal_CapZeroScale, 1, 1, 1},
        // the simulated scale computes no price: the price calculation's
        // capabilities read 0 at every level
        {PIDXScal_CapPriceCalculating, 0, 0, 0}, {PIDXScal_CapTareWeight, 0, 0, 0},
        // the 1.14 properties; MinimumWeight is the entry's (250 here)
        {PIDXScal_MinimumWeight, 0, 0, 250},    {PIDXScal_CapFreezeValue, 0, 0, 0},
        {PIDXScal_CapReadLiveWeightWithTare, 0, 0, 0}, {PIDXScal_CapSetPriceCalculationMode, 0, 0, 0},
        {PIDXScal_CapSetUnitPriceWithWeightUnit, 0, 0, 0}, {PIDXScal_CapSpecialTare, 0, 0, 0},
        {PIDXScal_CapTarePriority, 0, 0, 0},    {9010, 0, 0, 0},
        {9513, 0, 0, 0},                        {506, 0, 0, 0},
    };
    for (const char* upos : {"1.7", "1.13", "1.14"}) {
        SimScaleFixture f;
        f.key().Set("UposVersion", upos);
        f.key().Set("MinimumWeight", "250");
        ASSERT_EQ(0, f.Open());
        const std::string level = upos;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(upos) + ": PropIndex " + std::to_string(c.index));
            f.so().SetNumber(PIDX_ResultCode, 77);
            EXPECT_EQ(level == "1.14" ? c.at114 : level == "1.13" ? c.at113 : c.at17, f.so().GetNumber(c.index));
            EXPECT_EQ(77, f.so().GetNumber(PIDX_ResultCode)) << "a read leaves ResultCode";
        }
    }
}

TEST(LevelProperties, WritesTheServiceCannotTakeAnswer106AndChangeNothing) {
    struct Case {
        long index;
        long number;
        bool at113;  // the case runs at 1.13 (else at 1.7)
        long rc;     // ResultCode after the write
        long after;  // the property read afterwards
    } cases[] = {
        // read-only at either level
        {PIDX_Claimed, 1, false, OPOS_E_ILLEGAL, 0},
        {PIDX_State, 4, false, OPOS_E_ILLEGAL, OPOS_S_IDLE},
        {PIDX_ServiceObjectVersion, 5, true, OPOS_E_ILLEGAL, 1013000},
        {PIDX_PowerState, 2001, false, OPOS_E_ILLEGAL, 2000},
        {PIDX_CapPowerReporting, 0, false, OPOS_E_ILLEGAL, 1},
        {PIDXScal_MaximumWeight, 5, false, OPOS_E_ILLEGAL, 30000},
        {PIDXScal_CapZeroScale, 0, true, OPOS_E_ILLEGAL, 1},
        {PIDX_CapStatisticsReporting, 1, false, OPOS_E_ILLEGAL, 0},
        {PIDX_CapUpdateFirmware, 1, true, OPOS_E_ILLEGAL, 0},
        {PIDXScal_ScaleLiveWeight, 1250, true, OPOS_E_ILLEGAL, 0},
        {PIDXScal_CapStatusUpdate, 0, true, OPOS_E_ILLEGAL, 1},
        // the 1.13 properties are unknown at 1.7
        {PIDXScal_StatusNotify, SCAL_SN_ENABLED, false, OPOS_E_ILLEGAL, 0},
        {PIDXScal_ZeroValid, 1, false, OPOS_E_ILLEGAL, 0},
        // unknown at either level
        {0, 1, false, OPOS_E_ILLEGAL, 0},
        {9999, 5, true, OPOS_E_ILLEGAL, 0},
        {-3, 5, true, OPOS_E_ILLEGAL, 0},
        // the writable ones that these rows sit beside
        {PIDXScal_StatusNotify, SCAL_SN_ENABLED, true, OPOS_SUCCESS, SCAL_SN_ENABLED},
        {PIDXScal_StatusNotify, 0, true, OPOS_E_ILLEGAL, SCAL_SN_DISABLED},
        {PIDXScal_StatusNotify, 3, true, OPOS_E_ILLEGAL, SCAL_SN_DISABLED},
        {PIDXScal_ZeroValid, 1, true, OPOS_SUCCESS, 1},
        {PIDXScal_ZeroValid, 7, true, OPOS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at113 ? "1.13" : "1.7") + ": SetPropertyNumber(" + std::to_string(c.index) +
                     ", " + std::to_string(c.number) + ")");
        SimScaleFixture f;
        f.key().Set("UposVersion", c.at113 ? "1.13" : "1.7");
        ASSERT_EQ(0, f.Open());
        f.so().SetNumber(PIDX_ResultCode, 0);
        f.so().SetNumber(c.index, c.number);
        EXPECT_EQ(c.rc, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.after, f.so().GetNumber(c.index));
    }
}

TEST(LevelProperties, StatusNotifyChangesOnlyWhileDisabled) {
    SimScaleFixture f;
    f.key().Set("UposVersion", "1.13");
    ASSERT_TRUE(f.OpenClaimEnable());
    f.so().SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().GetNumber(PIDX_ResultCode)) << "enabled";
    EXPECT_EQ(SCAL_SN_DISABLED, f.so().GetNumber(PIDXScal_StatusNotify));
    f.so().SetNumber(PIDX_DeviceEnabled, 0);
    f.so().SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
    EXPECT_EQ(OPOS_SUCCESS, f.so().GetNumber(PIDX_ResultCode)) << "disabled";
    EXPECT_EQ(SCAL_SN_ENABLED, f.so().GetNumber(PIDXScal_StatusNotify));
    // a new open starts at 1 again
    ASSERT_EQ(0, f.so().Close());
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(SCAL_SN_DISABLED, f.so().GetNumber(PIDXScal_StatusNotify));
    EXPECT_EQ(0, f.so().GetNumber(PIDXScal_ZeroValid));
}

TEST(LevelProperties, StringWritesAreRefusedWhileOpen) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    f.so().SetNumber(PIDX_ResultCode, 0);
    f.so().SetString(PIDX_DeviceName, L"changed");
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(L"Orvo Scale", f.so().GetString(PIDX_DeviceName));
}

// A method that answers 106 through IDispatch, with ResultCode 106.
void ExpectIllegal(SimScaleFixture& f, DISPID id, std::initializer_list<VARIANT> args) {
    f.so().SetNumber(PIDX_ResultCode, 0);
    plat::unique_variant r;
    ASSERT_HRESULT_SUCCEEDED(f.so().Invoke(id, args, r.get()));
    ASSERT_EQ(VT_I4, V_VT(r.get()));
    EXPECT_EQ(OPOS_E_ILLEGAL, V_I4(r.get()));
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().GetNumber(PIDX_ResultCode));
}

// The statistics methods at 1.7, and the firmware methods at every level.
TEST(LevelMethods, StatisticsAt17AndFirmwareAnswerIllegal) {
    for (const char* upos : {"1.7", "1.13"}) {
        const bool l113 = std::string(upos) == "1.13";
        SimScaleFixture f;
        f.key().Set("UposVersion", upos);
        ASSERT_TRUE(f.OpenClaimEnable());
        plat::unique_bstr empty(::SysAllocString(L""));
        plat::unique_bstr buffer(::SysAllocString(L"<untouched/>"));
        BSTR b = buffer.get();
        long result = 42;
        struct Case {
            const char* name;
            DISPID id;
            std::initializer_list<VARIANT> args;
        } cases[] = {
            {"ResetStatistics", 21, {plat::vBstr(empty.get())}},
            {"RetrieveStatistics", 22, {plat::vBstrRef(&b)}},
            {"UpdateStatistics", 23, {plat::vBstr(empty.get())}},
            {"CompareFirmwareVersion", 24, {plat::vBstr(empty.get()), plat::vLongRef(&result)}},
            {"UpdateFirmware", 25, {plat::vBstr(empty.get())}},
        };
        for (const Case& c : cases) {
            if (l113 && c.id <= 23) continue;  // the statistics: tests/service/test_statistics.cpp
            SCOPED_TRACE(std::string(upos) + ": " + c.name);
            ExpectIllegal(f, c.id, c.args);
        }
        EXPECT_EQ(buffer.get(), b);
        EXPECT_EQ(42, result);
    }
}

// The seven price methods of 1.14, through the Control Object's calling
// forms: on a scale that computes no price (the simulated one) they answer
// 106 at every level and write nothing through their results.
TEST(LevelMethods, PriceMethodsAnswerIllegalWithoutPriceCalculation) {
    for (const char* upos : {"1.7", "1.13", "1.14"}) {
        SimScaleFixture f;
        f.key().Set("UposVersion", upos);
        ASSERT_TRUE(f.OpenClaimEnable());
        long w = 42, tare = 42, unitX = 42, num = 42, den = 42;
        CY price = {}, priceX = {}, toPay = {};
        price.int64 = priceX.int64 = toPay.int64 = 42;
        CY quarter = {};
        quarter.int64 = 2500;
        struct Case {
            const char* name;
            DISPID id;
            std::initializer_list<VARIANT> args;
        } cases[] = {
            {"DoPriceCalculating", 26,
             {plat::vLongRef(&w), plat::vLongRef(&tare), plat::vCyRef(&price), plat::vCyRef(&priceX),
              plat::vLongRef(&unitX), plat::vLongRef(&num), plat::vLongRef(&den), plat::vCyRef(&toPay),
              plat::vLong(1000)}},
            {"FreezeValue", 27, {plat::vLong(SCAL_SFR_UNITPRICE), plat::vBool(true)}},
            {"ReadLiveWeightWithTare", 28, {plat::vLongRef(&w), plat::vLongRef(&tare), plat::vLong(0)}},
            {"SetPriceCalculationMode", 29, {plat::vLong(SCAL_PCM_OPERATOR)}},
            {"SetSpecialTare", 30, {plat::vLong(SCAL_SST_MANUAL), plat::vLong(100)}},
            {"SetTarePriority", 31, {plat::vLong(SCAL_STP_FIRST)}},
            {"SetUnitPriceWithWeightUnit", 32,
             {plat::vCy(quarter), plat::vLong(SCAL_WU_GRAM), plat::vLong(100), plat::vLong(1)}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(upos) + ": " + c.name);
            ExpectIllegal(f, c.id, c.args);
        }
        for (long v : {w, tare, unitX, num, den}) EXPECT_EQ(42, v) << upos;
        for (const CY& v : {price, priceX, toPay}) EXPECT_EQ(42, v.int64) << upos;
        CY zero = {};
        EXPECT_EQ(zero.int64, f.so().GetSalesPrice().int64) << upos;
    }
}

}  // namespace

namespace {

// Through COM as a Control Object drives it: a 1.13 entry sends the weight
// on the scale at once on enable, with ScaleLiveWeight set for the callback.
TEST(LevelLiveWeight, ARegisteredServiceSendsTheStableWeightOnEnable) {
    SimScaleFixture f;
    f.key().Set("UposVersion", "1.13");
    ASSERT_TRUE(f.sim().SetRecord(0, 125, 1));
    f.co().Allow({"SOStatusUpdate"});
    long liveDuringCallback = -1;
    f.co().m_onCall = [&](const TestControlObject::Call&) {
        liveDuringCallback = f.so().GetNumber(PIDXScal_ScaleLiveWeight);
    };
    ASSERT_EQ(0, f.Open());
    ASSERT_EQ(0, f.so().Claim(1000));
    f.so().SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    ASSERT_TRUE(f.WaitForCalls("SOStatusUpdate", 1));
    EXPECT_EQ(SCAL_SUE_STABLE_WEIGHT, f.co().CallsOf("SOStatusUpdate")[0].args[0]);
    EXPECT_EQ(1250, liveDuringCallback);
    f.co().m_onCall = nullptr;
    EXPECT_EQ(0, f.so().Release());
}

}  // namespace
