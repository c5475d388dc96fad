/*
 * Sample counts and feedback values come from 128-bit integers with a single truncating division
 * per call, so no rounding error builds up over bus time.
 */
#include "StreamClock.h"

#include <cmath>

namespace sim::usb::audio {

namespace {

constexpr int64_t kBillion = 1000000000;
constexpr uint64_t kMicroframesPerSecond = 8000;

}  // namespace

StreamClock::StreamClock(double ppmError) : ppb_(std::llround(ppmError * 1000.0)) {
    // Keep the rate positive whatever a test asks for.
    if (ppb_ <= -kBillion) ppb_ = -kBillion + 1;
}

uint64_t StreamClock::SamplesAt(uint64_t microframe, uint32_t rate) const {
    // 48000 Hz at +300 ppm over 8000 microframes gives 48014.4, so 48014 samples. In 64 bits the
    // product would overflow after about 48 seconds of bus time.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(kBillion + ppb_);
    const unsigned __int128 total = scaled * microframe;
    return static_cast<uint64_t>(total / (static_cast<unsigned __int128>(kMicroframesPerSecond) * kBillion));
}

uint64_t StreamClock::FixedSamplesPerPeriod(uint32_t rate, uint32_t periodsPerSecond, unsigned fractionBits) const {
    if (periodsPerSecond == 0) return 0;
    // For 48000 Hz at +300 ppm, 8000 periods and 16 fraction bits: 6.0018 x 65536 = 393333.96,
    // returned as 393333.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(kBillion + ppb_);
    const unsigned __int128 fixed = scaled << fractionBits;
    return static_cast<uint64_t>(fixed / (static_cast<unsigned __int128>(periodsPerSecond) * kBillion));
}

double StreamClock::TrueRate(uint32_t rate) const {
    return static_cast<double>(rate) * (1.0 + static_cast<double>(ppb_) / static_cast<double>(kBillion));
}

}  // namespace sim::usb::audio
