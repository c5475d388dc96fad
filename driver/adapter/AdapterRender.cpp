// The render engine: one system thread per render start keeps OUT transfers in flight; each
// transfer is filled by the pump from the regions the miniport hands over, converted to the
// device format, and refilled from its own completion. The engine also paces the ASIO client
// (position hints, a transfer parked until the client starts).
//
// Ownership of a render context: in FreeRenderContexts, in flight, on its way back to the pump
// (completion or work item), or parked as DeferredContext. A context in flight or parked holds
// one RenderSlots slot and one RenderPending count; both are returned only when a pump run
// gives up, and the pending count always last, because the thread's idle wait may then free
// the contexts.
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

constexpr ULONG kDumpRenderTransfer = 0xFFFFFFFE;

BOOLEAN IsDeviceGone(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING;
}

BOOLEAN IsSignalled(PKEVENT event) { return KeReadStateEvent(event) != 0; }

VOID SleepMs(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending count and slots

VOID CAdapterUsbAudio::AddRenderPending() {
    KIRQL irql;
    KeAcquireSpinLock(&RenderPendingLock, &irql);
    if (++RenderPending == 1) KeClearEvent(&RenderIdleEvent);
    KeReleaseSpinLock(&RenderPendingLock, irql);
}

VOID CAdapterUsbAudio::ReleaseRenderPending() {
    KIRQL irql;
    KeAcquireSpinLock(&RenderPendingLock, &irql);
    if (RenderPending <= 0) {
        TRACE_ERROR("render pending count released below 0");
    } else if (--RenderPending == 0) {
        KeSetEvent(&RenderIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&RenderPendingLock, irql);
}

VOID CAdapterUsbAudio::ReleaseRenderSlot() { KeReleaseSemaphore(&RenderSlots, IO_NO_INCREMENT, 1, FALSE); }

// Caller holds the render engine lock.
TransferContext* CAdapterUsbAudio::TakeParkedContextLocked() {
    if (!RenderDeferred) return NULL;
    TransferContext* parked = DeferredContext;
    RenderDeferred = FALSE;
    DeferredContext = NULL;
    return parked;
}

// A parked transfer given back without a refill (stop, halt, recovery): a stop must never wait
// for a client that will not start.
VOID CAdapterUsbAudio::ReclaimParkedContext() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    TransferContext* parked = TakeParkedContextLocked();
    if (parked != NULL) {
        parked->Length = 0;
        InsertHeadList(&FreeRenderContexts, &parked->Link);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (parked == NULL) return;
    TRACE_VERBOSE("parked render transfer reclaimed");
    ReleaseRenderSlot();
    ReleaseRenderPending();
}

// ---------------------------------------------------------------------------------------------
// The render thread

VOID CAdapterUsbAudio::StreamOutThreadMain() {
    const ULONG wanted = (ULONG)RenderSlotsLimit;
    ULONG count = 0;
    for (ULONG i = 0; i < wanted; ++i) {
        TransferContext* context = (TransferContext*)ExAllocateFromNPagedLookasideList(&TransferContextLookaside);
        if (context == NULL) continue;
        RtlZeroMemory(context, sizeof(*context));
        context->Buffer = ExAllocatePoolWithTag(DriverPoolType, RenderTransferBytes, EnginePoolTag);
        if (context->Buffer != NULL) {
            context->Mdl = IoAllocateMdl(context->Buffer, RenderTransferBytes, FALSE, FALSE, NULL);
        }
        if (context->Buffer == NULL || context->Mdl == NULL) {
            if (context->Buffer != NULL) ExFreePoolWithTag(context->Buffer, EnginePoolTag);
            ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
            continue;
        }
        MmBuildMdlForNonPagedPool(context->Mdl);
        context->Adapter = this;
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
        InsertTailList(&FreeRenderContexts, &context->Link);
        KeReleaseInStackQueuedSpinLock(&handle);
        ++count;
    }
    RenderContextCount = count;
    if (count != wanted) {
        // A slot without a context would only make the loop spin: the slots are the contexts.
        TRACE_ERROR("render thread has %u of %u transfer contexts", count, wanted);
        if (count != 0) {
            RenderSlotsLimit = (LONG)count;
            KeInitializeSemaphore(&RenderSlots, RenderExplicitFeedback ? 0 : (LONG)count, (LONG)count);
        }
    }

    if (count == 0) {
        KeWaitForSingleObject(&RenderStopEvent, Executive, KernelMode, FALSE, NULL);
    } else if (RenderExplicitFeedback) {
        StreamOutWithExplicitFeedbackEndpointThread();
    } else {
        StreamOutThread();
    }

    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    while (!IsListEmpty(&FreeRenderContexts)) {
        TransferContext* context = CONTAINING_RECORD(RemoveHeadList(&FreeRenderContexts), TransferContext, Link);
        KeReleaseInStackQueuedSpinLock(&handle);
        IoFreeMdl(context->Mdl);
        ExFreePoolWithTag(context->Buffer, EnginePoolTag);
        ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
        KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    RenderContextCount = 0;
    DeselectFormat(FALSE);
    FlushRenderQueue(TRUE);
}

// Both loops end here: no parked transfer, no transfer in progress.
static VOID WaitRenderIdle(CAdapterUsbAudio* adapter) {
    adapter->ReclaimParkedContext();
    KeWaitForSingleObject(&adapter->RenderIdleEvent, Executive, KernelMode, FALSE, NULL);
    // The last release sets the idle event under the count's lock and still releases that lock
    // after this thread woke. Once this thread ends the adapter may be freed, so it takes the
    // lock once: the releasing thread has then let go of the adapter.
    KIRQL irql;
    KeAcquireSpinLock(&adapter->RenderPendingLock, &irql);
    KeReleaseSpinLock(&adapter->RenderPendingLock, irql);
}

VOID CAdapterUsbAudio::StreamOutThread() {
    KeClearEvent(&RenderErrorEvent);
    for (;;) {
        PVOID slotWait[2] = {&RenderStopEvent, &RenderSlots};
        NTSTATUS wait = KeWaitForMultipleObjects(2, slotWait, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait != STATUS_WAIT_0 + 1) break;
        PVOID events[3] = {&RenderStopEvent, &RenderErrorEvent, &RenderRunEvent};
        wait = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0 + 2) {
            AddRenderPending();
            // Nothing put in flight: the pump gave the slot back; wait a little before the next
            // try instead of spinning on the slot.
            if (!StreamOut(NULL)) SleepMs(1);
            continue;
        }
        ReleaseRenderSlot();
        if (wait != STATUS_WAIT_0 + 1) break;
        RenderRecovery(FALSE);
    }
    WaitRenderIdle(this);
}

VOID CAdapterUsbAudio::StreamOutWithExplicitFeedbackEndpointThread() {
    KeClearEvent(&RenderErrorEvent);
    for (;;) {
        PVOID slotWait[3] = {&RenderStopEvent, &RenderSlots, &FeedbackSlots};
        NTSTATUS wait = KeWaitForMultipleObjects(3, slotWait, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) break;
        const BOOLEAN outSlot = wait == STATUS_WAIT_0 + 1;
        const BOOLEAN feedbackSlot = wait == STATUS_WAIT_0 + 2;
        if (!outSlot && !feedbackSlot) {
            TRACE_ERROR("render slot wait ended with 0x%08x", (ULONG)wait);
            SleepMs(1);
            continue;
        }
        PVOID events[3] = {&RenderStopEvent, &RenderErrorEvent, &RenderRunEvent};
        wait = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0 + 2) {
            AddRenderPending();
            if (outSlot) {
                if (!StreamOut(NULL)) SleepMs(1);
            } else {
                ExplicitFeedbackStart(NULL, NULL);
            }
            continue;
        }
        if (outSlot) {
            ReleaseRenderSlot();
        } else {
            ReleaseFeedbackSlot();
        }
        if (wait != STATUS_WAIT_0 + 1) break;
        RenderRecovery(TRUE);
    }
    WaitRenderIdle(this);
}

// After a failed transfer: every render (and feedback) transfer winds down, the pipes are
// reset, the flags re-armed, and the stream runs again when it is still in RUN.
VOID CAdapterUsbAudio::RenderRecovery(BOOLEAN explicitFeedback) {
    TRACE_WARNING("render recovery");
    if (!explicitFeedback) Usb.RenderPipeAbort();
    ReclaimParkedContext();
    KeWaitForSingleObject(&RenderIdleEvent, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = Usb.ResetRenderPipe();
    if (!NT_SUCCESS(status)) TRACE_ERROR("render pipe reset: 0x%08x", (ULONG)status);
    if (explicitFeedback) {
        status = Usb.AbortRenderFeedbackPipe();
        if (!NT_SUCCESS(status)) TRACE_ERROR("feedback pipe abort: 0x%08x", (ULONG)status);
        // No OUT transfer before the next accepted feedback value.
        InterlockedExchange(&RenderSlotsReleased, FALSE);
        KeInitializeSemaphore(&RenderSlots, 0, RenderSlotsLimit);
    }
    KeClearEvent(&RenderErrorEvent);
    if (explicitFeedback) {
        if (MiniportInterface != NULL) MiniportInterface->ServiceStream(FALSE);
        SleepMs(25);
    } else {
        // A bus that fails every transfer at once must not turn recovery into a spin.
        SleepMs(1);
    }
    const BOOLEAN asio = MiniportInterface != NULL && MiniportInterface->IsAsioMode(FALSE);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    if (asio) RenderHintPending = TRUE;
    RenderRestart = TRUE;
    RenderFirstCompletion = TRUE;
    if (asio) {
        MiniportInterface->ClearBuffer(FALSE);
        FlushRenderQueue(FALSE);
        if (explicitFeedback) KeClearEvent(&RenderRunEvent);
    }
    // A stream halted meanwhile (the halt's feedback abort is what failed the transfers) stays
    // paused, its position where it was; its next RUN primes it.
    const BOOLEAN run = RenderRunRequested;
    KeReleaseInStackQueuedSpinLock(&handle);
    if (Duplex) TRACE_VERBOSE("render loop restarts after recovery");
    if (MiniportInterface != NULL) MiniportInterface->AttachTimeSink(FALSE);
    if (run) RunRender();
}

// ---------------------------------------------------------------------------------------------
// The pump

BOOLEAN CAdapterUsbAudio::StreamOut(TransferContext* completed) {
    IMiniportUsbAudio* miniport = MiniportInterface;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    if (completed != NULL) {
        completed->Length = 0;
        InsertTailList(&FreeRenderContexts, &completed->Link);
    }
    TransferContext* context = NULL;
    BOOLEAN submitted = FALSE;
    const ULONG ms = RenderStreamMs;
    const StreamFormat& client = RenderClientFormat;
    const StreamFormat& device = RenderDeviceFormat;
    ULONG clientBytes = 0;
    ULONG missing = 0;
    ULONG fill = 0;
    PUCHAR buffer = NULL;

    if (miniport == NULL || !IsSignalled(&RenderRunEvent) || IsSignalled(&RenderErrorEvent) ||
        (IsListEmpty(&RenderQueue.List) && IsSignalled(&RenderStopEvent)) || IsListEmpty(&FreeRenderContexts)) {
        goto GiveUp;
    }
    context = CONTAINING_RECORD(RemoveHeadList(&FreeRenderContexts), TransferContext, Link);
    buffer = (PUCHAR)context->Buffer;

    if (Usb.IsImplicitFeedback()) {
        const ULONG nominal = RenderDeviceToClientBytes(RenderNominalBytes);
        if (nominal == 0) {
            KeSetEvent(&RenderErrorEvent, IO_NO_INCREMENT, FALSE);
            goto GiveUp;
        }
        const LONG t = TakeImplicitFrames(RenderMinFrames, (LONG)RenderMaxFrames);
        const LONGLONG n = (LONGLONG)nominal + (LONGLONG)t * (LONGLONG)client.BytesPerFrame;
        if (n <= 0) {
            KeSetEvent(&RenderErrorEvent, IO_NO_INCREMENT, FALSE);
            goto GiveUp;
        }
        clientBytes = (ULONG)n;
    } else {
        Usb.LatchFeedbackValue();
        clientBytes = RenderDeviceToClientBytes(Usb.BytesForFrames(ms, Usb.GetFeedbackValue()));
    }
    context->Length = RenderClientToDeviceBytes(clientBytes);
    if (context->Length > RenderTransferBytes || context->Length == 0) {
        TRACE_ERROR("render transfer of %u bytes (buffer %u)", context->Length, RenderTransferBytes);
        goto GiveUp;
    }

    // The first transfer of a duplex ASIO run already reads where the hint puts the read. A
    // hint that waited for the first completion would move the read under frames already
    // sent, and the device would hear some of the host's frames twice (as silence) or never.
    if (RenderHintPending && RenderFirstCompletion && InterlockedCompareExchange(&RenderInFlight, 0, 0) == 0 &&
        miniport->IsAsioMode(TRUE) && miniport->IsAsioMode(FALSE)) {
        PrimeRenderSink(TRUE, 0);
    }
    miniport->ConsumeBuffer(FALSE, clientBytes);
    missing = clientBytes;
    {
        const SampleFormat from = ToSampleFormat(client);
        const SampleFormat to = ToSampleFormat(device);
        KLOCK_QUEUE_HANDLE queueHandle;
        LockRegionQueue(&RenderQueue, &queueHandle);
        QueueEntry* done = NULL;
        for (QueueEntry* entry = PeekRegionLocked(&RenderQueue); missing != 0 && entry != NULL;
             entry = PeekRegionLocked(&RenderQueue)) {
            const ULONG n = entry->Remaining < missing ? entry->Remaining : missing;
            // Whole frames into the room left; a stream that hands over partial frames loses
            // them rather than having the conversion run past the transfer buffer.
            NTSTATUS converted = ConvertSamples(buffer + fill, RenderTransferBytes - fill, entry->Current, n, to, from,
                                                NULL);
            if (!NT_SUCCESS(converted)) TRACE_ERROR("render conversion refused: 0x%08x", (ULONG)converted);
            fill += RenderClientToDeviceBytes(n);
            miniport->Silence(FALSE, entry->Current, n);
            missing -= n;
            QueueEntry* emptied = ConsumeRegionLocked(&RenderQueue, entry, n);
            if (emptied != NULL) {
                emptied->Link.Flink = (PLIST_ENTRY)done;
                done = emptied;
            }
        }
        UnlockRegionQueue(&queueHandle);
        while (done != NULL) {
            QueueEntry* next = (QueueEntry*)done->Link.Flink;
            FreeQueueEntry(done);
            done = next;
        }
    }

    {
        const ULONG unfilled = RenderClientToDeviceBytes(missing);
        const BOOLEAN send = missing == 0 || (unfilled < context->Length && IsListEmpty(&RenderQueue.List) &&
                                              InterlockedCompareExchange(&RenderInFlight, 0, 0) <= 1);
        if (!send) {
            // Not enough data; the bytes already taken for this transfer are dropped.
            if (miniport->IsAsioMode(FALSE)) {
                KeClearEvent(&RenderRunEvent);
                if (!IsSignalled(&CaptureRunEvent)) miniport->SignalAsioEvent();
            } else {
                miniport->ServiceStream(FALSE);
            }
            goto GiveUp;
        }
        context->Length -= unfilled;
    }
    if (gDumpCapture == kDumpRenderTransfer) DumpAudioBytes(buffer, context->Length);

    {
        InterlockedIncrement(&RenderInFlight);
        const ULONG submittedLength = context->Length;
        NTSTATUS status;
        if (Duplex) {
            ULONG frame = 0;
            Usb.GetCurrentFrame(&frame);
            if (RenderRestart) {
                NextRenderFrame = frame + OutputDelayMs;
                RenderRestart = FALSE;
            } else {
                NextRenderFrame += ms;
            }
            WritePointerRelease((PVOID volatile*)&RenderSubmitter, KeGetCurrentThread());
            status = Usb.SubmitRender(NULL, context->Mdl, submittedLength, ms, StreamOutCompletion, context,
                                      NextRenderFrame);
        } else {
            WritePointerRelease((PVOID volatile*)&RenderSubmitter, KeGetCurrentThread());
            status = Usb.SubmitRender(NULL, context->Mdl, submittedLength, ms, StreamOutCompletion, context);
        }
        WritePointerRelease((PVOID volatile*)&RenderSubmitter, NULL);
        // A transfer completed inside the call already belongs to its completion: only the
        // length noted before the call is read from here on.
        const ULONG sent = submittedLength;
        if (!NT_SUCCESS(status)) {
            TRACE_ERROR("render submission failed: 0x%08x", (ULONG)status);
            KeSetEvent(&RenderErrorEvent, IO_NO_INCREMENT, FALSE);
            InterlockedDecrement(&RenderInFlight);
        }
        // The transfer's duration in milliseconds, whatever the packet interval.
        if (!RenderFirstCompletion) miniport->UpdatePosition(FALSE, RenderDeviceToClientBytes(sent), ms);
        if (NT_SUCCESS(status)) {
            submitted = TRUE;
            context = NULL;
        }
    }
    if (submitted) {
        LIST_ENTRY held;
        InitializeListHead(&held);
        while (!IsListEmpty(&InlineRenderCompletions)) InsertTailList(&held, RemoveHeadList(&InlineRenderCompletions));
        KeReleaseInStackQueuedSpinLock(&handle);
        while (!IsListEmpty(&held)) {
            TransferContext* done = CONTAINING_RECORD(RemoveHeadList(&held), TransferContext, Link);
            RenderTransferComplete(done->CompletionStatus, done->CompletionBytes, done);
        }
        return TRUE;
    }

GiveUp:
    if (context != NULL) {
        context->Length = 0;
        InsertHeadList(&FreeRenderContexts, &context->Link);
    }
    ReleaseRenderSlot();
    KeReleaseInStackQueuedSpinLock(&handle);
    ReleaseRenderPending();
    return FALSE;
}

BOOLEAN CAdapterUsbAudio::ServiceAndStreamOut(TransferContext* context) {
    IMiniportUsbAudio* miniport = MiniportInterface;
    if (miniport != NULL) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
        miniport->ServiceStream(FALSE);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    return StreamOut(context);
}

VOID CAdapterUsbAudio::StreamOutWorkItem(PDEVICE_OBJECT device, PVOID contextParameter) {
    UNREFERENCED_PARAMETER(device);
    TransferContext* context = (TransferContext*)contextParameter;
    if (context == NULL || context->Adapter == NULL) {
        TRACE_ERROR("render refill without its context");
        return;
    }
    if (context->WorkItem != NULL) {
        IoFreeWorkItem(context->WorkItem);
        context->WorkItem = NULL;
    }
    context->Adapter->ServiceAndStreamOut(context);
}

// ---------------------------------------------------------------------------------------------
// Completion

VOID CAdapterUsbAudio::StreamOutCompletion(NTSTATUS status, ULONG bytes, PVOID contextParameter, ULONG frames) {
    UNREFERENCED_PARAMETER(frames);
    TransferContext* context = (TransferContext*)contextParameter;
    if (context == NULL || context->Adapter == NULL) {
        TRACE_ERROR("render completion without its context");
        return;
    }
    CAdapterUsbAudio* adapter = context->Adapter;
    // Completions run on the bus's threads while the pump sets and clears the submitter.
    if (ReadPointerAcquire((PVOID const volatile*)&adapter->RenderSubmitter) == KeGetCurrentThread()) {
        // Inside our own submission, under the render engine lock: the pump finishes it.
        context->CompletionStatus = status;
        context->CompletionBytes = bytes;
        InsertTailList(&adapter->InlineRenderCompletions, &context->Link);
        return;
    }
    adapter->RenderTransferComplete(status, bytes, context);
}

VOID CAdapterUsbAudio::RenderTransferComplete(NTSTATUS status, ULONG bytes, TransferContext* context) {
    IMiniportUsbAudio* miniport = MiniportInterface;
    ULONG frame = 0;
    Usb.GetCurrentFrame(&frame);
    InterlockedDecrement(&RenderInFlight);

    ULONG lag = 0;
    if (miniport != NULL && miniport->IsAsioMode(TRUE) && miniport->IsAsioMode(FALSE)) {
        const ULONG since = frame - LastCaptureFrame;
        const ULONG ms = CaptureStreamMs;
        lag = ms - (since < ms ? since : ms);
    }

    const BOOLEAN failed = !NT_SUCCESS(status) || bytes == 0;
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("render transfer failed: 0x%08x", (ULONG)status);
        if (IsDeviceGone(status)) {
            StopStreamThread(FALSE);
            if (miniport != NULL) miniport->ReportStreamError(FALSE, status);
        }
    }
    if (failed) KeSetEvent(&RenderErrorEvent, IO_NO_INCREMENT, FALSE);

    BOOLEAN park = FALSE;
    TransferContext* parked = NULL;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    if (RenderFirstCompletion) {
        RenderFirstCompletion = FALSE;
    } else if (frame - LastRenderCompletionFrame > RenderStreamMs + 1) {
        TRACE_VERBOSE("render completions %u frames apart", frame - LastRenderCompletionFrame);
    }
    LastRenderCompletionFrame = frame;
    if (failed) RenderRestart = TRUE;
    parked = TakeParkedContextLocked();
    if (InterlockedExchange(&RenderResyncRequested, 0) != 0) RenderHintPending = TRUE;
    if (RenderHintPending) {
        RenderHintPending = FALSE;
        // Only a good transfer of a running stream waits for the client: a failed one goes to
        // recovery, and a stop or halt must find nothing parked after it reclaimed.
        if (ClientSignalled && !failed && IsSignalled(&RenderRunEvent) && !IsSignalled(&RenderStopEvent) &&
            !IsSignalled(&RenderErrorEvent)) {
            RenderDeferred = TRUE;
            DeferredContext = context;
            context->WorkItem = NULL;
            park = TRUE;
        } else {
            PrimeRenderSink(FALSE, lag);
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);

    // A parked transfer waits at most for the next completion.
    if (parked != NULL) {
        parked->WorkItem = NULL;
        StreamOutWorkItem(NULL, parked);
    }
    if (park) return;

    if (!NT_SUCCESS(status)) {
        // The refill of a failed transfer runs at passive level.
        PIO_WORKITEM item = IoAllocateWorkItem(Fdo);
        if (item == NULL) {
            RecycleRenderContext(context);
            return;
        }
        context->WorkItem = item;
        IoQueueWorkItem(item, StreamOutWorkItem, DelayedWorkQueue, context);
        return;
    }
    context->WorkItem = NULL;
    StreamOutWorkItem(NULL, context);
}

VOID CAdapterUsbAudio::RecycleRenderContext(TransferContext* context) {
    if (context == NULL) {
        TRACE_ERROR("recycling no render context");
        return;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    KeSetEvent(&RenderErrorEvent, IO_NO_INCREMENT, FALSE);
    context->Length = 0;
    InsertHeadList(&FreeRenderContexts, &context->Link);
    ReleaseRenderSlot();
    KeReleaseInStackQueuedSpinLock(&handle);
    ReleaseRenderPending();
}

// ---------------------------------------------------------------------------------------------
// ASIO client pacing

NTSTATUS CAdapterUsbAudio::OnClientSignaled() {
    // Called from inside the pump as well (through the miniport's signal): no engine lock.
    ClientSignalled = TRUE;
    return Usb.GetCurrentFrame(&ClientSignalFrame);
}

VOID CAdapterUsbAudio::ClientStarted() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    // Cleared before the start notification: a signal the service raises from inside it is a
    // new one and must stay.
    ClientSignalled = FALSE;
    if (MiniportInterface != NULL) MiniportInterface->NotifyRenderStart();
    TransferContext* parked = TakeParkedContextLocked();
    KeReleaseInStackQueuedSpinLock(&handle);
    if (parked != NULL) RestartStreamOut(parked);
}

VOID CAdapterUsbAudio::RestartStreamOut(TransferContext* parked) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    RenderHintPending = TRUE;
    KeReleaseInStackQueuedSpinLock(&handle);
    parked->WorkItem = NULL;
    StreamOutWorkItem(NULL, parked);
}

NTSTATUS CAdapterUsbAudio::RenderNotify() {
    if (TraceRenderLag) {
        ULONG frame = 0;
        if (NT_SUCCESS(Usb.GetCurrentFrame(&frame)) && frame - ClientSignalFrame > OutputDelayMs) {
            TRACE_WARNING("ASIO client started %u frames after its signal", frame - ClientSignalFrame);
        }
    }
    // The client's start is this stream's RUN.
    RenderRunRequested = TRUE;
    KeSetEvent(&RenderRunEvent, 8, FALSE);
    _RenderNotify();
    return STATUS_SUCCESS;
}

VOID CAdapterUsbAudio::_RenderNotify() {
    if (MiniportInterface != NULL) MiniportInterface->ServiceStream(FALSE);
}

VOID CAdapterUsbAudio::RenderNotifyLocked() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    _RenderNotify();
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Caller holds the render engine lock.
VOID CAdapterUsbAudio::PrimeRenderSink(BOOLEAN restart, ULONG lag) {
    const ULONG unit = Usb.HighSpeed ? 8000 : 1000;
    const ULONG perMs = (RenderDeviceFormat.SampleRate / unit + 1) * (unit / 1000);
    const ULONG captureFrames = LastCaptureFrames();
    // The hint places the read anew: a resynchronisation asked for before it is answered.
    RenderHintPending = FALSE;
    InterlockedExchange(&RenderResyncRequested, 0);
    if (MiniportInterface != NULL) {
        MiniportInterface->RenderPositionHint(FALSE, RenderStreamMs * perMs, lag != 0 ? captureFrames : 0, restart);
    }
}
