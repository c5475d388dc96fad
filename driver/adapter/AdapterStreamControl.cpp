// Stream control of the adapter: format limits and range narrowing for data-range
// intersection, the client format of each direction, and the start, run, halt, pause, stop and
// close of a direction with its one system thread.
//
// FormatMutex (a kernel mutex, so recursive for its owner) is held across a whole start, stop
// and close: a render start on an implicit-feedback device starts capture inside it, and two
// callers must never both decide that no capture thread runs. Run and halt take no lock; they
// only move the run event and the "run requested" state that recovery respects.
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"

#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

namespace {

constexpr LONG kFeedbackSlotLimit = 5;
constexpr LONGLONG kClockStableDue = -100LL * 10000;   // 100 ms, relative
constexpr LONGLONG kHaltWait = -1000LL * 10000;        // 1 s, relative

VOID ZeroFormat(StreamFormat* format) {
    format->FormatTag = 0;
    format->Channels = 0;
    format->BitsPerSample = 0;
    format->SampleRate = 0;
}

class FormatLock {
public:
    explicit FormatLock(PKMUTEX mutex) : mutex_(mutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, NULL);
    }
    ~FormatLock() { KeReleaseMutex(mutex_, FALSE); }
    FormatLock(const FormatLock&) = delete;
    FormatLock& operator=(const FormatLock&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Format limits and ranges

NTSTATUS CAdapterUsbAudio::GetFormatLimits(BOOLEAN capture, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                           PULONG minRate, PULONG maxRate) {
    NTSTATUS status = Usb.GetFormatCapsForDirection(capture, maxChannels, minBits, maxBits, minRate, maxRate);
    if (minRate != NULL && DefaultSampleRate != 0) *minRate = DefaultSampleRate;
    if (minBits != NULL && *minBits > 8) *minBits = 8;
    return status;
}

NTSTATUS CAdapterUsbAudio::GetFormatLimitsForPin(ULONG pinId, PULONG maxChannels, PULONG minBits, PULONG maxBits,
                                                 PULONG minRate, PULONG maxRate) {
    return GetFormatLimits(IsCapturePin(pinId), maxChannels, minBits, maxBits, minRate, maxRate);
}

NTSTATUS CAdapterUsbAudio::SelectFormatRange(ULONG pinId, PULONG channels, PULONG minBits, PULONG maxBits,
                                             PULONG minRate, PULONG maxRate) {
    if (pinId >= FilterDescriptor.PinCount) return STATUS_INVALID_PARAMETER;
    const BOOLEAN capture = IsCapturePin(pinId);
    FormatLock lock(&FormatMutex);
    NTSTATUS status = Usb.CheckFormatInRanges(capture, channels, minBits, maxBits, minRate, maxRate);
    // A device that runs at a default rate offers that rate only.
    if (NT_SUCCESS(status) && DefaultSampleRate != 0 &&
        (*minRate != DefaultSampleRate || *maxRate != DefaultSampleRate)) {
        status = STATUS_NO_MATCH;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Format selection on the device

NTSTATUS CAdapterUsbAudio::SelectFormat(BOOLEAN capture) {
    const StreamFormat& client = capture ? CaptureClientFormat : RenderClientFormat;
    // The transfer length is latched with the transfer buffer size it gives: the stream keeps
    // both, whatever the driver-wide value becomes meanwhile.
    const ULONG ms = capture ? CaptureMsPerTransfer : RenderMsPerTransfer;
    ULONG channels = 0;
    ULONG bits = 0;
    NTSTATUS status;
    if (Usb.IsImplicitFeedback()) {
        status = Usb.SelectStreamingFormat(capture, client.FormatTag, client.Channels, client.BitsPerSample,
                                           client.SampleRate, ms, &channels, &bits,
                                           capture ? &CaptureNominalBytes : &RenderNominalBytes,
                                           capture ? &CaptureMinFrames : &RenderMinFrames,
                                           capture ? &CaptureMaxFrames : &RenderMaxFrames,
                                           capture ? &CaptureTransferBytes : &RenderTransferBytes);
    } else {
        status = Usb.SelectStreamingFormat(capture, client.FormatTag, client.Channels, client.BitsPerSample,
                                           client.SampleRate, ms, &channels, &bits,
                                           capture ? &CaptureTransferBytes : &RenderTransferBytes);
    }
    if (NT_SUCCESS(status)) {
        if (capture) {
            WriteULongNoFence(&CaptureStreamMs, ms);
        } else {
            RenderStreamMs = ms;
        }
        StreamFormat& device = capture ? CaptureDeviceFormat : RenderDeviceFormat;
        device.FormatTag = client.FormatTag;
        device.Channels = channels;
        device.BitsPerSample = bits;
        device.SampleRate = client.SampleRate;
        device.BytesPerFrame = (bits / 8) * channels;
    }
    return status;
}

NTSTATUS CAdapterUsbAudio::DeselectFormat(BOOLEAN capture) {
    const ULONG ms = capture ? CaptureMsPerTransfer : RenderMsPerTransfer;
    if (Usb.IsImplicitFeedback()) {
        return Usb.SelectStreamingFormat(capture, 0, 0, 0, 0, ms, NULL, NULL, NULL, NULL, NULL, NULL);
    }
    return Usb.SelectStreamingFormat(capture, 0, 0, 0, 0, ms, NULL, NULL, NULL);
}

// Back at full power: the directions without a stream go to their zero-bandwidth settings. A
// stream that kept running across the power change (nothing stopped it) keeps its setting: taking
// it away would leave its thread sending into a pipe that no longer exists, and the client's
// audio would be consumed without reaching the device.
VOID CAdapterUsbAudio::DeselectIdleFormats() {
    FormatLock lock(&FormatMutex);
    if (!IsThreadRunning(FALSE)) DeselectFormat(FALSE);
    if (!IsThreadRunning(TRUE)) DeselectFormat(TRUE);
}

ULONG CAdapterUsbAudio::GetPacketBytes(BOOLEAN capture) {
    if (Usb.GetCurrentAlternate(capture) == 0) return 0;
    return capture ? CaptureDeviceToClientBytes(CaptureTransferBytes) : RenderDeviceToClientBytes(RenderTransferBytes);
}

// ---------------------------------------------------------------------------------------------
// Client formats

NTSTATUS CAdapterUsbAudio::SetStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                           ULONG sampleRate) {
    if (capture) {
        FlushCaptureQueue();
    } else {
        FlushRenderQueue(TRUE);
    }
    FormatLock lock(&FormatMutex);
    StreamFormat& format = capture ? CaptureClientFormat : RenderClientFormat;
    const StreamFormat& other = capture ? RenderClientFormat : CaptureClientFormat;
    const BOOLEAN otherInUse = capture ? RenderInUse : CaptureInUse;

    if (!IsSameClientFormat(format, formatTag, channels, bitsPerSample, sampleRate)) {
        if (IsThreadRunning(capture)) return STATUS_UNSUCCESSFUL;
        if (Usb.IsSharedClock() && otherInUse && other.SampleRate != sampleRate) return STATUS_UNSUCCESSFUL;
        NTSTATUS status = Usb.SetStreamFormat(capture, formatTag, channels, bitsPerSample, sampleRate);
        if (!NT_SUCCESS(status)) return status;

        if (!capture && Usb.IsImplicitFeedback() && !CaptureInUse) {
            // The capture transfers implicit feedback needs run at the render rate, in the
            // format Windows keeps for the capture endpoint. Its key may still be unknown at
            // the first start of a device.
            WAVEFORMATEXTENSIBLE stored;
            RtlZeroMemory(&stored, sizeof(stored));
            status = PreVista ? STATUS_NO_SUCH_DEVICE : EnsureEndpoints();
            if (NT_SUCCESS(status)) status = ReadEndpointFormat(TRUE, &stored);
            if (!NT_SUCCESS(status)) return status;
            const StreamFormat captureFormat = StoredCaptureFormat(stored, formatTag, sampleRate);
            if (captureFormat.BytesPerFrame == 0 || captureFormat.BitsPerSample % 8 != 0) return STATUS_UNSUCCESSFUL;
            CaptureClientFormat = captureFormat;
        }
        format.FormatTag = formatTag;
        format.Channels = channels;
        format.BitsPerSample = bitsPerSample;
        format.SampleRate = sampleRate;
        format.BytesPerFrame = (bitsPerSample / 8) * channels;
    }
    if (capture) {
        SetCaptureInUse(TRUE);
    } else {
        RenderInUse = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels,
                                              ULONG bitsPerSample, ULONG sampleRate) {
    FlushRenderQueue(TRUE);
    return SetStreamFormat(capture, formatTag, channels, bitsPerSample, sampleRate);
}

// ---------------------------------------------------------------------------------------------
// Threads

BOOLEAN CAdapterUsbAudio::IsThreadRunning(BOOLEAN capture) {
    return KeReadStateEvent(capture ? &CaptureStopEvent : &RenderStopEvent) == 0;
}

BOOLEAN CAdapterUsbAudio::WaitForClockStable(LONGLONG relativeDueTime, BOOLEAN capture) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = relativeDueTime;
    KeSetTimer(&timer, due, NULL);
    BOOLEAN stable = FALSE;
    for (;;) {
        stable = Usb.IsClockStable(capture);
        if (stable) break;
        if (KeReadStateTimer(&timer)) {
            TRACE_ERROR("%s clock not valid in time", capture ? "capture" : "render");
            break;
        }
        LARGE_INTEGER pause;
        pause.QuadPart = -10000;   // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    KeCancelTimer(&timer);
    return stable;
}

VOID CAdapterUsbAudio::StreamOutThreadProc(PVOID context) {
    CAdapterUsbAudio* adapter = (CAdapterUsbAudio*)context;
    if (adapter == NULL) {
        TRACE_ERROR("render thread without its adapter");
    } else {
        adapter->StreamOutThreadMain();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CAdapterUsbAudio::StreamInThreadProc(PVOID context) {
    CAdapterUsbAudio* adapter = (CAdapterUsbAudio*)context;
    if (adapter == NULL) {
        TRACE_ERROR("capture thread without its adapter");
    } else {
        adapter->CaptureThread();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS CAdapterUsbAudio::CreateStreamThread(BOOLEAN capture) {
    PKTHREAD* slot = capture ? &CaptureThreadObject : &RenderThreadObject;
    PKEVENT stop = capture ? &CaptureStopEvent : &RenderStopEvent;
    // A thread that is already live is the one wanted: never a second one.
    if (*slot != NULL && IsThreadRunning(capture)) return STATUS_SUCCESS;

    KeClearEvent(stop);
    if (!capture) {
        if (MiniportInterface != NULL && MiniportInterface->IsAsioMode(FALSE)) RenderHintPending = TRUE;
        RenderFirstCompletion = TRUE;
        InterlockedExchange(&RenderInFlight, 0);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!WaitForClockStable(kClockStableDue, capture)) status = STATUS_UNSUCCESSFUL;
    HANDLE handle = NULL;
    if (NT_SUCCESS(status)) {
        status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                      capture ? StreamInThreadProc : StreamOutThreadProc, this);
    }
    if (!NT_SUCCESS(status)) {
        KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    PVOID object = NULL;
    NTSTATUS referenced = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, NULL, KernelMode, &object, NULL);
    ZwClose(handle);
    if (NT_SUCCESS(referenced)) {
        *slot = (PKTHREAD)object;
    } else {
        TRACE_ERROR("thread object not referenced: 0x%08x", (ULONG)referenced);
    }
    return status;
}

VOID CAdapterUsbAudio::StopStreamThread(BOOLEAN capture) {
    KeSetEvent(capture ? &CaptureStopEvent : &RenderStopEvent, IO_NO_INCREMENT, FALSE);
}

VOID CAdapterUsbAudio::WaitForStopStreamThread(BOOLEAN capture) {
    PKTHREAD* slot = capture ? &CaptureThreadObject : &RenderThreadObject;
    // Only the caller that takes the object waits for and dereferences the thread.
    PKTHREAD thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile*)slot, NULL);
    if (thread == NULL) return;
    // The halt aborts the feedback pipe, and the thread deselects the format on its way out,
    // which frees that pipe's information: the thread is told to end only after the halt.
    HaltStream(capture);
    KeSetEvent(capture ? &CaptureStopEvent : &RenderStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

// ---------------------------------------------------------------------------------------------
// State changes

NTSTATUS CAdapterUsbAudio::StartStream(BOOLEAN capture) { return StartDirection(capture, TRUE); }

NTSTATUS CAdapterUsbAudio::StartDirection(BOOLEAN capture, BOOLEAN client) {
    const BOOLEAN implicit = Usb.IsImplicitFeedback();
    // Held from the first decision on: a concurrent capture start on an implicit-feedback
    // device must see the capture thread this render start makes.
    FormatLock lock(&FormatMutex);
    const BOOLEAN captureRuns = IsThreadRunning(TRUE);
    // A client that stopped its stream (which cleared its in-use flag) and starts it again
    // without a new format is using the direction again: its capture regions are taken, and a
    // render stop leaves the capture thread running for it.
    if (client) {
        if (capture) {
            CaptureInUse = TRUE;
        } else {
            RenderInUse = TRUE;
        }
    }

    if (capture) {
        if (implicit && captureRuns) return STATUS_SUCCESS;
        WaitForStopStreamThread(TRUE);
    }

    BOOLEAN startedCapture = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (!capture) {
        WaitForStopStreamThread(FALSE);
        if (implicit && !captureRuns) {
            status = StartDirection(TRUE, FALSE);
            if (NT_SUCCESS(status)) {
                // Capture runs for the frame counts only: no client regions are written.
                RunCapture();
                startedCapture = TRUE;
            }
        }
    }

    if (NT_SUCCESS(status) && DsdSupported != 0 && Usb.GetVendorMode() == 1 && MiniportInterface != NULL &&
        !MiniportInterface->IsAsioMode(capture)) {
        if (MiniportInterface->IsAsioMode(!capture)) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = SetDsdNativeMode(0);
        }
    }

    if (NT_SUCCESS(status)) {
        if (capture) {
            InterlockedExchange(&CaptureRestart, TRUE);
            NextCaptureFrame = 0;
        } else {
            RenderRestart = TRUE;
            NextRenderFrame = 0;
            RenderRunRequested = FALSE;
        }
        if (Usb.GetCurrentAlternate(capture) == 0) status = SelectFormat(capture);
    }

    if (NT_SUCCESS(status) && !capture) {
        RenderExplicitFeedback = Usb.HasFeedbackPipe(FALSE);
        // The thread sets the OUT slots to the contexts it really allocates.
        RenderSlotsLimit = (LONG)RenderTransfersInFlight;
        if (RenderExplicitFeedback) {
            KeInitializeSemaphore(&FeedbackSlots, kFeedbackSlotLimit, kFeedbackSlotLimit);
            InterlockedExchange(&RenderSlotsReleased, FALSE);
            KeInitializeSemaphore(&RenderSlots, 0, RenderSlotsLimit);
        } else {
            KeInitializeSemaphore(&FeedbackSlots, 0, kFeedbackSlotLimit);
            InterlockedExchange(&RenderSlotsReleased, TRUE);
            KeInitializeSemaphore(&RenderSlots, RenderSlotsLimit, RenderSlotsLimit);
        }
    }

    if (NT_SUCCESS(status)) status = CreateStreamThread(capture);
    if (NT_SUCCESS(status)) return status;

    TRACE_ERROR("%s start failed: 0x%08x", capture ? "capture" : "render", (ULONG)status);
    DeselectFormat(capture);
    if (startedCapture) StopStream(TRUE);
    return status;
}

NTSTATUS CAdapterUsbAudio::RunStream(BOOLEAN capture) {
    if (capture) {
        RunCapture();
        EnableCaptureDelivery();
        return STATUS_SUCCESS;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    RenderRunRequested = TRUE;
    KeReleaseInStackQueuedSpinLock(&handle);
    RunRender();
    return STATUS_SUCCESS;
}

VOID CAdapterUsbAudio::RunCapture() {
    WriteULongNoFence(&LastCaptureBytes, 0);
    InterlockedExchange(&CaptureRestart, TRUE);
    KeSetEvent(&CaptureRunEvent, IO_NO_INCREMENT, FALSE);
}

// The render half of RunStream, also run by recovery. The run event is set only while the
// stream is in RUN: recovery after a halt (whose feedback abort fails the feedback transfers)
// must leave the stream paused.
VOID CAdapterUsbAudio::RunRender() {
    const BOOLEAN asio = MiniportInterface != NULL && MiniportInterface->IsAsioMode(FALSE);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    if (asio) {
        RenderHintPending = TRUE;
    } else {
        PrimeRenderSink(TRUE, 0);
    }
    ResetImplicitFrames();
    RenderFirstCompletion = TRUE;
    RenderRestart = TRUE;
    InterlockedExchange(&ClientSignalled, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);

    const StreamFormat& f = RenderClientFormat;
    const ULONG bytes = (ULONG)(((ULONGLONG)f.BytesPerFrame * f.SampleRate * PositionPrimeMs + 999) / 1000);
    if (MiniportInterface != NULL) MiniportInterface->UpdatePosition(FALSE, bytes, PositionPrimeMs);

    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    if (RenderRunRequested) KeSetEvent(&RenderRunEvent, 8, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
}

NTSTATUS CAdapterUsbAudio::HaltStream(BOOLEAN capture) {
    if (capture) {
        // The client is paused: its regions are not written until it runs again.
        DisableCaptureDelivery(FALSE);
        // The render side of an implicit-feedback device still needs the capture frame counts.
        if (!(Usb.IsImplicitFeedback() && IsThreadRunning(FALSE))) KeClearEvent(&CaptureRunEvent);
        return STATUS_SUCCESS;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    RenderRunRequested = FALSE;
    KeClearEvent(&RenderRunEvent);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        // A transfer parked for the ASIO client would hold the idle event forever.
        ReclaimParkedContext();
        Usb.AbortRenderFeedbackPipe();
        LARGE_INTEGER timeout;
        timeout.QuadPart = kHaltWait;
        KeWaitForSingleObject(&RenderIdleEvent, Executive, KernelMode, FALSE, &timeout);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::PauseStream(BOOLEAN capture) {
    StopStream(capture);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::StopStream(BOOLEAN capture) {
    FormatLock lock(&FormatMutex);
    const BOOLEAN implicit = Usb.IsImplicitFeedback();
    const BOOLEAN renderRuns = IsThreadRunning(FALSE);
    const BOOLEAN captureInUse = CaptureInUse;

    const BOOLEAN stopThread = !(capture && implicit && renderRuns);
    const BOOLEAN alsoCapture = !capture && implicit && !captureInUse;
    if (capture) {
        SetCaptureInUse(FALSE);
    } else {
        RenderInUse = FALSE;
    }
    if (capture) DisableCaptureDelivery(TRUE);
    if (stopThread) {
        WaitForStopStreamThread(capture);
        if (capture) {
            FlushCaptureQueue();
        } else {
            FlushRenderQueue(TRUE);
        }
        if (alsoCapture) {
            WaitForStopStreamThread(TRUE);
            FlushCaptureQueue();
        }
    } else {
        // The capture thread goes on counting frames for the render side; the client's
        // regions are dropped.
        FlushCaptureQueue();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::CloseStream(BOOLEAN capture) {
    FormatLock lock(&FormatMutex);
    const BOOLEAN renderRuns = IsThreadRunning(FALSE);
    if (capture) {
        SetCaptureInUse(FALSE);
        DisableCaptureDelivery(TRUE);
    } else {
        RenderInUse = FALSE;
    }
    if (Usb.IsImplicitFeedback()) {
        const BOOLEAN keep = capture && renderRuns;
        if (!keep) WaitForStopStreamThread(capture);
        if (!RenderInUse && !CaptureInUse) {
            ZeroFormat(&RenderClientFormat);
            ZeroFormat(&CaptureClientFormat);
        }
        if (!keep) DeselectFormat(capture);
    } else {
        WaitForStopStreamThread(capture);
        ZeroFormat(capture ? &CaptureClientFormat : &RenderClientFormat);
        DeselectFormat(capture);
    }
    // Regions of a stream that is going away must never be written again.
    if (capture) {
        FlushCaptureQueue();
    } else {
        FlushRenderQueue(TRUE);
    }
    return STATUS_SUCCESS;
}

VOID CAdapterUsbAudio::OutputDelay(ULONG milliseconds) {
    if (milliseconds < MinimumOutputDelayMs) milliseconds = MinimumOutputDelayMs;
    if (milliseconds > MaximumOutputDelayMs) milliseconds = MaximumOutputDelayMs;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&RenderEngineLock, &handle);
    OutputDelayMs = milliseconds;
    RenderRestart = TRUE;
    // Takes effect at the next render start: the running stream keeps the transfer length its
    // buffers were sized for.
    if (Duplex) RenderMsPerTransfer = milliseconds < 4 ? 1 : 4;
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID CAdapterUsbAudio::RequestResync(BOOLEAN capture) {
    if (capture) {
        TRACE_VERBOSE("capture resynchronisation requested");
        return;
    }
    // The stream asks from inside the render pump, which holds the render engine lock: the
    // request is only noted here, and the next render completion acts on it under the lock.
    InterlockedExchange(&RenderResyncRequested, 1);
}
