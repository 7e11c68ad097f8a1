// PosRead: the record set through the client, scripted records in order,
// and the reads that place nothing.
#include "devicecontrol/controltest.h"

using namespace controltest;

namespace {
// Sets records through the simulator client, reads them back through the control and compares the
// two. A read takes the oldest scripted record if there is one, and otherwise the standing record,
// which stays in place. Success returns 8, the size of a record. A failed read returns 0, leaves
// the buffer as it was and puts the reason in Errno.
class Read : public SimTest {};

// Returns a bool instead of asserting, so the callers can print the record they got.
bool same(const ScaleData& a, const ScaleData& b) { return a.Type == b.Type && a.Flags == b.Flags && a.Value == b.Value; }

TEST_F(Read, ReturnsTheRecordAsSet) {
    struct Case {
        const char* name;
        ScaleData record;
    };
    const Case cases[] = {
        {"settled weight", {1, 0, 1234}},
        {"no weight yet", {1, 0, 0}},
        {"unstable", {1, 0x0001, 870}},
        {"overweight", {1, SCALE_FLAG_OVERWEIGHT, 99999}},
        {"zeroing", {1, SCALE_FLAG_ZEROING, 0}},
        {"negative weight of another record type", {7, 0, -25}},
    };
    // One handle serves all the cases, so a record set after opening must show up in the next
    // read.
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // SetRecord takes flags, value, type, while the struct holds type, flags, value. The last
        // case, {7, 0, -25}, is therefore passed as (0, -25, 7).
        ASSERT_TRUE(simclient::Scale(kScaleA).SetRecord(k.record.Flags, k.record.Value, k.record.Type));
        // Filler that matches none of the cases, so a field the read didn't write is noticed.
        ScaleData got = {0xEEEE, 0xEEEE, 0x0EEEEEEE};
        ASSERT_EQ(d.control.Read(d.handle, &got), 8);
        EXPECT_TRUE(same(got, k.record)) << got.Type << " " << got.Flags << " " << got.Value;
        auto reads = Log("PosRead");
        ASSERT_FALSE(reads.empty());
        // back() is the newest entry, the read just made; the log keeps those of earlier cases
        // too.
        EXPECT_TRUE(same(reads.back().record, k.record));
        EXPECT_EQ(reads.back().buffer, reinterpret_cast<uintptr_t>(&got));
        EXPECT_EQ(reads.back().length, 8);
        EXPECT_EQ(reads.back().error, 0);
    }
}

TEST_F(Read, SetWeightKeepsTheRecordType) {
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetRecord(0x0001, 5, 3));
    ASSERT_TRUE(s.SetWeight(250));
    OpenDevice d(kScaleA);
    ScaleData got = {};
    ASSERT_EQ(d.control.Read(d.handle, &got), 8);
    // SetWeight replaces the value and clears the flags, but the type stays: {3, 0x0001, 5}
    // becomes {3, 0, 250}.
    EXPECT_TRUE(same(got, ScaleData{3, 0, 250}));
}

TEST_F(Read, ScriptedRecordsComeFirstInOrder) {
    simclient::Scale s(kScaleA);
    ASSERT_TRUE(s.SetWeight(500));
    const std::vector<ScaleData> script = {{1, 0x0001, 480}, {1, 0x0001, 495}, {1, 0, 0}, {2, 0, 501}};
    ASSERT_TRUE(s.PushScript(script));
    ASSERT_TRUE(s.PushScript({{1, SCALE_FLAG_OVERWEIGHT, 1}}));  // appended
    OpenDevice d(kScaleA);
    ASSERT_GT(d.handle, 0);
    // Seven reads are expected: four from the first push, one from the second, then the standing
    // weight of 500 twice, which shows that reading doesn't use it up.
    std::vector<ScaleData> expected = script;
    expected.push_back({1, SCALE_FLAG_OVERWEIGHT, 1});
    expected.push_back({1, 0, 500});
    expected.push_back({1, 0, 500});
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        ScaleData got = {};
        ASSERT_EQ(d.control.Read(d.handle, &got), 8);
        EXPECT_TRUE(same(got, expected[i])) << got.Type << " " << got.Flags << " " << got.Value;
    }
    simclient::DeviceStatus st;
    ASSERT_TRUE(s.Status(&st));
    EXPECT_TRUE(st.script.empty());
    // Scripted and standing reads both count, so the total is 7.
    EXPECT_EQ(st.reads, expected.size());
}

TEST_F(Read, ScriptCanBeClearedAndIsBounded) {
    simclient::Scale s(kScaleA);
    // 64 records fill the queue exactly, so the single one after them is refused.
    ASSERT_TRUE(s.PushScript(std::vector<ScaleData>(64, ScaleData{1, 0, 9})));
    EXPECT_FALSE(s.PushScript({{1, 0, 10}})) << "a full queue refuses more";
    // Without clearing, the read below would give the scripted 9 instead of 77.
    ASSERT_TRUE(s.ClearScript());
    ASSERT_TRUE(s.SetWeight(77));
    OpenDevice d(kScaleA);
    ScaleData got = {};
    ASSERT_EQ(d.control.Read(d.handle, &got), 8);
    EXPECT_EQ(got.Value, 77);
}

TEST_F(Read, ReadsThatPlaceNothing) {
    struct Case {
        const char* name;
        // The case gets the device and the buffer and makes the call itself, so it can pass a
        // wrong handle, length or pointer.
        std::function<long(OpenDevice&, ScaleData*)> read;
        long error;
    };
    const Case cases[] = {
        {"offline scale",
         [](OpenDevice& d, ScaleData* r) { simclient::Scale(kScaleA).SetOnline(false, false); return d.control.Read(d.handle, r); },
         POS_ERR_OFFLINE},
        {"unknown handle", [](OpenDevice& d, ScaleData* r) { return d.control.Read(d.handle + 1, r); }, DEVCTL_ERR_BAD_HANDLE},
        {"short buffer", [](OpenDevice& d, ScaleData* r) { return d.control.Read(d.handle, r, 4); }, DEVCTL_ERR_BAD_BUFFER},
        {"no buffer", [](OpenDevice& d, ScaleData*) { return d.control.Read(d.handle, nullptr); }, DEVCTL_ERR_BAD_BUFFER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The first case leaves the scale offline, and opening it in that state would fail, so the
        // reset comes before OpenDevice.
        ASSERT_TRUE(simclient::Scale(kScaleA).Reset());
        // A real weight is waiting, so a read that did place something would replace the filler
        // with 1000.
        ASSERT_TRUE(simclient::Scale(kScaleA).SetWeight(1000));
        OpenDevice d(kScaleA);
        ASSERT_GT(d.handle, 0);
        ScaleData got = {0xEEEE, 0xEEEE, 0x0EEEEEEE};
        // Failure is 0 here, not a negative number, so a caller needs Errno to learn the cause.
        EXPECT_EQ(k.read(d, &got), 0);
        EXPECT_EQ(got.Value, 0x0EEEEEEE) << "the buffer is left alone";
        EXPECT_EQ(d.control.Errno(), k.error);
    }
}
}  // namespace
