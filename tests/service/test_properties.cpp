// Property reads of a fresh service object, through COM as a Control Object
// reaches them.
#include "support/testutil.h"
#include "service/scale.h"
#include <gtest/gtest.h>

namespace {

// Each test gets its own object, created but not opened. If Create fails, the fatal assertion in
// SetUp keeps the test body from running against an object that isn't there.
class FreshScale : public testing::Test {
protected:
    void SetUp() override { ASSERT_HRESULT_SUCCEEDED(m_scale.Create()); }
    ScaleClient m_scale;
};

TEST_F(FreshScale, NumericPropertiesHaveTheirDefaults) {
    // Each row pairs a property index with the number expected from an object that is still
    // closed. The last rows hold indices with no property behind them, zero and negative ones
    // included, which must read as 0.
    struct Case {
        long index;
        long value;
    } cases[] = {
        {PIDX_Claimed, 0}, {PIDX_DataEventEnabled, 0}, {PIDX_DeviceEnabled, 0}, {PIDX_FreezeEvents, 0},
        {PIDX_OutputID, 0}, {PIDX_ResultCode, 101}, {PIDX_ResultCodeExtended, 0},
        {PIDX_ServiceObjectVersion, 1007600}, {PIDX_State, 1}, {PIDX_AutoDisable, 0}, {PIDX_BinaryConversion, 0},
        {PIDX_DataCount, 0}, {PIDX_PowerNotify, 0}, {PIDX_PowerState, 2000}, {PIDX_CapPowerReporting, 1},
        {PIDXScal_MaximumWeight, 30}, {PIDXScal_WeightUnit, 4}, {PIDXScal_AsyncMode, 0},
        {PIDXScal_MaxDisplayTextChars, 0}, {PIDXScal_TareWeight, 0}, {PIDXScal_CapDisplay, 0},
        {PIDXScal_CapDisplayText, 0}, {PIDXScal_CapPriceCalculating, 0}, {PIDXScal_CapTareWeight, 0},
        {PIDXScal_CapZeroScale, 1},
        // indices outside the table
        {0, 0}, {15, 0}, {-1, 0}, {9006, 0}, {1000001, 0},
    };
    // EXPECT lets the loop go on after a mismatch, and the trace adds the index to the failure, so
    // one run shows every wrong default.
    for (const Case& c : cases) {
        SCOPED_TRACE("PropIndex " + std::to_string(c.index));
        EXPECT_EQ(c.value, m_scale.GetNumber(c.index));
    }
}

TEST_F(FreshScale, StringPropertiesHaveTheirDefaults) {
    struct Case {
        long index;
        const wchar_t* text;
    } cases[] = {
        {PIDX_CheckHealthText, L""},
        {PIDX_DeviceDescription, L"Orvo Scale"},
        {PIDX_DeviceName, L"Orvo Scale"},
        {PIDX_ServiceObjectDescription, L"Orvo Scale Service Object"},
        {1, L"[Error]"},
        {1000005, L"[Error]"},
    };
    // An index that names no string property, such as 1, must give the text "[Error]" and not an
    // empty string, which is a real default for PIDX_CheckHealthText.
    for (const Case& c : cases) {
        SCOPED_TRACE("PropIndex " + std::to_string(c.index));
        EXPECT_EQ(std::wstring(c.text), m_scale.GetString(c.index));
    }
}

TEST_F(FreshScale, PropertyReadsLeaveResultCodeAlone) {
    // 114 differs from the starting 101, so a read that reset the result code would show up in the
    // check below.
    m_scale.SetNumber(PIDX_ResultCode, 114);
    m_scale.GetNumber(PIDX_State);
    m_scale.GetString(PIDX_DeviceName);
    m_scale.GetOpenResult();
    // Writing a string property must change neither the result code nor the name, as both checks
    // below confirm.
    m_scale.SetString(PIDX_DeviceName, L"changed");
    EXPECT_EQ(114, m_scale.GetNumber(PIDX_ResultCode));
    EXPECT_EQ(L"Orvo Scale", m_scale.GetString(PIDX_DeviceName));
}

TEST_F(FreshScale, SetPropertyNumberWritesOnlyWritableIndices) {
    m_scale.SetNumber(PIDX_ResultCode, 114);
    EXPECT_EQ(114, m_scale.GetNumber(PIDX_ResultCode));
    // State starts at 1, so reading 1 after writing 2 shows that the write was dropped.
    m_scale.SetNumber(PIDX_State, 2);
    EXPECT_EQ(1, m_scale.GetNumber(PIDX_State));
    m_scale.SetNumber(9999, 5);
    EXPECT_EQ(0, m_scale.GetNumber(9999));
}

TEST_F(FreshScale, OpenResultStartsAtZero) { EXPECT_EQ(0, m_scale.GetOpenResult()); }

}  // namespace

namespace {

// Methods that test the claim on a service that was never opened answer
// "closed", not "claimed by another application".
TEST(ClosedScale, DeviceMethodsAnswerClosed) {
    ScaleClient so;
    ASSERT_HRESULT_SUCCEEDED(so.Create());
    // These calls come before any Open, so the closed state has to be tested ahead of the claim.
    EXPECT_EQ(OPOS_E_CLOSED, so.DisplayText(L""));
    EXPECT_EQ(OPOS_E_CLOSED, so.ZeroScale());
    EXPECT_EQ(OPOS_E_CLOSED, so.ClearInput());
    EXPECT_EQ(OPOS_E_CLOSED, so.GetNumber(PIDX_ResultCode));
}

}  // namespace
