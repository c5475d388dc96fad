// Region queues, the byte conversions between client and device formats, sample conversion
// and the capture thread: the parts of the engine shared by both directions.
//
// These are the plain forms the render engine needs to move audio; the capture engine replaces
// the capture thread and the capture queue's use with its own.
#include "adapter/AdapterUsbAudio.h"

#include "common/KernelHelpers.h"
#include "common/Trace.h"

namespace {

ULONG FrameBytes(const StreamFormat& f) { return (f.Channels * f.BitsPerSample) / 8; }

ULONG ConvertBytes(ULONG bytes, const StreamFormat& from, const StreamFormat& to) {
    const ULONG f = FrameBytes(from);
    if (f == 0) {
        TRACE_ERROR("byte conversion from a format without frames");
        return 0;
    }
    return bytes / f * FrameBytes(to);
}

VOID Queue(NPAGED_LOOKASIDE_LIST* lookaside, RegionQueue* queue, PVOID region, ULONG length) {
    QueueEntry* entry = (QueueEntry*)ExAllocateFromNPagedLookasideList(lookaside);
    if (entry == NULL) {
        TRACE_ERROR("region of %u bytes dropped: no queue entry", length);
        return;
    }
    entry->Current = (PUCHAR)region;
    entry->Remaining = length;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    InsertTailList(&queue->List, &entry->Link);
    KeReleaseSpinLock(&queue->Lock, irql);
}

}  // namespace

VOID CAdapterUsbAudio::QueueRenderBuffer(PVOID region, ULONG length) {
    Queue(&QueueEntryLookaside, &RenderQueue, region, length);
}

VOID CAdapterUsbAudio::QueueCaptureBuffer(PVOID region, ULONG length) {
    // Regions of a capture stream that is not in use would be written after the stream is gone.
    if (!CaptureInUse) return;
    Queue(&QueueEntryLookaside, &CaptureQueue, region, length);
}

VOID CAdapterUsbAudio::FreeQueueEntry(QueueEntry* entry) { ExFreeToNPagedLookasideList(&QueueEntryLookaside, entry); }

ULONG CAdapterUsbAudio::RenderClientToDeviceBytes(ULONG bytes) {
    return ConvertBytes(bytes, RenderClientFormat, RenderDeviceFormat);
}
ULONG CAdapterUsbAudio::RenderDeviceToClientBytes(ULONG bytes) {
    return ConvertBytes(bytes, RenderDeviceFormat, RenderClientFormat);
}
ULONG CAdapterUsbAudio::CaptureClientToDeviceBytes(ULONG bytes) {
    return ConvertBytes(bytes, CaptureClientFormat, CaptureDeviceFormat);
}
ULONG CAdapterUsbAudio::CaptureDeviceToClientBytes(ULONG bytes) {
    return ConvertBytes(bytes, CaptureDeviceFormat, CaptureClientFormat);
}

// Little-endian samples aligned to the top; whole frames only, as many as both buffers hold.
VOID CAdapterUsbAudio::ConvertSamples(PUCHAR dst, ULONG dstLength, PUCHAR src, ULONG srcLength, ULONG dstChannels,
                                      ULONG dstBits, ULONG srcChannels, ULONG srcBits) {
    const ULONG d = dstBits / 8;
    const ULONG s = srcBits / 8;
    const ULONG dstFrame = d * dstChannels;
    const ULONG srcFrame = s * srcChannels;
    if (dstFrame == 0 || srcFrame == 0) return;
    if (dstChannels == srcChannels && dstBits == srcBits) {
        const ULONG bytes = (srcLength < dstLength ? srcLength : dstLength) / srcFrame * srcFrame;
        SafeCopyMemory(dst, dstLength, src, bytes);
        return;
    }
    const ULONG frames = srcLength / srcFrame < dstLength / dstFrame ? srcLength / srcFrame : dstLength / dstFrame;
    const UCHAR flip = (d == 1) != (s == 1) ? 0x80 : 0;
    for (ULONG f = 0; f < frames; ++f) {
        PUCHAR in = src + f * srcFrame;
        PUCHAR out = dst + f * dstFrame;
        for (ULONG c = 0; c < dstChannels; ++c) {
            if (c >= srcChannels) {
                for (ULONG b = 0; b < d; ++b) *out++ = d == 1 ? 0x80 : 0;
                continue;
            }
            PUCHAR sample = in + c * s + (s > d ? s - d : 0);
            for (ULONG b = 0; b < d; ++b) {
                if (d > s && b < d - s) {
                    *out++ = 0;
                } else {
                    *out++ = (UCHAR)(*sample++ ^ flip);
                }
            }
        }
    }
}

VOID CAdapterUsbAudio::CaptureThread() {
    KeWaitForSingleObject(&CaptureStopEvent, Executive, KernelMode, FALSE, NULL);
    DeselectFormat(TRUE);
    FlushCaptureQueue();
}
