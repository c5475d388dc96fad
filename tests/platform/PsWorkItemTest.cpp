/*
 * Queues work items on the simulated system queues and checks where their routines run, how often,
 * and who may free an item. Each routine reports back by setting an event in a context on the
 * test's stack, and the test waits for that event before it looks at the results. The waits have
 * no timeout, so a routine that never runs shows up as a hang rather than a failed check.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>

#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Thread.h"

namespace {

struct WorkRecord {
    KEVENT done;
    std::atomic<int> irql{-1};
    std::atomic<ULONG_PTR> threadId{0};
    std::atomic<PVOID> device{nullptr};
    std::atomic<int> runs{0};
    PIO_WORKITEM item = nullptr;
    int requeues = 0;
};

// The event is set last because the test reads the record as soon as its wait returns, and the
// record may go out of scope soon after.
VOID RecordWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    auto* r = static_cast<WorkRecord*>(Context);
    r->irql = KeGetCurrentIrql();
    r->threadId = reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId());
    r->device = DeviceObject;
    ++r->runs;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST(PsWorkItem, RunsAtPassiveLevelOnAWorkerThread) {
    DEVICE_OBJECT device{};
    const WORK_QUEUE_TYPE queues[] = {DelayedWorkQueue, CriticalWorkQueue};
    for (WORK_QUEUE_TYPE queue : queues) {
        // A fresh record for each queue makes the run count start from 0, so exactly 2 is expected
        // after the two runs below.
        WorkRecord record;
        KeInitializeEvent(&record.done, NotificationEvent, FALSE);
        PIO_WORKITEM item = IoAllocateWorkItem(&device);
        ASSERT_NE(item, nullptr);
        // Queued from DISPATCH_LEVEL, as a completion routine does.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        IoQueueWorkItem(item, RecordWork, queue, &record);
        KeLowerIrql(old);
        EXPECT_EQ(KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
        EXPECT_EQ(record.irql, PASSIVE_LEVEL);
        // A different thread id shows that the routine did not run inline in the caller.
        EXPECT_NE(record.threadId, reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
        EXPECT_EQ(record.device, static_cast<PVOID>(&device));
        // The item may be queued again once it has run.
        KeClearEvent(&record.done);
        IoQueueWorkItem(item, RecordWork, queue, &record);
        KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, NULL);
        EXPECT_EQ(record.runs, 2);
        IoFreeWorkItem(item);
    }
}

// The item is freed before the event is set, because the record holding its pointer belongs to the
// test and may vanish once the test wakes. This works only if the queue leaves an item alone after
// calling its routine.
VOID FreeOwnItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    auto* r = static_cast<WorkRecord*>(Context);
    IoFreeWorkItem(r->item);
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

TEST(PsWorkItem, RoutineMayFreeItsOwnItem) {
    DEVICE_OBJECT device{};
    WorkRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    record.item = IoAllocateWorkItem(&device);
    ASSERT_NE(record.item, nullptr);
    IoQueueWorkItem(record.item, FreeOwnItem, DelayedWorkQueue, &record);
    EXPECT_EQ(KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
}

struct Chain {
    KEVENT inner;
    KEVENT outer;
};

VOID Inner(PDEVICE_OBJECT, PVOID Context) { KeSetEvent(&static_cast<Chain*>(Context)->inner, IO_NO_INCREMENT, FALSE); }

// Blocks its worker until a second item on the same queue has run. With a single worker the inner
// item would never start and this wait would never end.
VOID WaitsForAnotherItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    auto* c = static_cast<Chain*>(Context);
    PIO_WORKITEM item = IoAllocateWorkItem(DeviceObject);
    IoQueueWorkItem(item, Inner, DelayedWorkQueue, c);
    KeWaitForSingleObject(&c->inner, Executive, KernelMode, FALSE, NULL);
    IoFreeWorkItem(item);
    KeSetEvent(&c->outer, IO_NO_INCREMENT, FALSE);
}

TEST(PsWorkItem, AnItemWaitingForAnotherDoesNotHangTheQueue) {
    DEVICE_OBJECT device{};
    Chain chain;
    KeInitializeEvent(&chain.inner, NotificationEvent, FALSE);
    KeInitializeEvent(&chain.outer, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    IoQueueWorkItem(item, WaitsForAnotherItem, DelayedWorkQueue, &chain);
    EXPECT_EQ(KeWaitForSingleObject(&chain.outer, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    IoFreeWorkItem(item);
}

TEST(PsWorkItem, CallerAllocatedItem) {
    DEVICE_OBJECT device{};
    ASSERT_GE(IoSizeofWorkItem(), sizeof(void*));
    // The item lives in this buffer, so the buffer must outlast its use. 256 is only a guess at a
    // sufficient size, and the check below stops the test before initialisation could write past
    // the end.
    alignas(16) unsigned char storage[256];
    ASSERT_LE(IoSizeofWorkItem(), sizeof storage);
    auto item = reinterpret_cast<PIO_WORKITEM>(storage);
    IoInitializeWorkItem(&device, item);
    WorkRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &record);
    KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, NULL);
    // Pairs with IoInitializeWorkItem. IoFreeWorkItem is for items from IoAllocateWorkItem, and
    // this storage is on the stack.
    IoUninitializeWorkItem(item);
    EXPECT_EQ(record.runs, 1);
}

TEST(PsWorkItem, AllocationFailureCanBeInjected) {
    DEVICE_OBJECT device{};
    // The count of 1 covers just the next allocation; the one after it succeeds.
    sim::FailNextWorkItemAllocations(1);
    EXPECT_EQ(IoAllocateWorkItem(&device), nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    EXPECT_NE(item, nullptr);
    IoFreeWorkItem(item);
    sim::ResetCreationFaults();
}

}  // namespace
