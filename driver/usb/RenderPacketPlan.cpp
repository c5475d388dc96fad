// The packetisation rules of render transfers.
#include "usb/RenderPacketPlan.h"

#include "common/Trace.h"

namespace {

const ULONG PeriodsPerMsHighSpeed = 8;

// The sizing loops stop here: a plan never holds more packets than a URB block.
const ULONG MaxPackets = UsbIsoUrbMaxPackets;

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

// Whole milliseconds on high speed: the bus takes packet counts of whole frames only.
NTSTATUS RoundToWholeMs(const RenderSizing& sizing, RenderPacketPlan* plan, ULONG filler, PULONG left) {
    if (!sizing.HighSpeed) return STATUS_SUCCESS;
    const ULONG perMs = RenderPacketsPerMs(TRUE, sizing.Interval);
    // At interval 1 a millisecond takes 8 packets, so a plan of 13 gets 3 more. Each added packet
    // takes at most the filler size from what is left; once the bytes are used up, the added
    // packets are empty.
    while (plan->Packets % perMs != 0) {
        if (plan->Packets >= MaxPackets) return STATUS_INVALID_PARAMETER;
        const ULONG n = Smaller(filler, *left);
        plan->Sizes[plan->Packets++] = n;
        plan->Bytes += n;
        *left -= n;
    }
    return STATUS_SUCCESS;
}

// Packets vary by one audio frame around the nominal size d, so that a transfer can follow its
// length while keeping c packets. With d = 48, f = 8 and c = 8 the nominal amount is 384 bytes: a
// length of 392 gives one packet of 56 and seven of 48, and 376 with an exact nominal gives seven
// of 48 and one of 40.
NTSTATUS PlanImplicit(const RenderSizing& s, ULONG length, ULONG ms, RenderPacketPlan* plan) {
    const ULONG d = s.NominalPacketBytes;
    const ULONG f = s.BytesPerFrame;
    if (d == 0) return STATUS_INVALID_PARAMETER;
    const ULONGLONG c = (ULONGLONG)ms * RenderPacketsPerMs(s.HighSpeed, s.Interval);
    if (c > MaxPackets) return STATUS_INVALID_PARAMETER;

    const ULONG longSize = d + f;
    // Without an exact nominal, d is already rounded down to whole frames, so no shorter size is
    // used; d > f keeps a short packet from being empty.
    const ULONG shortSize = s.ExactNominal && d > f ? d - f : d;
    // How many frames the length lies above (long packets) or below (short ones) the nominal
    // c packets; truncated toward zero.
    const LONGLONG x = ((LONGLONG)length - (LONGLONG)d * (LONGLONG)c) / (LONGLONG)f;
    ULONGLONG longCount = 0, nominalCount = 0, shortCount = 0;
    if (x > 0 && (ULONGLONG)x <= c) {
        longCount = (ULONGLONG)x;
        nominalCount = c - longCount;
    } else if (x < 0 && (ULONGLONG)(-x) <= c && s.ExactNominal && d > f) {
        shortCount = (ULONGLONG)(-x);
        nominalCount = c - shortCount;
    } else {
        // Lengths less than one frame away from the nominal amount, and those that one frame per
        // packet cannot absorb, are cut into nominal packets with the rest in the last one. The
        // count may then differ from c.
        nominalCount = ((ULONGLONG)length + d - 1) / d;
    }
    if (longCount + nominalCount + shortCount > MaxPackets) return STATUS_INVALID_PARAMETER;

    ULONG left = length;
    struct {
        ULONGLONG Count;
        ULONG Size;
    } runs[3] = {{longCount, longSize}, {nominalCount, d}, {shortCount, shortSize}};
    for (ULONG r = 0; r < 3; ++r) {
        for (ULONGLONG i = 0; i < runs[r].Count; ++i) {
            const ULONG n = Smaller(runs[r].Size, left);
            plan->Sizes[plan->Packets++] = n;
            plan->Bytes += n;
            left -= n;
        }
    }
    return RoundToWholeMs(s, plan, shortSize, &left);
}

// Each packet sums the entries of Interval periods, starting where the last transfer stopped. With
// the 44100 Hz full-speed pattern at position 0 and 4-byte frames, the first two packets carry 45
// and 44 samples, 180 and 176 bytes.
NTSTATUS PlanPattern(const RenderSizing& s, ULONG length, RenderPacketPlan* plan) {
    if (s.Pattern == NULL || s.PatternLength == 0) return STATUS_INVALID_DEVICE_STATE;
    ULONG p = s.PatternPosition % s.PatternLength;
    ULONG left = length;
    while (left != 0) {
        if (plan->Packets >= MaxPackets) return STATUS_INVALID_PARAMETER;
        ULONG size = 0;
        // The walk stops when the bytes run out, so the position moves only past entries that were
        // read, even if the last packet covers fewer periods.
        for (ULONG step = 0; step < s.Interval && left != 0; ++step) {
            const ULONGLONG bytes = (ULONGLONG)s.Pattern[p] * s.BytesPerFrame;
            const ULONG n = bytes < left ? (ULONG)bytes : left;
            size += n;
            left -= n;
            p = (p + 1) % s.PatternLength;
        }
        plan->Sizes[plan->Packets++] = size;
        plan->Bytes += size;
    }
    plan->PatternPosition = p;
    return RoundToWholeMs(s, plan, 0, &left);
}

NTSTATUS PlanExplicit(const RenderSizing& s, ULONG length, RenderPacketPlan* plan) {
    // One feedback step per packet: a = a + g, its whole samples go out, the fraction stays.
    ULONGLONG a = s.FeedbackAccumulator & 0xFFFF;
    ULONG left = length;
    while (left != 0) {
        if (plan->Packets >= MaxPackets) return STATUS_INVALID_PARAMETER;
        // With a feedback of 6.5 samples (0x68000) and an empty accumulator, the first step sends
        // 6 samples and keeps 0x8000; the second sends 7 and keeps 0.
        a += s.Feedback;
        const ULONGLONG bytes = (a >> 16) * s.BytesPerFrame;
        a &= 0xFFFF;
        const ULONG n = bytes < left ? (ULONG)bytes : left;
        plan->Sizes[plan->Packets++] = n;
        plan->Bytes += n;
        left -= n;
    }
    plan->FeedbackAccumulator = (ULONG)a;

    if (!s.HighSpeed) return STATUS_SUCCESS;
    const ULONG perMs = RenderPacketsPerMs(TRUE, s.Interval);
    const ULONG packets = (plan->Packets + perMs - 1) / perMs * perMs;
    // A zero length also leaves here, with no packets, so the divisions by packets below never see
    // a zero.
    if (packets == plan->Packets) return STATUS_SUCCESS;
    if (packets > MaxPackets) return STATUS_INVALID_PARAMETER;

    // The steps did not fill whole milliseconds: spread the samples over them evenly and leave
    // the accumulator as it was, since these packets did not follow the feedback steps. Only
    // whole frames are spread: a request that ends inside a frame sends, and reports, less.
    const ULONG samples = length / s.BytesPerFrame;
    // 78 samples over 16 packets give q = 4 and r = 14: fourteen packets of 5 samples, then two of
    // 4.
    const ULONG q = samples / packets;
    const ULONG r = samples % packets;
    plan->Packets = packets;
    plan->Bytes = 0;
    for (ULONG i = 0; i < packets; ++i) {
        plan->Sizes[i] = (q + (i < r ? 1 : 0)) * s.BytesPerFrame;
        plan->Bytes += plan->Sizes[i];
    }
    plan->Padded = TRUE;
    plan->FeedbackAccumulator = s.FeedbackAccumulator;
    // A length that is not a multiple of the frame size loses its partial frame in the division
    // above, so the plan carries fewer bytes than asked.
    if (plan->Bytes != length) {
        TRACE_WARNING("padded render transfer of %u bytes carries %u (frame size %u)", length, plan->Bytes,
                      s.BytesPerFrame);
    }
    return STATUS_SUCCESS;
}

}  // namespace

ULONG RenderPacketsPerMs(BOOLEAN highSpeed, ULONG interval) {
    if (!highSpeed) return 1;
    if (interval == 0 || interval >= PeriodsPerMsHighSpeed) return 1;
    return PeriodsPerMsHighSpeed / interval;
}

NTSTATUS PlanRenderPackets(RenderMode mode, const RenderSizing& sizing, ULONG length, ULONG ms,
                           RenderPacketPlan* plan) {
    if (plan == NULL) return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(plan, sizeof(*plan));
    // The running state is copied through first, so a mode hands back unchanged the state it does
    // not use.
    plan->PatternPosition = sizing.PatternPosition;
    plan->FeedbackAccumulator = sizing.FeedbackAccumulator;
    if (sizing.BytesPerFrame == 0 || sizing.Interval == 0) return STATUS_INVALID_PARAMETER;

    NTSTATUS status;
    switch (mode) {
        case RenderModeImplicitFeedback: status = PlanImplicit(sizing, length, ms, plan); break;
        case RenderModeExplicitFeedback: status = PlanExplicit(sizing, length, plan); break;
        case RenderModePattern: status = PlanPattern(sizing, length, plan); break;
        default: status = STATUS_INVALID_PARAMETER; break;
    }
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("render transfer of %u bytes cannot be cut into packets (mode %u): 0x%08x", length,
                    (ULONG)mode, (ULONG)status);
        // A planner may fail after writing some packets. Counts and running state are put back, so
        // a refused transfer yields no packets and does not advance the stream.
        plan->Packets = 0;
        plan->Bytes = 0;
        plan->PatternPosition = sizing.PatternPosition;
        plan->FeedbackAccumulator = sizing.FeedbackAccumulator;
    }
    return status;
}

ULONG RenderBytesForFrames(RenderMode mode, const RenderSizing& sizing, ULONG ms, ULONG feedback) {
    // No transfer longer than one URB block can be submitted, and the pattern walk below runs
    // at DISPATCH_LEVEL: such a request sizes nothing.
    const ULONGLONG wanted = (ULONGLONG)ms * RenderPacketsPerMs(sizing.HighSpeed, sizing.Interval);
    if (wanted > MaxPackets) {
        TRACE_ERROR("render sizing for %u ms needs %u packets, more than a URB holds", ms, (ULONG)wanted);
        return 0;
    }
    const ULONG packets = (ULONG)wanted;
    // Implicit feedback: the nominal packets, which a transfer of that length is cut into.
    if (mode == RenderModeImplicitFeedback) {
        const ULONGLONG bytes = (ULONGLONG)packets * sizing.NominalPacketBytes;
        return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)bytes;
    }
    ULONGLONG samples = 0;
    if (mode == RenderModeExplicitFeedback) {
        samples = ((ULONGLONG)(sizing.FeedbackAccumulator & 0xFFFF) + (ULONGLONG)packets * feedback) >> 16;
    } else {
        if (sizing.Pattern == NULL || sizing.PatternLength == 0) return 0;
        const ULONGLONG steps = (ULONGLONG)packets * sizing.Interval;
        ULONG p = sizing.PatternPosition % sizing.PatternLength;
        for (ULONGLONG i = 0; i < steps; ++i) {
            samples += sizing.Pattern[p];
            p = (p + 1) % sizing.PatternLength;
        }
    }
    const ULONGLONG bytes = samples * sizing.BytesPerFrame;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)bytes;
}
