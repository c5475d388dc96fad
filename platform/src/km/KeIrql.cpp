// IRQL, spin locks, current-thread queries, stall and interrupt time.
#include <wdm.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Thread.h"

namespace {

// Keeps a simulated IRQL in each thread object and builds spin locks on top of it. A lock word is
// 0 when free and otherwise holds the owner's thread address. The plain acquire calls raise to
// DISPATCH_LEVEL before taking the lock, and their releases drop the lock before lowering; the
// DPC-level variants leave the IRQL alone and require it to be raised already. Broken rules end in
// a bug check.
sim::Thread& Self() { return sim::Thread::Current(); }

// A held lock stores its owner's sim::Thread, so recursion and foreign releases are caught.
void AcquireRaw(PKSPIN_LOCK lock) {
    auto self = reinterpret_cast<ULONG_PTR>(&Self());
    for (unsigned spins = 0;; ++spins) {
        // Reset on each pass, because a failed exchange overwrites it with the current holder.
        ULONG_PTR expected = 0;
        // Acquire ordering pairs with the release store in ReleaseRaw, so the new owner sees what
        // the last one wrote under the lock.
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        // Waiting here would last forever, since the one thread able to release the lock is this
        // one.
        if (expected == self) sim::BugCheck("spin lock acquired again by the thread that holds it");
        // The holder may be descheduled on the host: give it the processor instead of spinning.
        if (spins > 64) std::this_thread::yield();
    }
}

void ReleaseRaw(PKSPIN_LOCK lock) {
    auto self = reinterpret_cast<ULONG_PTR>(&Self());
    // A relaxed load is enough: the word can equal self only if this thread stored it.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != self) sim::BugCheck("spin lock released by a thread that does not hold it");
    __atomic_store_n(lock, static_cast<ULONG_PTR>(0), __ATOMIC_RELEASE);
}

void RequireDispatch(const char* what) {
    if (Self().Irql < DISPATCH_LEVEL) sim::BugCheck(what);
}

KIRQL RaiseToDispatch() {
    sim::Thread& t = Self();
    // Lowering to DISPATCH_LEVEL here would break the rule that an acquire does not drop the IRQL,
    // so a higher level is refused.
    if (t.Irql > DISPATCH_LEVEL) sim::BugCheck("spin lock acquired above DISPATCH_LEVEL");
    KIRQL old = t.Irql;
    t.Irql = DISPATCH_LEVEL;
    return old;
}

}  // namespace

KIRQL NTAPI KeGetCurrentIrql(VOID) { return Self().Irql; }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    sim::Thread& t = Self();
    // Raising to the current level is allowed, so nested raises to DISPATCH_LEVEL work.
    if (NewIrql < t.Irql) sim::BugCheck("KeRaiseIrql to a lower IRQL (IRQL_NOT_GREATER_OR_EQUAL)");
    // The old level must be saved before the next line replaces it; a caller that does not need it
    // may pass NULL.
    if (OldIrql != NULL) *OldIrql = t.Irql;
    t.Irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    sim::Thread& t = Self();
    if (NewIrql > t.Irql) sim::BugCheck("KeLowerIrql to a higher IRQL (IRQL_NOT_LESS_OR_EQUAL)");
    t.Irql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Zero is the free state that AcquireRaw looks for. Initialising a held lock would discard its
// owner.
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, static_cast<ULONG_PTR>(0), __ATOMIC_RELEASE); }

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

// The IRQL goes up before the lock is tried, so the lock is not held below DISPATCH_LEVEL. The
// caller must hand the returned level to KeReleaseSpinLock.
KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old = RaiseToDispatch();
    AcquireRaw(SpinLock);
    return old;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Released while still at DISPATCH_LEVEL; lowering first would leave a moment with the lock
    // held at a lower IRQL.
    ReleaseRaw(SpinLock);
    KeLowerIrql(NewIrql);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    AcquireRaw(SpinLock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL");
    ReleaseRaw(SpinLock);
}

// Makes a single attempt and returns FALSE if another thread holds the lock. A second try by the
// owner is a bug check, not FALSE.
BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    auto self = reinterpret_cast<ULONG_PTR>(&Self());
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return TRUE;
    if (expected == self) sim::BugCheck("spin lock acquired again by the thread that holds it");
    return FALSE;
}

VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    LockHandle->LockQueue.Next = NULL;
    // The handle remembers the lock because the release call receives nothing else. This is the
    // same owner-word lock as the plain calls use, with no queue of waiters.
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = RaiseToDispatch();
    AcquireRaw(SpinLock);
}

VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    ReleaseRaw(LockHandle->LockQueue.Lock);
    KeLowerIrql(LockHandle->OldIrql);
}

VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel below DISPATCH_LEVEL");
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    // No level was raised here, so DISPATCH_LEVEL is recorded; the matching release does not read
    // it.
    LockHandle->OldIrql = DISPATCH_LEVEL;
    AcquireRaw(SpinLock);
}

VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireDispatch("KeReleaseInStackQueuedSpinLockFromDpcLevel below DISPATCH_LEVEL");
    ReleaseRaw(LockHandle->LockQueue.Lock);
}

// A PKTHREAD is the address of the thread's dispatcher header, which Thread::FromHeader turns back
// into a thread in the priority calls below.
PKTHREAD NTAPI KeGetCurrentThread(VOID) { return reinterpret_cast<PKTHREAD>(&Self().Header); }

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    sim::Thread* t = sim::Thread::FromHeader(reinterpret_cast<DISPATCHER_HEADER*>(Thread));
    if (t == nullptr) sim::BugCheck("KeSetPriorityThread on something that is not a thread");
    // Both ends of the range are valid priorities.
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY) sim::BugCheck("KeSetPriorityThread with an invalid priority");
    KPRIORITY old = t->Priority;
    t->Priority = Priority;
    return old;
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    sim::Thread* t = sim::Thread::FromHeader(reinterpret_cast<DISPATCHER_HEADER*>(Thread));
    if (t == nullptr) sim::BugCheck("KeQueryPriorityThread on something that is not a thread");
    return t->Priority;
}

// Normal kernel APCs are not modelled, so there is nothing to hold off.
VOID NTAPI KeEnterCriticalRegion(VOID) {}
VOID NTAPI KeLeaveCriticalRegion(VOID) {}

VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    // Sleeps on the host, so the stall can last longer than asked but frees the processor
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(MicroSeconds));
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) { return sim::MachineClock::Instance().Now(); }

// Code that indexes data by processor sees a single processor, number 0.
ULONG NTAPI KeGetCurrentProcessorNumber(VOID) { return 0; }

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                        ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    // The longest text is 104 characters, with an 8-digit code and four 16-digit parameters, so
    // 160 bytes hold it with its terminator.
    char reason[160];
    std::snprintf(reason, sizeof reason, "KeBugCheckEx 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode,
                  static_cast<unsigned long long>(BugCheckParameter1), static_cast<unsigned long long>(BugCheckParameter2),
                  static_cast<unsigned long long>(BugCheckParameter3), static_cast<unsigned long long>(BugCheckParameter4));
    sim::BugCheck(reason);
}
