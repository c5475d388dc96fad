// Kernel timers and DPCs. A timer's DPC runs on the machine clock's thread at DISPATCH_LEVEL when
// the timer expires; a DPC queued with KeInsertQueueDpc runs on the DPC thread at DISPATCH_LEVEL.
#include <wdm.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace {

// Runs deferred routines by two routes that meet in this call. Timers pass RunTimerDpc to the
// simulated clock, which calls it on expiry, while KeInsertQueueDpc puts a DPC on a queue served
// by one thread in arrival order. DpcData is non-null while a DPC sits in that queue, and the
// queue's lock guards that mark. The queued and finished counters let KeFlushQueuedDpcs wait for
// queued work. DPCs and timers must be initialised before use.
void CallDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, argument1, argument2);
}

// Windows hands a timer DPC the expiry time as its two system arguments.
void RunTimerDpc(void* context) {
    auto* dpc = static_cast<PKDPC>(context);
    ULARGE_INTEGER now;
    now.QuadPart = KeQueryInterruptTime();
    // The 64-bit time is split into 32-bit halves: 0x100000005 arrives as 5 in the first argument
    // and 1 in the second.
    CallDpc(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.LowPart)),
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.HighPart)));
}

struct DpcQueue {
    // Guards the queue, the DpcData marks of queued DPCs and the counters.
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<PKDPC> queue;
    uint64_t queued = 0;    // DPCs ever queued
    uint64_t finished = 0;  // DPCs that ran or were removed
    bool started = false;
};

DpcQueue& Dpcs() {
    static DpcQueue* q = new DpcQueue;  // never destroyed: the DPC thread runs until exit
    return *q;
}

// A queued DPC is marked through DpcData, as on Windows.
PVOID QueuedMark() { return reinterpret_cast<PVOID>(&Dpcs()); }

void DpcThread(void*) {
    auto& q = Dpcs();
    sim::Thread& self = sim::Thread::Current();
    std::unique_lock<std::mutex> lock(q.lock);
    for (;;) {
        q.work.wait(lock, [&] { return !q.queue.empty(); });
        PKDPC dpc = q.queue.front();
        q.queue.pop_front();
        // The paced clock waits for the DPC from its queueing to the routine's end.
        sim::NoteThreadRunning(self);
        sim::ReleaseDeadlines(dpc);
        dpc->DpcData = NULL;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        lock.unlock();
        self.Irql = DISPATCH_LEVEL;
        CallDpc(dpc, argument1, argument2);
        if (self.Irql != DISPATCH_LEVEL) sim::BugCheck("DPC returned at an IRQL other than DISPATCH_LEVEL");
        self.Irql = PASSIVE_LEVEL;
        sim::NoteThreadIdle();
        lock.lock();
        ++q.finished;
        q.idle.notify_all();
    }
}

}  // namespace

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = 0x13;  // DpcObject
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = NULL;
    Dpc->SystemArgument2 = NULL;
    // A null DpcData means not queued, so initialising a DPC that is still in the queue would let
    // it be inserted twice.
    Dpc->DpcData = NULL;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Dpc->DeferredRoutine == NULL) sim::BugCheck("KeInsertQueueDpc on an uninitialised DPC");
    auto& q = Dpcs();
    bool start = false;
    // Held (the paced clock waits) until the DPC thread takes it; taken before the queue's lock,
    // which is never held inside the dispatcher's.
    sim::HoldDeadlines(Dpc);
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (Dpc->DpcData != NULL) return FALSE;  // already queued: it runs once
        Dpc->DpcData = QueuedMark();
        Dpc->SystemArgument1 = SystemArgument1;
        Dpc->SystemArgument2 = SystemArgument2;
        q.queue.push_back(Dpc);
        ++q.queued;
        start = !q.started;
        q.started = true;
        q.work.notify_one();
    }
    if (start) sim::StartThread("DPC", nullptr, DpcThread, nullptr)->Release();
    return TRUE;
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    auto& q = Dpcs();
    std::lock_guard<std::mutex> guard(q.lock);
    if (Dpc->DpcData == NULL) return FALSE;
    for (auto it = q.queue.begin(); it != q.queue.end(); ++it) {
        if (*it == Dpc) {
            q.queue.erase(it);
            sim::ReleaseDeadlines(Dpc);
            Dpc->DpcData = NULL;
            ++q.finished;
            q.idle.notify_all();
            return TRUE;
        }
    }
    return FALSE;
}

VOID NTAPI KeFlushQueuedDpcs(VOID) {
    // A DPC that flushed would wait for its own count, which rises after it returns.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck("KeFlushQueuedDpcs above PASSIVE_LEVEL");
    auto& q = Dpcs();
    std::unique_lock<std::mutex> lock(q.lock);
    // The target is fixed on entry, so a DPC that keeps queueing itself cannot prolong the wait.
    uint64_t target = q.queued;
    q.idle.wait(lock, [&] { return q.finished >= target; });
    lock.unlock();
    sim::FlushTimerRoutines();
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    Timer->DueTime.QuadPart = 0;
    // The entry points to itself, which is an empty list.
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = &Timer->TimerListEntry;
    Timer->Dpc = NULL;
    Timer->Period = 0;
    sim::InitializeTimer(&Timer->Header, Type == NotificationTimer);
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// Returns TRUE if the timer was already set, in which case this call replaces its due time, period
// and DPC. By Windows convention a negative DueTime is relative in 100 ns units, so -10000 is one
// millisecond from now, while Period counts milliseconds and 0 means a single expiry.
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::BugCheck("KeSetTimer above DISPATCH_LEVEL");
    if (Period < 0) sim::BugCheck("KeSetTimerEx with a negative period");
    if (Dpc != NULL && Dpc->DeferredRoutine == NULL) sim::BugCheck("KeSetTimer with an uninitialised DPC");
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(DueTime.QuadPart);
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    bool wasSet = sim::SetTimer(&Timer->Header, sim::MachineTimeoutFromSystem(DueTime.QuadPart), Period,
                                Dpc != NULL ? RunTimerDpc : nullptr, Dpc);
    return wasSet ? TRUE : FALSE;
}

BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) { return sim::CancelTimer(&Timer->Header) ? TRUE : FALSE; }

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) { return sim::ReadState(&Timer->Header) != 0 ? TRUE : FALSE; }
