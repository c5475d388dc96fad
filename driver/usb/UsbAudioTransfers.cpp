// CUSBAudioCL: isochronous data transfers of the render and capture streams: the pipe interval
// rule every transfer and duration computation relies on, render submission in its three modes
// (with the length-prefix bounce buffer), capture submission and the sizing the engines use. The
// packetisation rules themselves are RenderPacketPlan.
#include "usb/UsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/RenderPacketPlan.h"
#include "usb/SampleRatePatternTable.h"
#include "usb/StreamPackets.h"

// The pipe keeps the interval the bus schedules (StreamPackets.h); anything else the device
// declared is corrected so that later arithmetic never sees it.
NTSTATUS CUSBAudioCL::NormalizePipeInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == NULL) {
        TRACE_ERROR("interval of a missing pipe");
        return STATUS_SUCCESS;
    }
    if (pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_SUCCESS;
    const UCHAR scheduled = ScheduledIntervalExponent(HighSpeed, pipe->Interval);
    if (pipe->Interval == scheduled) return STATUS_SUCCESS;
    TRACE_ERROR("pipe 0x%02x: %s interval %u corrected", (ULONG)pipe->EndpointAddress,
                HighSpeed ? "high-speed" : "full-speed", (ULONG)pipe->Interval);
    pipe->Interval = scheduled;
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// Render and capture submission

namespace {

const ULONG LengthPrefixBytes = 4;

// What render sizing reads from the stream: the sizes format selection stored, the pattern of
// the bus speed and the running pattern and feedback state.
VOID GetRenderSizing(CUSBAudioCL* audio, RenderSizing* sizing) {
    RtlZeroMemory(sizing, sizeof(*sizing));
    StreamInterfaceInfo* record = audio->RenderStream;
    sizing->HighSpeed = audio->HighSpeed;
    sizing->Interval = audio->GetFramesPerPacket(FALSE);
    if (record == NULL) return;
    sizing->BytesPerFrame = record->BytesPerFrame;
    sizing->NominalPacketBytes = record->NominalPacketBytes;
    sizing->ExactNominal = record->ExactNominal;
    sizing->Pattern = SampleRatePatternOf(audio->PatternRow, audio->HighSpeed, &sizing->PatternLength);
    sizing->PatternPosition = audio->PatternPosition;
    sizing->Feedback = record->Feedback.Get();
    sizing->FeedbackAccumulator = record->FeedbackAccumulator;
}

}  // namespace

RenderMode CUSBAudioCL::GetRenderMode() {
    if (IsImplicitFeedback()) return RenderModeImplicitFeedback;
    if (RenderStream != NULL && RenderStream->FeedbackPipe != NULL) return RenderModeExplicitFeedback;
    return RenderModePattern;
}

BOOLEAN CUSBAudioCL::IsLengthPrefixDevice() { return IsDeviceInList(PacketLengthPrefixDeviceList); }

// Render packets go out every u periods. The normalised pipe interval decides, since that is
// what the bus schedules and what transfer durations are computed from: 1..8 microframes on
// high speed, every frame on full speed.
ULONG CUSBAudioCL::GetFramesPerPacket(BOOLEAN capture) {
    if (capture || !HighSpeed) return 1;
    PUSBD_PIPE_INFORMATION pipe = RenderStream != NULL ? RenderStream->DataPipe : NULL;
    if (pipe != NULL && pipe->PipeType == UsbdPipeTypeIsochronous && pipe->Interval >= 1 && pipe->Interval <= 4) {
        return StreamFramesPerPacket(HighSpeed, pipe->Interval);
    }
    ULONG u = 1;
    while (u < 8 && u * 2 <= RenderInterval) u *= 2;
    return u;
}

namespace {

// Both forms of render submission; they differ only in how the start frame is chosen.
NTSTATUS SubmitRenderTransfer(CUSBAudioCL* audio, PVOID buffer, PMDL mdl, ULONG length, ULONG ms,
                              TransferCallback callback, PVOID context, BOOLEAN asap, ULONG startFrame) {
    StreamInterfaceInfo* record = audio->RenderStream;
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    if (record->DataPipe == NULL) return STATUS_NOT_SUPPORTED;
    if (length != 0 && buffer == NULL && mdl == NULL) return STATUS_INVALID_PARAMETER;
    // Whatever the bus or the bounce copy reads through the MDL, it must describe.
    const BOOLEAN lengthPrefix = audio->IsLengthPrefixDevice();
    if (mdl != NULL && (buffer == NULL || !lengthPrefix) && MmGetMdlByteCount(mdl) < length) {
        TRACE_ERROR("render MDL of %u bytes for a transfer of %u", MmGetMdlByteCount(mdl), length);
        return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) TRACE_WARNING("render transfer of 0 bytes");

    const RenderMode mode = audio->GetRenderMode();
    RenderSizing sizing;
    GetRenderSizing(audio, &sizing);
    RenderPacketPlan plan;
    NTSTATUS status = PlanRenderPackets(mode, sizing, length, ms, &plan);
    if (!NT_SUCCESS(status)) return status;

    UsbRequestContext* request = audio->AllocateRequestContext();
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    request->Callback = callback;
    request->CallbackContext = context;
    request->Pipe = record->DataPipe;

    // A length-prefix device takes each packet as a 4-byte length and the audio bytes after
    // it, so the transfer is laid out anew in a bounce buffer.
    PUCHAR source = NULL;
    const BOOLEAN prefix = lengthPrefix && plan.Packets != 0;
    if (prefix) {
        source = (PUCHAR)buffer;
        if (source == NULL && mdl != NULL) {
            source = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | (MdlMappingPriority & MdlMappingNoExecute));
        }
        if (source == NULL && plan.Bytes != 0) {
            audio->FreeRequestContext(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (audio->AllocateBounce(request, plan.Bytes + LengthPrefixBytes * plan.Packets) == NULL) {
            audio->FreeRequestContext(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    PURB urb = audio->BuildIsoUrb(record->DataPipe, plan.Packets, asap ? USBD_START_ISO_TRANSFER_ASAP : 0,
                                  asap ? 0 : startFrame, prefix ? request->Bounce : buffer, prefix ? NULL : mdl,
                                  prefix ? request->BounceLength : length);
    if (urb == NULL) {
        audio->FreeUnsentTransfer(NULL, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    struct _URB_ISOCH_TRANSFER* t = &urb->UrbIsochronousTransfer;

    // Offsets carry the packet sizes (the bus derives OUT lengths from them); every offset and
    // size stays inside the buffer the URB names.
    const ULONG capacity = prefix ? request->BounceLength : length;
    ULONG offset = 0;
    ULONG consumed = 0;
    for (ULONG i = 0; i < plan.Packets; ++i) {
        const ULONG n = plan.Sizes[i];
        const ULONG size = prefix ? n + LengthPrefixBytes : n;
        if (size > capacity - offset) {
            status = STATUS_INTERNAL_ERROR;
            break;
        }
        t->IsoPacket[i].Offset = offset;
        t->IsoPacket[i].Length = plan.Padded ? 0 : size;
        if (prefix) {
            PUCHAR out = (PUCHAR)request->Bounce + offset;
            WriteLe(out, n, LengthPrefixBytes);
            if (n != 0) SafeCopyMemory(out + LengthPrefixBytes, capacity - offset - LengthPrefixBytes, source + consumed, n);
        }
        offset += size;
        consumed += n;
    }
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("render packets of %u bytes overrun their %u-byte buffer", plan.Bytes, capacity);
        audio->FreeUnsentTransfer(urb, request);
        return status;
    }
    // The transfer is what its packets carry. That is the request, except when a high-speed
    // explicit-feedback request is spread over whole milliseconds in whole frames: a trailing
    // part of a frame is then not sent, and the completion reports the bytes that were.
    if (consumed != length) TRACE_WARNING("render transfer of %u bytes sends %u", length, consumed);
    t->TransferBufferLength = offset;

    // The running state moves on with the transfer; the render engine serialises submissions,
    // and a completion may resubmit before this call returns.
    const ULONG oldPosition = audio->PatternPosition;
    const ULONG oldAccumulator = record->FeedbackAccumulator;
    if (mode == RenderModePattern) audio->PatternPosition = plan.PatternPosition;
    if (mode == RenderModeExplicitFeedback) record->FeedbackAccumulator = plan.FeedbackAccumulator;

    request->Urb = urb;
    status = audio->SubmitUrbAsync(urb, request);
    if (!NT_SUCCESS(status)) {
        audio->PatternPosition = oldPosition;
        record->FeedbackAccumulator = oldAccumulator;
        audio->FreeUnsentTransfer(urb, request);
    }
    return status;
}

}  // namespace

NTSTATUS CUSBAudioCL::SubmitRender(PVOID buffer, PMDL mdl, ULONG length, ULONG ms, TransferCallback callback,
                                   PVOID context) {
    return SubmitRenderTransfer(this, buffer, mdl, length, ms, callback, context, TRUE, 0);
}

NTSTATUS CUSBAudioCL::SubmitRender(PVOID buffer, PMDL mdl, ULONG length, ULONG ms, TransferCallback callback,
                                   PVOID context, ULONG startFrame) {
    return SubmitRenderTransfer(this, buffer, mdl, length, ms, callback, context, FALSE, startFrame);
}

NTSTATUS CUSBAudioCL::SubmitCapture(PVOID buffer, ULONG length, ULONG ms, TransferCallback callback,
                                    PVOID context, ULONG startFrame) {
    if (CaptureStream == NULL) return STATUS_INVALID_PARAMETER;
    if (CaptureStream->DataPipe == NULL) return STATUS_NOT_SUPPORTED;
    return SubmitIsoIn(CaptureStream->DataPipe, buffer, length, callback, context, startFrame);
}

// ---------------------------------------------------------------------------------------------
// Sizing

ULONG CUSBAudioCL::BytesForFrames(ULONG ms, ULONG feedback) {
    if (RenderStream == NULL) return 0;
    RenderSizing sizing;
    GetRenderSizing(this, &sizing);
    // The mode that SubmitRender cuts the transfer in, so that a transfer of this length takes
    // the packets sized here.
    return RenderBytesForFrames(GetRenderMode(), sizing, ms, feedback);
}

ULONG CUSBAudioCL::ScaleByInterval(BOOLEAN capture, ULONG n) {
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    if (record == NULL || record->Alts == NULL || record->CurrentAlt >= record->AltCount) {
        TRACE_ERROR("interval scaling without a streaming alternate");
        return 0;
    }
    const PUSB_ENDPOINT_DESCRIPTOR endpoint = record->Alts[record->CurrentAlt].DataEndpoint;
    if (endpoint == NULL) return 0;
    const ULONG interval = endpoint->bInterval;
    if (interval < 1 || interval > 16) {
        TRACE_ERROR("data endpoint 0x%02x with bInterval %u", (ULONG)endpoint->bEndpointAddress, interval);
        return 0;
    }
    // The interval the bus schedules, as the packets and transfer durations use it: a full-speed
    // endpoint declaring bInterval 3 still moves a packet every frame.
    return n * StreamFramesPerPacket(HighSpeed, interval);
}

ULONG CUSBAudioCL::GetCurrentAlternate(BOOLEAN capture) {
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    return record != NULL ? record->CurrentAlt : 0;
}
