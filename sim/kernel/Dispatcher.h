// The dispatcher of the simulated computer: signal state and waits for every waitable object.
// Kernel (Ke*) and user-mode (WaitForSingleObject...) routines are thin wrappers over it, so an
// event handle a user process passes to the driver and the KEVENT the driver sets are one object.
//
// All state changes happen under one dispatcher lock. A wait that is satisfied consumes
// atomically: an auto-reset event or synchronization timer is reset, a semaphore is decremented,
// a mutant is acquired (recursively by its owner). WaitAll is satisfied only when every object
// can be consumed at once, and then consumes all of them.
#pragma once

#include <cstdint>

#include "../../platform/include/shared/_tessivo_dispatcher.h"

namespace sim {

class Thread;

enum class WaitStatus {
    Object,        // index tells which object (WaitAny) or 0 (WaitAll)
    Abandoned,     // a mutant was acquired whose owner ended; index tells which
    Timeout,
    Terminated,    // the waiting thread's process is ending: the caller unwinds
};

struct WaitResult {
    WaitStatus status;
    uint32_t index;
};

// Timeout: nullptr waits forever; otherwise in 100 ns units, negative relative, positive absolute
// machine time, 0 a poll (as KeWaitForSingleObject's Timeout).
// A count of 0 waits for nothing: it ends by timeout (a delay) or termination. WaitAll needs
// distinct objects. A blocking wait (not a poll) at DISPATCH_LEVEL or above is a BugCheck.
WaitResult Wait(DISPATCHER_HEADER* const* objects, uint32_t count, bool waitAll, const int64_t* timeout);
// As Wait; with terminable false the wait ignores the end of the thread's process (a kernel-mode,
// non-alertable wait, which process termination cannot interrupt on Windows either).
WaitResult WaitEx(DISPATCHER_HEADER* const* objects, uint32_t count, bool waitAll, const int64_t* timeout,
                  bool terminable);

void InitializeEvent(DISPATCHER_HEADER* h, bool notification, bool signalled);
// Both return the previous state (0 or 1).
long SetEvent(DISPATCHER_HEADER* h);
long ResetEvent(DISPATCHER_HEADER* h);
// Wakes waiters and leaves the event reset (PulseEvent / KePulseEvent).
long PulseEvent(DISPATCHER_HEADER* h);
long ReadState(const DISPATCHER_HEADER* h);

void InitializeSemaphore(DISPATCHER_HEADER* h, long count, long limit);
// Returns the previous count; releasing past the limit returns false in *overLimit (the caller
// decides: the kernel bug-checks, Win32 fails with ERROR_TOO_MANY_POSTS).
long ReleaseSemaphore(DISPATCHER_HEADER* h, long adjustment, bool* overLimit);

// Mutants: owned by the calling sim::Thread when initialOwner.
void InitializeMutant(DISPATCHER_HEADER* h, bool initialOwner);
// Returns false when the caller does not own it (nothing changes). *previous gets the previous
// signal state when non-null.
bool ReleaseMutant(DISPATCHER_HEADER* h, long* previous);

// Timers: due in 100 ns units (negative relative, positive absolute), period in ms (0 one-shot).
// `onExpire` (may be null) runs at expiry on the clock service thread at DISPATCH_LEVEL; this is
// how KeSetTimer's DPC is delivered. Returns whether the timer was already set.
// onExpire runs after the dispatcher lock is dropped; a timer cancelled or set again while its
// routine is about to run may still see that one run (as a DPC already queued on Windows).
// A periodic timer's next expiry is its previous deadline plus the period (no drift).
void InitializeTimer(DISPATCHER_HEADER* h, bool notification);
bool SetTimer(DISPATCHER_HEADER* h, int64_t due, long periodMs, void (*onExpire)(void*), void* context);
bool CancelTimer(DISPATCHER_HEADER* h);
// Returns once no timer routine is running or about to run (KeFlushQueuedDpcs): after
// CancelTimer and this, a routine's context may be freed. Not from inside a timer routine.
void FlushTimerRoutines();

// Generic signalling for thread and process objects (notification semantics, never reset).
void SignalForever(DISPATCHER_HEADER* h);

// Thread and process headers: non-signalled, with `Owner` pointing back at the sim object
// (Thread::FromHeader and the object manager read it).
void InitializeObjectHeader(DISPATCHER_HEADER* h, TESSIVO_OBJECT_TYPE type, void* object);

// Every mutant `thread` owns becomes free and abandoned (its next acquirer learns it).
void AbandonMutants(Thread& thread);

// Wakes `thread`'s current wait (and makes its next wait return) with WaitStatus::Terminated.
void RequestTerminate(Thread& thread);

// How many waits are in progress on the object (tests use it to know that a thread is blocked).
uint32_t WaiterCount(const DISPATCHER_HEADER* h);
// Tests: blocks the host thread until `count` waits are in progress on the object, or until
// `hostTimeoutMs` of real time passed (returns false then). Needs no machine time.
bool AwaitWaiters(const DISPATCHER_HEADER* h, uint32_t count, uint32_t hostTimeoutMs = 10000);
// Whether `thread` is blocked in a wait, read under the dispatcher lock (tests use it where no
// waiter count can tell, e.g. a delay that waits on no object).
bool IsWaiting(const Thread& thread);

// Called when an object's memory is about to be reused or freed: no thread may still wait on it
// (a test failure otherwise).
void AssertNoWaiters(const DISPATCHER_HEADER* h);

// Pacing for the paced machine clock (MachineClock::SetPaced): a thread counts as running from
// its start, or from the end of a wait, until it waits again. While a thread runs the clock's
// time stands still and it fires no further deadline, so a thread woken for a (micro)frame's
// work does it before the next one begins, however slow the host is. A thread is waited for at
// most `hostLimitNs` of host time from when it started running (a thread that polls in host
// time, or one blocked on something that is no dispatcher object, holds the clock that long at
// most).
void NoteThreadRunning(Thread& thread);
// The calling thread needs no deadline held for it any more (it ends, or it polls in host time).
void NoteThreadIdle();
// The same for work that runs on no dispatcher wait (a queued work item or DPC): held from its
// queueing, by any token that names it, until released.
void HoldDeadlines(const void* token);
void ReleaseDeadlines(const void* token);
// Returns once nothing runs within its limit.
void WaitForRunningThreads(uint64_t hostLimitNs);

}  // namespace sim
