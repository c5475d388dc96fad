/*
 * Models the FIFO as a byte count, not as stored audio. Receive picks up a format change, strips
 * any length prefix, records the payload, plays out the time that has passed and only then adds
 * the packet to the level. Playback has no thread of its own: time moves only when Receive or
 * AdvanceTo brings a microframe. The public methods take lock_, and the private helpers rely on it
 * being held.
 */
#include "StreamSink.h"

#include <algorithm>

namespace sim::usb::audio {

namespace {

constexpr uint32_t kPrefixBytes = 4;

uint64_t BytesForTime(const StreamFormat& format, uint32_t us) {
    // Dividing before the frame size comes in keeps the result at whole frames: 125 us at 44100 Hz
    // is 5.5 frames, so 5 are counted, 20 bytes at 4 bytes a frame.
    return static_cast<uint64_t>(format.Rate) * us / 1000000 * format.FrameBytes();
}

uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

StreamSink::StreamSink(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options)
    : clock_(std::move(clock)), format_(std::move(format)), options_(options) {}

void StreamSink::CheckFormat() {
    const StreamFormat now = format_ ? format_() : StreamFormat{};
    if (now == current_) return;
    // Only leaving a streaming format counts, so the first start does not, and a stop followed by
    // a restart counts once.
    if (current_.IsStreaming()) ++stats_.FormatChanges;
    current_ = now;
    levelBytes_ = 0;
    stats_.Playing = false;
    capacityBytes_ = BytesForTime(now, options_.CapacityUs);
    // The level never exceeds the capacity, so a larger prefill would keep playback from ever
    // starting.
    prefillBytes_ = std::min(BytesForTime(now, options_.PrefillUs), capacityBytes_);
    stats_.CapacityFrames = now.FrameBytes() == 0 ? 0 : capacityBytes_ / now.FrameBytes();
}

void StreamSink::PlayUntil(uint64_t microframe) {
    if (!stats_.Playing || microframe <= playedUntil_) return;
    const uint64_t frames = clock_->SamplesBetween(playedUntil_, microframe, current_.Rate);
    playedUntil_ = microframe;
    const uint64_t frameBytes = current_.FrameBytes();
    const uint64_t need = frames * frameBytes;
    // An underrun plays what is there and leaves Playing set, with no new prefill. With 4-byte
    // frames, a need of 192 bytes against a level of 160 gives 40 played and 8 missing frames.
    if (need > levelBytes_) {
        ++stats_.Underruns;
        stats_.MissingFrames += (need - levelBytes_) / frameBytes;
        stats_.PlayedFrames += levelBytes_ / frameBytes;
        levelBytes_ = 0;
    } else {
        levelBytes_ -= need;
        stats_.PlayedFrames += frames;
    }
}

void StreamSink::NoteLevel() {
    const uint64_t frames = current_.FrameBytes() == 0 ? 0 : levelBytes_ / current_.FrameBytes();
    stats_.LevelFrames = frames;
}

void StreamSink::Receive(const BusTime& time, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    CheckFormat();
    ++stats_.Packets;

    const uint8_t* payload = data;
    uint32_t n = data == nullptr ? 0 : length;
    if (options_.LengthPrefix) {
        if (n < kPrefixBytes) {
            ++stats_.PrefixErrors;
            n = 0;
        } else {
            const uint32_t declared = ReadLe32(data);
            payload = data + kPrefixBytes;
            n -= kPrefixBytes;
            // The smaller count wins: with 192 bytes after the prefix, a declared 200 takes 192
            // and a declared 100 takes 100.
            if (declared != n) {
                ++stats_.PrefixErrors;
                n = std::min(declared, n);
            }
        }
    }

    if (n == 0) ++stats_.ZeroLengthPackets;
    stats_.PayloadBytes += n;
    // Kept bytes and the observer get the payload before the FIFO does, so they include bytes an
    // overflow drops later.
    if (kept_.size() < options_.MaxKeptBytes) {
        const uint64_t room = options_.MaxKeptBytes - kept_.size();
        kept_.insert(kept_.end(), payload, payload + std::min<uint64_t>(n, room));
    }
    if (observer_ && n != 0) observer_(current_, payload, n);
    const uint32_t frameBytes = current_.FrameBytes();
    packetFrames_.push_back(frameBytes == 0 ? 0 : n / frameBytes);
    if (!current_.IsStreaming()) return;
    if (n % frameBytes != 0) ++stats_.PartialFrames;

    // The device played during the (micro)frames before this one; then the packet lands.
    PlayUntil(time.Absolute);
    // The minimum is sampled before the packet is added, when the FIFO is at its lowest.
    if (stats_.Playing) {
        NoteLevel();
        stats_.MinLevelFrames = std::min(stats_.MinLevelFrames, stats_.LevelFrames);
    }
    uint64_t take = n;
    // With a capacity of 3840 bytes and a level of 3744, a 192-byte packet leaves 96 bytes in and
    // 96 dropped.
    if (levelBytes_ + take > capacityBytes_) {
        ++stats_.Overflows;
        const uint64_t fits = capacityBytes_ - levelBytes_;
        stats_.DroppedBytes += take - fits;
        take = fits;
    }
    levelBytes_ += take;
    // Playback time starts at this packet, so the wait for the prefill is not played out. The
    // check for a non-empty FIFO matters when the prefill is 0.
    if (!stats_.Playing && levelBytes_ >= prefillBytes_ && levelBytes_ != 0) {
        stats_.Playing = true;
        playedUntil_ = time.Absolute;
        NoteLevel();
        stats_.MinLevelFrames = stats_.LevelFrames;
        stats_.MaxLevelFrames = stats_.LevelFrames;
    }
    NoteLevel();
    if (stats_.Playing) stats_.MaxLevelFrames = std::max(stats_.MaxLevelFrames, stats_.LevelFrames);
}

void StreamSink::AdvanceTo(uint64_t microframe) {
    std::lock_guard<std::mutex> guard(lock_);
    // The format is not asked for again here; the one seen by the last packet applies.
    if (!current_.IsStreaming()) return;
    PlayUntil(microframe);
    NoteLevel();
    if (stats_.Playing) stats_.MinLevelFrames = std::min(stats_.MinLevelFrames, stats_.LevelFrames);
}

StreamSink::Stats StreamSink::GetStats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

std::vector<uint8_t> StreamSink::Bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return kept_;
}

std::vector<uint32_t> StreamSink::PacketFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packetFrames_;
}

void StreamSink::SetPayloadObserver(PayloadObserver observer) {
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

void StreamSink::ClearStats() {
    std::lock_guard<std::mutex> guard(lock_);
    Stats fresh;
    // Playing steers PlayUntil and CapacityFrames is set only on a format change, so both must
    // survive the reset. The extremes restart from the last noted level, as a minimum of 0 could
    // never rise.
    fresh.Playing = stats_.Playing;
    fresh.LevelFrames = stats_.LevelFrames;
    fresh.MinLevelFrames = stats_.LevelFrames;
    fresh.MaxLevelFrames = stats_.LevelFrames;
    fresh.CapacityFrames = stats_.CapacityFrames;
    stats_ = fresh;
    kept_.clear();
    packetFrames_.clear();
}

}  // namespace sim::usb::audio
