// The OUT side of a simulated audio device: packets go into a FIFO, and the device plays the
// FIFO out at its own clock (StreamClock), whatever the host sends. When the host sends too
// little the FIFO runs dry (an underrun, an audible gap); too much and it overflows (bytes
// dropped). Once playback has started the FIFO level tells how well the host follows the
// device's clock: bounded with working feedback, drifting at the clock error without it.
//
// Playback starts once the FIFO holds the prefill; a format change (rate or frame size) empties
// the FIFO and waits for the prefill again. Every payload byte is also kept in arrival order
// (up to a cap), so a test can prove that nothing was lost, doubled or reordered.
//
// A device that needs a length prefix takes packets of a 4-byte little-endian payload length
// followed by that many bytes; a packet whose prefix disagrees with its length counts as a
// prefix error and its payload is taken as far as the packet holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "StreamClock.h"
#include "StreamFormat.h"
#include "sim/usb/EndpointStreams.h"

namespace sim::usb::audio {

class StreamSink : public OutSink {
public:
    struct Options {
        uint32_t CapacityUs = 20000;   // FIFO size, in microseconds of audio at the nominal rate
        uint32_t PrefillUs = 10000;    // level at which playback starts
        bool LengthPrefix = false;
        uint64_t MaxKeptBytes = 64ull << 20;   // payload bytes kept for Bytes()
    };

    struct Stats {
        uint64_t Packets = 0;
        uint64_t ZeroLengthPackets = 0;   // no payload (a prefix alone counts as zero-length)
        uint64_t PayloadBytes = 0;
        uint64_t PartialFrames = 0;       // packets whose payload is not whole frames
        uint64_t PrefixErrors = 0;
        bool Playing = false;
        uint64_t PlayedFrames = 0;
        uint64_t LevelFrames = 0;         // FIFO level after the last packet
        uint64_t MinLevelFrames = 0;      // since playback started (after each packet's arrival)
        uint64_t MaxLevelFrames = 0;
        uint64_t Underruns = 0;           // times the device found the FIFO short
        uint64_t MissingFrames = 0;       // frames the device could not play
        uint64_t Overflows = 0;           // packets that did not fit
        uint64_t DroppedBytes = 0;
        uint64_t FormatChanges = 0;
        uint64_t CapacityFrames = 0;
    };

    // Sees every payload as it lands, in arrival order, with the format it was taken in: for a
    // consumer that checks or saves more than MaxKeptBytes. Runs under the sink's lock on a bus
    // thread; it must not call back into the sink.
    using PayloadObserver = std::function<void(const StreamFormat& format, const uint8_t* data, uint32_t length)>;

    StreamSink(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options);
    StreamSink(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format)
        : StreamSink(std::move(clock), std::move(format), Options{}) {}

    void Receive(const BusTime& time, const uint8_t* data, uint32_t length) override;

    // Plays out up to the start of `microframe` without a packet (a test's look at the level
    // between packets).
    void AdvanceTo(uint64_t microframe);

    Stats GetStats() const;
    // Every payload byte received, in order (up to MaxKeptBytes).
    std::vector<uint8_t> Bytes() const;
    // Payload frames of every packet, in order (zero-length packets included).
    std::vector<uint32_t> PacketFrames() const;
    void SetPayloadObserver(PayloadObserver observer);
    // Forgets the statistics and kept bytes; the FIFO and playback state stay.
    void ClearStats();

private:
    void PlayUntil(uint64_t microframe);   // lock held
    void CheckFormat();                    // lock held
    void NoteLevel();                      // lock held

    const std::shared_ptr<const StreamClock> clock_;
    const StreamFormatProvider format_;
    const Options options_;

    mutable std::mutex lock_;
    StreamFormat current_;
    uint64_t levelBytes_ = 0;
    uint64_t capacityBytes_ = 0;
    uint64_t prefillBytes_ = 0;
    uint64_t playedUntil_ = 0;   // microframe up to which the FIFO has been played out
    Stats stats_;
    std::vector<uint8_t> kept_;
    std::vector<uint32_t> packetFrames_;
    PayloadObserver observer_;
};

}  // namespace sim::usb::audio
