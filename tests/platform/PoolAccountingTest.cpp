/*
 * Checks the simulated kernel pool: how tags are read, how blocks still held are counted by tag
 * and pool type, which misuses end in a bug check, and how allocation failures are injected. The
 * tests call the ordinary WDM allocation and free routines, then ask the shared accounting object
 * what those calls left behind. That object outlives a single test, so the fixture resets it after
 * each one. Where a bug check is expected, a scoped helper turns it into a C++ exception that the
 * test can catch.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

using sim::PoolAccounting;

class PoolAccountingTest : public ::testing::Test {
protected:
    // The accounting object is shared by the whole process, so counts and failure rules left by
    // one test would otherwise reach the next.
    void TearDown() override { PoolAccounting::Instance().ResetForTest(); }
    PoolAccounting& pool = PoolAccounting::Instance();
};

TEST_F(PoolAccountingTest, TagsReadAsWindowsShowsThem) {
    // 'ABSU' in driver code is the tag shown as "USBA".
    EXPECT_EQ(TessivoPoolTag("USBA"), 0x41425355u);
    // The lowest byte is the first character: 0x55 'U', 0x53 'S', 0x42 'B', 0x41 'A'.
    EXPECT_EQ(PoolAccounting::TagName(0x41425355u), "USBA");
    EXPECT_EQ(PoolAccounting::TagFromName("USBA"), TessivoPoolTag("USBA"));
    EXPECT_EQ(PoolAccounting::TagName(TessivoPoolTag("PcCr")), "PcCr");
    // A zero byte has no printable character and is shown as a dot, so the name stays four
    // characters long.
    EXPECT_EQ(PoolAccounting::TagName(0x00414243u), "CBA.");
}

TEST_F(PoolAccountingTest, LeakedTagIsReportedWithTypeCountAndBytes) {
    sim::PoolLeakCheck check;
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, TessivoPoolTag("Lk01"));
    PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 28, TessivoPoolTag("Lk01"));
    PVOID c = ExAllocatePoolWithTag(PagedPool, 8, TessivoPoolTag("Lk02"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Lk01")), 2u);
    // Bytes are the requested sizes, 100 + 28 = 128, with no rounding up to the alignment.
    EXPECT_EQ(pool.OutstandingBytes(TessivoPoolTag("Lk01")), 128u);
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Lk01"), NonPagedPoolNx), 2u);
    // NonPagedPool and NonPagedPoolNx are separate accounts even under one tag.
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Lk01"), NonPagedPool), 0u);

    ExFreePoolWithTag(c, TessivoPoolTag("Lk02"));
    ExFreePool(b);
    // Only the 100-byte block is left by now: b was freed without naming its tag, and the Lk02
    // line vanished once its count fell to zero.
    EXPECT_EQ(check.Report(), "Lk01 NonPagedPoolNx: 1 blocks, 100 bytes\n");
    EXPECT_NE(pool.Report().find("Lk01 NonPagedPoolNx: 1 blocks, 100 bytes"), std::string::npos);

    ExFreePoolWithTag(a, TessivoPoolTag("Lk01"));
    EXPECT_TRUE(check.Clean());
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Lk01")), 0u);
    // The total is cumulative, so it stays at 2 although both blocks are freed.
    EXPECT_EQ(pool.TotalAllocations(TessivoPoolTag("Lk01"), NonPagedPoolNx), 2u);
}

TEST_F(PoolAccountingTest, FlagBitsInThePoolTypeAreNotPartOfTheAccountedType) {
    PVOID p = ExAllocatePoolWithTag((POOL_TYPE)(NonPagedPool | POOL_RAISE_IF_ALLOCATION_FAILURE), 4, TessivoPoolTag("Flag"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Flag"), NonPagedPool), 1u);
    ExFreePoolWithTag(p, TessivoPoolTag("Flag"));
}

TEST_F(PoolAccountingTest, WrongTagAndDoubleFreeAreBugChecks) {
    // While this object lives, a bug check arrives as sim::BugCheckError, which lets the test go
    // on after it.
    sim::ScopedBugCheckThrow throwing;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, TessivoPoolTag("Good"));
    EXPECT_THROW(ExFreePoolWithTag(p, TessivoPoolTag("Bad ")), sim::BugCheckError);
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Good")), 1u);   // nothing freed
    ExFreePoolWithTag(p, TessivoPoolTag("Good"));
    EXPECT_THROW(ExFreePoolWithTag(p, TessivoPoolTag("Good")), sim::BugCheckError);
    EXPECT_THROW(ExFreePool(NULL), sim::BugCheckError);
    int local = 0;
    EXPECT_THROW(ExFreePool(&local), sim::BugCheckError);
}

TEST_F(PoolAccountingTest, PagedPoolAtDispatchLevelIsABugCheck) {
    sim::ScopedBugCheckThrow throwing;
    KIRQL old;
    // Paged pool must not be touched at DISPATCH_LEVEL, so the same request fails for PagedPool
    // and works for NonPagedPool.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 8, TessivoPoolTag("Page")), sim::BugCheckError);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, TessivoPoolTag("Page"));
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, TessivoPoolTag("Page"));
    KeLowerIrql(old);
}

struct InjectionCase {
    const char* name;
    uint32_t ruleTag;
    // Counted from 1. With nth 2 and count 2, attempts 2 and 3 fail, which gives "oxxoo".
    uint64_t nth;
    uint64_t count;
    const char* pattern;   // per attempt on tag "Inj1": 'o' succeeds, 'x' fails
};

TEST_F(PoolAccountingTest, FailureInjectionByTagAndCount) {
    const InjectionCase cases[] = {
        {"the next one", TessivoPoolTag("Inj1"), 1, 1, "xoooo"},
        {"the third", TessivoPoolTag("Inj1"), 3, 1, "ooxoo"},
        {"second and third", TessivoPoolTag("Inj1"), 2, 2, "oxxoo"},
        {"other tag untouched", TessivoPoolTag("Oth "), 1, 5, "ooooo"},
        {"any tag counts every tag", PoolAccounting::kAnyTag, 2, 1, "oxooo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the rule of the previous case, which would otherwise still apply to this one.
        pool.ClearFailures();
        pool.FailAllocations(c.ruleTag, c.nth, c.count);
        std::string seen;
        for (int i = 0; i < 5; ++i) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, TessivoPoolTag("Inj1"));
            seen += p != nullptr ? 'o' : 'x';
            if (p != nullptr) ExFreePoolWithTag(p, TessivoPoolTag("Inj1"));
        }
        EXPECT_EQ(seen, c.pattern);
    }
    pool.ClearFailures();
    EXPECT_EQ(pool.OutstandingCount(TessivoPoolTag("Inj1")), 0u);
}

TEST_F(PoolAccountingTest, FailAllUntilCleared) {
    // The counter may already be above zero, so only its growth is compared.
    uint64_t before = pool.InjectedFailures();
    pool.FailAllAllocations(TessivoPoolTag("All "));
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, TessivoPoolTag("All ")), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, TessivoPoolTag("All ")), nullptr);
    EXPECT_EQ(pool.InjectedFailures(), before + 2);
    pool.ClearFailures();
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, TessivoPoolTag("All "));
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, TessivoPoolTag("All "));
}

TEST_F(PoolAccountingTest, BlocksAreAlignedAndUsable) {
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(15), SIZE_T(4096), SIZE_T(100000)}) {
        auto p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, TessivoPoolTag("Algn")));
        ASSERT_NE(p, nullptr);
        // The 16-byte alignment holds for a zero-byte request too, which still returns a block
        // that must be freed.
        EXPECT_EQ((ULONG_PTR)p % 16, 0u);
        if (size != 0) RtlFillMemory(p, size, 0x5A);
        ExFreePoolWithTag(p, TessivoPoolTag("Algn"));
    }
    // The cast comes before the shift because 1 << 40 does not fit in an int. A request of one
    // tebibyte returns NULL and is not a bug check.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)1 << 40, TessivoPoolTag("Huge")), nullptr);
}

}  // namespace
