/*
 * Builds each IN packet from the device clock alone: Produce takes the clock's sample totals at
 * both ends of the service interval, and their difference is the number of frames due. The static
 * helpers pack channel and frame number into a sample and take them apart again. State kept
 * between packets serves only the statistics, such as finding intervals the host skipped.
 */
#include "StreamSource.h"

#include <algorithm>

namespace sim::usb::audio {

namespace {

constexpr uint32_t kChannelBits = 4;

uint32_t SpacingMicroframes(bool highSpeed, uint8_t interval) {
    // The clamp keeps the shift within 0 to 15. Interval 4 at high speed gives 8 microframes, as
    // does interval 1 at full speed.
    const uint8_t e = std::clamp<uint8_t>(interval, 1, 16);
    const uint32_t periods = 1u << (e - 1);
    return highSpeed ? periods : periods * 8;
}

void WriteLe(uint8_t* p, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

StreamSource::StreamSource(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options)
    : clock_(std::move(clock)), format_(std::move(format)), options_(options) {}

uint64_t StreamSource::FrameCounterModulus(uint32_t subslotBytes) {
    const uint32_t bits = 8 * std::clamp<uint32_t>(subslotBytes, 1, 4);
    return 1ull << (bits - kChannelBits);
}

uint32_t StreamSource::SampleValue(uint64_t frame, uint32_t channel, uint32_t subslotBytes) {
    const uint32_t bits = 8 * std::clamp<uint32_t>(subslotBytes, 1, 4);
    const uint64_t counter = frame % FrameCounterModulus(subslotBytes);
    // For 16-bit samples the counter wraps at 4096, so frame 10000 on channel 1 gives 1808 (0x710)
    // and the sample 0x1710. Channel 16 would read as 0 again.
    return static_cast<uint32_t>(((static_cast<uint64_t>(channel) & 0xF) << (bits - kChannelBits)) | counter);
}

uint64_t StreamSource::FrameOf(uint32_t sample, uint32_t subslotBytes) {
    return sample % FrameCounterModulus(subslotBytes);
}

uint32_t StreamSource::ChannelOf(uint32_t sample, uint32_t subslotBytes) {
    const uint32_t bits = 8 * std::clamp<uint32_t>(subslotBytes, 1, 4);
    // The mask also drops the upper bits of a sample that was sign-extended to 32 bits.
    return (sample >> (bits - kChannelBits)) & 0xF;
}

InPacket StreamSource::Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) {
    InPacket packet;
    const StreamFormat format = format_ ? format_() : StreamFormat{};
    // WriteLe shifts a 32-bit value, so wider subslots are refused. Such a call leaves the
    // statistics untouched.
    if (!format.IsStreaming() || format.SubslotBytes > 4) return packet;

    // The frames the clock produced during this packet's service interval.
    const uint64_t begin = time.Absolute;
    const uint64_t end = begin + SpacingMicroframes(options_.HighSpeed, options_.Interval);
    const uint64_t first = clock_->SamplesAt(begin, format.Rate);
    // Subtracting running totals carries fractions over, so no frame is lost to rounding between
    // adjoining intervals.
    uint64_t frames = clock_->SamplesAt(end, format.Rate) - first;

    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.Packets;
    if (!started_) {
        started_ = true;
        stats_.FirstFrame = first;
    } else if (begin > nextBegin_ && nextRate_ == format.Rate) {
        ++stats_.Overflows;
        stats_.OverflowFrames += clock_->SamplesBetween(nextBegin_, begin, format.Rate);
    }
    nextBegin_ = end;
    nextRate_ = format.Rate;
    const uint32_t frameBytes = format.FrameBytes();
    const uint64_t fits = buffer == nullptr ? 0 : capacity / frameBytes;
    // Frames that do not fit are lost, not sent later, because the next packet starts from the
    // clock again: 48 due with room for 45 loses 3.
    if (frames > fits) {
        ++stats_.TruncatedPackets;
        stats_.LostFrames += frames - fits;
        frames = fits;
    }
    for (uint64_t f = 0; f < frames; ++f) {
        uint8_t* frame = buffer + f * frameBytes;
        for (uint32_t c = 0; c < format.Channels; ++c) {
            WriteLe(frame + c * format.SubslotBytes, SampleValue(first + f, c, format.SubslotBytes), format.SubslotBytes);
        }
    }
    stats_.Frames += frames;
    stats_.NextFrame = first + frames;
    packet.Length = static_cast<uint32_t>(frames * frameBytes);
    return packet;
}

StreamSource::Stats StreamSource::GetStats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

}  // namespace sim::usb::audio
