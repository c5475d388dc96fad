// A pin as a client of its filter reads it (KSPROPSETID_Pin through the filter handle), written
// the way describe prints a pin. Standard types only: kernel-side and user-mode code share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessivo_client {

// A pin as a client of the filter sees it, written the way describe prints a pin.
struct PinView {
    std::string DataFlow;        // "in", "out"
    std::string Communication;   // "sink", "bridge"
    std::string Category;        // "KSCATEGORY_AUDIO", "KSNODETYPE_SPEAKER", ...
    std::vector<std::string> Ranges;
    bool operator==(const PinView& o) const {
        return DataFlow == o.DataFlow && Communication == o.Communication && Category == o.Category &&
               Ranges == o.Ranges;
    }
};

inline std::string RangeText(bool audio, const std::string& subFormat, uint32_t channels, uint32_t minBits,
                             uint32_t maxBits, uint32_t minRate, uint32_t maxRate, bool raw) {
    std::string s = subFormat;
    if (audio) {
        s += " " + std::to_string(channels) + " ch " + std::to_string(minBits) + ".." + std::to_string(maxBits) +
             " bits " + std::to_string(minRate) + ".." + std::to_string(maxRate) + " Hz";
    }
    if (raw) s += " raw";
    return s;
}

template <class Stream>
Stream& operator<<(Stream& os, const PinView& p) {
    os << p.DataFlow << ", " << p.Communication << ", " << p.Category << ":";
    for (const auto& r : p.Ranges) os << " [" << r << "]";
    return os;
}

}  // namespace tessivo_client
