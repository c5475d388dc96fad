// The bus's frame counter: 1 ms frames of eight 125 us microframes, counted from the moment
// the bus started. Internally every position is an absolute microframe (64-bit, never wraps);
// the frame number the bus reports is 32-bit and wraps, and can start anywhere (tests start it
// near 0xFFFFFFF0 to exercise the wrap).
#pragma once

#include <cstdint>

namespace sim::usb {

// Where on the bus a packet travels.
struct BusTime {
    uint64_t Absolute = 0;   // microframes since the bus started
    uint32_t Frame = 0;      // the 32-bit frame number the bus reports for it
    uint8_t Microframe = 0;  // 0..7 within the frame (0 for full-speed packets)
};

class FrameCounter {
public:
    static constexpr uint64_t kMicroframe100ns = 1250;
    static constexpr uint64_t kFrame100ns = 8 * kMicroframe100ns;

    FrameCounter(uint64_t origin100ns = 0, uint32_t firstFrame = 0) : origin_(origin100ns), first_(firstFrame) {}

    // The microframe in progress at machine time `now` (0 before the bus started).
    uint64_t MicroframeAt(uint64_t now100ns) const {
        return now100ns <= origin_ ? 0 : (now100ns - origin_) / kMicroframe100ns;
    }
    // Machine time at which `microframe` begins.
    uint64_t StartOf(uint64_t microframe) const { return origin_ + microframe * kMicroframe100ns; }
    uint32_t FrameNumber(uint64_t microframe) const {
        return first_ + static_cast<uint32_t>(microframe / 8);
    }
    BusTime TimeOf(uint64_t microframe) const {
        return BusTime{microframe, FrameNumber(microframe), static_cast<uint8_t>(microframe % 8)};
    }
    // Signed distance in frames from the frame of `microframe` to the 32-bit frame number
    // `frame` (the nearest one, as the bus's wrapping arithmetic reads it).
    int32_t FramesUntil(uint32_t frame, uint64_t microframe) const {
        return static_cast<int32_t>(frame - FrameNumber(microframe));
    }

private:
    uint64_t origin_;
    uint32_t first_;
};

}  // namespace sim::usb
