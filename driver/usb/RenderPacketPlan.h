// How one render transfer is cut into isochronous packets, as pure arithmetic: the inputs are
// the stream's sizes and its running pattern or feedback state, the output the data bytes of
// every packet and the state after the transfer. Nothing here touches a URB, so the rules can
// be checked on their own and the submission code only lays the plan out.
//
// Units: a period is a 1 ms frame on full speed and a 125 us microframe on high speed; a render
// packet goes out every u periods (u = 1 on full speed, 1, 2, 4 or 8 on high speed). Pattern
// entries count samples per period. The feedback value counts 16.16 samples per packet
// interval, i.e. per u periods: one feedback step sizes one packet.
//
// Every plan stays within one URB block: a transfer that would need more packets is refused
// with STATUS_INVALID_PARAMETER, which also ends any sizing loop that cannot make progress
// (zero frame size, zero pattern entries, a feedback value below one sample).
#pragma once

#include <wdm.h>

#include "usb/UsbBus.h"

enum RenderMode {
    RenderModeImplicitFeedback,   // sized around the nominal packet from the captured frames
    RenderModeExplicitFeedback,   // sized by the latched feedback value
    RenderModePattern,            // sized by the rate's sample pattern
};

struct RenderSizing {
    BOOLEAN HighSpeed;
    ULONG Interval;               // u, periods per packet
    ULONG BytesPerFrame;          // f
    // Implicit feedback.
    ULONG NominalPacketBytes;     // d
    BOOLEAN ExactNominal;
    // Pattern mode.
    const ULONG* Pattern;
    ULONG PatternLength;
    ULONG PatternPosition;        // next entry
    // Explicit feedback.
    ULONG Feedback;               // 16.16 samples per packet interval
    ULONG FeedbackAccumulator;    // 16.16 fraction carried from the last transfer
};

struct RenderPacketPlan {
    ULONG Packets;
    ULONG Sizes[UsbIsoUrbMaxPackets];   // audio bytes of each packet, in order
    ULONG Bytes;                        // sum of Sizes
    // Explicit feedback on high speed, when whole milliseconds needed more packets than the
    // feedback steps gave: the samples are spread evenly and the accumulator is kept.
    BOOLEAN Padded;
    ULONG PatternPosition;              // after the transfer
    ULONG FeedbackAccumulator;          // after the transfer
};

// Packets per millisecond of a render stream: 8 / u on high speed (at least 1), 1 on full speed.
ULONG RenderPacketsPerMs(BOOLEAN highSpeed, ULONG interval);

// Cuts `length` bytes (a transfer of `ms` milliseconds; only the implicit mode uses ms) into
// packets. STATUS_INVALID_PARAMETER when the sizes cannot make packets or the transfer does not
// fit one URB block; STATUS_INVALID_DEVICE_STATE without a pattern in pattern mode.
NTSTATUS PlanRenderPackets(RenderMode mode, const RenderSizing& sizing, ULONG length, ULONG ms,
                           RenderPacketPlan* plan);

// Render bytes for `ms` milliseconds, without changing any state: the nominal packets (implicit
// mode), the feedback form (explicit mode) or the pattern form. A transfer of that length
// planned with the same state takes exactly ms x (packets per ms) packets as long as every
// feedback step adds at least one sample. 0 when those packets would not fit one URB block.
ULONG RenderBytesForFrames(RenderMode mode, const RenderSizing& sizing, ULONG ms, ULONG feedback);
