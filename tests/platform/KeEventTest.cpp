/*
 * Checks the kernel dispatcher objects (events, semaphores and mutexes) by driving them through
 * the wait and release calls and comparing the state values those calls return. The
 * single-threaded tests use a zero timeout, so a wait either takes the object at once or reports a
 * timeout. The tests with a second thread wait until that thread is queued on the object before
 * signalling it, because otherwise the signal could come first and prove nothing about waking a
 * waiter. Misuse is tested with a scope that turns a bug check into a C++ exception.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace {

class KeEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine clock is one shared instance, so it is reset both before and after a test; a
        // stepped clock left behind would affect whichever test runs next.
        sim::MachineClock::Instance().ResetForTest();
        sim::MachineClock::Instance().SetStepped();
    }
    void TearDown() override { sim::MachineClock::Instance().ResetForTest(); }
};

LARGE_INTEGER Poll() {
    LARGE_INTEGER t;
    // A timeout of zero means "test the object and return", unlike a NULL timeout pointer, which
    // waits without limit.
    t.QuadPart = 0;
    return t;
}

struct EventCase {
    const char* name;
    EVENT_TYPE type;
    BOOLEAN initial;
    LONG afterWait;  // state after one satisfied poll
};

TEST_F(KeEventTest, SetReturnsPreviousStateAndWaitConsumesOnlyAutoReset) {
    const EventCase cases[] = {
        {"notification", NotificationEvent, FALSE, 1},
        {"synchronization", SynchronizationEvent, FALSE, 0},
        {"notification initially set", NotificationEvent, TRUE, 1},
        {"synchronization initially set", SynchronizationEvent, TRUE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, c.type, c.initial);
        EXPECT_EQ(KeReadStateEvent(&event), c.initial ? 1 : 0);
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), c.initial ? 1 : 0);
        // The set just before has left the event signalled in each case, so this one reports 1
        // whatever the initial state was.
        EXPECT_EQ(KeSetEvent(&event, EVENT_INCREMENT, FALSE), 1);
        LARGE_INTEGER poll = Poll();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), c.afterWait);
        // Reset returns the state it found, so it repeats the value just read: 1 for a
        // notification event, 0 for a synchronization event whose signal the poll consumed. Either
        // way the event is now clear and the next poll must time out.
        EXPECT_EQ(KeResetEvent(&event), c.afterWait);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST_F(KeEventTest, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
            ++woken;
        });
    // Both threads must be queued before the first set. With no waiter present the event would
    // simply stay signalled, and the waiter counts below would not hold.
    ASSERT_TRUE(sim::AwaitWaiters(&event.Header, 2));
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(sim::AwaitWaiters(&event.Header, 1));
    while (woken < 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // A second thread released by mistake needs some real time to reach its increment; without
    // this pause the check could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(sim::WaiterCount(&event.Header), 1u);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, 2);
    // Each of the two sets was used up by one waiter, so no signal is left over.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KeEventTest, SemaphoreCountsDownAndUp) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    LARGE_INTEGER poll = Poll();
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    // The count goes 2, 1, 0 over the two successful polls, so the third finds nothing to take.
    // The release below then returns the old count 0 and fills the semaphore exactly to its limit
    // of 3.
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST_F(KeEventTest, SemaphoreReleasedPastItsLimitIsABugCheck) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 2);
    sim::ScopedBugCheckThrow throwing;
    EXPECT_THROW(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), sim::BugCheckError);
    // Adding 2 to a count of 1 would give 3, above the limit of 2. The failed release must leave
    // the count at 1, so that adding 1 still works and reaches the limit, and one more fails
    // again.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), 1);
    EXPECT_THROW(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), sim::BugCheckError);
}

TEST(KeEventDeathTest, SemaphoreLimitAbortsTheMachine) {
    // In this style googletest runs the test again in a fresh process for the dying statement,
    // which suits a program that may have other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 1);
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE), "semaphore's limit");
}

TEST_F(KeEventTest, KernelMutexIsRecursiveForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // A free mutex reads 1 and each acquisition by the owner subtracts one: 1, 0, -1, -2 after
    // three waits.
    EXPECT_EQ(KeReadStateMutex(&mutex), -2);
    // The poll has to come from another thread, since the owner would just acquire the mutex once
    // more.
    std::thread other([&] {
        LARGE_INTEGER poll = Poll();
        EXPECT_EQ(KeWaitForMutexObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    });
    other.join();
    // Release returns the state before the call, so three releases give -2, -1 and 0 and leave the
    // mutex free at 1. A fourth has no ownership to give up.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    sim::ScopedBugCheckThrow throwing;
    EXPECT_THROW(KeReleaseMutex(&mutex, FALSE), sim::BugCheckError);
}

TEST_F(KeEventTest, MutexWaiterGetsItWhenTheOwnerReleases) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    std::atomic<bool> got{false};
    std::thread other([&] {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
        got = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    // The other thread is known to be blocked here, so the flag checked next is false because of
    // the mutex and not because the thread has yet to start.
    ASSERT_TRUE(sim::AwaitWaiters(&mutex.Header, 1));
    EXPECT_FALSE(got);
    KeReleaseMutex(&mutex, FALSE);
    other.join();
    EXPECT_TRUE(got);
}

TEST_F(KeEventTest, MutexOfAThreadThatEndedIsAbandoned) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The thread ends while it still owns the mutex, which is what makes the mutex abandoned.
    std::thread owner([&] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL); });
    owner.join();
    KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    // The event is never signalled, so the mutex at index 1 has to satisfy the wait, and the index
    // is added to the abandoned status. The wait still grants ownership, which is why this thread
    // can release the mutex afterwards.
    PVOID objects[] = {&other, &mutex};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL),
              STATUS_ABANDONED_WAIT_0 + 1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
}

}  // namespace
