/*
 * Checks the memory, interlocked and linked-list helpers against small values worked out by hand.
 * Single-threaded tests pin down return values, which differ between similar helpers: some give
 * the new state and others the previous one. Two further tests run four threads against one
 * counter or one list and count the results after joining, so a lost update shows as a wrong
 * total.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <thread>
#include <vector>

namespace {

TEST(RtlMemoryTest, CopyMoveZeroFillCompare) {
    UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR b[8];
    RtlCopyMemory(b, a, 8);
    EXPECT_TRUE(RtlEqualMemory(a, b, 8));
    // Source and target overlap. The first six bytes 1 to 6 must arrive intact at offset 2; a
    // plain forward byte copy would read bytes it had already overwritten and repeat 1, 2.
    RtlMoveMemory(b + 2, b, 6);
    const UCHAR moved[8] = {1, 2, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(RtlCompareMemory(b, moved, 8), 8u);
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 2u);   // leading bytes that match
    // The length comes before the fill value. Three bytes are filled, so b[3] keeps the 2 left by
    // the move.
    RtlFillMemory(b, 3, 0xAB);
    EXPECT_EQ(b[2], 0xAB);
    EXPECT_EQ(b[3], 2);
    RtlZeroMemory(b, 8);
    EXPECT_EQ(RtlCompareMemory(b, "\0\0\0\0\0\0\0\0", 8), 8u);
    // With a length of zero nothing is compared, so the count of matching bytes is 0.
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

TEST(RtlMemoryTest, InterlockedResultsFollowTheDocumentation) {
    volatile LONG v = 5;
    // Increment and decrement return the new value, while the exchange, add, or and and forms
    // below return the old one.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    // The new value comes before the comparand. The variable holds 12 and not 11, so it stays as
    // it is and 12 is returned.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12);   // no exchange
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    // 1 | 6 stores 7 and returns 1; then 7 & 3 stores 3 and returns 7.
    EXPECT_EQ(InterlockedOr(&v, 6), 1);
    EXPECT_EQ(InterlockedAnd(&v, 3), 7);
    EXPECT_EQ(v, 3);
    v = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&v), (LONG)0x80000000);   // 32-bit wrap

    int x = 0, y = 0;
    PVOID volatile p = &x;
    EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
    // p holds &y by now, so comparing with &x changes nothing; the next exchange names &y and
    // succeeds.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &x), &y);
    EXPECT_EQ(p, &y);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &y), &y);
    EXPECT_EQ(p, &x);
}

TEST(RtlMemoryTest, InterlockedIncrementIsAtomicAcrossThreads) {
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // A plain ++ on the shared counter could lose updates and end below 4 * 10000.
            for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(RtlMemoryTest, ListHelpers) {
    LIST_ENTRY head;
    LIST_ENTRY e[3];
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    // The middle entry goes in first, then one before it and one after it, giving the order e[0],
    // e[1], e[2].
    InsertTailList(&head, &e[1]);
    InsertHeadList(&head, &e[0]);
    InsertTailList(&head, &e[2]);
    EXPECT_EQ(head.Flink, &e[0]);
    EXPECT_EQ(head.Blink, &e[2]);
    // The result tells whether the list is now empty. Two entries remain here, so it is false.
    EXPECT_FALSE(RemoveEntryList(&e[1]));
    EXPECT_EQ(RemoveTailList(&head), &e[2]);
    EXPECT_EQ(RemoveHeadList(&head), &e[0]);
    EXPECT_TRUE(IsListEmpty(&head));
    InsertTailList(&head, &e[0]);
    EXPECT_TRUE(RemoveEntryList(&e[0]));   // empty afterwards

    SINGLE_LIST_ENTRY s{};
    SINGLE_LIST_ENTRY s1{}, s2{};
    // A singly linked list works as a stack: the last entry pushed is popped first, and an empty
    // list gives null.
    PushEntryList(&s, &s1);
    PushEntryList(&s, &s2);
    EXPECT_EQ(PopEntryList(&s), &s2);
    EXPECT_EQ(PopEntryList(&s), &s1);
    EXPECT_EQ(PopEntryList(&s), nullptr);
}

TEST(RtlMemoryTest, ExInterlockedListsReturnThePreviousEnds) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    LIST_ENTRY e[3];
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &e[0], &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &e[1], &lock), &e[0]);
    // The previous first entry is returned, so the order is now e[2], e[0], e[1], as the removals
    // below confirm.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &e[2], &lock), &e[0]);
    // Taking the spin lock raises the IRQL; it must be back at its old level when the helper
    // returns.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[2]);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[0]);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &e[1]);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(RtlMemoryTest, ExInterlockedListsSerialiseThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    // The list links these elements by address, so the vector gets its full size up front and must
    // not grow. Thread t uses only indices t * 1000 to t * 1000 + 999.
    std::vector<LIST_ENTRY> entries(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) ExInterlockedInsertTailList(&head, &entries[t * 1000 + i], &lock);
        });
    for (auto& t : threads) t.join();
    int count = 0;
    while (ExInterlockedRemoveHeadList(&head, &lock) != nullptr) ++count;
    EXPECT_EQ(count, 4000);
}

}  // namespace
