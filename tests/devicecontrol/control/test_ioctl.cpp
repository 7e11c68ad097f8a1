// The scale's requests: zeroing, the remote display, the offline device and
// unknown codes.
#include "devicecontrol/controltest.h"
#include <cstring>

using namespace controltest;

namespace {
class Ioctl : public SimTest {};

TEST_F(Ioctl, ZeroShowsZeroingForTheZeroTimeThenZeroWeight) {
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetWeight(2500));
    ASSERT_TRUE(s.SetZeroTime(600000));  // zeroing lasts until told otherwise
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    ASSERT_EQ(d.control.IOCtl(d.handle, 6101), 0);
    ScaleData r = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(d.control.Read(d.handle, &r), 8);
        EXPECT_EQ(r.Flags, SCALE_FLAG_ZEROING);
        EXPECT_EQ(r.Value, 0);
    }
    simclient::DeviceStatus st;
    ASSERT_TRUE(s.Status(&st));
    EXPECT_TRUE(st.zeroing);
    ASSERT_TRUE(s.SetZeroTime(0));
    ASSERT_EQ(d.control.Read(d.handle, &r), 8);
    EXPECT_EQ(r.Flags, 0);
    EXPECT_EQ(r.Value, 0);
}

TEST_F(Ioctl, ZeroWithTheDefaultTimeEndsBySelf) {
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetWeight(2500));
    OpenDevice d(kScaleA);
    ASSERT_EQ(d.control.IOCtl(d.handle, 6101), 0);
    ScaleData r = {};
    bool sawZeroing = false;
    ASSERT_TRUE(WaitFor([&] {
        if (d.control.Read(d.handle, &r) != 8) return false;
        sawZeroing = sawZeroing || r.Flags == SCALE_FLAG_ZEROING;
        return r.Flags == 0;
    }));
    EXPECT_EQ(r.Value, 0);
    ASSERT_TRUE(s.SetWeight(40));
    ASSERT_EQ(d.control.Read(d.handle, &r), 8);
    EXPECT_EQ(r.Value, 40) << "after zeroing the scale reports new weights";
}

TEST_F(Ioctl, DisplayRequestNeedsAnAttachedDisplay) {
    struct Case {
        bool attached;
        long result;
        long error;
    };
    for (const Case& k : {Case{true, 0, 0}, Case{false, -1, SIM_ERR_NO_DISPLAY}}) {
        SCOPED_TRACE(k.attached ? "attached" : "not attached");
        ASSERT_TRUE(simclient::Scale(kScaleA).SetDisplayAttached(k.attached));
        OpenDevice d(kScaleA);
        EXPECT_EQ(d.control.IOCtl(d.handle, 6102), k.result);
        EXPECT_EQ(d.control.Errno(), k.error);
    }
}

TEST_F(Ioctl, OfflineScaleRefusesEveryRequest) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    ASSERT_TRUE(simclient::Scale(kScaleA).SetDisplayAttached(true));
    ASSERT_TRUE(simclient::Scale(kScaleA).SetOnline(false, false));
    for (long request : {301L, 304L, 6101L, 6102L}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(d.control.IOCtl(d.handle, request), -1);
        EXPECT_EQ(d.control.Errno(), POS_ERR_OFFLINE);
    }
    ASSERT_TRUE(simclient::Scale(kScaleA).SetOnline(true, false));
    EXPECT_EQ(d.control.IOCtl(d.handle, 301), 0);
}

TEST_F(Ioctl, UnknownRequestsAndHandlesAreRefused) {
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    EXPECT_EQ(d.control.IOCtl(d.handle, 1234), -1);
    EXPECT_EQ(d.control.Errno(), DEVCTL_ERR_UNKNOWN_REQUEST);
    EXPECT_EQ(d.control.IOCtl(0, 301), -1);
    EXPECT_EQ(d.control.Errno(), DEVCTL_ERR_BAD_HANDLE);
    auto log = Log("PosIOCtl");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, 1234);
    EXPECT_EQ(log[0].handle, d.handle);
    EXPECT_NE(log[0].buffer, 0u) << "the scratch word's address is logged";
    EXPECT_EQ(log[0].length, 0);
}

// The simulated scale computes no price: the price capabilities request is
// unknown to it, and a read into a priced buffer is the ordinary read,
// exactly as before there were priced reads.
TEST_F(Ioctl, TheSimulatedScaleComputesNoPrice) {
    ASSERT_TRUE(simclient::Scale(kScaleA).SetWeight(1234));
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    ScalePriceCaps caps = {sizeof caps, 0xEEEE, 1, 2, 3, 4};
    EXPECT_EQ(d.control.IOCtl(d.handle, POS_IOCTL_PRICE_CAPS, &caps, sizeof caps), -1);
    EXPECT_EQ(d.control.Errno(), DEVCTL_ERR_UNKNOWN_REQUEST);
    EXPECT_EQ(caps.flags, 0xEEEEu) << "nothing placed";
    ScalePricedRead priced = {};
    priced.size = sizeof priced;
    priced.unitPrice = 250;
    ASSERT_EQ(d.control.ReadInto(d.handle, &priced, sizeof priced), 8);
    ScaleData placed;
    std::memcpy(&placed, &priced, sizeof placed);
    EXPECT_EQ(placed.Value, 1234) << "the record at the buffer's start";
    EXPECT_EQ(priced.answerFlags, 0u);
}
}  // namespace
