// The device access driver and the attribute list: connecting to the
// control, the list built from the scale key, and the call contract as the
// simulated control's log records it.
#include "support/calllog.h"
#include "wire/names.h"
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace {

using simclient::LogEntry;

// Clears the simulator's missing-name mode however the test ends.
struct MissingName {
    explicit MissingName(const std::string& name) { EXPECT_TRUE(simclient::SetMissingName(name)) << name; }
    ~MissingName() { simclient::SetMissingName(""); }
};

// --- Connect -----------------------------------------------------------------

TEST(Connect, AControlLackingAnyOfTheNineNamesFailsTheOpenWith109) {
    const char* const names[] = {"PosClose",   "PosRead",  "PosWrite",      "PosTerm", "PosVersion",
                                 "PosErrno",   "PosInitialize", "PosOpen", "PosIOCtl"};
    for (const char* name : names) {
        SCOPED_TRACE(std::string("missing ") + name);
        SimScaleFixture f;
        CallLog log;
        {
            MissingName missing(name);
            EXPECT_EQ(OPOS_E_NOEXIST, f.Open());
        }
        EXPECT_EQ(OPOS_E_NOEXIST, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
        EXPECT_EQ(0, f.so().GetOpenResult()) << "OpenResult stays as it was";
        EXPECT_EQ(0u, log.Count("PosInitialize")) << "nothing is sent to a control lacking a name";
        EXPECT_EQ(0u, log.Count("PosTerm"));
        // Nothing is left behind: the same object opens once the name is back.
        EXPECT_EQ(0, f.Open());
        EXPECT_EQ(0, f.so().Close());
    }
}

TEST(Connect, LooksUpTheNineNamesInTheirFixedOrder) {
    SimScaleFixture f;
    CallLog log;
    ASSERT_EQ(0, f.Open());
    std::vector<std::string> looked;
    for (const LogEntry& e : log.Calls("GetIDsOfNames")) {
        EXPECT_EQ(1, e.length) << "one name per lookup: " << e.name;
        looked.push_back(e.name);
    }
    const std::vector<std::string> expected = {"PosClose",   "PosRead",  "PosWrite",      "PosTerm", "PosVersion",
                                               "PosErrno",   "PosInitialize", "PosOpen", "PosIOCtl"};
    EXPECT_EQ(expected, looked);
    EXPECT_EQ(0, f.so().Close());
}

// A failure of the dispatch mechanism itself reads as -1 for every call: no
// control attached, or one that refuses the identifiers.
TEST(Connect, DispatchFailuresReadAsMinusOne) {
    ScaleData record = {};
    long scratch = 0;
    PosAttribute list[6] = {};
    auto expectAllFail = [&](CPosAccess& d, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(-1, d.PosClose(1));
        EXPECT_EQ(-1, d.PosRead(1, &record, 8));
        EXPECT_EQ(-1, d.PosTerm(nullptr));
        EXPECT_EQ(-1, d.PosErrno());
        EXPECT_EQ(-1, d.PosInitialize(list, 6));
        EXPECT_EQ(-1, d.PosOpen("OrvoOposScaleSO", "PosScale", list, 6));
        EXPECT_EQ(-1, d.PosIOCtl(1, 301, &scratch, 0));
    };
    CPosAccess detached;
    expectAllFail(detached, "detached");
    // An object that answers none of the identifiers (all still unset).
    auto* other = new TestControlObject();
    CPosAccess refusing;
    refusing.AttachDispatch(other->GetIDispatch(), false);
    expectAllFail(refusing, "refusing");
    refusing.DetachDispatch();
    EXPECT_EQ(0u, other->m_calls.size());
    other->ExternalRelease();
    EXPECT_EQ(-1, detached.Connect("VARNOPOS.NoSuchControl.1"));
}

// --- BuildInitializeForm -----------------------------------------------------

constexpr long kUntouched = 0x5A5A5A5A;

struct Built {
    PosAttribute* list = nullptr;
    long count = kUntouched, slot = kUntouched, port = kUntouched, device = kUntouched;
    ~Built() { openattr::FreeList(list); }
};

void Build(const std::string& path, Built& b, uint32_t queue = 0x11223344, uint32_t window = 0x55667788) {
    b.list = openattr::BuildInitializeForm(path.c_str(), &b.count, queue, window, &b.slot, &b.port, &b.device,
                                           PIDXScal_RANGE_BASE);
}

TEST(OpenAttributes, TheExampleKeyGivesTheSixEntries) {
    ScaleKey key;
    key.Set("slotNumber", "1f");
    key.Set("portNumber", "2");
    key.Set("deviceNumber", "0");
    Built b;
    Build(key.path(), b);
    ASSERT_NE(nullptr, b.list);
    EXPECT_EQ(6, b.count);
    EXPECT_EQ(31, b.slot);
    EXPECT_EQ(2, b.port);
    EXPECT_EQ(0, b.device);
    const struct {
        const char* name;
        uint32_t value;
    } expected[] = {{"slotNumber", 31},          {"portNumber", 2},           {"deviceNumber", 0},
                    {"queueHandle", 0x11223344}, {"windowHandle", 0x55667788}, {"oposType", 9000}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_STREQ(expected[i].name, PosAttributeName(b.list[i]));
        EXPECT_EQ(expected[i].value, b.list[i].value);
        EXPECT_EQ(PosAddressValue(openattr::kNameTable[i]), b.list[i].name) << "points into the static table";
    }
}

TEST(OpenAttributes, ValueTextsAsTheyAreRead) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: stored as REG_DWORD dword
        DWORD dword;
        bool built;
        long number;
    } cases[] = {
        {"nine characters", "00000001f", 0, true, 31},
        {"ten characters count as missing", "000000001f", 0, false, 0},
        {"upper-case hex", "FF", 0, true, 255},
        {"text that is not hexadecimal reads as 0", "zz", 0, true, 0},
        {"empty text reads as 0", "", 0, true, 0},
        {"REG_DWORD is taken as its number", nullptr, 0x1f, true, 31},
        {"REG_DWORD zero", nullptr, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScaleKey key;
        key.Set("slotNumber", "1");
        key.Set("deviceNumber", "3");
        if (c.text)
            key.Set("portNumber", c.text);
        else
            key.SetDword("portNumber", c.dword);
        Built b;
        Build(key.path(), b);
        if (!c.built) {
            EXPECT_EQ(nullptr, b.list);
            EXPECT_EQ(1, b.slot) << "the value read before it is written";
            EXPECT_EQ(kUntouched, b.port);
            EXPECT_EQ(kUntouched, b.device);
            EXPECT_EQ(kUntouched, b.count);
            continue;
        }
        ASSERT_NE(nullptr, b.list);
        EXPECT_EQ(c.number, b.port);
        EXPECT_EQ(static_cast<uint32_t>(c.number), b.list[1].value);
        EXPECT_EQ(1, b.slot);
        EXPECT_EQ(3, b.device);
    }
}

TEST(OpenAttributes, MissingPortNumberWritesOnlyTheSlot) {
    ScaleKey key;
    key.Set("slotNumber", "7");
    key.Set("deviceNumber", "3");
    Built b;
    Build(key.path(), b);
    EXPECT_EQ(nullptr, b.list);
    EXPECT_EQ(7, b.slot);
    EXPECT_EQ(kUntouched, b.port);
    EXPECT_EQ(kUntouched, b.device);
    EXPECT_EQ(kUntouched, b.count);
}

TEST(OpenAttributes, MissingKeyTouchesNoOutParameter) {
    Built b;
    Build(std::string(kScaleKeyRoot) + "\\NoSuchScale", b);
    EXPECT_EQ(nullptr, b.list);
    EXPECT_EQ(kUntouched, b.count);
    EXPECT_EQ(kUntouched, b.slot);
    EXPECT_EQ(kUntouched, b.port);
    EXPECT_EQ(kUntouched, b.device);
}

TEST(OpenAttributes, TwoListsCarryIdenticalNameAddresses) {
    ScaleKey key;
    key.SetAddress(1, 2, 3);
    Built a, b;
    Build(key.path(), a, 1, 2);
    Build(key.path(), b, 3, 4);
    ASSERT_NE(nullptr, a.list);
    ASSERT_NE(nullptr, b.list);
    EXPECT_NE(a.list, b.list);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.list[i].name, b.list[i].name) << "entry " << i;
}

TEST(OpenAttributes, OpenFormAppendsWeightMode) {
    ScaleKey key;
    key.SetAddress(1, 2, 3);
    Built a;
    Build(key.path(), a);
    ASSERT_NE(nullptr, a.list);
    for (uint32_t mode : {0u, 1u}) {
        PosAttribute* open = openattr::BuildOpenForm(a.list, mode);
        ASSERT_NE(nullptr, open);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(a.list[i].name, open[i].name) << i;
            EXPECT_EQ(a.list[i].value, open[i].value) << i;
        }
        EXPECT_STREQ("weightMode", PosAttributeName(open[6]));
        EXPECT_EQ(mode, open[6].value);
        openattr::FreeList(open);
    }
}

// --- the call contract -------------------------------------------------------

const LogEntry* First(const std::vector<LogEntry>& v, const std::string& op, long request = 0) {
    for (const auto& e : v)
        if (e.op == op && (request == 0 || e.request == request)) return &e;
    return nullptr;
}

// Every PosErrno follows a failed PosInitialize, PosOpen or PosIOCtl at once,
// and every such failure is followed by a PosErrno.
void ExpectErrnoOnlyAfterFailures(const std::vector<LogEntry>& calls) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + " " + calls[i].op);
        if (calls[i].op == "PosErrno") {
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(IsFailedErrnoCall(calls[i - 1])) << "PosErrno after " << calls[i - 1].op;
            EXPECT_EQ(calls[i - 1].tid, calls[i].tid) << "asked by the thread whose call failed";
        }
        if (IsFailedErrnoCall(calls[i])) {
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ("PosErrno", calls[i + 1].op);
        }
    }
}

class CallContract : public testing::TestWithParam<bool> {};

TEST_P(CallContract, OneCycleInOrder) {
    const bool kilogram = GetParam();
    SimScaleFixture f;
    if (kilogram) f.key().Set("weightMode", "1");
    CallLog log;
    ASSERT_TRUE(f.OpenClaimEnable());
    f.sim().SetWeight(42);
    long weight = 0;
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(kilogram ? 42 : 420, weight);
    EXPECT_EQ(0, f.so().ZeroScale());
    EXPECT_EQ(0, f.so().Release());
    EXPECT_EQ(0, f.so().Close());

    // The price caps are asked once the device is open; the simulated scale
    // computes no price and refuses them (905), which PosErrno reads.
    EXPECT_EQ("PosInitialize PosOpen PosIOCtl:6110 PosErrno PosIOCtl:301 PosRead PosIOCtl:6101 PosIOCtl:304 PosClose "
              "PosTerm",
              log.Sequence());
    const auto calls = log.Calls();
    const LogEntry* init = First(calls, "PosInitialize");
    const LogEntry* open = First(calls, "PosOpen");
    const LogEntry* term = First(calls, "PosTerm");
    const LogEntry* close = First(calls, "PosClose");
    ASSERT_TRUE(init && open && term && close);

    EXPECT_EQ(6, init->length);
    ASSERT_EQ(6u, init->attributes.size());
    const char* const names[] = {"slotNumber", "portNumber", "deviceNumber", "queueHandle", "windowHandle", "oposType"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(names[i], init->attributes[i].name) << i;
    EXPECT_EQ(f.address().slot, init->attributes[0].value);
    EXPECT_EQ(f.address().port, init->attributes[1].value);
    EXPECT_EQ(f.address().device, init->attributes[2].value);
    EXPECT_EQ(PosAddressValue(f.so().get()), init->attributes[3].value) << "queueHandle is the object's dispatch";
    EXPECT_NE(0u, init->attributes[4].value) << "windowHandle";
    EXPECT_EQ(9000u, init->attributes[5].value);

    EXPECT_EQ("OrvoOposScaleSO", open->name);
    EXPECT_EQ("PosScale", open->second);
    EXPECT_EQ(7, open->length);
    ASSERT_EQ(7u, open->attributes.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(init->attributes[i].name, open->attributes[i].name) << i;
        EXPECT_EQ(init->attributes[i].value, open->attributes[i].value) << i;
    }
    EXPECT_EQ("weightMode", open->attributes[6].name);
    EXPECT_EQ(kilogram ? 1u : 0u, open->attributes[6].value);
    EXPECT_NE(init->buffer, open->buffer) << "PosOpen gets a list of its own";
    ASSERT_GT(open->result, 0);

    for (const LogEntry& e : calls) {
        SCOPED_TRACE(e.op + " " + std::to_string(e.request));
        if (e.op == "PosIOCtl" && e.request == POS_IOCTL_PRICE_CAPS) {
            EXPECT_EQ(open->result, e.handle);
            EXPECT_EQ(static_cast<long>(sizeof(ScalePriceCaps)), e.length);
            EXPECT_NE(0u, e.buffer);
            EXPECT_EQ(-1, e.result);
        } else if (e.op == "PosIOCtl") {
            EXPECT_EQ(open->result, e.handle);
            EXPECT_EQ(0, e.length);
            EXPECT_NE(0u, e.buffer) << "a scratch word";
            EXPECT_EQ(0, e.result);
        }
        if (e.op == "PosRead") {
            EXPECT_EQ(open->result, e.handle);
            EXPECT_EQ(8, e.length);
        }
        if (e.op != "PosInitialize" && e.op != "PosTerm" && e.op != "PosErrno") {
            EXPECT_EQ(1, e.initList) << "initialisation list intact";
        }
    }
    EXPECT_EQ(open->result, close->handle);
    EXPECT_EQ(init->attributes[3].value, term->pointer) << "PosTerm gets the queueHandle object";
    EXPECT_EQ(1u, log.Count("PosErrno")) << "only the price caps' refusal";
}

INSTANTIATE_TEST_SUITE_P(WeightMode, CallContract, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Kilogram" : "Pound"; });

TEST(CallContractFailures, PosErrnoFollowsOnlyFailedCalls) {
    SimScaleFixture f;
    CallLog log;
    // Failures of every kind during one cycle; PosRead's is not one to ask
    // PosErrno about.
    ASSERT_TRUE(f.sim().Inject(simclient::Op::IOCtl, -1, POS_ERR_ALREADY_ACQUIRED, simclient::Repeat::Once, 301));
    ASSERT_TRUE(f.OpenClaimEnable());
    EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCodeExtended)) << "314 counts as acquired";
    ASSERT_TRUE(f.sim().Inject(simclient::Op::IOCtl, -1, 555, simclient::Repeat::Once, 6101));
    EXPECT_EQ(OPOS_E_FAILURE, f.so().ZeroScale());
    EXPECT_EQ(555, f.so().GetNumber(PIDX_ResultCodeExtended));
    ASSERT_TRUE(f.sim().Inject(simclient::Op::Read, -1, 777, simclient::Repeat::Once));
    long weight = 0;
    EXPECT_EQ(OPOS_E_FAILURE, f.so().ReadWeight(&weight, 1000));
    ASSERT_TRUE(f.sim().Inject(simclient::Op::Close, -1, 778, simclient::Repeat::Once));
    ASSERT_TRUE(f.sim().Inject(simclient::Op::IOCtl, -1, 556, simclient::Repeat::Once, 304));
    EXPECT_EQ(0, f.so().Release()) << "a failed release request still releases";
    EXPECT_EQ(556, f.so().GetNumber(PIDX_ResultCodeExtended));
    EXPECT_EQ(0, f.so().Close()) << "PosClose's result is not looked at";

    // Open failures: PosInitialize and PosOpen.
    ASSERT_TRUE(f.sim().Inject(simclient::Op::Initialize, -1, 4711, simclient::Repeat::Once));
    EXPECT_EQ(OPOS_E_EXTENDED, f.Open());
    ASSERT_TRUE(f.sim().Inject(simclient::Op::Open, -1, 4712, simclient::Repeat::Once));
    EXPECT_EQ(OPOS_E_NOSERVICE, f.Open());

    const auto calls = log.Calls();
    ExpectErrnoOnlyAfterFailures(calls);
    EXPECT_EQ(
        "PosInitialize PosOpen PosIOCtl:6110 PosErrno PosIOCtl:301 PosErrno PosIOCtl:6101 PosErrno PosRead PosIOCtl:304 "
        "PosErrno PosClose PosTerm PosInitialize PosErrno PosInitialize PosOpen PosErrno PosTerm",
        log.Sequence());
}

TEST(CallContractFailures, HandleZeroCountsAsOpenedButNotAsADevice) {
    SimScaleFixture f;
    ASSERT_TRUE(f.sim().Inject(simclient::Op::Open, 0, 0, simclient::Repeat::Once));
    CallLog log;
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(OPOS_E_ILLEGAL, f.so().Claim(0)) << "no device to acquire";
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCodeExtended));
    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ("PosInitialize PosOpen PosTerm", log.Sequence()) << "no request, no PosClose for handle 0";
}

TEST(CallContractFailures, AFailedRequestReadsItsOwnErrnoWhileTheWeighingThreadPolls) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    CallLog log;
    long weight = 0;
    ASSERT_EQ(0, f.so().ReadWeight(&weight, -1));  // polls until told otherwise
    ASSERT_TRUE(plat::PumpUntil([&] { return log.Count("PosRead") >= 1; }, 5000));
    ASSERT_TRUE(f.sim().Inject(simclient::Op::IOCtl, -1, 555, simclient::Repeat::UntilCleared, 6101));
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(OPOS_E_FAILURE, f.so().ZeroScale()) << i;
        EXPECT_EQ(555, f.so().GetNumber(PIDX_ResultCodeExtended)) << i;
        plat::PumpFor(20);
    }
    f.sim().ClearFailures();
    EXPECT_EQ(0, f.so().Close());
    const auto calls = log.Calls();
    EXPECT_GE(log.Count("PosRead"), 2u);
    ExpectErrnoOnlyAfterFailures(calls);
    std::set<uint32_t> threads;
    for (const auto& e : calls) threads.insert(e.tid);
    EXPECT_GE(threads.size(), 2u) << "calls came from two threads";
}

TEST(CallContractFailures, ReadByteCountOtherThanEightFailsWithExtendedUnchanged) {
    for (long count : {7L, 9L, 0L, -1L}) {
        SCOPED_TRACE("PosRead returns " + std::to_string(count));
        SimScaleFixture f;
        ASSERT_TRUE(f.OpenClaimEnable());
        f.sim().SetWeight(5);
        // A known extended code first (a failed zero request).
        ASSERT_TRUE(f.sim().Inject(simclient::Op::IOCtl, -1, 555, simclient::Repeat::Once, 6101));
        EXPECT_EQ(OPOS_E_FAILURE, f.so().ZeroScale());
        f.sim().SetWeight(5);
        CallLog log;
        ASSERT_TRUE(f.sim().Inject(simclient::Op::Read, count, 0, simclient::Repeat::Once));
        long weight = -3;
        EXPECT_EQ(OPOS_E_FAILURE, f.so().ReadWeight(&weight, 1000));
        EXPECT_EQ(-3, weight) << "no weight is written";
        EXPECT_EQ(OPOS_E_FAILURE, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(555, f.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(1u, log.Count("PosRead")) << "no retry";
        EXPECT_EQ(0u, log.Count("PosErrno"));
    }
}

}  // namespace
