// Page-sized non-paged pool comes from the mappable arena: page-aligned, accounted per tag like
// every block, and still checked by AddressSanitizer for overruns and use after free.
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/PoolArena.h"
#include "sim/kernel/Thread.h"

namespace {

constexpr ULONG kTag = TessivoPoolTag("UmAr");

TEST(PoolArenaTest, PageSizedNonPagedPoolIsMappableAndAccountedAsBefore) {
    // Created before the first allocation and read after the last free, so it covers every row.
    sim::PoolLeakCheck leaks;
    auto& pool = sim::PoolAccounting::Instance();
    // The rows sit on both sides of the limit: a non-paged block of exactly PAGE_SIZE comes from
    // the arena, one byte less does not, and paged pool stays outside whatever its size.
    struct Row {
        POOL_TYPE type;
        SIZE_T bytes;
        bool fromArena;
    } rows[] = {
        {NonPagedPoolNx, PAGE_SIZE, true},
        {NonPagedPool, 3 * PAGE_SIZE + 1, true},
        {NonPagedPoolNx, PAGE_SIZE - 1, false},
        {PagedPool, 4 * PAGE_SIZE, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        PVOID block = ExAllocatePoolWithTag(row.type, row.bytes, kTag);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(sim::PoolArena::Contains(block), row.fromArena);
        if (row.fromArena) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % PAGE_SIZE, 0u);
        }
        EXPECT_EQ(static_cast<UCHAR*>(block)[row.bytes - 1], 0xA5);  // not zeroed, as pool is not
        EXPECT_EQ(pool.OutstandingCount(kTag, row.type), 1u);
        // The size is accounted as requested, not rounded to pages: the second row counts 3 *
        // PAGE_SIZE + 1 bytes, not four pages.
        EXPECT_EQ(pool.OutstandingBytes(kTag), row.bytes);
        ExFreePoolWithTag(block, kTag);
        EXPECT_EQ(pool.OutstandingCount(kTag), 0u);
    }
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
}

TEST(PoolArenaTest, FreedArenaBlocksAreFreedOnceAndTheirPagesCanComeBack) {
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 2 * PAGE_SIZE, kTag);
    ASSERT_TRUE(sim::PoolArena::Contains(first));
    ExFreePoolWithTag(first, kTag);
    // The arena answers a repeated free with false, while the pool call below stops the machine;
    // the scoped object turns that stop into an exception.
    EXPECT_FALSE(sim::PoolArena::Free(first));  // the pool refuses a second free before this
    {
        sim::ScopedBugCheckThrow throwing;
        EXPECT_THROW(ExFreePoolWithTag(first, kTag), sim::BugCheckError);
    }
    int fd = -1;
    uint64_t offset = 0;
    EXPECT_FALSE(sim::PoolArena::Locate(first, 1, &fd, &offset));
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag);
    // The whole range asked for must lie inside a live block: PAGE_SIZE bytes fit, one more is
    // refused, and the freed block above could not be located even for one byte.
    ASSERT_TRUE(sim::PoolArena::Locate(second, PAGE_SIZE, &fd, &offset));
    EXPECT_FALSE(sim::PoolArena::Locate(second, PAGE_SIZE + 1, &fd, &offset));
    ExFreePoolWithTag(second, kTag);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolArenaTest, SanitizerSeesOverrunsAndUseAfterFree) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Index PAGE_SIZE + 8 is the first byte past the request but still within the block's second
    // page, so the unused rest of a page must be poisoned too.
    EXPECT_DEATH(
        {
            auto block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE + 8, kTag));
            block[PAGE_SIZE + 8] = 1;
        },
        "use-after-poison|AddressSanitizer");
    // Without volatile the compiler could drop the read, whose result is discarded, and nothing
    // would be detected.
    EXPECT_DEATH(
        {
            auto block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag));
            ExFreePoolWithTag((PVOID)block, kTag);
            (void)block[0];
        },
        "use-after-poison|AddressSanitizer");
}
#endif

}  // namespace
