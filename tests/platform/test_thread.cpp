// The worker thread of the platform layer: the stack it reserves, the
// apartment it works in and what it holds of the module while it runs.
#include "platform/module.h"
#include "platform/thread.h"
#include <gtest/gtest.h>
#include <windows.h>

namespace {

// The stack reservation the program's header asks for every thread that
// names no size of its own.
std::size_t ProgramStackReserve() {
    const auto* base = reinterpret_cast<const BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return static_cast<std::size_t>(nt->OptionalHeader.SizeOfStackReserve);
}

// The calling thread's stack reservation: the allocation that holds its
// stack, from its base to the end of its last region (the stack's top).
unsigned RecordStackSize(void* param) {
    MEMORY_BASIC_INFORMATION m = {};
    ::VirtualQuery(&m, &m, sizeof m);
    const BYTE* base = static_cast<const BYTE*>(m.AllocationBase);
    const BYTE* end = static_cast<const BYTE*>(m.BaseAddress) + m.RegionSize;
    MEMORY_BASIC_INFORMATION next = {};
    while (::VirtualQuery(end, &next, sizeof next) == sizeof next && next.AllocationBase == m.AllocationBase &&
           next.RegionSize > 0)
        end += next.RegionSize;
    *static_cast<std::size_t*>(param) = static_cast<std::size_t>(end - base);
    return 0;
}

// A worker's stack is the small reservation asked for, not the program's
// default of megabytes (Wine rounds small reservations up to 1 MB).
TEST(WorkerThread, ReservesTheStackItAsksFor) {
    const std::size_t programDefault = ProgramStackReserve();
    for (std::size_t asked : {std::size_t{64 * 1024}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE("asked " + std::to_string(asked / 1024) + " KB");
        std::size_t reserved = 0;
        auto t = plat::WorkerThread::Begin(&RecordStackSize, &reserved, asked);
        ASSERT_TRUE(t);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(t->handle(), 10000));
        EXPECT_GE(reserved, asked);
        EXPECT_LT(reserved, programDefault) << "the program's default reservation was used";
    }
}

// The worker's apartment, as asking the other kind of it answers: a thread
// already in an apartment cannot change to the other one.
unsigned RecordApartmentAnswers(void* param) {
    auto* answers = static_cast<HRESULT*>(param);
    answers[0] = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(answers[0])) ::CoUninitialize();
    answers[1] = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(answers[1])) ::CoUninitialize();
    return 0;
}

// A worker works in the apartment it was begun for: the test window's
// device thread opens the apartment-bound service object on its own thread.
TEST(WorkerThread, WorksInTheApartmentItIsBegunFor) {
    using Apartment = plat::WorkerThread::Apartment;
    const struct {
        const char* name;
        Apartment apartment;
        HRESULT multithreaded, singleThreaded;  // what asking for each answers
    } cases[] = {
        {"multithreaded", Apartment::Multithreaded, S_FALSE, RPC_E_CHANGED_MODE},
        {"single-threaded", Apartment::SingleThreaded, RPC_E_CHANGED_MODE, S_FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT answers[2] = {E_FAIL, E_FAIL};
        auto t = plat::WorkerThread::Begin(&RecordApartmentAnswers, answers, 64 * 1024, c.apartment);
        ASSERT_TRUE(t);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(t->handle(), 10000));
        EXPECT_EQ(c.multithreaded, answers[0]);
        EXPECT_EQ(c.singleThreaded, answers[1]);
    }
}

unsigned WaitForGo(void* param) {
    ::WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
    return 0;
}

// A running worker keeps the module counted busy (DllCanUnloadNow's count)
// until it has ended, whatever the code it runs holds or lets go.
TEST(WorkerThread, HoldsTheModuleUntilItEnds) {
    plat::unique_handle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    const long before = plat::ModuleLockCount();
    auto t = plat::WorkerThread::Begin(&WaitForGo, go.get(), 64 * 1024);
    ASSERT_TRUE(t);
    EXPECT_EQ(before + 1, plat::ModuleLockCount()) << "while it runs";
    ::SetEvent(go.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(t->handle(), 10000));
    EXPECT_EQ(before, plat::ModuleLockCount()) << "once it has ended";
}

}  // namespace
