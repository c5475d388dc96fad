/*
 * Checks kernel timers and deferred procedure calls against a machine clock that the tests move by
 * hand. A timer test sets a due time, advances the clock to just before it and then onto it, and
 * looks at what the DPC wrote into a shared record. The checks right after an advance depend on
 * due DPCs having run by the time the advance returns. One test queues a DPC directly and another
 * switches to a scaled clock, and both of these block in real waits.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"

namespace {

// Kernel times count units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG kMs = 10000;

class KeTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.ResetForTest();
        clock.SetStepped();
    }
    void TearDown() override { clock.ResetForTest(); }
    sim::MachineClock& clock = sim::MachineClock::Instance();
};

LARGE_INTEGER Li(LONGLONG v) {
    LARGE_INTEGER t;
    // As a due time or timeout, a negative value is relative to now and a positive one is an
    // absolute system time.
    t.QuadPart = v;
    return t;
}

struct DpcRecord {
    // The fields are atomic because the DPC may run on a different thread from the test that reads
    // them. The starting IRQL of -1 cannot be mistaken for a recorded level.
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<PVOID> context{nullptr};
    std::atomic<ULONGLONG> lastTime{0};
    // Each test must initialize this event before its DPC can run, because the routine sets it.
    KEVENT done;
};

VOID RecordDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto* r = static_cast<DpcRecord*>(DeferredContext);
    r->irql = KeGetCurrentIrql();
    r->context = DeferredContext;
    ULARGE_INTEGER t;
    // The two arguments carry a 64-bit time in halves, low 32 bits first. Arguments of 1 and 0
    // therefore give a time of 1.
    t.LowPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(SystemArgument1));
    t.HighPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(SystemArgument2));
    r->lastTime = t.QuadPart;
    ++r->runs;
    // Set last, so a thread woken by the event finds the other fields already written.
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(KeTimerTest, OneShotTimerSignalsAndRunsItsDpcAtDispatchLevel) {
    KTIMER timer;
    KDPC dpc;
    DpcRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &record);
    ULONGLONG start = KeQueryInterruptTime();
    // FALSE means the timer was not already queued when it was set.
    EXPECT_FALSE(KeSetTimer(&timer, Li(-10 * kMs), &dpc));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    // Stops 1 ms short of the 10 ms due time; the next advance lands exactly on it, which must be
    // enough to expire the timer.
    clock.Advance(9 * kMs);
    EXPECT_EQ(record.runs, 0);
    clock.Advance(1 * kMs);
    EXPECT_EQ(record.runs, 1);
    EXPECT_EQ(record.irql, DISPATCH_LEVEL);
    EXPECT_EQ(record.context, &record);
    // The DPC receives the interrupt time of the expiry, here the start plus 100000 units.
    EXPECT_EQ(record.lastTime, start + 10 * kMs);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));  // already expired
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KeTimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    KTIMER timer;
    KDPC dpc;
    DpcRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, RecordDpc, &record);
    // The due time is in 100 ns units but the period is in plain milliseconds, so this means first
    // after 2 ms and then every 1 ms.
    KeSetTimerEx(&timer, Li(-2 * kMs), 1, &dpc);
    clock.Advance(11 * kMs);
    EXPECT_EQ(record.runs, 10);  // at 2, 3, ... 11 ms
    // A periodic timer stays queued after it fires, so cancelling it reports TRUE, unlike the
    // expired one-shot timer.
    EXPECT_TRUE(KeCancelTimer(&timer));
    clock.Advance(10 * kMs);
    EXPECT_EQ(record.runs, 10);
}

TEST_F(KeTimerTest, CancelledTimerNeverFiresAndSetAgainReportsItWasSet) {
    KTIMER timer;
    KDPC dpc;
    DpcRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &record);
    KeSetTimer(&timer, Li(-5 * kMs), &dpc);
    // Setting a queued timer replaces its due time, and TRUE reports that it was still queued.
    EXPECT_TRUE(KeSetTimer(&timer, Li(-8 * kMs), &dpc));
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Runs past both the 5 ms and the 8 ms due times, so a leftover of either setting would show
    // up as a run.
    clock.Advance(20 * kMs);
    EXPECT_EQ(record.runs, 0);
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(KeTimerTest, AbsoluteDueTimeIsSystemTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KeSetTimer(&timer, Li(now.QuadPart + 4 * kMs), NULL);
    clock.Advance(3 * kMs);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    clock.Advance(1 * kMs);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(KeTimerTest, WaitOnTimerObject) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] { status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL); });
    // The timer is set only after the thread is blocked on it, so the expiry has to wake a waiter.
    ASSERT_TRUE(sim::AwaitWaiters(&timer.Header, 1));
    KeSetTimer(&timer, Li(-3 * kMs), NULL);
    clock.Advance(3 * kMs);
    waiter.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(KeReadStateTimer(&timer));  // notification timers stay signalled
}

TEST_F(KeTimerTest, QueuedDpcRunsOnceOnAnotherThreadAtDispatchLevel) {
    KDPC dpc;
    DpcRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc, RecordDpc, &record);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(0)));
    EXPECT_EQ(KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    // The event is set from inside the DPC routine, so the wait can end while the routine is still
    // returning. The flush lets it finish before the DPC and the record on this stack go away.
    KeFlushQueuedDpcs();
    EXPECT_EQ(record.runs, 1);
    EXPECT_EQ(record.irql, DISPATCH_LEVEL);
    EXPECT_EQ(record.lastTime, 1u);
    // The DPC left the queue when it ran, so there is nothing to remove.
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
}

TEST_F(KeTimerTest, TimedWaitsInScaledModeNeedLittleRealTime) {
    // Replaces the stepped mode chosen in SetUp, since nobody advances the clock while this thread
    // is blocked.
    clock.SetScaled(1000.0);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    // Twenty machine seconds take twenty host milliseconds; under five host seconds proves a
    // factor above four while leaving a loaded host plenty of slack.
    LARGE_INTEGER timeout = Li(-20000 * kMs);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(KeQueryInterruptTime(), static_cast<ULONGLONG>(20000 * kMs));
}

}  // namespace
