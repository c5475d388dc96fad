// What a simulated streaming interface carries at a given moment: the rate its clock runs at
// and the layout of one audio frame. The streaming models ask for it at every packet, so a
// format change made by the host (alternate setting, clock rate) takes effect at once.
#pragma once

#include <cstdint>
#include <functional>

namespace sim::usb::audio {

struct StreamFormat {
    uint32_t Rate = 0;           // Hz; 0 while the interface streams nothing
    uint32_t Channels = 0;
    uint32_t SubslotBytes = 0;   // bytes of one sample of one channel

    uint32_t FrameBytes() const { return Channels * SubslotBytes; }
    bool IsStreaming() const { return Rate != 0 && FrameBytes() != 0; }
    bool operator==(const StreamFormat&) const = default;
};

using StreamFormatProvider = std::function<StreamFormat()>;

// A provider of one fixed format, for models used without a whole audio device.
inline StreamFormatProvider FixedStreamFormat(StreamFormat format) {
    return [format] { return format; };
}

}  // namespace sim::usb::audio
