// LatchedValue: the hand-over point between feedback pacing and render submission. Pacing
// writes a pending value whenever a feedback transfer completes; the render engine latches it
// once per render transfer, so the value that sizes one transfer never changes in the middle
// of it. Each access takes the queued spin lock for a few instructions only, so it is safe at
// DISPATCH_LEVEL and from several processors at once.
//
// A zero-filled LatchedValue (as in a zeroed pool record) is valid: both values 0, lock free.
#pragma once

#include <wdm.h>

struct LatchedValue {
    ULONG Current;
    ULONG Pending;
    KSPIN_LOCK Lock;

    VOID Initialize() {
        KeInitializeSpinLock(&Lock);
        Current = 0;
        Pending = 0;
    }

    VOID SetPending(ULONG value) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Pending = value;
        KeReleaseInStackQueuedSpinLock(&handle);
    }

    // Makes the pending value current and returns it.
    ULONG Latch() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Current = Pending;
        const ULONG value = Current;
        KeReleaseInStackQueuedSpinLock(&handle);
        return value;
    }

    ULONG Get() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        const ULONG value = Current;
        KeReleaseInStackQueuedSpinLock(&handle);
        return value;
    }

    // Both values back to 0 (format selection starts every stream from a clean hand-over).
    VOID Clear() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Lock, &handle);
        Current = 0;
        Pending = 0;
        KeReleaseInStackQueuedSpinLock(&handle);
    }
};
