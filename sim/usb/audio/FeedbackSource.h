// The explicit feedback endpoint of an asynchronous simulated device (UAC 2.0 feedback endpoint,
// UAC 1.0 synch endpoint): it tells the host how many samples the device's clock really
// consumes, as an unsigned fixed-point number of samples per (micro)frame, little-endian:
//   - full speed: 3 bytes, 10.14 samples per 1 ms frame;
//   - high speed: 4 bytes, 16.16 samples per 125 us microframe.
// A UAC 1.0 synch endpoint has a new value only every 2^bRefresh frames and answers the polls
// in between with zero-length packets.
//
// Tests inject what buggy devices and bad buses do, for the next packets: zero-length answers,
// a raw value of their choice (out of range, say), a packet of another length, or a packet
// error status.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <usb.h>

#include "StreamClock.h"
#include "StreamFormat.h"
#include "sim/usb/EndpointStreams.h"

namespace sim::usb::audio {

class FeedbackSource : public InSource {
public:
    enum class Encoding {
        BySpeed,          // 10.14 in 3 bytes on full speed, 16.16 in 4 bytes on high speed
        TenFourteen,      // 3 bytes, samples per 1 ms frame
        SixteenSixteen,   // 4 bytes, samples per microframe (high speed) or frame (full speed)
    };

    struct Options {
        bool HighSpeed = false;
        Encoding Format = Encoding::BySpeed;
        // UAC 1.0 synch endpoint: a value only in frames whose number is a multiple of
        // 2^RefreshExponent, zero-length answers otherwise.
        std::optional<uint8_t> RefreshExponent = std::nullopt;
    };

    struct Stats {
        uint64_t Polls = 0;
        uint64_t Values = 0;          // packets that carried a value
        uint64_t ZeroLength = 0;
        uint64_t Errors = 0;
        uint32_t LastValue = 0;
    };

    FeedbackSource(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options);

    InPacket Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) override;

    // --- injection, for the next `count` polls, in the order injected ---
    void InjectZeroLength(uint32_t count = 1);
    // `value` in the packet's own encoding, written in `length` bytes (0: the encoding's length).
    void InjectValue(uint32_t value, uint32_t count = 1, uint32_t length = 0);
    void InjectError(USBD_STATUS status = USBD_STATUS_CRC, uint32_t count = 1);
    void ClearInjections();

    // The value the device reports now for its current format, in the packet's encoding.
    uint32_t CurrentValue() const;
    // Bytes of a value packet.
    uint32_t PacketBytes() const;
    Stats GetStats() const;

private:
    struct Injection {
        enum class Kind { ZeroLength, Value, Error } What;
        uint32_t Value = 0;
        uint32_t Length = 0;
        USBD_STATUS Status = 0;
        uint32_t Remaining = 0;
    };

    bool UsesTenFourteen() const;

    const std::shared_ptr<const StreamClock> clock_;
    const StreamFormatProvider format_;
    const Options options_;

    mutable std::mutex lock_;
    std::deque<Injection> injections_;
    Stats stats_;
};

}  // namespace sim::usb::audio
