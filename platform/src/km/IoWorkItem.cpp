// I/O work items: run on system worker threads at PASSIVE_LEVEL. The worker pool grows when
// every worker is busy, so an item that waits for another item does not hang the queue.
#include <wdm.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Thread.h"

// Runs queued callbacks on a shared pool of worker threads. IoQueueWorkItem fills in the item,
// appends it to one queue and starts another worker when the queued items outnumber the idle
// workers; Worker takes items from the front and calls their routines without the lock. An item
// must be initialised before it is queued and must not be queued twice or freed while Queued is
// set. Magic tells a live item from other memory and is cleared on uninitialise.
struct _IO_WORKITEM {
    ULONG Magic;
    BOOLEAN Allocated;   // from IoAllocateWorkItem (else caller-allocated)
    BOOLEAN Queued;      // guarded by the queue lock
    struct _DEVICE_OBJECT* DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace {

constexpr ULONG kMagic = 0x6B724F57;  // "WOrk"
// Once 16 workers exist, further items wait until a running routine returns.
constexpr unsigned kMaxWorkers = 16;

struct WorkQueue {
    std::mutex lock;
    std::condition_variable work;
    std::deque<PIO_WORKITEM> items;
    unsigned workers = 0;
    // Workers waiting for an item, including those notified but not yet awake; guarded by lock
    // like the other counters.
    unsigned idle = 0;
};

WorkQueue& Queue() {
    static WorkQueue* q = new WorkQueue;  // never destroyed: workers run until exit
    return *q;
}

void CheckItem(PIO_WORKITEM item, const char* what) {
    if (item == NULL || item->Magic != kMagic) sim::BugCheck(what);
}

void Worker(void*) {
    auto& q = Queue();
    std::unique_lock<std::mutex> lock(q.lock);
    for (;;) {
        ++q.idle;
        q.work.wait(lock, [&] { return !q.items.empty(); });
        --q.idle;
        PIO_WORKITEM item = q.items.front();
        q.items.pop_front();
        // The paced clock waits for the item from its queueing to the routine's end.
        sim::NoteThreadRunning(sim::Thread::Current());
        sim::ReleaseDeadlines(item);
        // Copied before the routine runs: it may free or queue its own item.
        item->Queued = FALSE;
        struct _DEVICE_OBJECT* device = item->DeviceObject;
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PVOID context = item->Context;
        lock.unlock();
        routine(device, context);
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::BugCheck("work item routine returned above PASSIVE_LEVEL");
        sim::NoteThreadIdle();
        lock.lock();
    }
}

}  // namespace

PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::BugCheck("IoAllocateWorkItem above DISPATCH_LEVEL");
    if (sim::TakeWorkItemAllocationFault()) return NULL;
    auto* item = new _IO_WORKITEM{};
    IoInitializeWorkItem(DeviceObject, item);
    // Set after IoInitializeWorkItem, which marks the item as caller-allocated; IoFreeWorkItem
    // deletes just items with this mark.
    item->Allocated = TRUE;
    return item;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context) {
    CheckItem(IoWorkItem, "IoQueueWorkItem on something that is not a work item");
    if (WorkerRoutine == NULL) sim::BugCheck("IoQueueWorkItem without a routine");
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::BugCheck("IoQueueWorkItem above DISPATCH_LEVEL");
    auto& q = Queue();
    bool startWorker = false;
    // Held (the paced clock waits) until a worker takes it; taken before the queue's lock.
    sim::HoldDeadlines(IoWorkItem);
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (IoWorkItem->Queued) sim::BugCheck("IoQueueWorkItem on an item that is already queued");
        IoWorkItem->Queued = TRUE;
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
        q.items.push_back(IoWorkItem);
        if (q.items.size() > q.idle && q.workers < kMaxWorkers) {
            ++q.workers;
            startWorker = true;
        }
        q.work.notify_one();
    }
    if (startWorker) sim::StartThread("work queue", nullptr, Worker, nullptr)->Release();
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    CheckItem(IoWorkItem, "IoFreeWorkItem on something that is not a work item");
    if (!IoWorkItem->Allocated) sim::BugCheck("IoFreeWorkItem on a caller-allocated work item");
    IoUninitializeWorkItem(IoWorkItem);
    delete IoWorkItem;
}

ULONG NTAPI IoSizeofWorkItem(VOID) { return sizeof(_IO_WORKITEM); }

VOID NTAPI IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) {
    IoWorkItem->Magic = kMagic;
    IoWorkItem->Allocated = FALSE;
    IoWorkItem->Queued = FALSE;
    IoWorkItem->DeviceObject = static_cast<struct _DEVICE_OBJECT*>(IoObject);
    IoWorkItem->Routine = NULL;
    IoWorkItem->Context = NULL;
}

VOID NTAPI IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem) {
    CheckItem(IoWorkItem, "IoUninitializeWorkItem on something that is not a work item");
    bool queued;
    {
        std::lock_guard<std::mutex> guard(Queue().lock);
        queued = IoWorkItem->Queued != FALSE;
    }
    if (queued) sim::BugCheck("a work item is freed while it is queued");
    // From here CheckItem refuses the item until it is initialised again.
    IoWorkItem->Magic = 0;
}
