// The price calculation of a checkout scale, through the service object's
// dispatch interface as a Control Object calls it, against the test's
// device control of a price-computing scale (support/pricedcontrol.h): the
// caps at open, the unit price and tare the scale is sent, its own weight
// and prices handed on, its refusals as result codes, the 1.14 methods and
// their by-reference results. Also the exact conversions of prices.
#include "service/pricing.h"
#include "support/pricedcontrol.h"
#include "support/testco.h"
#include "support/testutil.h"
#include "platform/opos.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using pricedcontrol::Failed;
using pricedcontrol::Status;
using pricedcontrol::Weighed;

constexpr DISPID kDoPriceCalculating = 26, kFreezeValue = 27, kReadLiveWeightWithTare = 28,
                 kSetPriceCalculationMode = 29, kSetSpecialTare = 30, kSetTarePriority = 31,
                 kSetUnitPriceWithWeightUnit = 32;

CY Cy(long long v) {
    CY c = {};
    c.int64 = v;
    return c;
}

// A device entry of a checkout scale at a level, its service object created
// through COM and the test's device control in place of the installed one.
class CheckoutScale {
public:
    explicit CheckoutScale(const char* upos = "1.14", bool computesPrice = true, bool kilogram = true)
        : m_control(computesPrice), m_key("Checkout") {
        m_key.Set(nullptr, "VARNOPOS.SCALE.SO");
        m_key.SetAddress(0xE7, 0x10, 1);
        m_key.Set("weightMode", kilogram ? "1" : "0");
        if (upos) m_key.Set("UposVersion", upos);
        m_co = new TestControlObject();
    }
    ~CheckoutScale() {
        if (m_so.get()) {
            m_so.Close();
            m_so.Reset();
        }
        m_co->ExternalRelease();
    }

    long Open() {
        EXPECT_TRUE(m_control.Registered());
        EXPECT_HRESULT_SUCCEEDED(m_so.Create());
        return m_so.Open(m_key.name(), m_co->GetIDispatch());
    }
    bool OpenClaimEnable() {
        if (Open() != 0 || m_so.Claim(1000) != 0) return false;
        m_so.SetNumber(PIDX_DeviceEnabled, 1);
        return m_so.GetNumber(PIDX_ResultCode) == 0;
    }
    long Call(DISPID id, std::initializer_list<VARIANT> args) {
        plat::unique_variant r;
        if (FAILED(m_so.Invoke(id, args, r.get())) || V_VT(r.get()) != VT_I4) return -1;
        return V_I4(r.get());
    }
    long SetUnitPrice(long long cy) {
        m_so.SetUnitPrice(Cy(cy));
        return m_so.GetNumber(PIDX_ResultCode);
    }

    ScaleClient& so() { return m_so; }
    ScaleKey& key() { return m_key; }
    TestControlObject& co() { return *m_co; }
    pricedcontrol::Registration& control() { return m_control; }

private:
    pricedcontrol::Registration m_control;
    ScaleKey m_key;
    ScaleClient m_so;
    TestControlObject* m_co = nullptr;
};

// DoPriceCalculating's eight results, passed as a Control Object passes
// them (VT_BYREF|VT_I4 and VT_BYREF|VT_CY).
struct PriceResults {
    long weight = -1, tare = -1;
    CY unitPrice = Cy(-1), unitPriceX = Cy(-1);
    long unitX = -1, numeratorX = -1, denominatorX = -1;
    CY price = Cy(-1);
};
long DoPriceCalculating(CheckoutScale& s, PriceResults* r, long timeout) {
    return s.Call(kDoPriceCalculating,
                  {plat::vLongRef(&r->weight), plat::vLongRef(&r->tare), plat::vCyRef(&r->unitPrice),
                   plat::vCyRef(&r->unitPriceX), plat::vLongRef(&r->unitX), plat::vLongRef(&r->numeratorX),
                   plat::vLongRef(&r->denominatorX), plat::vCyRef(&r->price), plat::vLong(timeout)});
}

// --- the conversions ------------------------------------------------------------

TEST(PriceConversion, ACurrencyValueIsTheScalesWholeUnitsOnlyWhenExact) {
    const struct {
        long long cy;
        long decimals;
        bool ok;
        long units;
    } cases[] = {
        {25000, 2, true, 250},        // 2.50
        {0, 2, true, 0},              // no price
        {25050, 2, false, 0},         // 2.505: a third decimal
        {25050, 3, true, 2505},       // with three currency decimals
        {30000, 0, true, 3},          // whole currency units
        {25000, 0, false, 0},         // 2.5 of them
        {1, 4, true, 1},              // the smallest CY
        {99999900, 2, true, 999999},  // 9999.99: six digits
        {100000000, 2, false, 0},     // 10000.00: seven
        {-100, 2, false, 0},          // below zero
        {25000, 5, false, 0},         // decimals the entry cannot name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cy) + " with " + std::to_string(c.decimals) + " decimals");
        long units = -7;
        EXPECT_EQ(c.ok, pricing::UnitsFromCy(c.cy, c.decimals, 999999, &units));
        EXPECT_EQ(c.ok ? c.units : -7, units);
        if (c.ok) {
            EXPECT_EQ(c.cy, pricing::CyFromUnits(units, c.decimals));
        }
    }
}

TEST(PriceConversion, AUnitPricePerAnyWeightBecomesTheEntrysOnlyWhenExact) {
    const struct {
        const char* what;
        long long cy;
        long unit, numerator, denominator, entryUnit;
        bool ok;
        long long entryCy;
    } cases[] = {
        {"0.25 per 100 g", 2500, SCAL_WU_GRAM, 100, 1, SCAL_WU_KILOGRAM, true, 25000},
        {"2.50 per kg", 25000, SCAL_WU_KILOGRAM, 1, 1, SCAL_WU_KILOGRAM, true, 25000},
        {"1.25 per half kg", 12500, SCAL_WU_KILOGRAM, 1, 2, SCAL_WU_KILOGRAM, true, 25000},
        {"0.0001 per g", 1, SCAL_WU_GRAM, 1, 1, SCAL_WU_KILOGRAM, true, 1000},
        {"0.01 per 3 g: not exact", 100, SCAL_WU_GRAM, 3, 1, SCAL_WU_KILOGRAM, false, 0},
        {"0.25 per oz", 2500, SCAL_WU_OUNCE, 1, 1, SCAL_WU_POUND, true, 40000},
        {"1.00 per 4 oz", 10000, SCAL_WU_OUNCE, 4, 1, SCAL_WU_POUND, true, 40000},
        {"3.99 per lb", 39900, SCAL_WU_POUND, 1, 1, SCAL_WU_POUND, true, 39900},
        {"per lb on a kilogram entry", 39900, SCAL_WU_POUND, 1, 1, SCAL_WU_KILOGRAM, false, 0},
        {"per oz on a kilogram entry", 2500, SCAL_WU_OUNCE, 1, 1, SCAL_WU_KILOGRAM, false, 0},
        {"per g on a pound entry", 2500, SCAL_WU_GRAM, 1, 1, SCAL_WU_POUND, false, 0},
        {"numerator 0", 2500, SCAL_WU_GRAM, 0, 1, SCAL_WU_KILOGRAM, false, 0},
        {"denominator -1", 2500, SCAL_WU_GRAM, 1, -1, SCAL_WU_KILOGRAM, false, 0},
        {"below zero", -2500, SCAL_WU_GRAM, 100, 1, SCAL_WU_KILOGRAM, false, 0},
        {"an unknown unit", 2500, 9, 1, 1, SCAL_WU_KILOGRAM, false, 0},
        {"overflow", 0x7FFFFFFFFFFFFFLL, SCAL_WU_GRAM, 1, 0x7FFFFFFF, SCAL_WU_KILOGRAM, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t out = -7;
        EXPECT_EQ(c.ok, pricing::EntryUnitPrice(c.cy, c.unit, c.numerator, c.denominator, c.entryUnit, &out));
        EXPECT_EQ(c.ok ? c.entryCy : -7, static_cast<long long>(out));
    }
}

// --- open, caps and the level -----------------------------------------------------

TEST(PriceCalculation, ACheckoutEntryOpensWithItsCapabilitiesAtEachLevel) {
    const struct {
        const char* upos;
        long version;
        long capStatusUpdate;
        long at114;  // the 1.14 capabilities of the price calculation
    } levels[] = {{"1.7", 1007600, 0, 0}, {"1.13", 1013000, 0, 0}, {"1.14", 1014000, 0, 1}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.upos);
        CheckoutScale s(l.upos);
        s.key().Set("MinimumWeight", "40");
        ASSERT_EQ(0, s.Open());
        EXPECT_EQ(1, s.control().PriceCapsAsked());
        EXPECT_EQ(l.version, s.so().GetNumber(PIDX_ServiceObjectVersion));
        EXPECT_EQ(1, s.so().GetNumber(PIDXScal_CapPriceCalculating));
        EXPECT_EQ(1, s.so().GetNumber(PIDXScal_CapTareWeight));
        // A checkout scale weighs only when asked: no live weight.
        EXPECT_EQ(l.capStatusUpdate, s.so().GetNumber(PIDXScal_CapStatusUpdate));
        for (long index : {PIDXScal_CapSetPriceCalculationMode, PIDXScal_CapSetUnitPriceWithWeightUnit,
                           PIDXScal_CapSpecialTare, PIDXScal_CapTarePriority})
            EXPECT_EQ(l.at114, s.so().GetNumber(index)) << index;
        for (long index : {PIDXScal_CapFreezeValue, PIDXScal_CapReadLiveWeightWithTare})
            EXPECT_EQ(0, s.so().GetNumber(index)) << index;
        EXPECT_EQ(l.at114 ? 40 : 0, s.so().GetNumber(PIDXScal_MinimumWeight));
        if (std::string(l.upos) != "1.7") {
            s.so().SetNumber(PIDXScal_StatusNotify, SCAL_SN_ENABLED);
            EXPECT_EQ(OPOS_E_ILLEGAL, s.so().GetNumber(PIDX_ResultCode)) << "StatusNotify";
        }
    }
}

TEST(PriceCalculation, TheScalesMinimumWeightComesBeforeTheEntrys) {
    CheckoutScale s;
    s.control().SetCaps({sizeof(ScalePriceCaps), SCALE_PRICE_CALCULATING | SCALE_PRICE_TARE, 999999, 9999, 20, 0});
    s.key().Set("MinimumWeight", "40");
    ASSERT_EQ(0, s.Open());
    EXPECT_EQ(20, s.so().GetNumber(PIDXScal_MinimumWeight));
}

// --- the priced read --------------------------------------------------------------

TEST(PriceCalculation, ReadWeightHandsOnTheScalesWeightAndPricesAtEveryLevel) {
    for (const char* upos : {"1.7", "1.13", "1.14"}) {
        SCOPED_TRACE(upos);
        CheckoutScale s(upos);
        ASSERT_TRUE(s.OpenClaimEnable());
        ASSERT_EQ(0, s.SetUnitPrice(25000));
        // Record 02 of the Dialog manuals: 1.234 kg at 2.50/kg, the scale's
        // price to pay 3.09 (its rounding of 3.085, not ours).
        s.control().Script({Status(SCALE_FLAG_MOTION), Weighed(1234, 250, 309)});
        long weight = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&weight, 3000));
        EXPECT_EQ(1234, weight);
        EXPECT_EQ(25000, s.so().GetUnitPrice().int64);
        EXPECT_EQ(30900, s.so().GetSalesPrice().int64);
        const std::vector<pricedcontrol::Request> q = s.control().Requests();
        ASSERT_EQ(2u, q.size());
        for (const auto& r : q) {
            EXPECT_EQ(static_cast<long>(sizeof(ScalePricedRead)), r.length);
            EXPECT_EQ(sizeof(ScalePricedRead), r.size);
            EXPECT_EQ(250, r.unitPrice);
            EXPECT_EQ(0u, r.flags) << "no tare set: record 01";
        }
        EXPECT_EQ(0, s.control().RecordReads());

        // With a tare the scale deducts it: record 03, the net weight.
        s.so().SetNumber(PIDXScal_TareWeight, 100);
        ASSERT_EQ(0, s.so().GetNumber(PIDX_ResultCode));
        s.control().Script({Weighed(1134, 250, 284)});
        ASSERT_EQ(0, s.so().ReadWeight(&weight, 3000));
        EXPECT_EQ(1134, weight);
        EXPECT_EQ(28400, s.so().GetSalesPrice().int64);
        ASSERT_EQ(3u, s.control().Requests().size());
        EXPECT_EQ(SCALE_PRICE_TARE, s.control().Requests()[2].flags);
        EXPECT_EQ(100, s.control().Requests()[2].tare);
    }
}

TEST(PriceCalculation, TheScalesRefusalsEndTheReadWithTheirCodesAndNoPrice) {
    const struct {
        const char* what;
        pricedcontrol::Answer answer;
        long rc, extended;
    } cases[] = {
        {"status 21: the same weight", Status(SCALE_FLAG_SAME_WEIGHT), OPOS_E_EXTENDED, OPOS_ESCAL_SAME_WEIGHT},
        {"status 30: underweight", Status(SCALE_FLAG_UNDERWEIGHT), OPOS_E_EXTENDED, OPOS_ESCAL_UNDERWEIGHT},
        {"status 31: under zero", Status(SCALE_FLAG_UNDER_ZERO), OPOS_E_EXTENDED, OPOS_ESCAL_UNDER_ZERO},
        {"status 32: over capacity", Status(SCALE_FLAG_OVERWEIGHT), OPOS_E_EXTENDED, OPOS_ESCAL_OVERWEIGHT},
        {"status 11: unit price refused", Failed(941), OPOS_E_ILLEGAL, 941},
        {"status 12: tare refused", Failed(942), OPOS_E_ILLEGAL, 942},
        {"status 01: the scale's error", Failed(944), OPOS_E_FAILURE, 944},
        {"no polynomial for the checksum dialogue", Failed(946), OPOS_E_FAILURE, 946},
        {"the checksums refused", Failed(947), OPOS_E_FAILURE, 947},
        // 77: a time-out leaves ResultCodeExtended as it was
        {"status 20 until the timeout", Status(SCALE_FLAG_MOTION), OPOS_E_TIMEOUT, 77},
    };
    CheckoutScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    ASSERT_EQ(0, s.SetUnitPrice(25000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A weighing before, so that a price is there to go stale.
        s.control().Script({Weighed(1234, 250, 309)});
        long weight = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&weight, 1000));
        ASSERT_EQ(30900, s.so().GetSalesPrice().int64);
        s.so().SetNumber(PIDX_ResultCode, 0);
        s.control().Script({Status(SCALE_FLAG_MOTION), c.answer});
        weight = 42;
        const long rc = s.so().ReadWeight(&weight, 400);
        EXPECT_EQ(c.rc, rc);
        if (c.extended != 77) {
            EXPECT_EQ(c.extended, s.so().GetNumber(PIDX_ResultCodeExtended));
        }
        EXPECT_EQ(42, weight) << "no weight written";
        EXPECT_EQ(0, s.so().GetSalesPrice().int64) << "the last weighing's price is gone";
        EXPECT_EQ(25000, s.so().GetUnitPrice().int64) << "the unit price stays as set";
    }
}

TEST(PriceCalculation, AnAsynchronousReadSetsThePricesBeforeItsDataEvent) {
    CheckoutScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    ASSERT_EQ(0, s.SetUnitPrice(39900));
    s.control().Script({Status(SCALE_FLAG_MOTION), Weighed(2005, 399, 800)});
    long inCallbackSales = -1, inCallbackUnit = -1;
    s.co().Allow({"SOData"});
    s.co().m_onCall = [&](const TestControlObject::Call&) {
        inCallbackSales = static_cast<long>(s.so().GetSalesPrice().int64);
        inCallbackUnit = static_cast<long>(s.so().GetUnitPrice().int64);
    };
    s.so().SetNumber(PIDXScal_AsyncMode, 1);
    s.so().SetNumber(PIDX_DataEventEnabled, 1);
    long unused = 0;
    ASSERT_EQ(0, s.so().ReadWeight(&unused, 3000));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.co().Count("SOData") >= 1; }, 10000));
    EXPECT_EQ(2005, s.co().CallsOf("SOData")[0].args[0]);
    EXPECT_EQ(80000, inCallbackSales);
    EXPECT_EQ(39900, inCallbackUnit);
    s.co().m_onCall = nullptr;
}

// --- the unit price and the tare ----------------------------------------------------

TEST(PriceCalculation, SetUnitPriceTakesWhatTheScalesDigitsCarryAndChangesNothingElse) {
    const struct {
        const char* decimals;  // the entry's PriceDecimals; null: none
        long long cy;
        long rc;
        long units;  // the unit price the next weighing sends
    } cases[] = {
        {nullptr, 25000, 0, 250},      {nullptr, 25050, OPOS_E_ILLEGAL, 0}, {nullptr, -100, OPOS_E_ILLEGAL, 0},
        {nullptr, 99999900, 0, 999999}, {nullptr, 100000000, OPOS_E_ILLEGAL, 0}, {"3", 25050, 0, 2505},
        {"0", 30000, 0, 3},            {"0", 25000, OPOS_E_ILLEGAL, 0},     {"9", 25000, 0, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decimals ? c.decimals : "no") + " decimals, CY " + std::to_string(c.cy));
        CheckoutScale s;
        if (c.decimals) s.key().Set("PriceDecimals", c.decimals);
        ASSERT_TRUE(s.OpenClaimEnable());
        EXPECT_EQ(c.rc, s.SetUnitPrice(c.cy));
        EXPECT_EQ(c.rc == 0 ? c.cy : 0, s.so().GetUnitPrice().int64);
        s.control().Script({Weighed(1000, c.units, c.units)});
        long weight = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&weight, 1000));
        ASSERT_EQ(1u, s.control().Requests().size());
        EXPECT_EQ(c.units, s.control().Requests()[0].unitPrice);
    }
}

TEST(PriceCalculation, TheTareIsWithinTheScalesRange) {
    const struct {
        const char* what;
        bool kilogram;
        long tare;
        long rc;
    } cases[] = {
        {"100 g", true, 100, 0}, {"none", true, 0, 0}, {"9.999 kg", true, 9999, 0},
        {"10 kg: five digits", true, 10000, OPOS_E_ILLEGAL}, {"below zero", true, -1, OPOS_E_ILLEGAL},
        {"a pound entry takes none", false, 100, OPOS_E_ILLEGAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckoutScale s("1.14", true, c.kilogram);
        if (!c.kilogram)
            s.control().SetCaps({sizeof(ScalePriceCaps), SCALE_PRICE_CALCULATING, 999999, 0, 0, 0});
        ASSERT_TRUE(s.OpenClaimEnable());
        EXPECT_EQ(c.kilogram ? 1 : 0, s.so().GetNumber(PIDXScal_CapTareWeight));
        s.so().SetNumber(PIDXScal_TareWeight, c.tare);
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.rc == 0 ? c.tare : 0, s.so().GetNumber(PIDXScal_TareWeight));
    }
}

// --- the 1.14 methods ------------------------------------------------------------------

TEST(PriceCalculation, DoPriceCalculatingWeighsOnceAndWritesItsEightResults) {
    CheckoutScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    // 0.25 per 100 g is 2.50 per kilogram.
    ASSERT_EQ(0, s.Call(kSetUnitPriceWithWeightUnit,
                        {plat::vCy(Cy(2500)), plat::vLong(SCAL_WU_GRAM), plat::vLong(100), plat::vLong(1)}));
    EXPECT_EQ(25000, s.so().GetUnitPrice().int64);
    s.so().SetNumber(PIDXScal_TareWeight, 100);
    s.control().Script({Status(SCALE_FLAG_MOTION), Weighed(1134, 250, 284)});
    PriceResults r;
    ASSERT_EQ(0, DoPriceCalculating(s, &r, 3000));
    EXPECT_EQ(1134, r.weight);
    EXPECT_EQ(100, r.tare);
    EXPECT_EQ(25000, r.unitPrice.int64);
    EXPECT_EQ(2500, r.unitPriceX.int64);
    EXPECT_EQ(SCAL_WU_GRAM, r.unitX);
    EXPECT_EQ(100, r.numeratorX);
    EXPECT_EQ(1, r.denominatorX);
    EXPECT_EQ(28400, r.price.int64);
    EXPECT_EQ(0, s.so().GetNumber(PIDX_ResultCode));
    ASSERT_FALSE(s.control().Requests().empty());
    EXPECT_EQ(250, s.control().Requests().back().unitPrice);
    EXPECT_EQ(100, s.control().Requests().back().tare);

    // A unit price set per kilogram stands for its own "other" unit.
    ASSERT_EQ(0, s.SetUnitPrice(31000));
    s.control().Script({Weighed(500, 310, 155)});
    ASSERT_EQ(0, DoPriceCalculating(s, &r, 1000));
    EXPECT_EQ(31000, r.unitPriceX.int64);
    EXPECT_EQ(SCAL_WU_KILOGRAM, r.unitX);
    EXPECT_EQ(1, r.numeratorX);
    EXPECT_EQ(1, r.denominatorX);

    // A refusal writes nothing.
    s.control().Script({Status(SCALE_FLAG_SAME_WEIGHT)});
    PriceResults untouched;
    EXPECT_EQ(OPOS_E_EXTENDED, DoPriceCalculating(s, &untouched, 1000));
    EXPECT_EQ(OPOS_ESCAL_SAME_WEIGHT, s.so().GetNumber(PIDX_ResultCodeExtended));
    EXPECT_EQ(-1, untouched.weight);
    EXPECT_EQ(-1, untouched.price.int64);
    EXPECT_EQ(-1, untouched.unitPriceX.int64);
}

// A script's ByRef variables: VT_BYREF|VT_VARIANT holding nothing yet.
TEST(PriceCalculation, DoPriceCalculatingWritesAScriptsVariants) {
    CheckoutScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    ASSERT_EQ(0, s.SetUnitPrice(25000));
    s.control().Script({Weighed(1234, 250, 309)});
    plat::unique_variant v[8];
    plat::unique_variant r;
    ASSERT_HRESULT_SUCCEEDED(s.so().Invoke(
        kDoPriceCalculating,
        {plat::vVarRef(v[0].get()), plat::vVarRef(v[1].get()), plat::vVarRef(v[2].get()), plat::vVarRef(v[3].get()),
         plat::vVarRef(v[4].get()), plat::vVarRef(v[5].get()), plat::vVarRef(v[6].get()), plat::vVarRef(v[7].get()),
         plat::vLong(1000)},
        r.get()));
    ASSERT_EQ(VT_I4, V_VT(r.get()));
    ASSERT_EQ(0, V_I4(r.get()));
    ASSERT_EQ(VT_I4, V_VT(v[0].get()));
    EXPECT_EQ(1234, V_I4(v[0].get()));
    ASSERT_EQ(VT_CY, V_VT(v[2].get()));
    EXPECT_EQ(25000, V_CY(v[2].get()).int64);
    ASSERT_EQ(VT_CY, V_VT(v[7].get()));
    EXPECT_EQ(30900, V_CY(v[7].get()).int64);
    ASSERT_EQ(VT_I4, V_VT(v[4].get()));
    EXPECT_EQ(SCAL_WU_KILOGRAM, V_I4(v[4].get()));
}

TEST(PriceCalculation, SetUnitPriceWithWeightUnitConvertsOnlyExactly) {
    const struct {
        const char* what;
        bool kilogram;
        long long cy;
        long unit, numerator, denominator;
        long rc;
        long long unitPrice;  // UnitPrice afterwards
    } cases[] = {
        {"0.25 per 100 g", true, 2500, SCAL_WU_GRAM, 100, 1, 0, 25000},
        {"1.25 per half kg", true, 12500, SCAL_WU_KILOGRAM, 1, 2, 0, 25000},
        {"0.01 per 3 g", true, 100, SCAL_WU_GRAM, 3, 1, OPOS_E_ILLEGAL, 0},
        {"0.0001 per g: 0.10/kg", true, 1, SCAL_WU_GRAM, 1, 1, 0, 1000},
        {"0.0001 per 10 g: a cent per kg", true, 1, SCAL_WU_GRAM, 10, 1, 0, 100},
        {"0.0001 per 30 g: a third of a cent per kg", true, 1, SCAL_WU_GRAM, 30, 1, OPOS_E_ILLEGAL, 0},
        {"per pound on a kilogram entry", true, 39900, SCAL_WU_POUND, 1, 1, OPOS_E_ILLEGAL, 0},
        {"0.25 per ounce on a pound entry", false, 2500, SCAL_WU_OUNCE, 1, 1, 0, 40000},
        {"per gram on a pound entry", false, 2500, SCAL_WU_GRAM, 1, 1, OPOS_E_ILLEGAL, 0},
        {"more than six digits per kg", true, 10000000, SCAL_WU_GRAM, 1, 1, OPOS_E_ILLEGAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckoutScale s("1.14", true, c.kilogram);
        ASSERT_TRUE(s.OpenClaimEnable());
        EXPECT_EQ(c.rc, s.Call(kSetUnitPriceWithWeightUnit, {plat::vCy(Cy(c.cy)), plat::vLong(c.unit),
                                                             plat::vLong(c.numerator), plat::vLong(c.denominator)}));
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.unitPrice, s.so().GetUnitPrice().int64);
    }
}

TEST(PriceCalculation, TheOtherMethodsAnswerAsACheckoutScaleCan) {
    CheckoutScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    long w = 5, tare = 5;
    const struct {
        const char* what;
        DISPID id;
        std::vector<VARIANT> args;
        long rc;
        long tareAfter;  // TareWeight afterwards; -1 unchanged
    } cases[] = {
        {"price labelling", kSetPriceCalculationMode, {plat::vLong(SCAL_PCM_PRICE_LABELING)}, OPOS_E_ILLEGAL, -1},
        {"self service", kSetPriceCalculationMode, {plat::vLong(SCAL_PCM_SELF_SERVICE)}, 0, -1},
        {"operator", kSetPriceCalculationMode, {plat::vLong(SCAL_PCM_OPERATOR)}, 0, -1},
        {"an unknown mode", kSetPriceCalculationMode, {plat::vLong(7)}, OPOS_E_ILLEGAL, -1},
        {"the default tare", kSetSpecialTare, {plat::vLong(SCAL_SST_DEFAULT), plat::vLong(120)}, 0, 120},
        {"a manual tare", kSetSpecialTare, {plat::vLong(SCAL_SST_MANUAL), plat::vLong(80)}, 0, 80},
        {"a manual tare beyond four digits", kSetSpecialTare, {plat::vLong(SCAL_SST_MANUAL), plat::vLong(10000)},
         OPOS_E_ILLEGAL, -1},
        {"a percentage tare", kSetSpecialTare, {plat::vLong(SCAL_SST_PERCENT), plat::vLong(10)}, OPOS_E_ILLEGAL, -1},
        {"a weighted tare", kSetSpecialTare, {plat::vLong(SCAL_SST_WEIGHTED), plat::vLong(10)}, OPOS_E_ILLEGAL, -1},
        {"the first tare", kSetTarePriority, {plat::vLong(SCAL_STP_FIRST)}, 0, -1},
        {"no tare priority", kSetTarePriority, {plat::vLong(SCAL_STP_NONE)}, 0, -1},
        {"an unknown priority", kSetTarePriority, {plat::vLong(3)}, OPOS_E_ILLEGAL, -1},
        {"FreezeValue", kFreezeValue, {plat::vLong(SCAL_SFR_UNITPRICE), plat::vBool(true)}, OPOS_E_ILLEGAL, -1},
        {"ReadLiveWeightWithTare", kReadLiveWeightWithTare,
         {plat::vLongRef(&w), plat::vLongRef(&tare), plat::vLong(0)}, OPOS_E_ILLEGAL, -1},
    };
    long tareNow = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::unique_variant r;
        const std::vector<VARIANT>& a = c.args;
        HRESULT hr;
        switch (a.size()) {
        case 1: hr = s.so().Invoke(c.id, {a[0]}, r.get()); break;
        case 2: hr = s.so().Invoke(c.id, {a[0], a[1]}, r.get()); break;
        default: hr = s.so().Invoke(c.id, {a[0], a[1], a[2]}, r.get()); break;
        }
        ASSERT_HRESULT_SUCCEEDED(hr);
        ASSERT_EQ(VT_I4, V_VT(r.get()));
        EXPECT_EQ(c.rc, V_I4(r.get()));
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        if (c.tareAfter >= 0) tareNow = c.tareAfter;
        EXPECT_EQ(tareNow, s.so().GetNumber(PIDXScal_TareWeight));
    }
    EXPECT_EQ(5, w);
    EXPECT_EQ(5, tare);
}

// --- entries that stay as they were ------------------------------------------------------

TEST(PriceCalculation, AControlThatComputesNoPriceLeavesEverythingAsBefore) {
    for (const char* upos : {"1.7", "1.14"}) {
        SCOPED_TRACE(upos);
        CheckoutScale s(upos, false);
        ASSERT_TRUE(s.OpenClaimEnable());
        EXPECT_EQ(1, s.control().PriceCapsAsked());
        EXPECT_EQ(0, s.so().GetNumber(PIDXScal_CapPriceCalculating));
        EXPECT_EQ(0, s.so().GetNumber(PIDXScal_CapTareWeight));
        // SetUnitPrice answers 106 and keeps the price, as it always did.
        EXPECT_EQ(OPOS_E_ILLEGAL, s.SetUnitPrice(25000));
        EXPECT_EQ(25000, s.so().GetUnitPrice().int64);
        s.control().Script({Weighed(1234, 0, 0)});
        long weight = 0;
        ASSERT_EQ(0, s.so().ReadWeight(&weight, 1000));
        EXPECT_EQ(1234, weight);
        EXPECT_TRUE(s.control().Requests().empty()) << "no priced read";
        EXPECT_EQ(1, s.control().RecordReads());
        EXPECT_EQ(0, s.so().GetSalesPrice().int64);
        PriceResults r;
        EXPECT_EQ(OPOS_E_ILLEGAL, DoPriceCalculating(s, &r, 1000));
        EXPECT_EQ(-1, r.weight);
    }
}

}  // namespace
