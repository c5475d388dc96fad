/*
 * Checks the pool allocator's bookkeeping: counts and bytes per tag and pool type, leak reports,
 * detection of bad frees, and failures injected on purpose. The tests allocate and free through
 * the normal kernel calls and then query the one accounting instance they share. The fixture
 * resets that instance after each test, so rules and leftover blocks do not carry over to the
 * next.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

using sim::PoolAccounting;

class PoolAccountingTest : public ::testing::Test {
protected:
    void TearDown() override { PoolAccounting::Instance().ResetForTest(); }
    PoolAccounting& pool = PoolAccounting::Instance();
};

TEST_F(PoolAccountingTest, TagsReadAsWindowsShowsThem) {
    // 'ABSU' in driver code is the tag shown as "USBA".
    EXPECT_EQ(POOL_TAG("USBA"), 0x41425355u);
    // The lowest byte is the first character: 0x55, 0x53, 0x42, 0x41 read as U, S, B, A.
    EXPECT_EQ(PoolAccounting::TagName(0x41425355u), "USBA");
    EXPECT_EQ(PoolAccounting::TagFromName("USBA"), POOL_TAG("USBA"));
    EXPECT_EQ(PoolAccounting::TagName(POOL_TAG("PcCr")), "PcCr");
    // A byte that cannot be printed appears as a dot; here the zero in the top byte becomes the
    // fourth character.
    EXPECT_EQ(PoolAccounting::TagName(0x00414243u), "CBA.");
}

TEST_F(PoolAccountingTest, LeakedTagIsReportedWithTypeCountAndBytes) {
    sim::PoolLeakCheck check;
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, POOL_TAG("Lk01"));
    PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 28, POOL_TAG("Lk01"));
    PVOID c = ExAllocatePoolWithTag(PagedPool, 8, POOL_TAG("Lk02"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Lk01")), 2u);
    EXPECT_EQ(pool.OutstandingBytes(POOL_TAG("Lk01")), 128u);
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Lk01"), NonPagedPoolNx), 2u);
    // NonPagedPool and NonPagedPoolNx are accounted as separate types even under the same tag.
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Lk01"), NonPagedPool), 0u);

    ExFreePoolWithTag(c, POOL_TAG("Lk02"));
    // Freeing without a tag must still find the block's own entry, which leaves one block of 100
    // bytes.
    ExFreePool(b);
    EXPECT_EQ(check.Report(), "Lk01 NonPagedPoolNx: 1 blocks, 100 bytes\n");
    // The global report may list blocks from outside this test, so it is searched for the line,
    // while the leak check's report above must match exactly.
    EXPECT_NE(pool.Report().find("Lk01 NonPagedPoolNx: 1 blocks, 100 bytes"), std::string::npos);

    ExFreePoolWithTag(a, POOL_TAG("Lk01"));
    EXPECT_TRUE(check.Clean());
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Lk01")), 0u);
    // The total keeps counting allocations after they are freed, so it stays at 2 while the
    // outstanding count is back to 0.
    EXPECT_EQ(pool.TotalAllocations(POOL_TAG("Lk01"), NonPagedPoolNx), 2u);
}

TEST_F(PoolAccountingTest, FlagBitsInThePoolTypeAreNotPartOfTheAccountedType) {
    // The flag shares the argument with the pool type, so it has to be masked off before the block
    // is accounted.
    PVOID p = ExAllocatePoolWithTag((POOL_TYPE)(NonPagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE), 4, POOL_TAG("Flag"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Flag"), NonPagedPool), 1u);
    ExFreePoolWithTag(p, POOL_TAG("Flag"));
}

TEST_F(PoolAccountingTest, WrongTagAndDoubleFreeAreBugChecks) {
    sim::ScopedBugCheckThrow throwing;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, POOL_TAG("Good"));
    // The tag is compared before anything is released, so the block survives and can be freed with
    // the right tag.
    EXPECT_THROW(ExFreePoolWithTag(p, POOL_TAG("Bad ")), sim::BugCheckError);
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Good")), 1u);   // nothing freed
    ExFreePoolWithTag(p, POOL_TAG("Good"));
    EXPECT_THROW(ExFreePoolWithTag(p, POOL_TAG("Good")), sim::BugCheckError);
    EXPECT_THROW(ExFreePool(NULL), sim::BugCheckError);
    // A stack address never came from the pool, so freeing it must be caught just like the null
    // pointer.
    int local = 0;
    EXPECT_THROW(ExFreePool(&local), sim::BugCheckError);
}

TEST_F(PoolAccountingTest, PagedPoolAtDispatchLevelIsABugCheck) {
    sim::ScopedBugCheckThrow throwing;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Paged memory may not be allocated at DISPATCH_LEVEL, whereas the nonpaged request below is
    // fine at the same level.
    EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 8, POOL_TAG("Page")), sim::BugCheckError);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("Page"));
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, POOL_TAG("Page"));
    KeLowerIrql(old);
}

struct InjectionCase {
    const char* name;
    uint32_t ruleTag;
    // Counted from 1 over matching attempts, with count giving how many fail in a row from there:
    // 2 and 2 let the first succeed and fail the second and third.
    uint64_t nth;
    uint64_t count;
    const char* pattern;   // per attempt on tag "Inj1": 'o' succeeds, 'x' fails
};

TEST_F(PoolAccountingTest, FailureInjectionByTagAndCount) {
    const InjectionCase cases[] = {
        {"the next one", POOL_TAG("Inj1"), 1, 1, "xoooo"},
        {"the third", POOL_TAG("Inj1"), 3, 1, "ooxoo"},
        {"second and third", POOL_TAG("Inj1"), 2, 2, "oxxoo"},
        {"other tag untouched", POOL_TAG("Oth "), 1, 5, "ooooo"},
        {"any tag counts every tag", PoolAccounting::kAnyTag, 2, 1, "oxooo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A rule can outlive its case, as the one for the other tag does because no attempt ever
        // matches it, so each case starts without rules.
        pool.ClearFailures();
        pool.FailAllocations(c.ruleTag, c.nth, c.count);
        std::string seen;
        for (int i = 0; i < 5; ++i) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("Inj1"));
            seen += p != nullptr ? 'o' : 'x';
            // Freed at once, so the outstanding count after the loop must be zero whatever the
            // pattern was.
            if (p != nullptr) ExFreePoolWithTag(p, POOL_TAG("Inj1"));
        }
        EXPECT_EQ(seen, c.pattern);
    }
    pool.ClearFailures();
    EXPECT_EQ(pool.OutstandingCount(POOL_TAG("Inj1")), 0u);
}

TEST_F(PoolAccountingTest, FailAllUntilCleared) {
    // The counter is compared by difference, so failures injected earlier do not matter.
    uint64_t before = pool.InjectedFailures();
    pool.FailAllAllocations(POOL_TAG("All "));
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("All ")), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("All ")), nullptr);
    EXPECT_EQ(pool.InjectedFailures(), before + 2);
    pool.ClearFailures();
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("All "));
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, POOL_TAG("All "));
}

TEST_F(PoolAccountingTest, BlocksAreAlignedAndUsable) {
    // A size of zero must still return a block that can be freed, and the fill below writes each
    // nonempty block to its last byte.
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(15), SIZE_T(4096), SIZE_T(100000)}) {
        auto p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG("Algn")));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((ULONG_PTR)p % 16, 0u);
        if (size != 0) RtlFillMemory(p, size, 0x5A);
        ExFreePoolWithTag(p, POOL_TAG("Algn"));
    }
    // One tebibyte must fail with a plain null instead of a bug check.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)1 << 40, POOL_TAG("Huge")), nullptr);
}

}  // namespace
