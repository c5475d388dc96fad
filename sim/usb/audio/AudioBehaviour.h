// What a simulated audio function does that its descriptors do not say: the rates its clocks
// offer, its volume ranges, start values, how long a clock takes to lock after a rate change,
// which interfaces take the vendor mode request, and deliberate answer faults. The entity kinds,
// IDs, controls and channel counts come from the descriptors themselves (AudioFunction).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace sim::usb::audio {

// One UAC 2.0 sampling-frequency subrange; {r, r, 0} is the single rate r.
struct RateRange {
    uint32_t Min = 0;
    uint32_t Max = 0;
    uint32_t Res = 0;
    bool operator==(const RateRange&) const = default;
};

// One volume subrange in 1/256 dB.
struct VolumeRange {
    int16_t Min = 0;
    int16_t Max = 0;
    uint16_t Res = 0;
    bool operator==(const VolumeRange&) const = default;
};

// 44100 .. 768000 Hz in both families.
inline std::vector<uint32_t> DefaultRateFamily() {
    return {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
}

inline std::vector<RateRange> DiscreteRanges(const std::vector<uint32_t>& rates) {
    std::vector<RateRange> ranges;
    for (uint32_t r : rates) ranges.push_back({r, r, 0});
    return ranges;
}

struct AudioBehaviour {
    // --- UAC 2.0 clock sources ---
    // RANGE subranges of clocks without an entry of their own.
    std::vector<RateRange> ClockRanges = DiscreteRanges(DefaultRateFamily());
    std::map<uint8_t, std::vector<RateRange>> ClockRangesById;
    // Start rate per clock where the clock offers it; else the lowest rate its ranges hold.
    std::map<uint8_t, uint32_t> InitialClockRates;
    // After a rate change CLOCK_VALID reads 0 for this long (machine time, 100 ns units).
    uint64_t ClockSettle100ns = 0;
    // Faults of a buggy device: every RANGE answer is cut to this many bytes whatever the host
    // asked, and wNumSubRanges claims this count whatever the answer holds.
    std::optional<uint16_t> RangeAnswerLimit = std::nullopt;
    std::optional<uint16_t> DeclaredSubranges = std::nullopt;

    // --- clock selectors: start input, 1-based (default 1) ---
    std::map<uint8_t, uint8_t> InitialSelectorInputs;

    // --- feature units ---
    // UAC 2.0 RANGE subranges (UAC 1.0 MIN/MAX/RES use the overall bounds and the first
    // resolution) of units without an entry of their own.
    std::vector<VolumeRange> VolumeRanges = {{-25600, 0, 128}};  // -100 dB .. 0 dB in 0.5 dB
    std::map<uint8_t, std::vector<VolumeRange>> VolumeRangesById;
    int16_t InitialVolume = 0;
    uint8_t InitialMute = 0;

    // --- terminals with a connector control: connected unless listed here ---
    std::set<uint8_t> DisconnectedTerminals;

    // --- UAC 1.0 data endpoints: start sampling frequency; by default the first rate the
    // endpoint's first alternate lists ---
    std::map<uint8_t, uint32_t> InitialEndpointRates;

    // --- the vendor mode request ---
    // Taken by every AudioStreaming interface except the stalled ones; when false, stalled by
    // all (a device of another maker that does not know the request).
    bool VendorModeAccepted = true;
    std::set<uint8_t> VendorModeStalledInterfaces;
};

}  // namespace sim::usb::audio
