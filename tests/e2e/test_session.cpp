// A whole session as a POS application runs it, against the simulated scale.
#include "support/simscale.h"
#include <gtest/gtest.h>

namespace {

TEST(Session, OpensClaimsReadsAndCloses) {
    SimScaleFixture f;
    f.co().Allow({"SOData"});
    ASSERT_TRUE(f.OpenClaimEnable());
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(L"[Error]", f.so().GetString(PIDX_CheckHealthText));
    EXPECT_EQ(30000, f.so().GetNumber(PIDXScal_MaximumWeight));

    // Synchronous: a settled 1.25 lb reading (pound mode multiplies by ten).
    f.sim().SetWeight(125);
    long weight = -1;
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(1250, weight);

    // Asynchronous: the weight arrives as a data event on this thread.
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    f.sim().SetWeight(246);
    long untouched = 77;
    EXPECT_EQ(0, f.so().ReadWeight(&untouched, 1000));
    EXPECT_EQ(77, untouched);
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    EXPECT_EQ(2460, f.co().CallsOf("SOData")[0].args[0]);
    EXPECT_EQ(::GetCurrentThreadId(), f.co().CallsOf("SOData")[0].thread);
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DataEventEnabled));

    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(L"", f.so().GetString(PIDX_CheckHealthText));
}

}  // namespace
