// The read rule: every record as the serial device control and the
// simulated scale send it, against the rules of each kind of read and the
// live-weight state. The records come first as the serial control places
// them (its decoders give motion, over capacity, under zero and zeroing with
// Value 0, a stable weight with Flags 0, pound readings in thousandths with
// SCALE_FLAG_THOUSANDTHS, and a CAS scale's NAK as SCALE_FLAG_NOT_READY),
// then the forms only the simulated scale or an older control sends
// (hundredths of a pound, values beside the state bits, settled negatives).
#include "weighing/readrule.h"
#include "platform/opos.h"
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr long kKg = SCAL_WU_KILOGRAM;
constexpr long kLb = SCAL_WU_POUND;
constexpr long kNoRecord = 0;  // PosRead placed nothing
constexpr long kRecord = sizeof(ScaleData);

// The rules of each column, and whether the poll is the read's last.
struct Column {
    const char* name;
    ReadRules rules;
    bool last;
};

ReadRules Rules(UposLevel level, bool async, long timeout, bool zeroValid = false, bool varn = false) {
    ReadRules r;
    r.level = level;
    r.async = async;
    r.timeout = timeout;
    r.zeroValid = zeroValid;
    r.varnCompatible = varn;
    return r;
}

const UposLevel k17 = UposLevel::Upos1_7;
const UposLevel k113 = UposLevel::Upos1_13;

const Column kColumns[] = {
    {"1.7 sync, polling", Rules(k17, false, 1000), false},
    {"1.7 sync, time up", Rules(k17, false, 1000), true},
    {"1.7 async, single shot", Rules(k17, true, 0), true},
    {"1.7 sync VarnCompatible, time up", Rules(k17, false, 1000, false, true), true},
    {"1.7 sync VarnCompatible, timeout 0", Rules(k17, false, 0, false, true), true},
    {"1.7 async VarnCompatible, single shot", Rules(k17, true, 0, false, true), true},
    {"1.13 sync, polling", Rules(k113, false, 1000), false},
    {"1.13 async ZeroValid, time up", Rules(k113, true, 1000, true), true},
};
constexpr std::size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

// "poll": not done; "w:N": weight N; "R/E": result R with extended E (an
// asynchronous read's error event, or a synchronous read that sets
// ResultCodeExtended); "R/-": ResultCodeExtended left as it was.
std::string Describe(const ReadVerdict& v, const ReadRules& rules) {
    if (!v.done) return "poll";
    if (v.result == OPOS_SUCCESS) return "w:" + std::to_string(v.weight);
    const bool extended = rules.async || v.setsExtended;
    return std::to_string(v.result) + "/" + (extended ? std::to_string(v.extended) : "-");
}

// "s:N" the weight-status event, with " w:N" its live weight when stable.
std::string DescribeLive(const ScaleData& record, long unit) {
    long live = -1;
    const long status = WeightStatusOf(record, unit, &live);
    std::string s = "s:" + std::to_string(status);
    if (status == SCAL_SUE_STABLE_WEIGHT) s += " w:" + std::to_string(live);
    else if (live != 0) s += " live " + std::to_string(live) + "?";
    return s;
}

struct Row {
    const char* what;
    long bytes;
    ScaleData record;
    long unit;
    const char* expected[kColumnCount];
    const char* live;  // nullptr: no record to show
};

TEST(ReadRule, RecordsAsDevicesSendThemUnderEachReadsRules) {
    const Row rows[] = {
        // --- as the serial control sends them
        {"serial: 1.250 kg", kRecord, {1, 0, 1250}, kKg,
         {"w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250"}, "s:11 w:1250"},
        {"serial: 1.235 lb in thousandths", kRecord, {1, SCALE_FLAG_THOUSANDTHS, 1235}, kLb,
         {"w:1235", "w:1235", "w:1235", "w:1235", "w:1235", "w:1235", "w:1235", "w:1235"}, "s:11 w:1235"},
        {"serial: 0.005 lb in thousandths", kRecord, {1, SCALE_FLAG_THOUSANDTHS, 5}, kLb,
         {"w:5", "w:5", "w:5", "w:5", "w:5", "w:5", "w:5", "w:5"}, "s:11 w:5"},
        {"serial: in motion", kRecord, {1, SCALE_FLAG_MOTION, 0}, kKg,
         {"poll", "112/-", "112/0", "111/1", "112/1", "112/0", "poll", "112/0"}, "s:12"},
        {"serial: in motion, pound entry", kRecord, {1, SCALE_FLAG_MOTION | SCALE_FLAG_THOUSANDTHS, 0}, kLb,
         {"poll", "112/-", "112/0", "111/1", "112/1", "112/0", "poll", "112/0"}, "s:12"},
        {"serial: over capacity", kRecord, {1, SCALE_FLAG_OVERWEIGHT, 0}, kKg,
         {"114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201"}, "s:14"},
        {"serial: over capacity, pound entry", kRecord, {1, SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_THOUSANDTHS, 0}, kLb,
         {"114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201"}, "s:14"},
        {"serial: under zero", kRecord, {1, SCALE_FLAG_UNDER_ZERO, 0}, kKg,
         {"poll", "112/-", "112/0", "111/2", "112/2", "112/0", "114/202", "114/202"}, "s:16"},
        {"serial: stable zero", kRecord, {1, 0, 0}, kKg,
         {"poll", "112/-", "112/0", "w:0", "w:0", "w:0", "poll", "w:0"}, "s:13"},
        {"serial: stable zero, pound entry", kRecord, {1, SCALE_FLAG_THOUSANDTHS, 0}, kLb,
         {"poll", "112/-", "112/0", "w:0", "w:0", "w:0", "poll", "w:0"}, "s:13"},
        {"serial: zeroing after a zero request", kRecord, {1, SCALE_FLAG_ZEROING, 0}, kKg,
         {"111/2", "111/2", "111/0", "111/2", "111/2", "111/0", "111/2", "111/0"}, "s:15"},
        {"serial: a CAS scale not ready (NAK)", kRecord, {1, SCALE_FLAG_NOT_READY, 0}, kKg,
         {"poll", "112/-", "112/0", "111/16", "112/16", "112/0", "poll", "112/0"}, "s:15"},
        {"serial: no reply (nothing placed)", kNoRecord, {0, 0, 0}, kKg,
         {"111/-", "111/-", "112/0", "111/-", "111/-", "112/0", "111/-", "112/0"}, nullptr},
        // --- as the simulated scale, or a control without thousandths, sends them
        {"hundredths: 12.50 lb", kRecord, {1, 0, 1250}, kLb,
         {"w:12500", "w:12500", "w:12500", "w:12500", "w:12500", "w:12500", "w:12500", "w:12500"}, "s:11 w:12500"},
        {"hundredths: 1.24 lb", kRecord, {1, 0, 124}, kLb,
         {"w:1240", "w:1240", "w:1240", "w:1240", "w:1240", "w:1240", "w:1240", "w:1240"}, "s:11 w:1240"},
        {"hundredths: the largest that fits", kRecord, {1, 0, 214748364}, kLb,
         {"w:2147483640", "w:2147483640", "w:2147483640", "w:2147483640", "w:2147483640", "w:2147483640",
          "w:2147483640", "w:2147483640"},
         "s:11 w:2147483640"},
        {"hundredths: beyond the application's 32 bits", kRecord, {1, 0, 214748365}, kLb,
         {"114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201"}, "s:14"},
        {"simulated: settled -5 g", kRecord, {1, 0, -5}, kKg,
         {"w:-5", "w:-5", "w:-5", "w:-5", "w:-5", "w:-5", "114/202", "114/202"}, "s:16"},
        {"simulated: settled -0.05 lb in hundredths", kRecord, {1, 0, -5}, kLb,
         {"w:-50", "w:-50", "w:-50", "w:-50", "w:-50", "w:-50", "114/202", "114/202"}, "s:16"},
        {"simulated: over capacity with a value", kRecord, {1, SCALE_FLAG_OVERWEIGHT, 500}, kKg,
         {"114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201"}, "s:14"},
        {"simulated: over capacity and zeroing", kRecord, {1, SCALE_FLAG_OVERWEIGHT | SCALE_FLAG_ZEROING, 9}, kKg,
         {"114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201", "114/201"}, "s:14"},
        {"simulated: zeroing with a value", kRecord, {1, SCALE_FLAG_ZEROING, 5}, kKg,
         {"111/2", "111/2", "111/0", "111/2", "111/2", "111/0", "111/2", "111/0"}, "s:15"},
        {"simulated: zeroing and under zero", kRecord, {1, SCALE_FLAG_ZEROING | SCALE_FLAG_UNDER_ZERO, 0}, kKg,
         {"111/2", "111/2", "111/0", "111/2", "111/2", "111/0", "111/2", "111/0"}, "s:15"},
        {"simulated: in motion with a value", kRecord, {1, SCALE_FLAG_MOTION, 300}, kKg,
         {"poll", "112/-", "112/0", "111/1", "112/1", "112/0", "poll", "112/0"}, "s:12"},
        {"simulated: under zero beats motion", kRecord, {1, SCALE_FLAG_UNDER_ZERO | SCALE_FLAG_MOTION, 0}, kKg,
         {"poll", "112/-", "112/0", "111/3", "112/3", "112/0", "114/202", "114/202"}, "s:16"},
        {"simulated: a bit this service does not know", kRecord, {1, 0x0040, 500}, kKg,
         {"poll", "112/-", "112/0", "111/64", "112/64", "112/0", "poll", "112/0"}, "s:12"},
        {"simulated: thousandths on a kilogram entry", kRecord, {1, SCALE_FLAG_THOUSANDTHS, 1250}, kKg,
         {"w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250", "w:1250"}, "s:11 w:1250"},
        {"simulated: 7 bytes", 7, {1, 0, 1250}, kKg,
         {"111/-", "111/-", "112/0", "111/-", "111/-", "112/0", "111/-", "112/0"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            ReadRules rules = kColumns[i].rules;
            rules.weightUnit = row.unit;
            EXPECT_EQ(row.expected[i], Describe(JudgePoll(row.bytes, row.record, rules, kColumns[i].last), rules))
                << kColumns[i].name;
        }
        if (row.live) {
            EXPECT_EQ(row.live, DescribeLive(row.record, row.unit)) << "live weight";
        }
    }
}

// A priced read of a checkout scale, as the device control hands over the
// Dialog records: record 02 as a 40-byte read with the net weight; record
// 09's statuses as state bits with Value 0 (20 and 22 motion, 21 the same
// weight, 30 below the minimum weight, 31 under zero, 32 over capacity, 00
// after a NAK not ready); the statuses 10-13, 01 and 02 and the checksum
// dialogue as failed reads with the device's number.
TEST(ReadRule, PricedReadsEndOnTheCheckoutScalesRefusals) {
    constexpr long kPriced = sizeof(ScalePricedRead);
    auto priced = [](UposLevel level, bool async, long timeout) {
        ReadRules r = Rules(level, async, timeout);
        r.priced = true;
        return r;
    };
    const Column columns[] = {
        {"1.7 sync, polling", priced(k17, false, 1000), false},
        {"1.7 sync, time up", priced(k17, false, 1000), true},
        {"1.14 sync, polling", priced(UposLevel::Upos1_14, false, 1000), false},
        {"1.14 async, time up", priced(UposLevel::Upos1_14, true, 1000), true},
    };
    const struct {
        const char* what;
        long bytes;
        ScaleData record;
        long posErrno;
        long unit;
        const char* expected[4];
    } rows[] = {
        {"record 02: 1.234 kg", kPriced, {2, 0, 1234}, 0, kKg, {"w:1234", "w:1234", "w:1234", "w:1234"}},
        {"record 02: 1.235 lb", kPriced, {2, SCALE_FLAG_THOUSANDTHS, 1235}, 0, kLb,
         {"w:1235", "w:1235", "w:1235", "w:1235"}},
        {"record 02 read as 8 bytes", kRecord, {2, 0, 1234}, 0, kKg, {"w:1234", "w:1234", "w:1234", "w:1234"}},
        {"status 20/22: in motion", kPriced, {9, SCALE_FLAG_MOTION, 0}, 0, kKg, {"poll", "112/-", "poll", "112/0"}},
        {"status 00 after a NAK: not ready", kPriced, {9, SCALE_FLAG_NOT_READY, 0}, 0, kKg,
         {"poll", "112/-", "poll", "112/0"}},
        {"status 21: the same weight", kPriced, {9, SCALE_FLAG_SAME_WEIGHT, 0}, 0, kKg,
         {"114/203", "114/203", "114/203", "114/203"}},
        {"status 30: below the minimum weight", kPriced, {9, SCALE_FLAG_UNDERWEIGHT, 0}, 0, kKg,
         {"114/204", "114/204", "114/204", "114/204"}},
        {"status 31: under zero, at every level", kPriced, {9, SCALE_FLAG_UNDER_ZERO, 0}, 0, kKg,
         {"114/202", "114/202", "114/202", "114/202"}},
        {"status 32: over capacity", kPriced, {9, SCALE_FLAG_OVERWEIGHT, 0}, 0, kKg,
         {"114/201", "114/201", "114/201", "114/201"}},
        {"status 10: record unknown", kNoRecord, {}, 940, kKg, {"106/940", "106/940", "106/940", "106/940"}},
        {"status 11: unit price refused", kNoRecord, {}, 941, kKg, {"106/941", "106/941", "106/941", "106/941"}},
        {"status 12: tare refused", kNoRecord, {}, 942, kKg, {"106/942", "106/942", "106/942", "106/942"}},
        {"status 01: the scale's error", kNoRecord, {}, 944, kKg, {"111/944", "111/944", "111/944", "111/944"}},
        {"status 02: parity or overflow", kNoRecord, {}, 945, kKg, {"111/945", "111/945", "111/945", "111/945"}},
        {"checksum dialogue: no polynomial", kNoRecord, {}, 946, kKg, {"111/946", "111/946", "111/946", "111/946"}},
        {"checksum dialogue: refused", kNoRecord, {}, 947, kKg, {"111/947", "111/947", "111/947", "111/947"}},
        {"no reply: a line failure", kNoRecord, {}, 920, kKg, {"111/-", "111/-", "111/-", "112/0"}},
        {"offline", kNoRecord, {}, 317, kKg, {"111/-", "111/-", "111/-", "112/0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (const Column& c : columns) {
            ReadRules rules = c.rules;
            rules.weightUnit = row.unit;
            EXPECT_EQ(row.expected[&c - columns],
                      Describe(JudgePoll(row.bytes, row.record, rules, c.last, row.posErrno), rules))
                << c.name;
        }
    }
    // The same bits and numbers on a scale that computes no price: unknown
    // bits keep polling, a failed read is a failed read.
    ReadRules plain = Rules(k17, false, 1000);
    plain.weightUnit = kKg;
    EXPECT_EQ("poll", Describe(JudgePoll(kRecord, {1, SCALE_FLAG_SAME_WEIGHT, 0}, plain, false), plain));
    EXPECT_EQ("poll", Describe(JudgePoll(kRecord, {1, SCALE_FLAG_UNDER_ZERO, 0}, plain, false), plain));
    EXPECT_EQ("111/-", Describe(JudgePoll(kNoRecord, {}, plain, false, 941), plain));
    EXPECT_EQ("111/-", Describe(JudgePoll(sizeof(ScalePricedRead), {1, 0, 1234}, plain, false), plain));
}

// Where a read that polls ends: a weight, or an error state of the scale, at
// once; no weight yet only when its time is up, whatever state it shows.
TEST(ReadRule, NoWeightYetEndsOnlyWithTheLastPoll) {
    const ScaleData waiting[] = {{1, 0, 0},
                                 {1, SCALE_FLAG_MOTION, 0},
                                 {1, SCALE_FLAG_NOT_READY, 0},
                                 {1, SCALE_FLAG_UNDER_ZERO, 0},
                                 {1, SCALE_FLAG_MOTION | SCALE_FLAG_THOUSANDTHS, 0}};
    for (long timeout : {1L, 1000L, static_cast<long>(OPOS_FOREVER)}) {
        for (const ScaleData& r : waiting) {
            SCOPED_TRACE("timeout " + std::to_string(timeout) + ", Flags " + std::to_string(r.Flags));
            const ReadRules rules = Rules(k17, false, timeout);
            EXPECT_FALSE(JudgePoll(kRecord, r, rules, false).done);
            const ReadVerdict last = JudgePoll(kRecord, r, rules, true);
            EXPECT_TRUE(last.done);
            EXPECT_EQ(ReadEnd::NoWeight, last.end);
            EXPECT_EQ(OPOS_E_TIMEOUT, last.result);
            EXPECT_FALSE(last.setsExtended) << "a time-out leaves ResultCodeExtended";
        }
    }
}

}  // namespace
