/*
 * Runs the kernel's lookaside-list routines against the simulated pool and checks, through
 * PoolAccounting, what is outstanding after the steps. Each test takes a list on its own stack
 * through initialize, allocate, free and delete. The accounting is shared by the whole process and
 * looked up by tag, and the tests use one tag, so a block left behind by one test would add to the
 * counts of another.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <vector>

#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

using sim::PoolAccounting;

// The leak report spells this tag out, so the string expected from Report() has to change with it.
constexpr ULONG kTag = TessivoPoolTag("LkAs");

TEST(ExLookasideTest, BlocksAreAccountedUnderTheListTagAndTypeUntilDeleted) {
    struct Case {
        const char* name;
        ULONG flags;
        POOL_TYPE expected;
    };
    const Case cases[] = {
        {"no flags", 0, NonPagedPool},
        {"non-executable", POOL_NX_ALLOCATION, NonPagedPoolNx},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before its list exists, so the check after the delete covers
        // that list's whole life.
        sim::PoolLeakCheck check;
        NPAGED_LOOKASIDE_LIST list;
        ExInitializeNPagedLookasideList(&list, NULL, NULL, c.flags, 200, kTag, 2);
        EXPECT_EQ(list.L.Type, c.expected);
        std::vector<PVOID> blocks;
        for (int i = 0; i < 5; ++i) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
        EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag, c.expected), 5u);
        for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
        // Depth 2: the first two blocks freed are kept for reuse, the other three go back to pool.
        EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag, c.expected), 2u);
        PVOID again = ExAllocateFromNPagedLookasideList(&list);
        EXPECT_EQ(again, blocks[1]);   // the last block kept is reused first
        // The first five allocations found the list empty and went to the pool; the sixth took a
        // kept block, hence 6 in total and 5 misses.
        EXPECT_EQ(list.L.TotalAllocates, 6u);
        EXPECT_EQ(list.L.AllocateMisses, 5u);
        ExFreeToNPagedLookasideList(&list, again);
        ExDeleteNPagedLookasideList(&list);
        EXPECT_TRUE(check.Clean()) << check.Report();
    }
}

TEST(ExLookasideTest, BlockHandedOutAtDeleteStaysAccountedAsALeak) {
    sim::PoolLeakCheck check;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 64, kTag, 0);
    PVOID kept = ExAllocateFromNPagedLookasideList(&list);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(check.Report(), "LkAs NonPagedPool: 1 blocks, 64 bytes\n");
    // The list is gone, so the block goes straight back to the pool; the check turning clean shows
    // it was the only one outstanding.
    ExFreePoolWithTag(kept, kTag);
    EXPECT_TRUE(check.Clean());
}

// At file scope because the list calls plain function pointers that carry no context; the test
// zeroes both before use.
int g_allocations = 0;
int g_frees = 0;

PVOID NTAPI CountingAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    ++g_allocations;
    return ExAllocatePoolWithTag(type, bytes, tag);
}

VOID NTAPI CountingFree(PVOID block) {
    ++g_frees;
    ExFreePool(block);
}

TEST(ExLookasideTest, CustomRoutinesGetTheListsTypeSizeAndTag) {
    g_allocations = g_frees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, CountingAllocate, CountingFree, POOL_NX_ALLOCATION, 48, kTag, 1);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    // Found under this type and tag only if the list handed both to CountingAllocate, which passes
    // them on unchanged.
    EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag, NonPagedPoolNx), 2u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    EXPECT_EQ(g_allocations, 2);
    EXPECT_EQ(g_frees, 1);   // one kept
    ExDeleteNPagedLookasideList(&list);
    // The delete sends the kept block through CountingFree too: 1 + 1 = 2.
    EXPECT_EQ(g_frees, 2);
    EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag), 0u);
}

TEST(ExLookasideTest, AllocationFailureReachesTheCaller) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 32, kTag, 0);
    // Nothing is kept in the new list, so the next allocation must go to the pool, where it meets
    // the single failure armed here.
    PoolAccounting::Instance().FailAllocations(kTag, 1);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(p, nullptr);
    ExFreeToNPagedLookasideList(&list, p);
    ExDeleteNPagedLookasideList(&list);
    PoolAccounting::Instance().ResetForTest();
}

TEST(ExLookasideTest, MisuseIsABugCheck) {
    sim::ScopedBugCheckThrow throwing;
    NPAGED_LOOKASIDE_LIST list;
    // With depth 4 the first free keeps the block in the list, so the second free meets a block
    // already there.
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 32, kTag, 4);
    PVOID p = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, p);
    EXPECT_THROW(ExFreeToNPagedLookasideList(&list, p), sim::BugCheckError);   // twice
    int foreign = 0;
    EXPECT_THROW(ExFreeToNPagedLookasideList(&list, &foreign), sim::BugCheckError);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_THROW(ExAllocateFromNPagedLookasideList(&list), sim::BugCheckError);   // after delete
    EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag), 0u);
}

TEST(ExLookasideTest, PagedListUsesPagedPool) {
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, NULL, NULL, 0, 16, kTag, 0);
    PVOID p = ExAllocateFromPagedLookasideList(&list);
    EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag, PagedPool), 1u);
    ExFreeToPagedLookasideList(&list, p);
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(PoolAccounting::Instance().OutstandingCount(kTag), 0u);
}

}  // namespace
