// A simulated audio device's own sample clock. Real devices run from their own crystal, so
// their rate differs from the nominal one by some parts per million; the host can only follow
// it through feedback. The clock is a pure function of bus time: the number of samples it has
// produced from the start of the bus to the start of a microframe, exactly (integer
// arithmetic), at the rate the device runs at. Every streaming part of one device (OUT sink,
// IN source, feedback endpoint) reads the same clock, so they agree on every sample.
#pragma once

#include <cstdint>

namespace sim::usb::audio {

class StreamClock {
public:
    // ppmError: how far the device's rate lies above (+) or below (-) nominal, in parts per
    // million; kept exactly to 1/1000 ppm.
    explicit StreamClock(double ppmError = 0.0);

    double PpmError() const { return static_cast<double>(ppb_) / 1000.0; }

    // Samples produced from bus microframe 0 to the start of `microframe` at nominal `rate`.
    uint64_t SamplesAt(uint64_t microframe, uint32_t rate) const;
    // Samples produced during [from, to) microframes.
    uint64_t SamplesBetween(uint64_t from, uint64_t to, uint32_t rate) const {
        return to <= from ? 0 : SamplesAt(to, rate) - SamplesAt(from, rate);
    }

    // The true rate as a fixed-point number of samples per period (1000 periods per second for
    // 1 ms frames, 8000 for microframes) with `fractionBits` fraction bits, truncated: what a
    // device that measures its clock perfectly reports as feedback.
    uint64_t FixedSamplesPerPeriod(uint32_t rate, uint32_t periodsPerSecond, unsigned fractionBits) const;

    // Real samples per second (for test expectations).
    double TrueRate(uint32_t rate) const;

private:
    int64_t ppb_;   // parts per billion
};

}  // namespace sim::usb::audio
