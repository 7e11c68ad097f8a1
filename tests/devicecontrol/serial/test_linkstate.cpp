// The link state's counting (what makes a held scale offline, what brings it
// back) and the probing thread, which must keep probing for as long as the
// link is offline, also when it went offline again while a probe was ending.
#include "serial/linkstate.h"
#include "platform/pump.h"
#include <gtest/gtest.h>
#include <atomic>

using serialdev::Heard;
using serialdev::LinkState;
using serialdev::Prober;

namespace {

constexpr Heard R = Heard::Reading, N = Heard::NotReady, F = Heard::Failure, G = Heard::PortGone;

TEST(LinkState, WhatAReadHeardMakesTheDeviceOffline) {
    struct Case {
        const char* name;
        std::vector<Heard> reads;
        int offlineAt;  // the read (from 1) that makes the device offline; 0: none
    } cases[] = {
        {"three failures in a row", {F, F, F}, 3},
        {"a reading starts the count again", {F, F, R, F, F}, 0},
        {"not ready starts the count again: the line works", {F, F, N, F, F}, 0},
        {"not ready for as long as it lasts", {N, N, N, N, N}, 0},
        {"a port that went away, at once", {G}, 1},
        {"offline once, however many failures follow", {F, F, F, F, G}, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LinkState link;
        link.Reset();
        int offlineAt = 0;
        for (std::size_t i = 0; i < k.reads.size(); ++i) {
            if (link.Note(k.reads[i])) {
                EXPECT_EQ(offlineAt, 0) << "a second offline notice at read " << i + 1;
                offlineAt = static_cast<int>(i) + 1;
            }
        }
        EXPECT_EQ(offlineAt, k.offlineAt);
    }
}

TEST(LinkState, OnlyAnAnswerOfTheScaleIsOnline) {
    struct Case {
        Heard heard;
        bool online;
    } cases[] = {{R, true}, {N, true}, {F, false}, {G, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.heard));
        LinkState acquired;
        EXPECT_EQ(acquired.Acquired(k.heard), !k.online) << "the offline notice at the acquire";
        LinkState probed;
        ASSERT_TRUE(probed.Note(G));
        EXPECT_EQ(probed.Probed(k.heard), k.online) << "the online notice at a probe";
        EXPECT_EQ(probed.Offline(), !k.online);
    }
    LinkState link;
    EXPECT_FALSE(link.Probed(R)) << "no online notice while online";
}

TEST(Prober, ProbesWhileOfflineAndStopsWhenTheScaleAnswers) {
    LinkState link;
    std::atomic<int> probes{0};
    std::atomic<bool> answers{false};
    Prober prober(link, [&] {
        ++probes;
        link.Probed(answers ? R : F);
    }, 5);
    prober.Start();
    ASSERT_TRUE(link.Note(G));
    prober.Wake();
    ASSERT_TRUE(plat::PumpUntil([&] { return probes >= 3; }, 10000));
    answers = true;
    ASSERT_TRUE(plat::PumpUntil([&] { return !link.Offline(); }, 10000));
    prober.Stop();
}

TEST(Prober, OfflineAgainWhileAProbeEndsIsProbedAgain) {
    // The probe brings the link online, and a read that failed meanwhile
    // (the port went away again) makes it offline before the probe returns.
    LinkState link;
    std::atomic<int> probes{0};
    Prober prober(link, [&] {
        ++probes;
        if (link.Probed(R) && link.Note(G)) prober.Wake();
    }, 5);
    prober.Start();
    ASSERT_TRUE(link.Note(G));
    prober.Wake();
    ASSERT_TRUE(plat::PumpUntil([&] { return probes >= 3; }, 10000)) << "probing stopped after " << probes;
    EXPECT_TRUE(link.Offline());
    prober.Stop();
}

}  // namespace
