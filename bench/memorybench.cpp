// Private bytes and handles per open service object, and what is left after
// closing them all.
#include "families.h"
#include "session.h"
#include "platform/opos.h"
#include <psapi.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace {

struct MemorySample {
    double privateKb, committedKb;
    DWORD handles, probedHandles;
};

// Committed private memory found by walking the address space: what
// Windows reports as private bytes, and available where PrivateUsage is
// not filled in (Wine leaves it 0).
double committed_private_kb() {
    MEMORY_BASIC_INFORMATION mbi;
    const char* p = nullptr;
    unsigned long long total = 0;
    while (::VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return static_cast<double>(total) / 1024.0;
}

// Open handles counted by asking for each handle value's flags; for where
// GetProcessHandleCount answers 0 (Wine). Handle values are multiples of 4
// handed out from the bottom, so the first 16384 values cover the process.
DWORD probed_handles() {
    DWORD n = 0, flags = 0;
    for (uintptr_t v = 4; v < 4 * 16384; v += 4)
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    return n;
}

MemorySample memory_now() {
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc);
    DWORD handles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles);
    return {static_cast<double>(pmc.PrivateUsage) / 1024.0, committed_private_kb(), handles, probed_handles()};
}

}  // namespace

void bench_memory(const Options& o) {
    printf("\n[memory] private bytes and handles per open service object\n");
    const int objects = 20;
    // Twenty entries on the four scales the other parts use, five on each:
    // the simulator remembers every address it has seen (a small table
    // shared by everything in the prefix) and allows a few opens per scale.
    std::vector<std::unique_ptr<ScaleKey>> keys;
    for (int i = 0; i < objects; ++i) {
        keys.push_back(std::make_unique<ScaleKey>("BenchMem"));
        keys.back()->SetAddress(kBenchSlots[i % 4], 1, 2);
    }
    for (unsigned slot : kBenchSlots) simclient::Scale({static_cast<uint8_t>(slot), 1, 2}).Reset();
    BenchControlObject co;
    std::vector<std::unique_ptr<ScaleClient>> sos(objects);
    // One open and close first, so that loading the DLLs is not counted.
    {
        ScaleClient warm;
        if (FAILED(warm.Create()) || warm.Open(keys[0]->name(), co.GetIDispatch()) != OPOS_SUCCESS)
            return fail_row("memory", "the first OpenService failed");
        warm.Close();
    }
    plat::PumpFor(100);
    const MemorySample before = memory_now();
    for (int i = 0; i < objects; ++i) {
        sos[i] = std::make_unique<ScaleClient>();
        if (FAILED(sos[i]->Create()) || sos[i]->Open(keys[i]->name(), co.GetIDispatch()) != OPOS_SUCCESS)
            return fail_row("memory", "OpenService " + std::to_string(i) + " failed");
    }
    plat::PumpFor(100);
    const MemorySample open = memory_now();
    for (auto& so : sos) {
        so->Close();
        so->Reset();
    }
    plat::PumpFor(200);
    const MemorySample after = memory_now();
    auto per = [&](double a, double b) { return (a - b) / objects; };
    printf("  %d objects opened on %d device entries\n", objects, objects);
    printf("  %-26s %14s %14s %14s %14s\n", "", "PrivateUsage", "committed", "handles", "handles");
    printf("  %-26s %14s %14s %14s %14s\n", "", "KB", "private KB", "(count call)", "(probed)");
    auto line = [](const char* label, const MemorySample& m) {
        printf("  %-26s %14.0f %14.0f %14lu %14lu\n", label, m.privateKb, m.committedKb,
               static_cast<unsigned long>(m.handles), static_cast<unsigned long>(m.probedHandles));
    };
    line("before", before);
    line("all open", open);
    line("all closed and released", after);
    // PrivateUsage and GetProcessHandleCount where the platform fills them
    // in; otherwise the address-space walk and the probe.
    const bool havePrivate = open.privateKb > 0;
    const bool haveCount = open.handles > 0;
    const double privPer = havePrivate ? per(open.privateKb, before.privateKb) : per(open.committedKb, before.committedKb);
    const double handlesPer = haveCount ? per(open.handles, before.handles) : per(open.probedHandles, before.probedHandles);
    const double privLeft = havePrivate ? after.privateKb - before.privateKb : after.committedKb - before.committedKb;
    const double handlesLeft = haveCount ? static_cast<double>(after.handles) - before.handles
                                         : static_cast<double>(after.probedHandles) - before.probedHandles;
    printf("  per open object: %.1f KB private%s, %.1f handles%s\n", privPer,
           havePrivate ? "" : " (committed, PrivateUsage is 0 here)", handlesPer,
           haveCount ? "" : " (probed, GetProcessHandleCount is 0 here)");
    add_row("memory per open object", fmt("%.0f KB private", privPer) + ", " + fmt("%.1f handles", handlesPer), "",
            Verdict::Info);
    add_row("left after closing all", fmt("%.0f KB private", privLeft) + ", " + fmt("%.0f handles", handlesLeft), "",
            Verdict::Info);
}

}  // namespace bench
