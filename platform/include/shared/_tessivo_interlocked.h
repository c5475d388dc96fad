// Interlocked operations with Windows names and semantics, shared by kernel-mode and user-mode
// code. Every operation is a full barrier. The 32-bit forms work on LONG. As documented,
// Increment, Decrement and Add return the new value; ExchangeAdd, Exchange, CompareExchange,
// Or, And and Xor return the value before the operation.
#pragma once

#include "_tessivo_base.h"

#ifndef TESSIVO_INTERLOCKED_INLINE
// Implements the Windows interlocked functions on the compiler's __atomic builtins, for 32-bit,
// 64-bit and pointer operands. Each function is one sequentially consistent read-modify-write, so
// callers may use the result to decide who acts next without taking a lock. The inline macro can
// be defined before inclusion to change how the functions are emitted.
#define TESSIVO_INTERLOCKED_INLINE inline __attribute__((always_inline))
#endif

// Use the returned value, not a second read of *Addend, since another thread may change it in
// between. Atomic addition wraps, so 0x7FFFFFFF becomes the most negative LONG.
TESSIVO_INTERLOCKED_INLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// When a count falls to zero, exactly the caller whose decrement reached it gets 0 back, which is
// what makes it usable for releasing a reference.
TESSIVO_INTERLOCKED_INLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// With 5 stored and Value 3 this returns 5, while InterlockedAdd returns 8; both leave 8 behind.
TESSIVO_INTERLOCKED_INLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// The new value comes before the expected one, the reverse of the builtin's order. The exchange
// happened exactly when the result equals the Comparand passed in.
TESSIVO_INTERLOCKED_INLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                                           LONG Comparand) {
    // On a mismatch the builtin writes the value it found into the local Comparand; on a match the
    // two are already equal. The false argument asks for the strong form, which does not fail
    // spuriously.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;  // holds the value found, whether or not the exchange happened
}
// The old value shows whether a bit was already set: 5 with Value 2 returns 5 and stores 7.
TESSIVO_INTERLOCKED_INLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}

// QuadPart of a LARGE_INTEGER is a LONGLONG, so its address can be passed here.
TESSIVO_INTERLOCKED_INLINE LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
TESSIVO_INTERLOCKED_INLINE LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// In a retry loop, feed the returned value back as the next Comparand instead of reading the
// target again.
TESSIVO_INTERLOCKED_INLINE LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination,
                                                                 LONGLONG Exchange, LONGLONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

// The volatile applies to the stored pointer, not to what it points at.
TESSIVO_INTERLOCKED_INLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// With a null Comparand this publishes an object once: a null result means this caller's pointer
// was stored, and another result is the pointer already there. It compares pointer values alone,
// so it cannot tell that a pointer was replaced and later restored.
TESSIVO_INTERLOCKED_INLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination,
                                                                   PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}

// Single-copy-atomic reads and writes of a ULONG or a pointer, with or without ordering: the
// forms a driver uses for a word one thread writes while another reads it without a lock.
TESSIVO_INTERLOCKED_INLINE ULONG ReadULongAcquire(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
TESSIVO_INTERLOCKED_INLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
TESSIVO_INTERLOCKED_INLINE VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
TESSIVO_INTERLOCKED_INLINE VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
TESSIVO_INTERLOCKED_INLINE PVOID ReadPointerAcquire(PVOID const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
TESSIVO_INTERLOCKED_INLINE VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// Full memory barrier. ThreadSanitizer does not model fences (the compiler refuses them under
// it); there the barrier is what x86 Windows makes of it, a locked operation on a local word,
// which orders the same and adds no synchronization the code does not have.
#if defined(__SANITIZE_THREAD__)
TESSIVO_INTERLOCKED_INLINE VOID MemoryBarrier() {
    LONG barrier = 0;
    __atomic_fetch_or(&barrier, 0, __ATOMIC_SEQ_CST);
}
#else
TESSIVO_INTERLOCKED_INLINE VOID MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
