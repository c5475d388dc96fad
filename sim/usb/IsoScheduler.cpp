/*
 * Turns an isochronous request into bus times counted in absolute microframes, eight to a frame.
 * Plan takes the spacing, checks the packet count, fixes the first microframe and derives the rest
 * from it. No state is kept here, so ASAP transfers join up only if the caller carries a plan's
 * Next into the pipe's schedule.
 */
#include "IsoScheduler.h"

namespace sim::usb {

uint32_t IsoScheduler::PacketSpacing(bool highSpeed, uint8_t interval) {
    // The Windows stack services full-speed isochronous endpoints in every frame, whatever
    // their bInterval says.
    if (!highSpeed) return 8;
    if (interval < 1) interval = 1;
    if (interval > 16) interval = 16;
    // The clamp keeps the shift within 0..15: interval 4 gives 8, one packet a frame, and 16 gives
    // 32768.
    return 1u << (interval - 1);
}

bool IsoScheduler::PacketCountValid(bool highSpeed, uint8_t interval, uint32_t packets) {
    if (packets == 0) return false;
    if (!highSpeed) return packets <= kMaxFullSpeedPackets;
    if (packets > kMaxHighSpeedPackets) return false;
    uint32_t spacing = PacketSpacing(true, interval);
    if (spacing >= 8) return true;
    // Spacing is 1, 2 or 4 here, so the division is exact. At interval 2 a frame holds 4 packets:
    // 8 packets pass, 6 do not.
    return packets % (8 / spacing) == 0;
}

IsoPlan IsoScheduler::Plan(const IsoRequest& request, const IsoPipeSchedule& pipe, uint64_t now,
                           const FrameCounter& counter) {
    IsoPlan plan;
    plan.Spacing = PacketSpacing(request.HighSpeed, request.Interval);
    plan.Slot = request.HighSpeed ? 1 : 8;
    if (!PacketCountValid(request.HighSpeed, request.Interval, request.Packets)) {
        plan.Status = IsoPlanStatus::BadPacketCount;
        return plan;
    }

    const uint64_t nowFrameStart = now - now % 8;
    if (request.Asap) {
        uint64_t idleStart = nowFrameStart + 8;
        // A continuing pipe keeps its exact microframe, even one already past, whose packets are
        // then counted late below. An idle pipe takes the later of the two, so it never starts
        // before the pipe's Next.
        plan.First = pipe.Continues ? pipe.Next : (pipe.Next > idleStart ? pipe.Next : idleStart);
    } else {
        int32_t ahead = counter.FramesUntil(request.StartFrame, now);
        if (ahead < 0 || ahead > kStartFrameRange) {
            plan.Status = IsoPlanStatus::BadStartFrame;
            return plan;
        }
        plan.First = nowFrameStart + static_cast<uint64_t>(ahead) * 8;
    }

    plan.StartFrame = counter.FrameNumber(plan.First);
    plan.Next = plan.PacketMicroframe(request.Packets);
    // Due ends with the last packet's slot, not its interval: on high speed, First 80, spacing 32
    // and 2 packets give Due 113 but Next 144.
    plan.Due = plan.PacketMicroframe(request.Packets - 1) + plan.Slot;
    // A (micro)frame that has begun is too late for the schedule.
    if (now >= plan.First) {
        // The +1 counts the packet beginning right now: First 80, spacing 8 and now 96 make
        // packets 80, 88 and 96 late, so 3.
        uint64_t late = (now - plan.First) / plan.Spacing + 1;
        plan.LatePackets = late > request.Packets ? request.Packets : static_cast<uint32_t>(late);
    }
    return plan;
}

std::optional<std::vector<uint32_t>> IsoScheduler::OutPacketLengths(const std::vector<uint32_t>& offsets,
                                                                    uint32_t transferBufferLength) {
    std::vector<uint32_t> lengths(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
        uint32_t end = i + 1 < offsets.size() ? offsets[i + 1] : transferBufferLength;
        // Checked before the subtraction, which is unsigned and would wrap. Equal offsets pass and
        // give a zero-length packet.
        if (offsets[i] > end || end > transferBufferLength) return std::nullopt;
        lengths[i] = end - offsets[i];
    }
    return lengths;
}

}  // namespace sim::usb
