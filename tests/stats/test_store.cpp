// The store of a device entry's statistics on the machine: what a crash or a
// second process can do to it, and what it answers when it cannot be
// reached.
#include "stats/store.h"
#include "tempfolder.h"
#include "platform/owners.h"
#include <gtest/gtest.h>
#include <vector>


namespace {

using stats::Store;
using stats::StoredStatistics;
using stats_test::LockHolder;
using stats_test::TempFolder;

Store::Status set_good_reads(const Store& store, uint64_t value) {
    return store.Change([&](StoredStatistics& s) {
        s.values[stats::kGoodWeightReads] = value;
        return true;
    });
}

uint64_t good_reads(const Store& store) {
    StoredStatistics s;
    EXPECT_EQ(store.Read(&s), Store::Status::Ok);
    return s.values[stats::kGoodWeightReads];
}

TEST(StatsStore, FileNamesCannotBecomeDevicesOrEscapeTheFolder) {
    const struct {
        const char* entry;
        const wchar_t* file;
    } cases[] = {
        {"Scale1", L"Entry-Scale1.stat"},
        {"COM1", L"Entry-COM1.stat"},
        {"Lane 3.", L"Entry-Lane%203%2E.stat"},
        {"..\\x/y:z", L"Entry-%2E%2E%5Cx%2Fy%3Az.stat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(Store::FileName(c.entry), c.file);
    }
    // A very long name is cut and keeps a hash of the whole, so two long names stay apart.
    const std::wstring a = Store::FileName(std::string(200, 'a') + "1"), b = Store::FileName(std::string(200, 'a') + "2");
    EXPECT_LT(a.size(), 120u);
    EXPECT_NE(a, b);
}

TEST(StatsStore, AWriteCutShortLeavesTheCopyBeforeIt) {
    TempFolder folder;
    Store store(folder.path(), "Torn");
    StoredStatistics s;
    EXPECT_EQ(store.Read(&s), Store::Status::Missing);
    ASSERT_EQ(set_good_reads(store, 10), Store::Status::Ok);  // copy 1 (generation 1)
    ASSERT_EQ(set_good_reads(store, 20), Store::Status::Ok);  // copy 2 (generation 2)
    ASSERT_EQ(store.Read(&s), Store::Status::Ok);
    EXPECT_EQ(s.values[stats::kGoodWeightReads], 20u);
    EXPECT_EQ(s.equipment.installationDate, stats::Today());

    // A crash in the middle of the third write: the copy being written (the
    // first, now the older) is half new and half old. Its checksum fails
    // and the second copy still holds.
    ASSERT_EQ(set_good_reads(store, 30), Store::Status::Ok);
    {
        plat::unique_file f(::CreateFileW(store.Path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f);
        char byte = 0;
        DWORD n = 0;
        OVERLAPPED ov = {};
        ov.Offset = 100;  // inside the first copy's text
        ASSERT_TRUE(::ReadFile(f.get(), &byte, 1, &n, &ov));
        byte ^= 0x5A;
        ov = {};
        ov.Offset = 100;
        ASSERT_TRUE(::WriteFile(f.get(), &byte, 1, &n, &ov));
    }
    EXPECT_EQ(good_reads(store), 20u);
    // The next write goes over the broken copy and is the newest again.
    ASSERT_EQ(set_good_reads(store, 40), Store::Status::Ok);
    EXPECT_EQ(good_reads(store), 40u);
}

TEST(StatsStore, AFileOfNoValidCopyReadsAsNothingStored) {
    TempFolder folder;
    Store store(folder.path(), "Garbage");
    {
        plat::unique_file f(::CreateFileW(store.Path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(f);
        const std::vector<char> junk(40000, 'x');
        DWORD n = 0;
        ASSERT_TRUE(::WriteFile(f.get(), junk.data(), static_cast<DWORD>(junk.size()), &n, nullptr));
    }
    StoredStatistics s;
    EXPECT_EQ(store.Read(&s), Store::Status::Missing);
    ASSERT_EQ(set_good_reads(store, 5), Store::Status::Ok);
    EXPECT_EQ(good_reads(store), 5u);
}

TEST(StatsStore, KeysOfALaterVersionAreKept) {
    TempFolder folder;
    Store store(folder.path(), "Later");
    ASSERT_EQ(store.Change([](StoredStatistics& s) {
        s.unknown.emplace_back("stat.SomethingNew", "12");
        s.values[stats::kZeroRequests] = 3;
        return true;
    }),
              Store::Status::Ok);
    ASSERT_EQ(set_good_reads(store, 1), Store::Status::Ok);
    StoredStatistics s;
    ASSERT_EQ(store.Read(&s), Store::Status::Ok);
    EXPECT_EQ(s.values[stats::kZeroRequests], 3u);
    ASSERT_EQ(s.unknown.size(), 1u);
    EXPECT_EQ(s.unknown[0].second, "12");
}

TEST(StatsStore, ALockHeldTooLongIsReportedNotWaitedForWithoutEnd) {
    TempFolder folder;
    Store store(folder.path(), "Held");
    ASSERT_EQ(set_good_reads(store, 7), Store::Status::Ok);
    {
        LockHolder other(store.Path());
        ASSERT_TRUE(other.held());
        StoredStatistics s;
        EXPECT_EQ(store.Read(&s), Store::Status::Busy);
        EXPECT_EQ(set_good_reads(store, 8), Store::Status::Busy);
    }
    EXPECT_EQ(good_reads(store), 7u);
}

TEST(StatsStore, AFolderThatCannotHoldTheFileFails) {
    TempFolder folder;
    // The folder's name is taken by a file: nothing can be created in it.
    const std::wstring blocked = folder.path() + L"\\blocked";
    plat::unique_file f(::CreateFileW(blocked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f);
    Store store(blocked, "Nowhere");
    EXPECT_EQ(set_good_reads(store, 1), Store::Status::Failed);
    StoredStatistics s;
    EXPECT_NE(store.Read(&s), Store::Status::Ok);
}

}  // namespace
