// A claim left by a POS process that was killed while holding it.
#include "support/childproc.h"
#include "support/simscale.h"
#include <gtest/gtest.h>

namespace {

TEST(StaleClaim, IsFreedForTheNextClaimer) {
    SimScaleFixture f;
    ScaleChild holder(f.key().name(), 1000);
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.WaitClaimed());
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(OPOS_E_TIMEOUT, f.so().Claim(0));  // held by a live process

    holder.Kill();
    // The waiting Claim notices that the holder's process is gone.
    EXPECT_EQ(0, f.so().Claim(5000));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, f.so().Release());
}

TEST(StaleClaim, ALiveHolderKeepsItsClaim) {
    SimScaleFixture f;
    ScaleChild holder(f.key().name(), 1000);
    ASSERT_TRUE(holder.WaitClaimed());
    ASSERT_EQ(0, f.Open());
    // Several stale checks pass during this wait; none may take the claim.
    EXPECT_EQ(OPOS_E_TIMEOUT, f.so().Claim(1500));
    EXPECT_EQ(0, holder.ReleaseAndWait());
    EXPECT_EQ(0, f.so().Claim(3000));
}

}  // namespace
