/*
 * Answers each poll of a feedback endpoint with the device clock's current samples per period, or
 * with a fault queued by a test. A poll first computes the real value from the clock and stream
 * format, then takes one queued injection if there is any, and otherwise applies the refresh
 * interval and the idle check. The injection queue and the counters share one lock, so tests can
 * inject and read statistics while polls run.
 */
#include "FeedbackSource.h"

#include <algorithm>

namespace sim::usb::audio {

namespace {

void WriteLe(uint8_t* p, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The clock must not be null, as it is used as soon as the format has a rate. An empty format
// provider is allowed and means that nothing streams.
FeedbackSource::FeedbackSource(std::shared_ptr<const StreamClock> clock, StreamFormatProvider format, Options options)
    : clock_(std::move(clock)), format_(std::move(format)), options_(options) {}

bool FeedbackSource::UsesTenFourteen() const {
    switch (options_.Format) {
        case Encoding::TenFourteen: return true;
        case Encoding::SixteenSixteen: return false;
        case Encoding::BySpeed: break;
    }
    return !options_.HighSpeed;
}

uint32_t FeedbackSource::PacketBytes() const { return UsesTenFourteen() ? 3 : 4; }

// Takes no lock, since it reads only const members. With an exact clock at 48000 Hz, 10.14 gives
// 48 << 14 = 0x0C0000 and high-speed 16.16 gives 6 << 16 = 0x060000. Returns 0 when the format has
// no rate.
uint32_t FeedbackSource::CurrentValue() const {
    const StreamFormat format = format_ ? format_() : StreamFormat{};
    if (format.Rate == 0) return 0;
    uint64_t value;
    if (UsesTenFourteen()) {
        value = clock_->FixedSamplesPerPeriod(format.Rate, 1000, 14) & 0xFFFFFF;
    } else {
        value = clock_->FixedSamplesPerPeriod(format.Rate, options_.HighSpeed ? 8000 : 1000, 16);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

void FeedbackSource::InjectZeroLength(uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    Injection i{Injection::Kind::ZeroLength};
    i.Remaining = count;
    // A count of 0 must not be queued: Produce decrements before testing for 0, so the counter
    // would wrap and the injection would last for billions of polls.
    if (count != 0) injections_.push_back(i);
}

void FeedbackSource::InjectValue(uint32_t value, uint32_t count, uint32_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    Injection i{Injection::Kind::Value};
    i.Value = value;
    i.Length = length;
    i.Remaining = count;
    if (count != 0) injections_.push_back(i);
}

void FeedbackSource::InjectError(USBD_STATUS status, uint32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    Injection i{Injection::Kind::Error};
    i.Status = status;
    i.Remaining = count;
    if (count != 0) injections_.push_back(i);
}

void FeedbackSource::ClearInjections() {
    std::lock_guard<std::mutex> guard(lock_);
    injections_.clear();
}

InPacket FeedbackSource::Produce(const BusTime& time, uint8_t* buffer, uint32_t capacity) {
    // Computed before locking, so the format provider and the clock are not called while lock_ is
    // held.
    const uint32_t value = CurrentValue();
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.Polls;
    InPacket packet;
    uint32_t out = value;
    uint32_t length = PacketBytes();
    bool injected = false;

    if (!injections_.empty()) {
        Injection& i = injections_.front();
        // Copied first, because pop_front destroys the element that i refers to.
        const Injection taken = i;
        if (--i.Remaining == 0) injections_.pop_front();
        switch (taken.What) {
            case Injection::Kind::ZeroLength:
                ++stats_.ZeroLength;
                return packet;
            case Injection::Kind::Error:
                ++stats_.Errors;
                packet.UsbdStatus = taken.Status;
                return packet;
            case Injection::Kind::Value:
                out = taken.Value;
                if (taken.Length != 0) length = taken.Length;
                injected = true;
                break;
        }
    } else if (options_.RefreshExponent) {
        // Exponent 3 gives a period of 8: frames 0, 8 and 16 carry a value. The cap at 31 keeps
        // the shift within 32 bits.
        const uint32_t period = 1u << std::min<uint8_t>(*options_.RefreshExponent, 31);
        if (time.Microframe != 0 || time.Frame % period != 0) {
            ++stats_.ZeroLength;
            return packet;
        }
    }

    // An injected value is sent even without a stream, and may itself be 0.
    if (value == 0 && !injected) {   // nothing streams: nothing to report
        ++stats_.ZeroLength;
        return packet;
    }
    // A null buffer forces the length to 0, so nothing is written through it.
    length = std::min(length, buffer == nullptr ? 0u : capacity);
    // WriteLe must not go past 4 bytes, where the shift would reach the width of the value. Longer
    // injected packets are zeroed and carry the value in their first 4 bytes.
    if (length > 4) {
        std::fill(buffer, buffer + length, 0);
        WriteLe(buffer, out, 4);
    } else {
        WriteLe(buffer, out, length);
    }
    packet.Length = length;
    ++stats_.Values;
    stats_.LastValue = out;
    return packet;
}

FeedbackSource::Stats FeedbackSource::GetStats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

}  // namespace sim::usb::audio
