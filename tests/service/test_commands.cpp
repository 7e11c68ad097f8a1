// Display, zero and price commands against the simulated scale: what each
// returns, what it sends to the device (counted in the simulator's log) and
// what it leaves in the properties.
#include "support/localscale.h"
#include <gtest/gtest.h>

namespace {

using localscale::LocalScale;

constexpr DWORD kWait = 10000;

CY Cy(long long v) {
    CY c;
    c.int64 = v;
    return c;
}

// The subtype arrives with the simulator's online notice, through
// PosEventMessage on the device subsystem's thread.
void SetSubtype(LocalScale& s, unsigned subtype) {
    ASSERT_TRUE(s.sim().SetSubtype(subtype));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.scale().Device().Subtype() == static_cast<long>(subtype); }, kWait));
}

TEST(DisplayText, ResultAndRequestTable) {
    struct Case {
        const char* name;
        const wchar_t* text;
        unsigned subtype;
        bool displayAttached;
        bool enabled;
        long injectedError;  // PosErrno after a refused 6102 (0: not refused)
        long rc, extended;
        int sent;            // 6102 requests sent
    } cases[] = {
        {"text ABC", L"ABC", 2, true, true, 0, OPOS_E_ILLEGAL, 0, 0},
        {"empty, subtype 2, display", L"", 2, true, true, 0, OPOS_SUCCESS, 0, 1},
        {"empty, subtype 0", L"", 0, true, true, 0, OPOS_E_ILLEGAL, 0, 0},
        {"empty, subtype 1", L"", 1, true, true, 0, OPOS_E_ILLEGAL, 0, 0},
        {"empty, disabled", L"", 2, true, false, 0, OPOS_E_DISABLED, 0, 0},
        {"text ABC, disabled", L"ABC", 0, true, false, 0, OPOS_E_DISABLED, 0, 0},
        // A refusal reads PosErrno, as ZeroScale does: 108 for the offline
        // error, 111 for any other.
        {"empty, no display attached (the control refuses)", L"", 2, false, true, 0, OPOS_E_FAILURE,
         SIM_ERR_NO_DISPLAY, 1},
        {"empty, refused with error 5", L"", 2, true, true, 5, OPOS_E_FAILURE, 5, 1},
        {"empty, refused with error 317", L"", 2, true, true, 317, OPOS_E_OFFLINE, 317, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        ASSERT_TRUE(s.OpenClaimEnable());
        s.sim().SetDisplayAttached(c.displayAttached);
        if (c.subtype != 0) SetSubtype(s, c.subtype);
        if (c.injectedError != 0)
            s.sim().Inject(simclient::Op::IOCtl, -1, c.injectedError, simclient::Repeat::Once, POS_IOCTL_DISPLAY);
        if (!c.enabled) s.so().SetNumber(PIDX_DeviceEnabled, 0);
        EXPECT_EQ(c.rc, s.so().DisplayText(c.text));
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.extended, s.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(c.sent, s.CountRequests(POS_IOCTL_DISPLAY));
    }
}

TEST(DisplayText, NotClaimed) {
    LocalScale s;
    ASSERT_EQ(0, s.Open());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, s.so().DisplayText(L""));
    EXPECT_EQ(0, s.CountRequests(POS_IOCTL_DISPLAY));
}

TEST(ZeroScale, ResultAndRequestTable) {
    struct Case {
        const char* name;
        const char* option;  // the scale key's "ZeroScale" (null: unset)
        long injectedError;  // PosErrno after a refused 6101 (0: not refused)
        bool enabled;
        long rc, extended;
        int sent;
    } cases[] = {
        {"CapZeroScale off", "0", 0, true, OPOS_E_ILLEGAL, 0, 0},
        {"refused, offline error 317", nullptr, 317, true, OPOS_E_OFFLINE, 317, 1},
        {"refused, error 5", nullptr, 5, true, OPOS_E_FAILURE, 5, 1},
        {"refused, error 313", "1", 313, true, OPOS_E_FAILURE, 313, 1},
        {"disabled", nullptr, 0, false, OPOS_E_DISABLED, 0, 0},
        {"accepted", "1", 0, true, OPOS_SUCCESS, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalScale s;
        if (c.option) s.key().Set("ZeroScale", c.option);
        ASSERT_TRUE(s.OpenClaimEnable());
        EXPECT_EQ(c.option && std::string(c.option) == "0" ? 0 : 1, s.so().GetNumber(PIDXScal_CapZeroScale));
        if (c.injectedError != 0)
            s.sim().Inject(simclient::Op::IOCtl, -1, c.injectedError, simclient::Repeat::Once, POS_IOCTL_ZERO);
        if (!c.enabled) s.so().SetNumber(PIDX_DeviceEnabled, 0);
        EXPECT_EQ(c.rc, s.so().ZeroScale());
        EXPECT_EQ(c.rc, s.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.extended, s.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(c.sent, s.CountRequests(POS_IOCTL_ZERO));
    }
}

TEST(ZeroScale, TheScaleZeroesThenShowsZero) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.sim().SetWeight(250);
    s.sim().SetZeroTime(3000);
    long w = 0;
    ASSERT_EQ(0, s.so().ReadWeight(&w, 1000));
    EXPECT_EQ(2500, w);

    ASSERT_EQ(0, s.so().ZeroScale());
    simclient::DeviceStatus st;
    ASSERT_TRUE(s.sim().Status(&st));
    EXPECT_TRUE(st.zeroing);
    // While it zeroes, a read reports the zeroing failure.
    EXPECT_EQ(OPOS_E_FAILURE, s.so().ReadWeight(&w, 0));
    EXPECT_EQ(2, s.so().GetNumber(PIDX_ResultCodeExtended));
    ASSERT_TRUE(plat::PumpUntil([&] { return s.sim().Status(&st) && !st.zeroing; }, kWait));
    EXPECT_EQ(0, st.current.Value);
    EXPECT_EQ(0, st.current.Flags);
}

TEST(Prices, SetUnitPriceStoresThePriceAndReports106) {
    LocalScale s;
    ASSERT_TRUE(s.OpenClaimEnable());
    s.so().SetNumber(PIDX_ResultCode, 0);
    s.so().SetUnitPrice(Cy(500));
    EXPECT_EQ(OPOS_E_ILLEGAL, s.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(500, s.so().GetUnitPrice().int64) << "enabled";
    s.so().SetNumber(PIDX_DeviceEnabled, 0);
    EXPECT_EQ(0, s.so().GetUnitPrice().int64) << "disabled";
    s.so().SetNumber(PIDX_DeviceEnabled, 1);
    EXPECT_EQ(500, s.so().GetUnitPrice().int64) << "enabled again";
    // The accessors leave ResultCode alone.
    s.so().SetNumber(PIDX_ResultCode, 114);
    s.so().GetUnitPrice();
    s.so().GetSalesPrice();
    EXPECT_EQ(114, s.so().GetNumber(PIDX_ResultCode));
    // A price wider than 32 bits is kept whole.
    s.so().SetUnitPrice(Cy(0x123456789LL));
    EXPECT_EQ(0x123456789LL, s.so().GetUnitPrice().int64);
}

// Open, the price is stored whether or not the scale is claimed or enabled;
// a service that is not open answers 101 and stores nothing.
TEST(Prices, SetUnitPriceWorksInEveryOpenState) {
    LocalScale s;
    s.Create();
    s.so().SetUnitPrice(Cy(300));  // closed
    EXPECT_EQ(OPOS_E_CLOSED, s.so().GetNumber(PIDX_ResultCode));
    ASSERT_EQ(0, s.Open());
    s.so().SetUnitPrice(Cy(700));  // open, not claimed
    EXPECT_EQ(OPOS_E_ILLEGAL, s.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(0, s.so().GetUnitPrice().int64);
    ASSERT_EQ(0, s.so().Claim(1000));
    s.so().SetNumber(PIDX_DeviceEnabled, 1);
    EXPECT_EQ(700, s.so().GetUnitPrice().int64) << "kept from before the claim";
}

TEST(Prices, SalesPriceIsAlwaysZero) {
    LocalScale s;
    s.Create();
    EXPECT_EQ(0, s.so().GetSalesPrice().int64) << "closed";
    ASSERT_EQ(0, s.Open());
    EXPECT_EQ(0, s.so().GetSalesPrice().int64) << "open";
    ASSERT_EQ(0, s.so().Claim(1000));
    EXPECT_EQ(0, s.so().GetSalesPrice().int64) << "claimed";
    s.so().SetNumber(PIDX_DeviceEnabled, 1);
    s.so().SetUnitPrice(Cy(500));
    EXPECT_EQ(0, s.so().GetSalesPrice().int64) << "enabled";
}

}  // namespace
