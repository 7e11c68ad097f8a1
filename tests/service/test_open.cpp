// Opening and closing the service: every failure of OpenService, the scale
// key's options, and Close while claimed or offline.
#include "support/calllog.h"
#include "support/childproc.h"
#include "support/simscale.h"
#include <gtest/gtest.h>
#include <functional>

namespace {

using simclient::Op;
using simclient::Repeat;

struct MissingName {
    explicit MissingName(const std::string& name) { EXPECT_TRUE(simclient::SetMissingName(name)); }
    ~MissingName() { simclient::SetMissingName(""); }
};

// After a failed open the same object opens a good key, claims, and the
// claim lock is free again after it lets go.
void ExpectCleanReopen(SimScaleFixture& f) {
    ASSERT_EQ(0, f.Open()) << "a good open after the failure";
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(0, f.so().Claim(0)) << "the claim lock is usable";
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    f.sim().SetWeight(3);
    long weight = 0;
    EXPECT_EQ(0, f.so().ReadWeight(&weight, 1000));
    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
}

TEST(OpenFailures, EachFailureTellsWhyAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(SimScaleFixture&)> arrange;
        std::function<void()> undo;
        const char* missingCallback;  // the Control Object lacks this name
        long rc, openResult, extended;  // -1: unchanged (0 on a fresh object)
        bool term;  // PosTerm sent on the way out
        bool close; // PosClose sent on the way out
        bool noKey = false;  // open a device name that has no scale key
    };
    std::unique_ptr<MissingName> missing;
    const Case cases[] = {
        {"missing scale key", nullptr, nullptr, "", OPOS_E_NOEXIST, OPOS_ORS_CONFIG, -1, false, false, true},
        {"missing deviceNumber", [](SimScaleFixture& f) { f.key().Remove("deviceNumber"); }, nullptr, "",
         OPOS_E_NOEXIST, OPOS_ORS_CONFIG, -1, false, false},
        {"control lacks PosIOCtl", [&](SimScaleFixture&) { missing.reset(new MissingName("PosIOCtl")); },
         [&] { missing.reset(); }, "", OPOS_E_NOEXIST, -1, -1, false, false},
        {"PosInitialize fails", [](SimScaleFixture& f) { f.sim().Inject(Op::Initialize, -1, 4711, Repeat::Once); },
         nullptr, "", OPOS_E_EXTENDED, OPOS_ORS_NOPORT, 4711, false, false},
        {"PosOpen fails offline", [](SimScaleFixture& f) { f.sim().Inject(Op::Open, -1, 317, Repeat::Once); }, nullptr,
         "", OPOS_E_OFFLINE, OPOS_ORS_NOPORT, 317, true, false},
        {"PosOpen fails otherwise", [](SimScaleFixture& f) { f.sim().Inject(Op::Open, -1, 4712, Repeat::Once); },
         nullptr, "", OPOS_E_NOSERVICE, OPOS_ORS_NOPORT, 4712, true, false},
        {"device offline at open", [](SimScaleFixture& f) { f.sim().SetOnline(false, false); },
         nullptr, "", OPOS_E_OFFLINE, OPOS_ORS_NOPORT, 317, true, false},
        {"no Control Object", nullptr, nullptr, "-", OPOS_E_NOSERVICE, -1, -1, true, true},
        {"no SOData", nullptr, nullptr, "SOData", OPOS_E_NOSERVICE, -1, -1, true, true},
        {"no SODirectIO", nullptr, nullptr, "SODirectIO", OPOS_E_NOSERVICE, -1, -1, true, true},
        {"no SOError", nullptr, nullptr, "SOError", OPOS_E_NOSERVICE, -1, -1, true, true},
        {"no SOStatusUpdate", nullptr, nullptr, "SOStatusUpdate", OPOS_E_NOSERVICE, -1, -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimScaleFixture f;
        ASSERT_HRESULT_SUCCEEDED(f.so().Create());
        if (c.arrange) c.arrange(f);
        CallLog log;
        long rc;
        if (c.noKey) {
            rc = f.so().Open(f.key().name() + "_nokey", f.co().GetIDispatch());
        } else if (std::string(c.missingCallback) == "-") {
            rc = f.so().Open(f.key().name(), nullptr);
        } else if (*c.missingCallback) {
            auto* co = new TestControlObject(c.missingCallback);
            rc = f.so().Open(f.key().name(), co->GetIDispatch());
            co->ExternalRelease();
        } else {
            rc = f.Open();
        }
        if (c.undo) c.undo();
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.rc, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
        EXPECT_EQ(c.openResult == -1 ? 0 : c.openResult, f.so().GetOpenResult());
        EXPECT_EQ(c.extended == -1 ? 0 : c.extended, f.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(L"[Error]", f.so().GetString(PIDX_CheckHealthText));
        EXPECT_EQ(c.term ? 1u : 0u, log.Count("PosTerm"));
        EXPECT_EQ(c.close ? 1u : 0u, log.Count("PosClose"));
        simclient::DeviceStatus s;
        ASSERT_TRUE(f.sim().Status(&s));
        EXPECT_TRUE(s.opens.empty()) << "no device handle stays open";
        EXPECT_EQ(OPOS_E_CLOSED, f.so().Close()) << "nothing to close";
        f.sim().SetOnline(true, false);
        f.key().SetAddress(f.address().slot, f.address().port, f.address().device);
        ExpectCleanReopen(f);
    }
}

// With an object of this process its members show what is left.
struct ScaleDeleter {
    void operator()(CScale* s) const { s->ExternalRelease(); }
};

void ExpectNothingHeld(CScale& s) {
    EXPECT_EQ(nullptr, s.Device().OpenAttributes()) << "attribute list freed";
    EXPECT_EQ(nullptr, s.Events().Window()) << "window gone";
    EXPECT_EQ(nullptr, s.Events().WindowHandle());
    EXPECT_FALSE(s.Weighing().Thread()) << "weighing thread";
    EXPECT_FALSE(s.Weighing().ReadThreadSlot().Thread()) << "reading thread";
    EXPECT_FALSE(s.Events().Thread()) << "event thread";
    EXPECT_FALSE(s.ClaimLock().HoldsKernelObjects()) << "claim lock closed";
    EXPECT_FALSE(s.Weighing().HoldsKernelObjects()) << "request queue and its events closed";
    EXPECT_FALSE(s.Events().HoldsKernelObjects()) << "event thread's conditions closed";
    const HANDLE handles[] = {s.ErrorResponseEventForTest(),
                              s.StopEvent()};
    for (std::size_t i = 0; i < std::size(handles); ++i) EXPECT_EQ(nullptr, handles[i]) << "kernel object " << i;
    EXPECT_FALSE(s.Device().Connected()) << "control released";
    EXPECT_EQ(nullptr, s.Events().ControlObject().get()) << "Control Object detached";
    EXPECT_EQ(0, s.Device().Handle());
    EXPECT_TRUE(s.Weighing().QueueEmpty());
}

TEST(OpenFailures, AFailedOpenHoldsNothing) {
    struct Case {
        const char* what;
        Op op;       // injected failure
        long error;  // 0: remove deviceNumber instead
    } cases[] = {{"missing value", Op::Read, 0}, {"PosInitialize", Op::Initialize, 4711}, {"PosOpen", Op::Open, 4712}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimScaleFixture f;
        std::unique_ptr<CScale, ScaleDeleter> s(new CScale());
        if (c.error)
            f.sim().Inject(c.op, -1, c.error, Repeat::Once);
        else
            f.key().Remove("deviceNumber");
        EXPECT_NE(0, s->OpenService("Scale", f.key().name(), f.co().GetIDispatch()));
        ExpectNothingHeld(*s);
        f.key().SetAddress(f.address().slot, f.address().port, f.address().device);
        EXPECT_EQ(0, s->OpenService("Scale", f.key().name(), f.co().GetIDispatch()));
        EXPECT_NE(nullptr, s->Device().OpenAttributes());
        EXPECT_EQ(0, s->Close());
        ExpectNothingHeld(*s);
        EXPECT_EQ(OPOS_E_CLOSED, s->Close());
        ExpectNothingHeld(*s);
    }
    // The same for a Control Object without its callbacks, and for Close
    // while claimed and enabled.
    SimScaleFixture f;
    std::unique_ptr<CScale, ScaleDeleter> s(new CScale());
    auto* co = new TestControlObject("SOError");
    EXPECT_EQ(OPOS_E_NOSERVICE, s->OpenService("Scale", f.key().name(), co->GetIDispatch()));
    co->ExternalRelease();
    ExpectNothingHeld(*s);
    EXPECT_EQ(0, s->OpenService("Scale", f.key().name(), f.co().GetIDispatch()));
    EXPECT_EQ(0, s->Claim(0));
    EXPECT_EQ(0, s->DoDeviceEnabled(1));
    EXPECT_EQ(0, s->Close());
    ExpectNothingHeld(*s);
}

TEST(OpenFailures, ASecondOpenOnAnOpenServiceIsRefused) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    CallLog log;
    EXPECT_EQ(OPOS_E_ILLEGAL, f.Open());
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ("", log.Sequence()) << "no device call";
    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ(OPOS_E_CLOSED, f.so().Close()) << "a second Close touches nothing";
    EXPECT_EQ(OPOS_E_CLOSED, f.so().GetNumber(PIDX_ResultCode));
}

TEST(OpenSuccess, LeavesTheServiceIdle) {
    SimScaleFixture f;
    ASSERT_EQ(0, f.Open());
    EXPECT_EQ(OPOS_S_IDLE, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_ResultCode));
    EXPECT_EQ(L"[Error]", f.so().GetString(PIDX_CheckHealthText));
    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ(L"", f.so().GetString(PIDX_CheckHealthText));
}

// --- options of the scale key --------------------------------------------------

TEST(OpenOptions, WeightMode) {
    struct Case {
        const char* text;  // nullptr: absent
        long maximum, unit;
        uint32_t attribute;
    } cases[] = {
        {"1", 15000, SCAL_WU_KILOGRAM, 1}, {nullptr, 30000, SCAL_WU_POUND, 0}, {"0", 30000, SCAL_WU_POUND, 0},
        {"2", 30000, SCAL_WU_POUND, 0},    {"01", 30000, SCAL_WU_POUND, 0},    {"1 ", 30000, SCAL_WU_POUND, 0},
        {"1000000000", 30000, SCAL_WU_POUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("weightMode ") + (c.text ? "'" + std::string(c.text) + "'" : "absent"));
        SimScaleFixture f;
        if (c.text) f.key().Set("weightMode", c.text);
        CallLog log;
        ASSERT_EQ(0, f.Open());
        EXPECT_EQ(c.maximum, f.so().GetNumber(PIDXScal_MaximumWeight));
        EXPECT_EQ(c.unit, f.so().GetNumber(PIDXScal_WeightUnit));
        const auto opens = log.Calls("PosOpen");
        ASSERT_EQ(1u, opens.size());
        const auto* mode = opens[0].Find("weightMode");
        ASSERT_NE(nullptr, mode);
        EXPECT_EQ(c.attribute, mode->value);
        EXPECT_EQ(0, f.so().Close());
        EXPECT_EQ(c.maximum, f.so().GetNumber(PIDXScal_MaximumWeight)) << "stays after Close";
    }
}

TEST(OpenOptions, ZeroScale) {
    struct Case {
        const char* text;
        long cap;
    } cases[] = {{nullptr, 1}, {"1", 1}, {"0", 0}, {"yes", 0}, {"TRUE", 0}, {"1000000000", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ZeroScale ") + (c.text ? c.text : "absent"));
        SimScaleFixture f;
        if (c.text) f.key().Set("ZeroScale", c.text);
        ASSERT_EQ(0, f.Open());
        EXPECT_EQ(c.cap, f.so().GetNumber(PIDXScal_CapZeroScale));
        EXPECT_EQ(0, f.so().Close());
    }
}

const char* const kWords[] = {nullptr, "TRUE", "true", "True", "1", "yes", "TRUEtrueTR"};
const long kWordIsTrue[] = {0, 1, 1, 0, 0, 0, 0};

TEST(OpenOptions, RemoteDisplayAttached) {
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        SCOPED_TRACE(std::string("RemoteDisplayAttached ") + (kWords[i] ? kWords[i] : "absent"));
        SimScaleFixture f;
        if (kWords[i]) f.key().Set("RemoteDisplayAttached", kWords[i]);
        ASSERT_EQ(0, f.Open());
        EXPECT_EQ(kWordIsTrue[i], f.so().GetNumber(PIDXScal_CapDisplay));
        EXPECT_EQ(0, f.so().Close());
    }
}

TEST(OpenOptions, VarnCompatible) {
    // Observable in a synchronous read that finds no weight: 0 and weight 0
    // when compatible, 112 otherwise.
    for (std::size_t i = 0; i < std::size(kWords); ++i) {
        SCOPED_TRACE(std::string("VarnCompatible ") + (kWords[i] ? kWords[i] : "absent"));
        SimScaleFixture f;
        if (kWords[i]) f.key().Set("VarnCompatible", kWords[i]);
        ASSERT_TRUE(f.OpenClaimEnable());
        long weight = -1;
        const long rc = f.so().ReadWeight(&weight, 0);
        if (kWordIsTrue[i]) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(0, weight);
        } else {
            EXPECT_EQ(OPOS_E_TIMEOUT, rc);
            EXPECT_EQ(-1, weight);
        }
        EXPECT_EQ(0, f.so().Close());
    }
}

// One object opening one entry after another: VarnCompatible is each entry's
// own, never left over from the entry opened before.
TEST(OpenOptions, VarnCompatibleIsEachEntrysOwnAcrossReopens) {
    SimScaleFixture f;
    f.key().Set("VarnCompatible", "TRUE");
    ScaleKey plain("SimScalePlain");
    plain.Set(nullptr, "VARNOPOS.SCALE.SO");
    plain.SetAddress(f.address().slot, f.address().port, f.address().device);
    ASSERT_TRUE(f.sim().SetRecord(0, 0, simclient::kDefaultRecordType));  // nothing on the scale
    ASSERT_HRESULT_SUCCEEDED(f.so().Create());
    struct Step {
        const std::string& entry;
        bool compatible;
    } steps[] = {{f.key().name(), true}, {plain.name(), false}, {f.key().name(), true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.entry + (step.compatible ? " (VarnCompatible)" : " (without)"));
        ASSERT_EQ(0, f.so().Open(step.entry, f.co().GetIDispatch()));
        ASSERT_EQ(0, f.so().Claim(1000));
        f.so().SetNumber(PIDX_DeviceEnabled, 1);
        long weight = -1;
        EXPECT_EQ(step.compatible ? OPOS_SUCCESS : OPOS_E_TIMEOUT, f.so().ReadWeight(&weight, 0));
        EXPECT_EQ(step.compatible ? 0 : -1, weight);
        EXPECT_EQ(0, f.so().Close());
    }
}

// --- Close -----------------------------------------------------------------------

TEST(Close, WhileClaimedAndEnabledReleasesTheClaim) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    CallLog log;
    EXPECT_EQ(0, f.so().Close());
    EXPECT_EQ(OPOS_S_CLOSED, f.so().GetNumber(PIDX_State));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_Claimed));
    EXPECT_EQ(0, f.so().GetNumber(PIDX_DeviceEnabled));
    EXPECT_EQ("PosIOCtl:304 PosClose PosTerm", log.Sequence());
    simclient::DeviceStatus s;
    ASSERT_TRUE(f.sim().Status(&s));
    EXPECT_FALSE(s.acquired);

    ScaleChild other(f.key().name(), 0);
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(other.WaitClaimed()) << "another process claims at once after the Close";
    EXPECT_EQ(0, other.ReleaseAndWait());
}

TEST(Close, DestroyingAnOfflineOpenServiceStopsEverything) {
    SimScaleFixture f;
    ASSERT_TRUE(f.OpenClaimEnable());
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == OPOS_E_OFFLINE; }, 10000));
    CallLog log;
    f.so().Reset();  // the last reference: the destructor runs
    // The claim is given back (the offline device refuses the request), the
    // device handle closed and the control terminated.
    EXPECT_EQ("PosIOCtl:304 PosErrno PosClose PosTerm", log.Sequence());
    for (const auto& e : log.Calls("PosIOCtl")) EXPECT_NE(0u, e.buffer) << "requests carry a scratch word";
    simclient::DeviceStatus s;
    ASSERT_TRUE(f.sim().Status(&s));
    EXPECT_TRUE(s.opens.empty());
    f.sim().SetOnline(true, false);
    ScaleChild other(f.key().name(), 0);
    ASSERT_TRUE(other.started());
    EXPECT_TRUE(other.WaitClaimed()) << "the claim lock was given back";
    EXPECT_EQ(0, other.ReleaseAndWait());
}

}  // namespace
