// Events, semaphores and kernel mutexes over the simulated dispatcher.
#include <wdm.h>

#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

// Maps the kernel's events, semaphores and mutexes onto the simulated dispatcher by passing it the
// header at the heart of each object. State lives in that header, so an object must be initialised
// before any other call on it. Misuse that the dispatcher reports back, such as releasing past a
// limit, becomes a bug check.
VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    sim::InitializeEvent(&Event->Header, Type == NotificationEvent, State != FALSE);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::BugCheck("KeSetEvent above DISPATCH_LEVEL");
    return sim::SetEvent(&Event->Header);
}

VOID NTAPI KeClearEvent(PRKEVENT Event) { sim::ResetEvent(&Event->Header); }

LONG NTAPI KeResetEvent(PRKEVENT Event) { return sim::ResetEvent(&Event->Header); }

LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) { return sim::PulseEvent(&Event->Header); }

LONG NTAPI KeReadStateEvent(PRKEVENT Event) { return sim::ReadState(&Event->Header); }

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // A count equal to the limit is allowed: 0 of 1 and 1 of 1 pass, 2 of 1 stops.
    if (Count < 0 || Limit <= 0 || Count > Limit) sim::BugCheck("KeInitializeSemaphore with a bad count or limit");
    Semaphore->Limit = Limit;
    sim::InitializeSemaphore(&Semaphore->Header, Count, Limit);
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    bool overLimit = false;
    long previous = sim::ReleaseSemaphore(&Semaphore->Header, Adjustment, &overLimit);
    // The dispatcher reports the overrun through a flag, which is turned into a fatal stop because
    // the return value carries the previous count.
    if (overLimit) sim::BugCheck("KeReleaseSemaphore past the semaphore's limit (STATUS_SEMAPHORE_LIMIT_EXCEEDED)");
    return static_cast<LONG>(previous);
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) { return sim::ReadState(&Semaphore->Header); }

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) { sim::InitializeMutant(&Mutex->Header, false); }

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    long previous = 0;
    // Ownership is judged by the dispatcher, and previous is returned just when the release
    // succeeded.
    if (!sim::ReleaseMutant(&Mutex->Header, &previous))
        sim::BugCheck("KeReleaseMutex by a thread that does not own the mutex (STATUS_MUTANT_NOT_OWNED)");
    return static_cast<LONG>(previous);
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) { return sim::ReadState(&Mutex->Header); }
