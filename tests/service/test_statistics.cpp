// The statistics of a 1.13 entry through the service object, as a management
// tool reads them: the counts follow good and failed reads (each failure
// under its reason), outlive the object, and follow the rules of
// ResetStatistics and UpdateStatistics.
#include "stats/statistics.h"
#include "stats/tempfolder.h"
#include "support/simscale.h"
#include <gtest/gtest.h>

namespace {

using simclient::Op;
using simclient::Repeat;

constexpr DWORD kWait = 10000;

// A 1.13 entry whose statistics start from nothing.
class StatsScale : public SimScaleFixture {
public:
    StatsScale() {
        key().Set("UposVersion", "1.13");
        ::DeleteFileW(stats::Statistics(key().name()).store().Path().c_str());
    }
    ~StatsScale() { ::DeleteFileW(stats::Statistics(key().name()).store().Path().c_str()); }

    long Retrieve(const wchar_t* selection, std::string* xml) {
        plat::unique_bstr buffer(::SysAllocString(selection));
        BSTR b = buffer.release();
        plat::unique_variant r;
        const HRESULT hr = so().Invoke(22, {plat::vBstrRef(&b)}, r.get());
        plat::unique_bstr out(b);
        EXPECT_HRESULT_SUCCEEDED(hr);
        if (FAILED(hr) || V_VT(r.get()) != VT_I4) return -1;
        *xml = out ? plat::narrow(out.get()) : std::string();
        return V_I4(r.get());
    }
    long Change(DISPID id, const wchar_t* names) {
        plat::unique_bstr buffer(::SysAllocString(names));
        plat::unique_variant r;
        const HRESULT hr = so().Invoke(id, {plat::vBstr(buffer.get())}, r.get());
        EXPECT_HRESULT_SUCCEEDED(hr);
        return FAILED(hr) || V_VT(r.get()) != VT_I4 ? -1 : V_I4(r.get());
    }
    long Reset(const wchar_t* names) { return Change(21, names); }
    long Update(const wchar_t* pairs) { return Change(23, pairs); }

    // The value RetrieveStatistics("") reports for name; "?" when it is not
    // in the XML.
    std::string Value(const std::string& name) {
        std::string xml;
        EXPECT_EQ(OPOS_SUCCESS, Retrieve(L"", &xml));
        return ValueIn(xml, name);
    }
    static std::string ValueIn(const std::string& xml, const std::string& name) {
        const std::string tag = "<Name>" + name + "</Name>";
        const std::size_t at = xml.find(tag);
        if (at == std::string::npos) return "?";
        const std::size_t v = xml.find("<Value>", at);
        const std::size_t end = xml.find("</Value>", v);
        if (v == std::string::npos || end == std::string::npos) return "?";
        return xml.substr(v + 7, end - v - 7);
    }
};

TEST(ServiceStatistics, EachReadIsCountedUnderItsReasonAndTheCountsOutliveTheObject) {
    StatsScale f;
    f.co().AllowAny();
    ASSERT_TRUE(f.OpenClaimEnable());
    EXPECT_EQ(1, f.so().GetNumber(PIDX_CapStatisticsReporting));
    EXPECT_EQ(1, f.so().GetNumber(PIDX_CapUpdateStatistics));
    ASSERT_TRUE(f.sim().SetWeight(125));
    long w = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(OPOS_SUCCESS, f.so().ReadWeight(&w, 1000));

    // A failed PosRead under each reason the device control gives, and the
    // scale's own states.
    const struct {
        const char* what;
        long deviceError;  // injected into one PosRead; 0: the record below instead
        uint16_t flags;
        int32_t value;
        long timeout;
        long rc;
        const char* counter;
    } cases[] = {
        {"no reply", 920, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadNoReplyCount"},
        {"garbled reply", 921, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadBadReplyCount"},
        {"line error", 922, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadLineErrorCount"},
        {"wrong units", 923, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadWrongUnitsCount"},
        {"calibration", 925, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadScaleFaultCount"},
        {"port gone", 927, 0, 0, 1000, OPOS_E_FAILURE, "FailedReadOfflineCount"},
        {"overweight", 0, 0x0004, 0, 1000, OPOS_E_EXTENDED, "FailedReadOverweightCount"},
        {"no stable weight", 0, 0x0001, 125, 0, OPOS_E_TIMEOUT, "FailedReadTimeoutCount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.deviceError) {
            ASSERT_TRUE(f.sim().Inject(Op::Read, 0, c.deviceError, Repeat::Once));
        } else {
            ASSERT_TRUE(f.sim().SetRecord(c.flags, c.value, 1));
        }
        EXPECT_EQ(c.rc, f.so().ReadWeight(&w, c.timeout));
        if (c.deviceError) {
            EXPECT_EQ(c.deviceError, f.so().GetNumber(PIDX_ResultCodeExtended));
        }
        EXPECT_EQ("1", f.Value(c.counter));
    }
    EXPECT_EQ("3", f.Value("CommunicationErrorCount")) << "no reply, garbled reply and line error";
    EXPECT_EQ(std::to_string(std::size(cases)), f.Value("FailedReadCount"));

    // An asynchronous read counts as well.
    ASSERT_TRUE(f.sim().SetWeight(250));
    f.so().SetNumber(PIDXScal_AsyncMode, 1);
    f.so().SetNumber(PIDX_DataEventEnabled, 1);
    ASSERT_EQ(OPOS_SUCCESS, f.so().ReadWeight(&w, 1000));
    ASSERT_TRUE(f.WaitForCalls("SOData", 1));
    EXPECT_EQ("4", f.Value("GoodWeightReadCount"));

    // The counts are in the store once the object closes, and the next
    // object of the entry goes on from them.
    ASSERT_EQ(OPOS_SUCCESS, f.so().Close());
    stats::StoredStatistics st;
    ASSERT_EQ(stats::Store::Status::Ok, stats::Statistics(f.key().name()).store().Read(&st));
    EXPECT_EQ(4u, st.values[stats::kGoodWeightReads]);
    EXPECT_EQ(std::size(cases), st.values[stats::kFailedReads]);
    f.so().Reset();
    ASSERT_TRUE(f.OpenClaimEnable());
    ASSERT_EQ(OPOS_SUCCESS, f.so().ReadWeight(&w, 1000));
    EXPECT_EQ("5", f.Value("GoodWeightReadCount"));
    EXPECT_EQ("1", f.Value("FailedReadNoReplyCount"));
}

TEST(ServiceStatistics, ZeroRequestsAndOfflinePeriodsAreCounted) {
    StatsScale f;
    f.co().AllowAny();
    ASSERT_TRUE(f.OpenClaimEnable());
    EXPECT_EQ(OPOS_SUCCESS, f.so().ZeroScale());
    ASSERT_TRUE(f.sim().Inject(Op::IOCtl, -1, 932, Repeat::Once, POS_IOCTL_ZERO));
    EXPECT_EQ(OPOS_E_FAILURE, f.so().ZeroScale());
    EXPECT_EQ("2", f.Value("ZeroRequestCount"));
    EXPECT_EQ("1", f.Value("ZeroFailedCount"));
    ASSERT_TRUE(f.sim().SetOnline(false));
    ASSERT_TRUE(plat::PumpUntil([&] { return f.Value("OfflineCount") == "1"; }, kWait));
    ASSERT_TRUE(f.sim().SetOnline(true));
    ASSERT_TRUE(plat::PumpUntil([&] { return f.so().CheckHealth(1) == OPOS_SUCCESS; }, kWait));
    EXPECT_EQ("1", f.Value("OfflineCount"));
}

TEST(ServiceStatistics, RetrieveAnswersTheStandardsXmlForTheSelection) {
    StatsScale f;
    ASSERT_TRUE(f.OpenClaimEnable());
    std::string xml;
    ASSERT_EQ(OPOS_SUCCESS, f.Retrieve(L"GoodWeightReadCount,NoSuchStatistic,ZeroRequestCount", &xml));
    for (const char* part : {"<UPOSStat version=\"1.13.0\"", "xmlns=\"http://www.nrf-arts.org/UnifiedPOS/namespace/\"",
                             "<Event>", "<Parameter>\n      <Name>GoodWeightReadCount</Name>\n      <Value>0</Value>",
                             "<Parameter>\n      <Name>NoSuchStatistic</Name>\n      <Value></Value>",
                             "<ManufacturerSpecific>\n      <Name>ZeroRequestCount</Name>", "<Equipment>",
                             "<UnifiedPOSVersion>1.13</UnifiedPOSVersion>", "<DeviceCategory UPOS=\"Scale\"/>",
                             "<Interface>Simulated</Interface>", "<InstallationDate>" }) {
        EXPECT_NE(std::string::npos, xml.find(part)) << part << "\n" << xml;
    }
    EXPECT_EQ(std::string::npos, xml.find("CommunicationErrorCount")) << "only what was asked for";
    // "U_" is every UnifiedPOS statistic and no other.
    ASSERT_EQ(OPOS_SUCCESS, f.Retrieve(L"U_", &xml));
    EXPECT_NE(std::string::npos, xml.find("<Name>HoursPoweredCount</Name>"));
    EXPECT_EQ(std::string::npos, xml.find("<ManufacturerSpecific>"));
}

TEST(ServiceStatistics, ResetAndUpdateAreAllOrNothing) {
    StatsScale f;
    ASSERT_TRUE(f.OpenClaimEnable());
    ASSERT_TRUE(f.sim().SetWeight(125));
    long w = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(OPOS_SUCCESS, f.so().ReadWeight(&w, 1000));
    ASSERT_EQ(OPOS_SUCCESS, f.so().ZeroScale());
    const struct {
        const char* what;
        bool update;
        const wchar_t* buffer;
        long rc;
        const char* goodReads;  // GoodWeightReadCount afterwards
        const char* zeros;      // ZeroRequestCount afterwards
    } cases[] = {
        {"an unknown name changes nothing", false, L"GoodWeightReadCount,NoSuchStatistic", OPOS_E_ILLEGAL, "2", "1"},
        {"a name that cannot be reset", false, L"HoursPoweredCount", OPOS_E_ILLEGAL, "2", "1"},
        {"one name", false, L"GoodWeightReadCount", OPOS_SUCCESS, "0", "1"},
        {"update a value", true, L"GoodWeightReadCount=40, ZeroRequestCount=7", OPOS_SUCCESS, "40", "7"},
        {"update a malformed value", true, L"GoodWeightReadCount=4x", OPOS_E_ILLEGAL, "40", "7"},
        {"update what cannot be changed", true, L"ZeroRequestCount=1,OnlineMilliseconds=5", OPOS_E_ILLEGAL, "40", "7"},
        {"every resettable statistic", false, L"", OPOS_SUCCESS, "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.so().SetNumber(PIDX_ResultCode, 0);
        const long rc = c.update ? f.Update(c.buffer) : f.Reset(c.buffer);
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.rc, f.so().GetNumber(PIDX_ResultCode));
        EXPECT_EQ(c.goodReads, f.Value("GoodWeightReadCount"));
        EXPECT_EQ(c.zeros, f.Value("ZeroRequestCount"));
    }
    // A store that another process holds too long cannot be changed: 114
    // with OPOS_ESTATS_ERROR, and nothing changes.
    ASSERT_EQ(OPOS_SUCCESS, f.Update(L"GoodWeightReadCount=9"));
    {
        stats_test::LockHolder other(stats::Statistics(f.key().name()).store().Path());
        ASSERT_TRUE(other.held());
        EXPECT_EQ(OPOS_E_EXTENDED, f.Reset(L"GoodWeightReadCount"));
        EXPECT_EQ(stats::kExtendedStatsError, f.so().GetNumber(PIDX_ResultCodeExtended));
        EXPECT_EQ(OPOS_E_EXTENDED, f.Update(L"GoodWeightReadCount=1"));
    }
    EXPECT_EQ("9", f.Value("GoodWeightReadCount"));
}

TEST(ServiceStatistics, TheMethodsNeedTheDeviceClaimedAndEnabled) {
    StatsScale f;
    std::string xml;
    ASSERT_HRESULT_SUCCEEDED(f.so().Create());
    EXPECT_EQ(OPOS_E_CLOSED, f.Retrieve(L"", &xml));
    ASSERT_EQ(OPOS_SUCCESS, f.Open());
    EXPECT_EQ(OPOS_E_NOTCLAIMED, f.Retrieve(L"", &xml));
    EXPECT_EQ(OPOS_E_NOTCLAIMED, f.Reset(L""));
    ASSERT_EQ(OPOS_SUCCESS, f.so().Claim(1000));
    EXPECT_EQ(OPOS_E_DISABLED, f.Update(L"GoodWeightReadCount=1"));
    f.so().SetNumber(PIDX_DeviceEnabled, 1);
    EXPECT_EQ(OPOS_SUCCESS, f.Retrieve(L"", &xml));
    EXPECT_NE(std::string::npos, xml.find("<UPOSStat"));
}

}  // namespace
