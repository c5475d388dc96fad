// The capture engine: CaptureTransfersInFlight isochronous IN transfers kept in flight on the
// capture data endpoint, each resubmitted from its own completion, converting what arrives
// into the free regions the capture stream queued. On an implicit-feedback device it also
// counts, per transfer, the frames the device clock produced beyond the nominal, which the
// render pump spends on its OUT transfers; it then runs even without a capture client.
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

// The capture thread's pause after a round that put nothing in flight (allocation or
// submission failure), so that a lasting failure does not spin the thread.
constexpr LONGLONG kCaptureBackoff100ns = -10000;   // 1 ms, relative
constexpr ULONG kDumpCaptureTransfer = 2;

BOOLEAN IsDeviceGone(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_DELETE_PENDING;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending count: CaptureIdleEvent is clear exactly while transfers are outstanding. The event
// changes with the count under the count's lock, so a waiter never sees one without the other.

VOID CAdapterUsbAudio::AddCapturePending() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&CapturePendingLock, &handle);
    if (CapturePending++ == 0) KeClearEvent(&CaptureIdleEvent);
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::ReleaseCapturePending() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&CapturePendingLock, &handle);
    if (CapturePending > 0 && --CapturePending == 0) KeSetEvent(&CaptureIdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
}

// ---------------------------------------------------------------------------------------------
// Delivery gate and implicit frame count

VOID CAdapterUsbAudio::EnableCaptureDelivery() {
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&CaptureQueue, &handle);
    CaptureDelivering = TRUE;
    UnlockRegionQueue(&handle);
}

VOID CAdapterUsbAudio::DisableCaptureDelivery(BOOLEAN flush) {
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&CaptureQueue, &handle);
    // A completion delivers under this lock: once it is released here, no completion writes
    // into a region again until delivery is enabled.
    CaptureDelivering = FALSE;
    QueueEntry* dropped = NULL;
    if (flush) {
        for (QueueEntry* e = RemoveRegionLocked(&CaptureQueue); e != NULL; e = RemoveRegionLocked(&CaptureQueue)) {
            e->Link.Flink = (PLIST_ENTRY)dropped;
            dropped = e;
        }
    }
    UnlockRegionQueue(&handle);
    while (dropped != NULL) {
        QueueEntry* next = (QueueEntry*)dropped->Link.Flink;
        FreeQueueEntry(dropped);
        dropped = next;
    }
}

LONG CAdapterUsbAudio::TakeImplicitFrames(LONG minFrames, LONG maxFrames) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&ImplicitFramesLock, &handle);
    LONG taken = ImplicitFrames;
    if (taken < minFrames) taken = minFrames;
    if (taken > maxFrames) taken = maxFrames;
    ImplicitFrames -= taken;
    KeReleaseInStackQueuedSpinLock(&handle);
    return taken;
}

VOID CAdapterUsbAudio::ResetImplicitFrames() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&ImplicitFramesLock, &handle);
    ImplicitFrames = 0;
    KeReleaseInStackQueuedSpinLock(&handle);
}

ULONG CAdapterUsbAudio::LastCaptureFrames() {
    const ULONG frameBytes = CaptureDeviceFormat.BytesPerFrame;
    return frameBytes == 0 ? 0 : ReadULongNoFence(&LastCaptureBytes) / frameBytes;
}

// ---------------------------------------------------------------------------------------------
// Capture thread

VOID CAdapterUsbAudio::CaptureThread() {
    KeClearEvent(&CaptureErrorEvent);
    PVOID events[3] = {&CaptureStopEvent, &CaptureErrorEvent, &CaptureRunEvent};
    for (;;) {
        KeWaitForSingleObject(&CaptureSlots, Executive, KernelMode, FALSE, NULL);
        const NTSTATUS woke =
            KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (woke == STATUS_WAIT_0) break;
        if (woke == STATUS_WAIT_0 + 1) {
            // Recovery: every transfer comes back before the pipe is reset, and the schedule
            // starts again ahead of the current frame.
            KeReleaseSemaphore(&CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
            Usb.AbortCapturePipe();
            KeWaitForSingleObject(&CaptureIdleEvent, Executive, KernelMode, FALSE, NULL);
            Usb.ResetCapturePipe();
            InterlockedExchange(&CaptureRestart, TRUE);
            KeClearEvent(&CaptureErrorEvent);
            continue;
        }
        AddCapturePending();
        if (!SubmitCapture(NULL, NULL)) {
            LARGE_INTEGER backoff;
            backoff.QuadPart = kCaptureBackoff100ns;
            KeDelayExecutionThread(KernelMode, FALSE, &backoff);
        }
    }
    KeReleaseSemaphore(&CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(&CaptureIdleEvent, Executive, KernelMode, FALSE, NULL);
    // As on the render side: the last release still holds the count's lock when this thread
    // wakes, and the adapter may go once this thread ended.
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&CapturePendingLock, &handle);
    KeReleaseInStackQueuedSpinLock(&handle);
    WriteULongNoFence(&LastCaptureBytes, 0);
    Usb.ResetCapturePipe();
    DeselectFormat(TRUE);
}

BOOLEAN CAdapterUsbAudio::SubmitCapture(PVOID buffer, TransferContext* context) {
    const BOOLEAN implicit = Usb.IsImplicitFeedback();
    BOOLEAN giveUp = KeReadStateEvent(&CaptureStopEvent) != 0 || KeReadStateEvent(&CaptureErrorEvent) != 0 ||
                     (!implicit && KeReadStateEvent(&CaptureRunEvent) == 0);
    const ULONG length = CaptureTransferBytes;
    if (!giveUp && buffer == NULL) {
        if (length == 0) {
            giveUp = TRUE;
        } else {
            buffer = ExAllocatePoolWithTag(DriverPoolType, length, EnginePoolTag);
            if (buffer == NULL) {
                TRACE_ERROR("no memory for a capture buffer of %u bytes", length);
                giveUp = TRUE;
            }
        }
    }
    if (!giveUp && context == NULL) {
        context = (TransferContext*)ExAllocateFromNPagedLookasideList(&TransferContextLookaside);
        if (context == NULL) {
            TRACE_ERROR("no capture transfer context");
            giveUp = TRUE;
        }
    }
    if (!giveUp) {
        RtlZeroMemory(context, sizeof(*context));
        context->Buffer = buffer;
        context->Length = length;
        context->Adapter = this;
        context->Capture = TRUE;

        ULONG now = 0;
        Usb.GetCurrentFrame(&now);
        // The capture thread and a completion submit at once: each transfer takes its own
        // frames of the schedule under the pending count's lock. A start or recovery may set
        // the restart flag at any time.
        KLOCK_QUEUE_HANDLE scheduleHandle;
        KeAcquireInStackQueuedSpinLock(&CapturePendingLock, &scheduleHandle);
        if (InterlockedExchange(&CaptureRestart, FALSE) != FALSE) {
            CaptureFirstCompletion = TRUE;
            NextCaptureFrame = now + CaptureStartLead;
        } else {
            const ULONG next = NextCaptureFrame + CaptureStreamMs;
            if (next < now && next > NextCaptureFrame) {
                TRACE_WARNING("capture schedule fell behind (frame %u, now %u)", next, now);
                NextCaptureFrame = now + CaptureStartLead;
            } else {
                NextCaptureFrame = next;
            }
        }
        const ULONG startFrame = NextCaptureFrame;
        KeReleaseInStackQueuedSpinLock(&scheduleHandle);
        const NTSTATUS status = Usb.SubmitCapture(buffer, length, CaptureStreamMs, StreamInCompletion, context,
                                                  startFrame);
        if (NT_SUCCESS(status)) return TRUE;
        TRACE_ERROR("capture submission failed: 0x%08x", (ULONG)status);
        KeSetEvent(&CaptureErrorEvent, IO_NO_INCREMENT, FALSE);
    }
    // Given up: the slot, the pending count, the buffer and the context go back together.
    KeReleaseSemaphore(&CaptureSlots, IO_NO_INCREMENT, 1, FALSE);
    if (context != NULL) ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
    if (buffer != NULL) ExFreePoolWithTag(buffer, EnginePoolTag);
    // Last: a stop waits for the idle event and may free the adapter's state right after.
    ReleaseCapturePending();
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Completion

VOID CAdapterUsbAudio::StreamInCompletion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
    TransferContext* transfer = (TransferContext*)context;
    if (transfer == NULL || transfer->Adapter == NULL) {
        TRACE_ERROR("capture completion without a context");
        return;
    }
    transfer->Adapter->CaptureCompleted(status, bytes, transfer, frames);
}

VOID CAdapterUsbAudio::CaptureCompleted(NTSTATUS status, ULONG bytes, TransferContext* context, ULONG frames) {
    ULONG now = 0;
    Usb.GetCurrentFrame(&now);
    const ULONG last = ReadULongNoFence(&LastCaptureFrame);
    if (!CaptureFirstCompletion && now - last > CaptureStreamMs) {
        TRACE_WARNING("capture completion late: %u frames since the last", now - last);
    }
    CaptureFirstCompletion = FALSE;
    // The render completions of a duplex stream read it on their own threads.
    WriteULongNoFence(&LastCaptureFrame, now);
    // The class layer packs the packets at the start of the buffer; more than the buffer holds
    // would be a fault below us, and nothing beyond it is read.
    if (bytes > context->Length) {
        TRACE_ERROR("capture completion of %u bytes for a %u-byte buffer", bytes, context->Length);
        bytes = context->Length;
    }
    WriteULongNoFence(&LastCaptureBytes, bytes);

    if (!NT_SUCCESS(status)) {
        if (IsDeviceGone(status)) {
            TRACE_ERROR("capture device gone: 0x%08x", (ULONG)status);
            StopStreamThread(TRUE);
            IMiniportUsbAudio* miniport = MiniportInterface;
            if (miniport != NULL) miniport->ReportStreamError(TRUE, status);
        } else {
            TRACE_ERROR("capture transfer failed: 0x%08x", (ULONG)status);
        }
        KeSetEvent(&CaptureErrorEvent, IO_NO_INCREMENT, FALSE);
        SubmitCapture(context->Buffer, context);
        return;
    }
    if (bytes == 0) {
        TRACE_WARNING("capture transfer brought nothing");
        KeSetEvent(&CaptureErrorEvent, IO_NO_INCREMENT, FALSE);
    }

    if (Usb.IsImplicitFeedback() && KeReadStateEvent(&RenderRunEvent) != 0 && CaptureDeviceFormat.BytesPerFrame != 0) {
        const LONG deviation =
            ((LONG)bytes - (LONG)CaptureNominalBytes) / (LONG)CaptureDeviceFormat.BytesPerFrame;
        if (deviation >= CaptureMinFrames && deviation <= (LONG)CaptureMaxFrames) {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&ImplicitFramesLock, &handle);
            ImplicitFrames += deviation;
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
        }
    }

    if (KeReadStateEvent(&CaptureRunEvent) != 0) {
        const SampleFormat device = ToSampleFormat(CaptureDeviceFormat);
        const SampleFormat client = ToSampleFormat(CaptureClientFormat);
        const ULONG deviceFrame = SampleFrameBytes(device);
        const ULONG clientFrame = SampleFrameBytes(client);
        ULONG delivered = 0;
        BOOLEAN regions = FALSE;
        KLOCK_QUEUE_HANDLE handle;
        LockRegionQueue(&CaptureQueue, &handle);
        if (CaptureDelivering && bytes != 0 && deviceFrame != 0 && clientFrame != 0) {
            const UCHAR* source = (const UCHAR*)context->Buffer;
            ULONG sourceLeft = bytes - bytes % deviceFrame;
            QueueEntry* entry = PeekRegionLocked(&CaptureQueue);
            regions = entry != NULL;
            while (sourceLeft != 0 && entry != NULL) {
                // Whole client frames only: a region's partial trailing frame cannot be filled
                // and is given back with the entry.
                ULONG converted = 0;
                const NTSTATUS result = ConvertSamples(entry->Current, entry->Remaining, source, sourceLeft,
                                                       client, device, &converted);
                if (!NT_SUCCESS(result)) {
                    TRACE_ERROR("capture conversion refused: 0x%08x", (ULONG)result);
                    break;
                }
                const ULONG n = converted * clientFrame;
                if (n != 0 && gDumpCapture == kDumpCaptureTransfer) DumpAudioBytes(entry->Current, n);
                source += converted * deviceFrame;
                sourceLeft -= converted * deviceFrame;
                delivered += n;
                QueueEntry* done = ConsumeRegionLocked(&CaptureQueue, entry, n);
                if (done == NULL && n == 0) {
                    // Less than one frame of room: the rest of this region is dropped.
                    RemoveEntryList(&entry->Link);
                    done = entry;
                }
                if (done != NULL) FreeQueueEntry(done);
                entry = PeekRegionLocked(&CaptureQueue);
            }
        }
        UnlockRegionQueue(&handle);
        if (delivered == 0) {
            TRACE_VERBOSE("capture: %u bytes received, %s", bytes, regions ? "none delivered" : "no free region");
        }
        IMiniportUsbAudio* miniport = MiniportInterface;
        if (miniport != NULL) {
            if (regions) miniport->UpdatePosition(TRUE, delivered, frames);
            miniport->ServiceStream(TRUE);
        }
    }
    SubmitCapture(context->Buffer, context);
}
