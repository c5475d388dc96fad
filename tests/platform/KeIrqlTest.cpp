/*
 * Checks that the IRQL belongs to a thread, that spin locks exclude other threads and handle the
 * IRQL properly, and that a thread has a stable identity and priority. The exclusion tests share a
 * helper that runs a locked increment from several threads and returns the total. Tests that raise
 * the IRQL lower it again before they end, since later tests on the same thread expect to start at
 * PASSIVE_LEVEL.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <thread>
#include <vector>

#include "sim/kernel/Thread.h"

namespace {

TEST(KeIrql, RaiseAndLowerArePerThread) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Starts with a value that is not PASSIVE_LEVEL, so the check below proves the call wrote the
    // old level.
    KIRQL old = 0xFF;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL previous = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(previous, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // This thread is at DISPATCH_LEVEL at the moment, yet a new one starts at PASSIVE_LEVEL.
    std::thread([] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }).join();
    {
        sim::ScopedBugCheckThrow throwing;
        // From DISPATCH_LEVEL, "raising" to PASSIVE_LEVEL goes down and "lowering" to HIGH_LEVEL
        // goes up; both wrong directions must be caught.
        EXPECT_THROW(KeRaiseIrql(PASSIVE_LEVEL, &old), sim::BugCheckError);
        EXPECT_THROW(KeLowerIrql(HIGH_LEVEL), sim::BugCheckError);
    }
    KeLowerIrql(previous);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Increments a plain counter under the lock from several threads; any lost update shows that
// the lock did not exclude.
template <class Locker>
long CountUnderLock(Locker lockedIncrement) {
    long counter = 0;
    std::vector<std::thread> threads;
    // Four threads with 20000 increments each give 80000 when no update is lost.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) lockedIncrement(counter);
        });
    for (auto& t : threads) t.join();
    return counter;
}

TEST(KeSpinLock, ExcludesAndRaisesToDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long n = CountUnderLock([&](long& counter) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        long v = counter;
        // The fence stops the compiler from folding the load and the store into a single
        // increment. The wider gap between them makes a lost update more likely to show if the
        // lock fails to exclude.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        counter = v + 1;
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(old, PASSIVE_LEVEL);
    });
    EXPECT_EQ(n, 80000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KeSpinLock, InStackQueuedLockExcludesAndRestoresTheIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long n = CountUnderLock([&](long& counter) {
        // The handle is the caller's storage for this one acquisition, so it has to stay alive
        // until the release that takes it.
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++counter;
        KeReleaseInStackQueuedSpinLock(&handle);
    });
    EXPECT_EQ(n, 80000);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KeSpinLock, DpcLevelFormsNeedDispatchLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        sim::ScopedBugCheckThrow throwing;
        // The thread is still at PASSIVE_LEVEL, and this form does not raise the IRQL itself, so
        // it must refuse.
        EXPECT_THROW(KeAcquireSpinLockAtDpcLevel(&lock), sim::BugCheckError);
    }
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(&lock);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
    std::thread([&] {
        // The new thread has its own IRQL and must raise it before the try; the try then fails
        // because the first thread holds the lock through its queue handle.
        KIRQL o = KeRaiseIrqlToDpcLevel();
        EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
        KeLowerIrql(o);
    }).join();
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    // Releasing from DPC level leaves the IRQL alone, so lowering it remains the caller's job.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST(KeSpinLock, RecursionAndForeignReleaseAreBugChecks) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    sim::ScopedBugCheckThrow throwing;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // A real recursive acquire would spin forever. After the exception the first acquisition still
    // stands, which the normal release further down depends on.
    EXPECT_THROW(KeAcquireSpinLockAtDpcLevel(&lock), sim::BugCheckError);
    std::thread([&] {
        sim::ScopedBugCheckThrow alsoThrowing;
        KeRaiseIrqlToDpcLevel();
        // This thread is at the right IRQL but does not own the lock, so ownership alone makes the
        // release fail.
        EXPECT_THROW(KeReleaseSpinLockFromDpcLevel(&lock), sim::BugCheckError);
        KeLowerIrql(PASSIVE_LEVEL);
    }).join();
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
}

TEST(KeThread, PriorityAndIdentity) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(reinterpret_cast<void*>(self), reinterpret_cast<void*>(PsGetCurrentThread()));
    KPRIORITY old = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    // Puts the old priority back, because the test runner's thread goes on to run other tests.
    KeSetPriorityThread(self, old);
    EXPECT_NE(PsGetCurrentThreadId(), nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()), 4u);
}

}  // namespace
