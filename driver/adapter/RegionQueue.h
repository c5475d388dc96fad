// The region queues between a stream and its engine: regions of the stream's cyclic buffer
// (filled ones for render, free ones for capture) in the order the stream handed them over.
// Each queue has its own lock, taken as an in-stack queued spin lock; entries come from the
// adapter's QueueEntryLookaside (CAdapterUsbAudio::AllocQueueEntry / FreeQueueEntry).
#pragma once

#include <wdm.h>

// One region of a stream's cyclic buffer handed to the engine.
struct QueueEntry {
    LIST_ENTRY Link;
    PUCHAR Current;    // next byte of the region not yet used
    ULONG Remaining;   // bytes of the region not yet used
};

struct RegionQueue {
    KSPIN_LOCK Lock;
    LIST_ENTRY List;
};

VOID InitRegionQueue(RegionQueue* queue);

// Lock and unlock at any IRQL up to DISPATCH_LEVEL. The ...Locked operations below require
// the lock to be held.
VOID LockRegionQueue(RegionQueue* queue, PKLOCK_QUEUE_HANDLE handle);
VOID UnlockRegionQueue(PKLOCK_QUEUE_HANDLE handle);

VOID AppendRegionLocked(RegionQueue* queue, QueueEntry* entry);
// The oldest entry, NULL when the queue is empty; it stays in the queue.
QueueEntry* PeekRegionLocked(RegionQueue* queue);
// Uses n bytes (at most Remaining) of the head entry `entry`. Returns the entry when that
// emptied it: it is then out of the queue and the caller frees it; otherwise NULL.
QueueEntry* ConsumeRegionLocked(RegionQueue* queue, QueueEntry* entry, ULONG n);
// Takes the oldest entry out of the queue (NULL when empty).
QueueEntry* RemoveRegionLocked(RegionQueue* queue);
// Bytes still queued (walks the list).
ULONG QueuedBytesLocked(RegionQueue* queue);
