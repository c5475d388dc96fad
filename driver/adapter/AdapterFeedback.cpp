// Explicit feedback pacing: five feedback IN transfers circulate on the render stream's
// feedback pipe while it runs; every completion validates the averaged value against the
// nominal rate and hands it to the USB class layer, where the pump latches it. No OUT transfer
// goes out before the first feedback transfer completed.
#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

constexpr ULONG kOneSample = 0x10000;   // 16.16

BOOLEAN IsDeviceGone(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING;
}

}  // namespace

VOID CAdapterUsbAudio::ReleaseFeedbackSlot() { KeReleaseSemaphore(&FeedbackSlots, IO_NO_INCREMENT, 1, FALSE); }

VOID CAdapterUsbAudio::SetFeedbackValue(ULONG value) { Usb.SetFeedbackValue(value); }

// Opens the OUT slots once per arming. The flag's exchange makes the release happen once
// however many feedback completions race here, so the semaphore never goes past its limit.
VOID CAdapterUsbAudio::ReleaseRenderSlots() {
    if (InterlockedCompareExchange(&RenderSlotsReleased, TRUE, FALSE) != FALSE) return;
    KeReleaseSemaphore(&RenderSlots, IO_NO_INCREMENT, RenderSlotsLimit, FALSE);
}

VOID CAdapterUsbAudio::ExplicitFeedbackStart(PVOID buffer, TransferContext* context) {
    if (!KeReadStateEvent(&RenderErrorEvent) && !KeReadStateEvent(&RenderStopEvent) &&
        KeReadStateEvent(&RenderRunEvent)) {
        const ULONG size = Usb.GetFeedbackTransferSize();
        if (size != 0 && buffer == NULL) buffer = ExAllocatePoolWithTag(DriverPoolType, size, EnginePoolTag);
        if (size != 0 && buffer != NULL && context == NULL) {
            context = (TransferContext*)ExAllocateFromNPagedLookasideList(&TransferContextLookaside);
            if (context != NULL) RtlZeroMemory(context, sizeof(*context));
        }
        if (size != 0 && buffer != NULL && context != NULL) {
            context->Buffer = buffer;
            context->Length = size;
            context->Adapter = this;
            context->WorkItem = NULL;
            NTSTATUS status = Usb.RecvFeedback(buffer, size, RecvFeedbackCompletion, context);
            if (NT_SUCCESS(status)) return;
            TRACE_ERROR("feedback transfer not submitted: 0x%08x", (ULONG)status);
        }
    }
    // Give up: the slot and the pending count go back; the thread retries with the slot.
    if (context != NULL) ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
    if (buffer != NULL) ExFreePoolWithTag(buffer, EnginePoolTag);
    ReleaseFeedbackSlot();
    ReleaseRenderPending();
}

VOID CAdapterUsbAudio::RecvFeedbackCompletion(NTSTATUS status, ULONG value, PVOID contextParameter, ULONG frames) {
    UNREFERENCED_PARAMETER(frames);
    TransferContext* context = (TransferContext*)contextParameter;
    if (context == NULL || context->Adapter == NULL) return;
    CAdapterUsbAudio* adapter = context->Adapter;

    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("feedback transfer failed: 0x%08x", (ULONG)status);
        if (IsDeviceGone(status) && adapter->MiniportInterface != NULL) {
            adapter->MiniportInterface->ReportStreamError(FALSE, status);
        }
        KeSetEvent(&adapter->RenderErrorEvent, IO_NO_INCREMENT, FALSE);
        PIO_WORKITEM item = IoAllocateWorkItem(adapter->Fdo);
        if (item != NULL) {
            context->WorkItem = item;
            IoQueueWorkItem(item, ExplicitFeedbackWorkItem, DelayedWorkQueue, context);
            return;
        }
        ExFreePoolWithTag(context->Buffer, EnginePoolTag);
        ExFreeToNPagedLookasideList(&adapter->TransferContextLookaside, context);
        adapter->ReleaseFeedbackSlot();
        adapter->ReleaseRenderPending();
        return;
    }

    const ULONG nominal = adapter->Usb.GetSamplesPerFrameFixed(FALSE);
    ULONG accepted = value;
    if (value == 0) {
        accepted = nominal;
    } else if (value < kOneSample || value + kOneSample < nominal || value > nominal + kOneSample) {
        TRACE_WARNING("feedback 0x%08x too far from the nominal 0x%08x", value, nominal);
        accepted = nominal;
    }
    adapter->SetFeedbackValue(accepted);
    adapter->ReleaseRenderSlots();
    if (adapter->MiniportInterface != NULL) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&adapter->RenderEngineLock, &handle);
        adapter->MiniportInterface->ServiceStream(FALSE);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    // Last: when the stream no longer runs this frees the transfer and releases the pending
    // count, after which the adapter's thread may end.
    context->WorkItem = NULL;
    adapter->ExplicitFeedbackStart(context->Buffer, context);
}

VOID CAdapterUsbAudio::ExplicitFeedbackWorkItem(PDEVICE_OBJECT device, PVOID contextParameter) {
    UNREFERENCED_PARAMETER(device);
    TransferContext* context = (TransferContext*)contextParameter;
    if (context == NULL) return;
    if (context->WorkItem != NULL) {
        IoFreeWorkItem(context->WorkItem);
        context->WorkItem = NULL;
    }
    if (context->Adapter != NULL) context->Adapter->ExplicitFeedbackStart(context->Buffer, context);
}
