// Stream control of the adapter: the format limits and range narrowing that data-range
// intersection needs, format selection on the device, and stopping a direction's thread.
//
// Streaming itself (stream formats, start, run and the render and capture engines) is not
// built yet: those operations refuse with STATUS_NOT_IMPLEMENTED, and the ones that only
// stop or release report success, as nothing can be running.
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"

#include "common/Trace.h"

namespace {

constexpr ULONG kMinOutputDelayMs = 1;
constexpr ULONG kMaxOutputDelayMs = 768;

}  // namespace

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
    KeWaitForSingleObject(&FormatMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = Usb.CheckFormatInRanges(capture, channels, minBits, maxBits, minRate, maxRate);
    // A device that runs at a default rate offers that rate only.
    if (NT_SUCCESS(status) && DefaultSampleRate != 0 &&
        (*minRate != DefaultSampleRate || *maxRate != DefaultSampleRate)) {
        status = STATUS_NO_MATCH;
    }
    KeReleaseMutex(&FormatMutex, FALSE);
    return status;
}

NTSTATUS CAdapterUsbAudio::SelectFormat(BOOLEAN capture) {
    const StreamFormat& client = capture ? CaptureClientFormat : RenderClientFormat;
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

VOID CAdapterUsbAudio::WaitForStopStreamThread(BOOLEAN capture) {
    PKTHREAD* slot = capture ? &CaptureThreadObject : &RenderThreadObject;
    // Only the caller that takes the object waits for and dereferences the thread.
    PKTHREAD thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile*)slot, NULL);
    if (thread == NULL) return;
    KeSetEvent(capture ? &CaptureStopEvent : &RenderStopEvent, IO_NO_INCREMENT, FALSE);
    HaltStream(capture);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

NTSTATUS CAdapterUsbAudio::HaltStream(BOOLEAN capture) {
    if (capture) {
        KeClearEvent(&CaptureRunEvent);
        return STATUS_SUCCESS;
    }
    KeClearEvent(&RenderRunEvent);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        Usb.AbortRenderFeedbackPipe();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000LL;   // 1 s, relative
        KeWaitForSingleObject(&RenderIdleEvent, Executive, KernelMode, FALSE, &timeout);
    }
    return STATUS_SUCCESS;
}

VOID CAdapterUsbAudio::OutputDelay(ULONG milliseconds) {
    if (milliseconds < kMinOutputDelayMs) milliseconds = kMinOutputDelayMs;
    if (milliseconds > kMaxOutputDelayMs) milliseconds = kMaxOutputDelayMs;
    OutputDelayMs = milliseconds;
}

// ---------------------------------------------------------------------------------------------
// Not built yet (streaming).

NTSTATUS CAdapterUsbAudio::SetStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bitsPerSample,
                                           ULONG sampleRate) {
    UNREFERENCED_PARAMETER(capture);
    UNREFERENCED_PARAMETER(formatTag);
    UNREFERENCED_PARAMETER(channels);
    UNREFERENCED_PARAMETER(bitsPerSample);
    UNREFERENCED_PARAMETER(sampleRate);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CAdapterUsbAudio::ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels,
                                              ULONG bitsPerSample, ULONG sampleRate) {
    return SetStreamFormat(capture, formatTag, channels, bitsPerSample, sampleRate);
}

NTSTATUS CAdapterUsbAudio::CloseStream(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::StartStream(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CAdapterUsbAudio::PauseStream(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::StopStream(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return STATUS_SUCCESS;
}

NTSTATUS CAdapterUsbAudio::RunStream(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CAdapterUsbAudio::OnClientSignaled() { return STATUS_NOT_IMPLEMENTED; }

VOID CAdapterUsbAudio::ClientStarted() {}

NTSTATUS CAdapterUsbAudio::RenderNotify() { return STATUS_NOT_IMPLEMENTED; }

VOID CAdapterUsbAudio::RenderNotifyLocked() {}

ULONG CAdapterUsbAudio::GetPacketBytes(BOOLEAN capture) {
    UNREFERENCED_PARAMETER(capture);
    return 0;
}

VOID CAdapterUsbAudio::RequestResync(BOOLEAN capture) { UNREFERENCED_PARAMETER(capture); }
