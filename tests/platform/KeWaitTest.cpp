/*
 * Tests kernel waits on simulated events, semaphores and threads, with a machine clock that the
 * fixture puts under the test's control. A wait that has to block runs on its own std::thread and
 * reports through an atomic that starts as STATUS_PENDING. The test first makes sure that this
 * thread is blocked and only then signals an object or steps the clock; a relative timeout that
 * started after the step would not expire. Short real sleeps only give a thread that woke too
 * early time to show it. The clock is a shared singleton, so it is reset before and after each
 * fixture test.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace {

// Kernel time counts in units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG kMs = 10000;

class KeWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.ResetForTest();
        // From here on machine time stands still until a test advances it, however long the test
        // takes in real time.
        clock.SetStepped();
    }
    void TearDown() override { clock.ResetForTest(); }
    sim::MachineClock& clock = sim::MachineClock::Instance();
};

// Returns once the thread that published itself in `thread` is blocked in a wait (a delay waits on
// no object, so no waiter count can tell), or false after a generous real-time bound.
bool AwaitBlocked(const std::atomic<sim::Thread*>& thread) {
    // Real time on purpose: the machine clock is stopped and would never reach a limit.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        sim::Thread* t = thread.load();
        // Both conditions are needed, because a thread publishes itself shortly before it blocks.
        if (t != nullptr && sim::IsWaiting(*t)) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// For a wait, a negative value is relative, a positive one is an absolute system time, and zero
// polls.
LARGE_INTEGER Li(LONGLONG v) {
    LARGE_INTEGER t;
    t.QuadPart = v;
    return t;
}

// A WaitAll must take nothing until it can take everything, so the objects signalled early have to
// keep their state while the last one is missing.
TEST_F(KeWaitTest, WaitAllCompletesOnlyWhenEveryObjectIsSignalledAndTakesThemTogether) {
    KEVENT autoEvent, manualEvent;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&autoEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&manualEvent, NotificationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 0, 10);
    PVOID objects[] = {&autoEvent, &manualEvent, &semaphore};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        status = KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL);
    });
    // Makes sure that the waiter is queued before the first object is signalled; otherwise the
    // test might never see a blocked wait.
    ASSERT_TRUE(sim::AwaitWaiters(&semaphore.Header, 1));

    KeSetEvent(&autoEvent, IO_NO_INCREMENT, FALSE);
    // Two units, so that the count shows afterwards that the wait took exactly one.
    KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&autoEvent), 1);       // not taken while the wait cannot finish
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);

    // The last missing object. Now all three are taken in one step: the synchronization event
    // resets, the notification event stays set, and the semaphore drops from 2 to 1.
    KeSetEvent(&manualEvent, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&autoEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&manualEvent), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

TEST_F(KeWaitTest, WaitAnyReturnsWaitZeroPlusIndex) {
    KEVENT events[MAXIMUM_WAIT_OBJECTS];
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    // A thread has built-in wait blocks for only THREAD_WAIT_OBJECTS objects, so a longer list
    // needs an array from the caller.
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // The indexes around the built-in limit of three, and the last of the 64.
    const ULONG indexes[] = {0, 1, 2, 3, 63};
    for (ULONG index : indexes) {
        // Signalled before the wait, so the call returns at once and no second thread is needed.
        KeSetEvent(&events[index], IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                           blocks),
                  static_cast<NTSTATUS>(STATUS_WAIT_0 + index));
        // A notification event is not reset by the wait; left set, index 0 would also satisfy the
        // waits that follow.
        KeClearEvent(&events[index]);
    }
}

TEST_F(KeWaitTest, WaitBlockRulesAreEnforced) {
    KEVENT events[MAXIMUM_WAIT_OBJECTS + 1];
    PVOID objects[MAXIMUM_WAIT_OBJECTS + 1];
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
    for (ULONG i = 0; i <= MAXIMUM_WAIT_OBJECTS; ++i) {
        // All events start signalled, so no call here has a reason to block and only the argument
        // rules decide the outcome.
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    // Exactly as many objects as the thread has wait blocks for: NULL is allowed. One more without
    // an array is a bug check, and so is exceeding MAXIMUM_WAIT_OBJECTS even with an array.
    EXPECT_EQ(KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL),
              STATUS_WAIT_0);
    sim::ScopedBugCheckThrow throwing;
    EXPECT_THROW(
        KeWaitForMultipleObjects(THREAD_WAIT_OBJECTS + 1, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL),
        sim::BugCheckError);
    EXPECT_THROW(KeWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, objects, WaitAny, Executive, KernelMode, FALSE, NULL,
                                          blocks),
                 sim::BugCheckError);
}

TEST_F(KeWaitTest, RelativeTimeoutExpiresWhenTheSteppedClockPassesIt) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        // 50 ms relative to the moment the wait starts.
        LARGE_INTEGER timeout = Li(-50 * kMs);
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event.Header, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // more real time than the timeout
    EXPECT_EQ(status, STATUS_PENDING);
    // At 49 of 50 ms the wait must still hold; the single millisecond added below reaches the
    // limit exactly.
    clock.Advance(49 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status, STATUS_PENDING);
    clock.Advance(1 * kMs);
    waiter.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_F(KeWaitTest, AbsoluteTimeoutIsSystemTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The clock is stopped, so `now` is still the current time in the loop. A deadline equal to it
    // has already passed, just like an earlier one.
    const LONGLONG pastTimes[] = {now.QuadPart, now.QuadPart - 1, 1};  // 1: the year 1601
    for (LONGLONG past : pastTimes) {
        LARGE_INTEGER at = Li(past);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &at), STATUS_TIMEOUT);
    }
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        // An absolute deadline 7 ms ahead: the step of 6 ms leaves the thread waiting, and the
        // step of 1 ms ends the wait.
        LARGE_INTEGER at = Li(now.QuadPart + 7 * kMs);
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &at);
    });
    ASSERT_TRUE(sim::AwaitWaiters(&event.Header, 1));
    clock.Advance(6 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status, STATUS_PENDING);
    clock.Advance(1 * kMs);
    waiter.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
}

TEST_F(KeWaitTest, DelayExecutionWaitsForMachineTime) {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<sim::Thread*> self{nullptr};
    std::thread sleeper([&] {
        // Published before the delay starts, since AwaitBlocked needs the thread itself to tell
        // whether it is waiting.
        self = &sim::Thread::Current();
        LARGE_INTEGER interval = Li(-10 * kMs);
        status = KeDelayExecutionThread(KernelMode, FALSE, &interval);
        done = true;
    });
    // The delay is relative to when it starts: step the clock only once it is set.
    ASSERT_TRUE(AwaitBlocked(self));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // Stepping goes on until the sleeper has reported back, because it needs some real time to run
    // after its delay expires.
    clock.AdvanceUntil([&] { return done.load(); }, kMs, 100 * kMs);
    sleeper.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // At least 100,000 units, which is 10 ms. The clock may be further on by the time `done` is
    // seen, so the check is not for equality.
    EXPECT_GE(KeQueryInterruptTime(), static_cast<ULONGLONG>(10 * kMs));
}

// A thread object becomes signalled when its thread ends and stays so.
TEST_F(KeWaitTest, ThreadObjectIsWaitable) {
    std::atomic<PKTHREAD> published{nullptr};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        PKTHREAD self = KeGetCurrentThread();
        // Taken before the pointer is published: it keeps the object valid for the test after the
        // thread is gone.
        ObReferenceObject(self);
        published = self;
        while (!release) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    while (published.load() == nullptr) std::this_thread::sleep_for(std::chrono::microseconds(100));
    PKTHREAD thread = published.load();
    LARGE_INTEGER poll = Li(0);
    // The worker is still looping, so the poll has to time out.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    release = true;
    worker.join();
    // No timeout is needed, as the thread has already been joined.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // Gives back the reference that the worker took.
    ObDereferenceObject(thread);
}

TEST_F(KeWaitTest, BlockingWaitAtDispatchLevelIsCaughtButAPollIsAllowed) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Holding a spin lock raises the IRQL to DISPATCH_LEVEL, where a thread must not block.
    KeAcquireSpinLock(&lock, &old);
    LARGE_INTEGER poll = Li(0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    {
        // Kept to this block, so a bug check is turned into an exception only for the three calls
        // that are expected to fail.
        sim::ScopedBugCheckThrow throwing;
        EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), sim::BugCheckError);
        // Even 1 ms counts as blocking; only a timeout of zero is a poll.
        LARGE_INTEGER timeout = Li(-kMs);
        EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), sim::BugCheckError);
        EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &timeout), sim::BugCheckError);
    }
    // The failed waits left the lock held and the IRQL raised, so both are put right here.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Without the guard that throws, a bug check ends the process, so the wait has to run in a child
// process. The threadsafe style starts the test program anew for that, which suits a program that
// has other threads.
TEST(KeWaitDeathTest, WaitUnderASpinLockStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KLOCK_QUEUE_HANDLE handle;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireInStackQueuedSpinLock(&lock, &handle);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        },
        "blocking wait at DISPATCH_LEVEL");
}

}  // namespace
