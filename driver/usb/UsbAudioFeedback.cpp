// CUSBAudioCL: the render stream's feedback endpoint: the feedback period that pipe lookup sets,
// the transfer size, submission and completion with decoding and averaging, the nominal value
// and the hand-over of accepted values to render sizing, and the direction queries of stream
// control.
#include "usb/UsbAudio.h"

#include <usbioctl.h>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/FeedbackDecoder.h"

namespace {

const ULONG MinFeedbackPeriod = 4;
const ULONG MaxFeedbackPeriod = 1024;
const ULONG SynchEndpointLength = 9;
const ULONG RefreshOffset = 7;
const ULONG MaxRefreshExponent = 10;   // 2^10 = 1024, the largest period kept
// A feedback transfer covers 4 ms: four packets on full speed.
const ULONG FeedbackPacketsFullSpeed = 4;

// Also turns a period of 0, which the callers' arithmetic can produce, into 4, so FeedbackPeriod
// is never 0 once it has been set here.
ULONG ClampPeriod(ULONG period) {
    if (period < MinFeedbackPeriod) return MinFeedbackPeriod;
    if (period > MaxFeedbackPeriod) return MaxFeedbackPeriod;
    return period;
}

}  // namespace

// Without a feedback pipe the old period stays as it is. The result comes from the pipe's Interval
// and, on UAC 1.0, from the alternate named by CurrentAlt, so both must already describe the
// selected alternate when this runs.
VOID CUSBAudioCL::SetFeedbackPeriod(StreamInterfaceInfo* record) {
    if (record == NULL || record->FeedbackPipe == NULL) return;
    const ULONG interval = record->FeedbackPipe->Interval;
    ULONG period;
    if (IsUac2) {
        // 2^(Interval - 1) (micro)frames; the exponent is bounded before the shift.
        const ULONG exponent = interval == 0 ? 0 : (interval > 16 ? 15 : interval - 1);
        period = 1u << exponent;
        // On high speed the exponent counts 125 us microframes, so eight of them make one frame:
        // Interval 6 gives 32 / 8 = 4. Intervals below 4 divide down to 0 and rely on the clamp at
        // the end.
        if (HighSpeed) period /= 8;
    } else {
        // CurrentAlt is checked against AltCount because it indexes the Alts array; a record
        // without that alternate takes the pipe interval instead.
        const AltSettingInfo* alt =
            record->Alts != NULL && record->CurrentAlt < record->AltCount ? &record->Alts[record->CurrentAlt] : NULL;
        const DescriptorView synch(alt != NULL ? alt->FeedbackEndpoint : NULL);
        // Only the 9-byte audio form of the endpoint descriptor has a byte at offset 7; a 7-byte
        // endpoint ends before it.
        if (synch.Size() == SynchEndpointLength) {
            const ULONG refresh = synch.Byte(RefreshOffset);
            // The byte can be as large as 255, and a shift by 32 or more is undefined, so the
            // exponent is capped first. A refresh of 5 gives 32 frames; a refresh of 1 gives 2,
            // which the clamp raises to 4.
            period = 1u << (refresh < MaxRefreshExponent ? refresh : MaxRefreshExponent);
        } else {
            period = interval;
        }
    }
    record->FeedbackPeriod = ClampPeriod(period);
}

// ---------------------------------------------------------------------------------------------
// Feedback transfers
//
// Feedback values are 16.16 samples per packet interval of the render data endpoint
// (FeedbackDecoder.h): the nominal value, the decoded packets, the latched value and the
// render sizing all use that one unit.

ULONG CUSBAudioCL::GetFeedbackTransferSize() {
    if (RenderStream == NULL || RenderStream->FeedbackPipe == NULL) {
        TRACE_ERROR("feedback transfer size without a feedback pipe");
        return 0;
    }
    const PUSBD_PIPE_INFORMATION pipe = RenderStream->FeedbackPipe;
    ULONG size = pipe->MaximumPacketSize * FeedbackPacketsFullSpeed;
    if (HighSpeed) {
        // 4 ms of packets whatever the (normalised) interval.
        const ULONG interval = pipe->Interval < 1 ? 1 : (pipe->Interval > 4 ? 4 : pipe->Interval);
        // Each step of the interval halves the packets in 4 ms: interval 1 needs 4 << 3 = 32
        // packets, interval 4 needs 4. With 4-byte packets that is 128 and 16 bytes.
        size <<= (4 - interval);
    }
    return size;
}

// The arguments are checked before anything is allocated, so a rejected call has nothing to undo.
// Once the transfer is under way, the completion routine frees the URB and the request context,
// and it reads the received data, so the buffer must stay valid until the callback.
NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG length, TransferCallback callback, PVOID context) {
    const PUSBD_PIPE_INFORMATION pipe = RenderStream != NULL ? RenderStream->FeedbackPipe : NULL;
    if (pipe == NULL || pipe->PipeType != UsbdPipeTypeIsochronous) {
        TRACE_ERROR("feedback transfer without an isochronous feedback pipe");
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG m = pipe->MaximumPacketSize;
    if (m == 0 || (buffer == NULL && length != 0)) {
        TRACE_ERROR("feedback transfer of %u bytes on a pipe with packet size %u", length, m);
        return STATUS_INVALID_PARAMETER;
    }
    // Rounds up, so 10 bytes in 4-byte packets take 3 packets, and a length of 0 still takes one.
    // The 64-bit sum keeps a length near the ULONG limit from wrapping to a small count that would
    // pass the next check.
    const ULONGLONG packets = length <= m ? 1 : ((ULONGLONG)length + m - 1) / m;
    if (packets > UsbIsoUrbMaxPackets) {
        TRACE_ERROR("feedback transfer of %u bytes needs %u packets", length, (ULONG)packets);
        return STATUS_INVALID_PARAMETER;
    }

    UsbRequestContext* request = AllocateRequestContext();
    if (request == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    request->Callback = callback;
    request->CallbackContext = context;
    request->Pipe = pipe;

    // With the ASAP flag the bus driver picks the start frame, so the 0 passed here is not a real
    // frame number.
    PURB urb = BuildIsoUrb(pipe, (ULONG)packets, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, 0, buffer,
                           NULL, length);
    if (urb == NULL) {
        FreeRequestContext(request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every outcome, an immediate failure too, arrives through the completion routine.
    const NTSTATUS status = SubmitUrbAsync(urb, request, FeedbackTransferComplete);
    if (!NT_SUCCESS(status)) FreeUnsentTransfer(urb, request);
    return status;
}

NTSTATUS CUSBAudioCL::FeedbackTransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UsbRequestContext* request = (UsbRequestContext*)context;
    if (request == NULL || request->Bus == NULL) {
        TRACE_ERROR("feedback transfer completed without its request context");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Only CUSBAudioCL submits feedback transfers.
    return static_cast<CUSBAudioCL*>(request->Bus)->RecvFeedbackCompletionRoutine(device, irp, request);
}

// Turns one finished transfer into a single value for the callback. The value is 0 when the
// transfer failed, its data cannot be reached or no packet was good, so a callback must not take 0
// for a measured rate, even with a success status.
NTSTATUS CUSBAudioCL::RecvFeedbackCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UsbRequestContext* request = (UsbRequestContext*)context;
    PURB urb = request != NULL ? request->Urb : NULL;
    if (urb == NULL) {
        TRACE_ERROR("feedback transfer completed without its URB");
        if (request != NULL) FreeRequestContext(request);
        PutIrp(irp);
        ReleaseRequest();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    struct _URB_ISOCH_TRANSFER* t = &urb->UrbIsochronousTransfer;
    // The count limits every walk over IsoPacket below, so it is held to the largest number of
    // packets a feedback URB is built with.
    const ULONG packets = t->NumberOfPackets < UsbIsoUrbMaxPackets ? t->NumberOfPackets : UsbIsoUrbMaxPackets;
    StreamInterfaceInfo* record = RenderStream;

    ULONG value = 0;
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("feedback transfer failed: 0x%08x, USBD status 0x%08x, start frame %u, %u packets, %u errors",
                    (ULONG)status, (ULONG)t->Hdr.Status, t->StartFrame, t->NumberOfPackets, t->ErrorCount);
        for (ULONG i = 0; i < packets; ++i) TRACE_ERROR("feedback packet %u status 0x%08x", i, (ULONG)t->IsoPacket[i].Status);
        const PUCHAR bytes = (PUCHAR)t->TransferBuffer;
        if (bytes != NULL && t->TransferBufferLength >= 4) {
            TRACE_ERROR("feedback bytes %02x %02x %02x %02x", (ULONG)bytes[0], (ULONG)bytes[1], (ULONG)bytes[2],
                        (ULONG)bytes[3]);
        }
    } else if (t->TransferBufferLength == 0) {
        TRACE_WARNING("feedback transfer without data");
        // An empty transfer repeats the last good packet's value rather than reporting 0, so a gap
        // in the data does not look like a rate of zero.
        value = record != NULL ? record->LastFeedback : 0;
    } else {
        const UCHAR* data = (const UCHAR*)t->TransferBuffer;
        if (data == NULL && t->TransferBufferMDL != NULL) {
            data = (const UCHAR*)MmGetSystemAddressForMdlSafe(t->TransferBufferMDL,
                                                              HighPagePriority | (MdlMappingPriority & MdlMappingNoExecute));
        }
        // Mapping the MDL can fail when system resources are short; the callback then gets a
        // success status with value 0.
        if (data == NULL) {
            TRACE_ERROR("feedback transfer data cannot be reached");
        } else {
            const FeedbackAverage average = AverageFeedbackPackets(data, t->TransferBufferLength, t->IsoPacket, packets,
                                                                   HighSpeed, GetFramesPerPacket(FALSE));
            // The callback gets the average over the transfer, while LastFeedback keeps the newest
            // single value. With no good packet LastFeedback stays unchanged.
            if (average.Good != 0) {
                value = average.Average;
                if (record != NULL) record->LastFeedback = average.Last;
            }
        }
    }

    // As for every transfer callback, the URB is already back when the callback runs, so the
    // feedback engine's resubmission from it finds the block it just gave up.
    FreeUrb(urb);
    // The context must outlive the callback, whose arguments are read from it, but it must not
    // keep pointing at the freed URB.
    request->Urb = NULL;
    if (request->Callback != NULL) request->Callback(status, value, request->CallbackContext, 0);

    FreeRequestContext(request);
    PutIrp(irp);
    // Comes after the last use of the object's members. The status returned next stops the I/O
    // manager from working further on an IRP that has already been handed back.
    ReleaseRequest();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// Nominal value and the hand-over to render sizing

ULONG CUSBAudioCL::GetSamplesPerFrameFixed(BOOLEAN capture) {
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    if (record == NULL) return 0;
    // The product needs 64 bits from 65536 Hz upwards. 48000 Hz gives 3145728, which is 48.0 in
    // 16.16; 44100 Hz gives 2890137, with the fraction cut off.
    const ULONG perMs = (ULONG)(((ULONGLONG)record->SampleRate * 65536) / 1000);
    if (!HighSpeed) return perMs;
    const ULONG u = GetFramesPerPacket(capture);
    // On high speed u is the microframes per data packet. At 48000 Hz, u = 1 means 8 packets per
    // ms and 393216 (6.0 samples), u = 4 means 2 packets and 1572864 (24.0). A u of 0, or of 8 and
    // more, counts as one packet per ms, which also avoids dividing by zero.
    const ULONG packetsPerMs = u == 0 || u >= 8 ? 1 : 8 / u;
    return perMs / packetsPerMs;
}

// Without a render feedback pipe the value is dropped, and LatchFeedbackValue and GetFeedbackValue
// return 0.
VOID CUSBAudioCL::SetFeedbackValue(ULONG value) {
    if (RenderStream != NULL && RenderStream->FeedbackPipe != NULL) RenderStream->Feedback.SetPending(value);
}

ULONG CUSBAudioCL::LatchFeedbackValue() {
    if (RenderStream == NULL || RenderStream->FeedbackPipe == NULL) return 0;
    return RenderStream->Feedback.Latch();
}

ULONG CUSBAudioCL::GetFeedbackValue() {
    if (RenderStream == NULL || RenderStream->FeedbackPipe == NULL) return 0;
    return RenderStream->Feedback.Get();
}

// ---------------------------------------------------------------------------------------------
// Direction queries

BOOLEAN CUSBAudioCL::HasFeedbackPipe(BOOLEAN capture) {
    // The quirk overrides a real pipe in both directions, in step with IsImplicitFeedback, which
    // then answers TRUE. The transfer methods above look only at FeedbackPipe.
    if (ImplicitFeedbackQuirk) return FALSE;
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    return record != NULL && record->FeedbackPipe != NULL;
}

BOOLEAN CUSBAudioCL::IsImplicitFeedback() {
    if (ImplicitFeedbackQuirk) return TRUE;
    StreamInterfaceInfo* record = CaptureStream;
    if (record == NULL || record->Alts == NULL || record->AltCount < 2) return FALSE;
    const PUSB_ENDPOINT_DESCRIPTOR endpoint = record->Alts[1].DataEndpoint;
    // Bits 4 and 5 of bmAttributes hold the usage type, and 2 marks a data endpoint that also
    // serves as implicit feedback: 0x25 >> 4 is 2. Alternate 1 is read whatever CurrentAlt is, so
    // the answer does not change with the selected format.
    return endpoint != NULL && ((endpoint->bmAttributes >> 4) & 0x3) == 2;
}

BOOLEAN CUSBAudioCL::IsClockStable(BOOLEAN capture) {
    // UAC 1.0 has no clock entities to ask, so its clock counts as stable. On UAC 2.0 a missing
    // stream, terminal or clock counts as not stable.
    if (!IsUac2) return TRUE;
    StreamInterfaceInfo* record = capture ? CaptureStream : RenderStream;
    if (record == NULL || record->Terminal == NULL || record->Terminal->Clock == NULL) return FALSE;
    return record->Terminal->Clock->IsValid();
}

BOOLEAN CUSBAudioCL::IsSharedClock() {
    if (RenderStream == NULL || CaptureStream == NULL) return FALSE;
    if (!IsUac2) return TRUE;
    if (RenderStream->Terminal == NULL || CaptureStream->Terminal == NULL) return FALSE;
    // Compares the clock source ids the two terminals report, so streams whose terminals lead to
    // the same source count as shared.
    return CaptureStream->Terminal->GetClockSourceId() == RenderStream->Terminal->GetClockSourceId();
}

NTSTATUS CUSBAudioCL::GetSampleRateRange(PULONG minRate, PULONG maxRate) {
    if (minRate == NULL || maxRate == NULL) return STATUS_INVALID_PARAMETER;
    if (RenderStream == NULL && CaptureStream == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG channels = 0, minBits = 0, maxBits = 0;
    // The first argument asks for capture only when there is no render stream; with both present
    // the range is that of render alone. Channels and bit depths are required outputs of the call
    // and are discarded.
    return GetFormatCapsForDirection(RenderStream == NULL, &channels, &minBits, &maxBits, minRate, maxRate);
}

NTSTATUS CUSBAudioCL::AbortRenderFeedbackPipe() {
    if (RenderStream == NULL || RenderStream->FeedbackPipe == NULL) return STATUS_INVALID_PARAMETER;
    return AbortPipe(RenderStream->FeedbackPipe);
}
