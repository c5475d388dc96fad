// The IN side of a simulated audio device: each packet carries the frames the device's clock
// produced during that packet's service interval (44 or 45 per ms at 44.1 kHz, say), so a host
// that counts the received frames (implicit feedback) learns the device's true rate.
//
// Every sample carries a frame counter: the top 4 bits of a sample hold its channel number and
// the remaining bits the number of the frame, counted by the device clock from the start of the
// bus, so a test can tell every frame's place and spot a gap, a repeat or a channel swap.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "StreamClock.h"
#include "StreamFormat.h"
#include "sim/usb/EndpointStreams.h"

namespace sim::usb::audio {

class StreamSource : public InSource {
public:
    struct Options {
        bool HighSpeed = false;
        uint8_t Interval = 1;   // bInterval of the data endpoint
    };

    struct Stats {
        uint64_t Packets = 0;
        uint64_t Frames = 0;
        uint64_t TruncatedPackets = 0;   // the host's packet was too small for the frames due
        uint64_t LostFrames = 0;
        uint64_t FirstFrame = 0;         // frame number of the first frame sent
        uint64_t NextFrame = 0;          // frame number after the last frame sent
        // The device's FIFO overflowed: the host left service intervals unpolled after the
        // first packet (a stream stop and restart counts too), and the frames the clock made
        // in them were never sent.
        uint64_t Overflows = 0;
        uint64_t OverflowFrames = 0;
    };

    StreamSource(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options);

    InPacket Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) override;
    Stats GetStats() const;

    // The sample value of `channel` in frame `frame` for samples of `subslotBytes` bytes.
    static uint32_t SampleValue(uint64_t frame, uint32_t channel, uint32_t subslotBytes);
    // The frame counter and channel a sample value carries.
    static uint64_t FrameOf(uint32_t sample, uint32_t subslotBytes);
    static uint32_t ChannelOf(uint32_t sample, uint32_t subslotBytes);
    // Frame numbers wrap at this count.
    static uint64_t FrameCounterModulus(uint32_t subslotBytes);

private:
    const std::shared_ptr<const StreamClock> clock_;
    const StreamFormatProvider format_;
    const Options options_;

    mutable std::mutex lock_;
    Stats stats_;
    bool started_ = false;
    uint64_t nextBegin_ = 0;   // microframe at which the next packet's interval starts
    uint32_t nextRate_ = 0;    // rate the last packet ran at
};

}  // namespace sim::usb::audio
