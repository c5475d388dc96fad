// Isochronous scheduling arithmetic of the simulated host controller, as pure code: where a
// transfer's packets go on the bus, which of them are already late, when it is done, and the
// packet lengths the stack takes from the URB. The controller feeds it the pipe's state and
// the current microframe; nothing here touches a URB or a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FrameCounter.h"

namespace sim::usb {

struct IsoRequest {
    bool Asap = true;
    uint32_t StartFrame = 0;   // used without Asap
    uint32_t Packets = 0;
    bool HighSpeed = false;
    uint8_t Interval = 1;      // the endpoint's bInterval
};

enum class IsoPlanStatus { Ok, BadStartFrame, BadPacketCount };

struct IsoPlan {
    IsoPlanStatus Status = IsoPlanStatus::Ok;
    uint64_t First = 0;        // absolute microframe of packet 0
    uint32_t Spacing = 8;      // microframes from one packet to the next
    uint32_t Slot = 8;         // microframes one packet occupies (a microframe, or a whole frame)
    uint32_t StartFrame = 0;   // frame number of packet 0, as written back into the URB
    uint32_t LatePackets = 0;  // leading packets whose (micro)frame had begun at planning time
    uint64_t Next = 0;         // where an ASAP transfer queued behind this one starts
    uint64_t Due = 0;          // the transfer is over when this microframe begins

    uint64_t PacketMicroframe(uint32_t i) const { return First + static_cast<uint64_t>(i) * Spacing; }
};

// Per-pipe continuation point for ASAP transfers.
struct IsoPipeSchedule {
    bool Continues = false;    // a transfer is still queued on the pipe
    uint64_t Next = 0;
};

class IsoScheduler {
public:
    // Largest packet counts the stack accepts in one transfer.
    static constexpr uint32_t kMaxFullSpeedPackets = 255;
    static constexpr uint32_t kMaxHighSpeedPackets = 1024;
    // How far ahead an explicit start frame may lie.
    static constexpr int32_t kStartFrameRange = 1024;

    // Microframes between packets: 2^(bInterval - 1) microframes on high speed (bInterval
    // clamped to 1..16), one frame on full speed.
    static uint32_t PacketSpacing(bool highSpeed, uint8_t interval);
    // Full speed: 1..255 packets. High speed: 1..1024 packets, and a multiple of the packets
    // in one frame (8 / spacing) when packets come more than once a frame.
    static bool PacketCountValid(bool highSpeed, uint8_t interval, uint32_t packets);

    // ASAP continues after the pipe's last queued transfer, or starts at the next frame when
    // nothing is queued. An explicit start frame before the current frame, or more than
    // kStartFrameRange frames ahead, is refused.
    static IsoPlan Plan(const IsoRequest& request, const IsoPipeSchedule& pipe, uint64_t nowMicroframe,
                        const FrameCounter& counter);

    // OUT packet lengths as the stack derives them: packet i runs from its offset to the next
    // packet's, the last one to TransferBufferLength. Offsets that go backwards or past the
    // buffer give nothing.
    static std::optional<std::vector<uint32_t>> OutPacketLengths(const std::vector<uint32_t>& offsets,
                                                                 uint32_t transferBufferLength);
};

}  // namespace sim::usb
