// The streaming behaviour of the simulated audio devices on its own: the device clock, the
// IN source's frames and counters, the feedback endpoint's values and injected faults, and the
// OUT sink's FIFO accounting.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/usb/FrameCounter.h"
#include "sim/usb/audio/FeedbackSource.h"
#include "sim/usb/audio/StreamClock.h"
#include "sim/usb/audio/StreamSink.h"
#include "sim/usb/audio/StreamSource.h"

namespace {

using sim::usb::BusTime;
using sim::usb::FrameCounter;
using sim::usb::InPacket;
using namespace sim::usb::audio;

// Turns a microframe number, counted from zero, into a bus time. A microframe lasts 125 us, so the
// tests write ms * 8 for the start of a millisecond and 8000 for one second.
BusTime At(uint64_t microframe) { return FrameCounter().TimeOf(microframe); }

TEST(StreamClock, CountsExactSamplesAtItsOwnRate) {
    StreamClock exact(0);
    std::vector<uint64_t> perMs;
    // The spans join end to end and the fraction carries over between them. The counts match
    // differences of rounded-down totals: 396 after 9 ms (396.9) and 441 after 10 ms, so the tenth
    // span gets 45.
    for (uint64_t ms = 0; ms < 10; ++ms) perMs.push_back(exact.SamplesBetween(ms * 8, ms * 8 + 8, 44100));
    EXPECT_EQ(perMs, std::vector<uint64_t>({44, 44, 44, 44, 44, 44, 44, 44, 44, 45}));
    EXPECT_EQ(exact.SamplesAt(8000, 44100), 44100u);
    EXPECT_EQ(exact.SamplesAt(8000, 768000), 768000u);

    StreamClock fast(300);
    EXPECT_EQ(fast.SamplesAt(8000 * 10, 48000), 480144u);   // 10 s at 48014.4 Hz
    StreamClock slow(-300);
    EXPECT_EQ(slow.SamplesAt(8000 * 10, 48000), 479856u);

    // The arguments are the rate, the periods per second and the number of fraction bits. 8000
    // periods with 16 bits give samples per microframe in 16.16, and 1000 periods with 14 bits
    // give samples per 1 ms frame in 10.14.
    EXPECT_EQ(exact.FixedSamplesPerPeriod(48000, 8000, 16), 6u << 16);
    EXPECT_EQ(exact.FixedSamplesPerPeriod(48000, 1000, 14), 48u << 14);
    EXPECT_EQ(exact.FixedSamplesPerPeriod(44100, 1000, 14), 722534u);   // 44.1 x 2^14, truncated
    EXPECT_EQ(fast.FixedSamplesPerPeriod(48000, 8000, 16), 393333u);    // 6.0018 x 2^16, truncated
}

TEST(StreamSource, ProducesTheClocksFramesWithAFrameCounterPerChannel) {
    auto clock = std::make_shared<StreamClock>(0);
    // Two channels of two bytes make a 4-byte frame, and interval 1 at full speed means one packet
    // per millisecond.
    StreamSource source(clock, FixedStreamFormat({44100, 2, 2}), {.HighSpeed = false, .Interval = 1});
    std::vector<uint8_t> buffer(1024);
    // Runs on across packets, so a frame repeated or skipped at a packet boundary fails the test
    // as well as one inside a packet.
    uint64_t expectedFrame = 0;
    std::vector<uint32_t> frames;
    for (uint64_t ms = 0; ms < 20; ++ms) {
        InPacket p = source.Produce(At(ms * 8), buffer.data(), (uint32_t)buffer.size());
        ASSERT_EQ(p.Length % 4, 0u);
        frames.push_back(p.Length / 4);
        for (uint32_t f = 0; f < p.Length / 4; ++f, ++expectedFrame) {
            for (uint32_t c = 0; c < 2; ++c) {
                const uint32_t sample = buffer[f * 4 + c * 2] | buffer[f * 4 + c * 2 + 1] << 8;
                EXPECT_EQ(StreamSource::ChannelOf(sample, 2), c);
                // The channel number and the frame counter share the bits of one sample, so the
                // counter wraps at a modulus that depends on the sample size.
                EXPECT_EQ(StreamSource::FrameOf(sample, 2), expectedFrame % StreamSource::FrameCounterModulus(2));
            }
        }
    }
    // The poll at ms 0 already returns 44 frames, so a packet carries the frames of the period
    // that starts at its poll, with the same 44/45 pattern as the clock.
    EXPECT_EQ(frames, std::vector<uint32_t>({44, 44, 44, 44, 44, 44, 44, 44, 44, 45,
                                             44, 44, 44, 44, 44, 44, 44, 44, 44, 45}));
    EXPECT_EQ(source.GetStats().Frames, 441u * 2);

    // A packet the host made too small loses frames, and says so.
    InPacket p = source.Produce(At(20 * 8), buffer.data(), 40);
    EXPECT_EQ(p.Length, 40u);
    EXPECT_EQ(source.GetStats().TruncatedPackets, 1u);
    // Frames due in ms 20 are 926 - 882 = 44. The 40-byte buffer holds 10 of them at 4 bytes each,
    // and the other 34 are counted as lost, not kept for the next packet.
    EXPECT_EQ(source.GetStats().LostFrames, 34u);
}

TEST(StreamSource, HighSpeedPacketsFollowTheInterval) {
    auto clock = std::make_shared<StreamClock>(0);
    StreamSource u1(clock, FixedStreamFormat({48000, 2, 4}), {.HighSpeed = true, .Interval = 1});
    StreamSource u2(clock, FixedStreamFormat({48000, 2, 4}), {.HighSpeed = true, .Interval = 2});
    std::vector<uint8_t> buffer(512);
    // The first poll comes at microframe 3 yet returns one microframe's 6 frames of 8 bytes, so
    // the time before the first poll is not owed to the host.
    EXPECT_EQ(u1.Produce(At(3), buffer.data(), 512).Length, 6u * 8);
    // At high speed the interval is an exponent: 2 means 2^(2-1) = 2 microframes, hence 12 frames.
    EXPECT_EQ(u2.Produce(At(4), buffer.data(), 512).Length, 12u * 8);
    // A default format stands for a stream that is not running, and the source answers its poll
    // with an empty packet.
    StreamSource idle(clock, FixedStreamFormat({}), {});
    EXPECT_EQ(idle.Produce(At(8), buffer.data(), 512).Length, 0u);
}

TEST(FeedbackSource, ReportsTheClockInTheFormatOfTheSpeed) {
    auto clock = std::make_shared<StreamClock>(0);
    uint8_t b[8] = {};
    // Full speed sends 3 bytes in 10.14, samples per frame, while high speed sends 4 bytes in
    // 16.16, samples per microframe. Both are little-endian.
    FeedbackSource fs(clock, FixedStreamFormat({44100, 2, 2}), {.HighSpeed = false});
    InPacket p = fs.Produce(At(0), b, sizeof(b));
    ASSERT_EQ(p.Length, 3u);
    EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16, 722534);

    FeedbackSource hs(clock, FixedStreamFormat({48000, 2, 4}), {.HighSpeed = true});
    p = hs.Produce(At(1), b, sizeof(b));
    ASSERT_EQ(p.Length, 4u);
    EXPECT_EQ(static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), 6u << 16);
    // A buffer smaller than the value gets what fits.
    EXPECT_EQ(hs.Produce(At(2), b, 2).Length, 2u);
}

TEST(FeedbackSource, InjectedFaultsComeFirstInOrder) {
    auto clock = std::make_shared<StreamClock>(0);
    FeedbackSource hs(clock, FixedStreamFormat({48000, 2, 4}), {.HighSpeed = true});
    // The faults queue up and each poll uses up one packet of them: two empty packets, one error,
    // then the two values. The sixth poll finds the queue empty and gets the real clock value.
    hs.InjectZeroLength(2);
    hs.InjectError(USBD_STATUS_CRC);
    hs.InjectValue(0x00FF0000);
    // The last argument sets the packet length, here 5 instead of the 4 bytes a high-speed value
    // has, which shows up as the fifth entry in lengths.
    hs.InjectValue(0x00060000, 1, 5);
    uint8_t b[8] = {};
    std::vector<uint32_t> lengths;
    std::vector<int32_t> statuses;
    for (int i = 0; i < 6; ++i) {
        InPacket p = hs.Produce(At(i), b, sizeof(b));
        lengths.push_back(p.Length);
        statuses.push_back(p.UsbdStatus);
        // Checked inside the loop because the next poll writes its own value over b.
        if (i == 3) {
            EXPECT_EQ(static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24), 0x00FF0000u);
        }
    }
    EXPECT_EQ(lengths, std::vector<uint32_t>({0, 0, 0, 4, 5, 4}));
    EXPECT_EQ(statuses[2], static_cast<int32_t>(USBD_STATUS_CRC));
    const FeedbackSource::Stats s = hs.GetStats();
    EXPECT_EQ(s.ZeroLength, 2u);
    EXPECT_EQ(s.Errors, 1u);
    // Injected values count like real ones: two injected plus the one from the clock.
    EXPECT_EQ(s.Values, 3u);
}

TEST(FeedbackSource, SynchEndpointAnswersEveryTwoToTheRefreshFrames) {
    auto clock = std::make_shared<StreamClock>(0);
    // An exponent of 2 means one value every 2^2 = 4 frames. Polls in between succeed with an
    // empty packet, so a reader has to accept zero length as normal.
    FeedbackSource synch(clock, FixedStreamFormat({48000, 2, 2}), {.HighSpeed = false, .RefreshExponent = 2});
    uint8_t b[4] = {};
    std::vector<uint32_t> lengths;
    for (uint64_t frame = 0; frame < 9; ++frame) lengths.push_back(synch.Produce(At(frame * 8), b, 3).Length);
    EXPECT_EQ(lengths, std::vector<uint32_t>({3, 0, 0, 0, 3, 0, 0, 0, 3}));
}

// A 48 kHz stereo 16-bit stream: 192 bytes per ms at nominal rate.
class StreamSinkTest : public ::testing::Test {
protected:
    std::shared_ptr<StreamSink> Make(double ppm, StreamSink::Options o = {}) {
        return std::make_shared<StreamSink>(std::make_shared<StreamClock>(ppm), FixedStreamFormat({48000, 2, 2}), o);
    }
    // A byte ramp that wraps at 256. Different seeds give different packets, so a swapped or
    // repeated packet changes the recorded stream.
    static std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
        return v;
    }
};

TEST_F(StreamSinkTest, PlaysAtItsClockOncePrefilled) {
    StreamSink::Options o;
    // At 48 kHz, 8000 us is 384 frames of capacity and 2000 us is 96 frames of prefill, so
    // playback starts with the second 48-frame packet.
    o.CapacityUs = 8000;
    o.PrefillUs = 2000;
    auto sink = Make(0, o);
    std::vector<uint8_t> all;
    for (uint64_t ms = 0; ms < 100; ++ms) {
        auto b = Bytes(192, static_cast<uint8_t>(ms));
        all.insert(all.end(), b.begin(), b.end());
        sink->Receive(At(ms * 8), b.data(), 192);
    }
    const StreamSink::Stats s = sink->GetStats();
    EXPECT_TRUE(s.Playing);
    EXPECT_EQ(s.CapacityFrames, 384u);
    EXPECT_EQ(s.Underruns, 0u);
    EXPECT_EQ(s.Overflows, 0u);
    // The level reaches 96 at ms 1 and playback starts. By ms 2 the clock has taken 48, leaving
    // 48, and the arriving packet brings it back to 96; this repeats to the end.
    EXPECT_EQ(s.MinLevelFrames, 48u) << "one packet's worth played between arrivals";
    EXPECT_EQ(s.MaxLevelFrames, 96u);
    EXPECT_EQ(sink->Bytes(), all);
    EXPECT_EQ(sink->PacketFrames(), std::vector<uint32_t>(100, 48));
}

TEST_F(StreamSinkTest, CountsUnderrunsAndOverflows) {
    StreamSink::Options o;
    // Capacity is 192 frames and prefill 48, so a single packet is enough to start playback.
    o.CapacityUs = 4000;
    o.PrefillUs = 1000;
    auto sink = Make(0, o);
    auto b = Bytes(192, 0);
    sink->Receive(At(0), b.data(), 192);   // playback starts
    sink->Receive(At(24), b.data(), 192);  // 3 ms later: two of them missed
    StreamSink::Stats s = sink->GetStats();
    EXPECT_EQ(s.Underruns, 1u);
    // 3 ms need 144 frames but only 48 were there, so 96 are missing. The whole gap counts as one
    // underrun, not one per absent packet.
    EXPECT_EQ(s.MissingFrames, 96u);
    // No time passes between these packets, so nothing is played. The FIFO already holds 48
    // frames; three more packets fill it to 192, and the last two are dropped whole.
    for (int i = 0; i < 5; ++i) sink->Receive(At(24), b.data(), 192);   // a burst in one frame
    s = sink->GetStats();
    EXPECT_EQ(s.Overflows, 2u);
    EXPECT_EQ(s.DroppedBytes, 192u * 2);
    EXPECT_EQ(s.LevelFrames, 192u);
}

TEST_F(StreamSinkTest, LengthPrefixedPackets) {
    StreamSink::Options o;
    o.LengthPrefix = true;
    auto sink = Make(0, o);
    // The prefix is a 4-byte little-endian count of the audio bytes after it, not including
    // itself.
    std::vector<uint8_t> p = {192, 0, 0, 0};
    auto audio = Bytes(192, 7);
    p.insert(p.end(), audio.begin(), audio.end());
    sink->Receive(At(0), p.data(), (uint32_t)p.size());
    const uint8_t empty[4] = {0, 0, 0, 0};
    sink->Receive(At(8), empty, 4);
    // The prefix says 8 but 4 bytes follow, as if it had counted itself. The sink records the
    // error and still keeps the 4 bytes, which is why the payload total is 192 + 4 = 196.
    const uint8_t wrong[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    sink->Receive(At(16), wrong, 8);
    const StreamSink::Stats s = sink->GetStats();
    EXPECT_EQ(s.PrefixErrors, 1u);
    EXPECT_EQ(s.ZeroLengthPackets, 1u);
    EXPECT_EQ(s.PayloadBytes, 196u);
    std::vector<uint8_t> expected = audio;
    expected.insert(expected.end(), {1, 2, 3, 4});
    EXPECT_EQ(sink->Bytes(), expected);
}

TEST_F(StreamSinkTest, FormatChangeEmptiesTheFifo) {
    uint32_t rate = 48000;
    auto sink = std::make_shared<StreamSink>(std::make_shared<StreamClock>(0),
                                             [&rate] { return StreamFormat{rate, 2, 2}; }, StreamSink::Options{});
    auto b = Bytes(192, 0);
    for (int i = 0; i < 20; ++i) sink->Receive(At(i * 8), b.data(), 192);
    EXPECT_TRUE(sink->GetStats().Playing);
    rate = 96000;
    sink->Receive(At(160), b.data(), 192);
    const StreamSink::Stats s = sink->GetStats();
    EXPECT_FALSE(s.Playing);
    EXPECT_EQ(s.FormatChanges, 1u);
    // Only the packet that came with the new rate is left, 192 / 4 = 48 frames. Frames queued at
    // the old rate are gone, and playback waits for a new prefill.
    EXPECT_EQ(s.LevelFrames, 48u);
}

}  // namespace
