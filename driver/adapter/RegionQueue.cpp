// The region queues and the client/device byte counts of the adapter.
#include "adapter/RegionQueue.h"

#include "adapter/AdapterUsbAudio.h"
#include "common/Trace.h"

VOID InitRegionQueue(RegionQueue* queue) {
    KeInitializeSpinLock(&queue->Lock);
    InitializeListHead(&queue->List);
}

VOID LockRegionQueue(RegionQueue* queue, PKLOCK_QUEUE_HANDLE handle) {
    KeAcquireInStackQueuedSpinLock(&queue->Lock, handle);
}

VOID UnlockRegionQueue(PKLOCK_QUEUE_HANDLE handle) { KeReleaseInStackQueuedSpinLock(handle); }

VOID AppendRegionLocked(RegionQueue* queue, QueueEntry* entry) { InsertTailList(&queue->List, &entry->Link); }

QueueEntry* PeekRegionLocked(RegionQueue* queue) {
    if (IsListEmpty(&queue->List)) return NULL;
    return CONTAINING_RECORD(queue->List.Flink, QueueEntry, Link);
}

QueueEntry* ConsumeRegionLocked(RegionQueue* queue, QueueEntry* entry, ULONG n) {
    UNREFERENCED_PARAMETER(queue);
    if (n > entry->Remaining) n = entry->Remaining;
    entry->Current += n;
    entry->Remaining -= n;
    if (entry->Remaining != 0) return NULL;
    RemoveEntryList(&entry->Link);
    return entry;
}

QueueEntry* RemoveRegionLocked(RegionQueue* queue) {
    if (IsListEmpty(&queue->List)) return NULL;
    return CONTAINING_RECORD(RemoveHeadList(&queue->List), QueueEntry, Link);
}

ULONG QueuedBytesLocked(RegionQueue* queue) {
    ULONG bytes = 0;
    for (PLIST_ENTRY e = queue->List.Flink; e != &queue->List; e = e->Flink) {
        bytes += CONTAINING_RECORD(e, QueueEntry, Link)->Remaining;
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The adapter's queues

QueueEntry* CAdapterUsbAudio::AllocQueueEntry(PVOID region, ULONG length) {
    QueueEntry* entry = (QueueEntry*)ExAllocateFromNPagedLookasideList(&QueueEntryLookaside);
    if (entry == NULL) return NULL;
    entry->Current = (PUCHAR)region;
    entry->Remaining = length;
    return entry;
}

VOID CAdapterUsbAudio::FreeQueueEntry(QueueEntry* entry) {
    if (entry != NULL) ExFreeToNPagedLookasideList(&QueueEntryLookaside, entry);
}

VOID CAdapterUsbAudio::FlushQueue(RegionQueue* queue) {
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(queue, &handle);
    for (QueueEntry* e = RemoveRegionLocked(queue); e != NULL; e = RemoveRegionLocked(queue)) FreeQueueEntry(e);
    UnlockRegionQueue(&handle);
}

VOID CAdapterUsbAudio::FlushCaptureQueue() { FlushQueue(&CaptureQueue); }

VOID CAdapterUsbAudio::FlushRenderQueue(BOOLEAN takeLock) {
    if (!takeLock) {
        FlushQueue(&RenderQueue);
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    FlushQueue(&RenderQueue);
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::QueueRenderBuffer(PVOID region, ULONG length) {
    if (region == NULL || length == 0) return;
    QueueEntry* entry = AllocQueueEntry(region, length);
    if (entry == NULL) {
        TRACE_ERROR("no queue entry: render region of %u bytes dropped", length);
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&RenderQueue, &handle);
    AppendRegionLocked(&RenderQueue, entry);
    UnlockRegionQueue(&handle);
}

// The capture queue's lock orders the flag with the regions handed over under it.
VOID CAdapterUsbAudio::SetCaptureInUse(BOOLEAN inUse) {
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&CaptureQueue, &handle);
    CaptureInUse = inUse;
    UnlockRegionQueue(&handle);
}

VOID CAdapterUsbAudio::QueueCaptureBuffer(PVOID region, ULONG length) {
    if (region == NULL || length == 0) return;
    QueueEntry* entry = AllocQueueEntry(region, length);
    if (entry == NULL) {
        TRACE_ERROR("no queue entry: capture region of %u bytes dropped", length);
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&CaptureQueue, &handle);
    // A region handed over while no capture client has a format would outlive the buffer it
    // points into: the engine may go on running for implicit feedback after the stream left.
    const BOOLEAN inUse = CaptureInUse;
    if (inUse) AppendRegionLocked(&CaptureQueue, entry);
    UnlockRegionQueue(&handle);
    if (!inUse) {
        TRACE_WARNING("capture not in use: region of %u bytes dropped", length);
        FreeQueueEntry(entry);
    }
}

namespace {

ULONG DirectionBytes(ULONG n, const StreamFormat& from, const StreamFormat& to) {
    const ULONG fromFrame = (from.Channels * from.BitsPerSample) / 8;
    const ULONG toFrame = (to.Channels * to.BitsPerSample) / 8;
    if (fromFrame == 0) {
        TRACE_ERROR("byte count of an empty format (%u channels, %u bits)", from.Channels, from.BitsPerSample);
        return 0;
    }
    return ConvertByteCount(n, fromFrame, toFrame);
}

}  // namespace

ULONG CAdapterUsbAudio::RenderClientToDeviceBytes(ULONG n) {
    return DirectionBytes(n, RenderClientFormat, RenderDeviceFormat);
}

ULONG CAdapterUsbAudio::RenderDeviceToClientBytes(ULONG n) {
    return DirectionBytes(n, RenderDeviceFormat, RenderClientFormat);
}

ULONG CAdapterUsbAudio::CaptureClientToDeviceBytes(ULONG n) {
    return DirectionBytes(n, CaptureClientFormat, CaptureDeviceFormat);
}

ULONG CAdapterUsbAudio::CaptureDeviceToClientBytes(ULONG n) {
    return DirectionBytes(n, CaptureDeviceFormat, CaptureClientFormat);
}
