// How render transfers are cut into packets in the three modes, on both speeds and the
// high-speed intervals, including the refusals that keep sizing bounded.
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>
#include <vector>

#include "usb/RenderPacketPlan.h"
#include "usb/SampleRatePatternTable.h"

namespace {

// Truncates: 44.1 becomes 2890137, with a fraction of 0x1999. The expected accumulators in the
// table are built from the same truncated number.
constexpr ULONG Fixed(double samples) { return static_cast<ULONG>(samples * 65536.0); }

// Inputs of one plan followed by what it must produce. A row leaves the inputs of the other modes
// at 0, and refused rows have no sizes.
struct PlanCase {
    const char* Name;
    RenderMode Mode;
    bool HighSpeed;
    ULONG Interval;
    ULONG Rate;             // pattern row (pattern mode)
    // Index into the pattern, which advances by one entry per microframe at high speed and per
    // frame at full speed. Entry 9 of the 44.1 kHz full-speed row is 44 samples, then the walk
    // wraps to the 45 at entry 0 and ends at position 1.
    ULONG Position;         // pattern position before
    ULONG Feedback;         // 16.16 per packet interval (explicit mode)
    // The 16-bit fraction of a sample left over from the previous packet. With 44.5 per packet the
    // first packet takes 44 samples and leaves 0x8000; the next reaches 45.0 and takes 45.
    ULONG Accumulator;      // before
    // A whole-packet size in bytes, around which the plan puts one frame more or less: 708 bytes
    // over 4 packets with d = 176 is one packet of 180 and three of 176.
    ULONG Nominal;          // d (implicit mode)
    // When this is false, a length below nominal is cut into nominal packets until the bytes run
    // out: 100 bytes with d = 20 give five packets of 20, then three empty ones to complete the
    // millisecond.
    bool Exact;
    // Bytes to send, which may be less than the rate calls for. The last pattern packet is then
    // cut short, and high-speed plans are filled with empty packets to a whole millisecond.
    ULONG Length;
    ULONG Ms;
    NTSTATUS Status;
    std::vector<ULONG> Sizes;
    // Set when an explicit-feedback length is too short for the feedback steps and is spread over
    // the packets instead: 100 bytes are 25 samples, so 8 packets get 4, 3, 3 and so on. The
    // accumulator then stays as it was.
    bool Padded;
    // Counts the entries used by packets that carry data. The 40-byte transfer at interval 2 ends
    // in its first packet, which covers two entries, so the position is 2 although four packets
    // are planned.
    ULONG PositionAfter;
    ULONG AccumulatorAfter;
};

constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS BAD = STATUS_INVALID_PARAMETER;

// Frame size 4 (stereo, 16 bits) throughout.
const PlanCase kCases[] = {
    // Pattern mode.
    {"fs_pattern_48k_one_ms", RenderModePattern, false, 1, 48000, 0, 0, 0, 0, false, 192, 1, OK, {192}, false, 0, 0},
    {"fs_pattern_44k1_cycle_start", RenderModePattern, false, 1, 44100, 0, 0, 0, 0, false, 180, 1, OK, {180}, false, 1, 0},
    {"fs_pattern_44k1_cycle_wraps", RenderModePattern, false, 1, 44100, 9, 0, 0, 0, false, 356, 2, OK, {176, 180}, false, 1, 0},
    {"fs_pattern_short_transfer", RenderModePattern, false, 1, 44100, 0, 0, 0, 0, false, 100, 1, OK, {100}, false, 1, 0},
    {"fs_pattern_two_ms", RenderModePattern, false, 1, 48000, 0, 0, 0, 0, false, 384, 2, OK, {192, 192}, false, 0, 0},
    {"hs_pattern_44k1_u1", RenderModePattern, true, 1, 44100, 0, 0, 0, 0, false, 180, 1, OK,
     {24, 24, 20, 24, 20, 24, 20, 24}, false, 8, 0},
    {"hs_pattern_44k1_u2_sums_two_entries", RenderModePattern, true, 2, 44100, 0, 0, 0, 0, false, 180, 1, OK,
     {48, 44, 44, 44}, false, 8, 0},
    {"hs_pattern_44k1_u4", RenderModePattern, true, 4, 44100, 0, 0, 0, 0, false, 180, 1, OK, {92, 88}, false, 8, 0},
    {"hs_pattern_48k_u8", RenderModePattern, true, 8, 48000, 0, 0, 0, 0, false, 384, 2, OK, {192, 192}, false, 0, 0},
    {"hs_pattern_short_padded_to_whole_ms", RenderModePattern, true, 1, 48000, 0, 0, 0, 0, false, 72, 1, OK,
     {24, 24, 24, 0, 0, 0, 0, 0}, false, 0, 0},
    {"hs_pattern_u2_short_in_first_packet", RenderModePattern, true, 2, 44100, 0, 0, 0, 0, false, 40, 1, OK,
     {40, 0, 0, 0}, false, 2, 0},
    {"pattern_no_bytes_no_packets", RenderModePattern, true, 1, 48000, 0, 0, 0, 0, false, 0, 1, OK, {}, false, 0, 0},
    {"pattern_more_than_a_urb_refused", RenderModePattern, false, 1, 48000, 0, 0, 0, 0, false, 192 * 65, 65, BAD, {},
     false, 0, 0},
    {"pattern_exactly_a_urb", RenderModePattern, false, 1, 8000, 0, 0, 0, 0, false, 32 * 64, 64, OK,
     std::vector<ULONG>(64, 32), false, 0, 0},

    // Explicit feedback: one feedback step per packet.
    {"fs_explicit_44k5_first", RenderModeExplicitFeedback, false, 1, 0, 0, Fixed(44.5), 0, 0, false, 176, 1, OK,
     {176}, false, 0, 0x8000},
    {"fs_explicit_44k5_second", RenderModeExplicitFeedback, false, 1, 0, 0, Fixed(44.5), 0x8000, 0, false, 180, 1, OK,
     {180}, false, 0, 0},
    {"fs_explicit_44k1_two_ms", RenderModeExplicitFeedback, false, 1, 0, 0, Fixed(44.1), 0, 0, false, 352, 2, OK,
     {176, 176}, false, 0, (Fixed(44.1) * 2) & 0xFFFF},
    {"hs_explicit_6_u1", RenderModeExplicitFeedback, true, 1, 0, 0, Fixed(6.0), 0, 0, false, 192, 1, OK,
     std::vector<ULONG>(8, 24), false, 0, 0},
    {"hs_explicit_12_per_packet_u2", RenderModeExplicitFeedback, true, 2, 0, 0, Fixed(12.0), 0, 0, false, 192, 1, OK,
     {48, 48, 48, 48}, false, 0, 0},
    {"hs_explicit_short_is_padded_and_keeps_the_accumulator", RenderModeExplicitFeedback, true, 1, 0, 0, Fixed(6.0),
     0x1234, 0, false, 100, 1, OK, {16, 12, 12, 12, 12, 12, 12, 12}, true, 0, 0x1234},
    {"hs_explicit_u4_padded", RenderModeExplicitFeedback, true, 4, 0, 0, Fixed(24.0), 0, 0, false, 40, 1, OK,
     {20, 20}, true, 0, 0},
    {"explicit_zero_feedback_refused", RenderModeExplicitFeedback, false, 1, 0, 0, 0, 0, 0, false, 192, 1, BAD, {},
     false, 0, 0},
    {"explicit_half_sample_still_bounded", RenderModeExplicitFeedback, false, 1, 0, 0, Fixed(0.5), 0, 0, false, 8, 4,
     OK, {0, 4, 0, 4}, false, 0, 0},

    // Implicit feedback: long, nominal and short packets around d.
    {"fs_implicit_one_long", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 176, false, 708, 4, OK,
     {180, 176, 176, 176}, false, 0, 0},
    {"fs_implicit_below_nominal_not_exact_falls_back", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 176, false,
     700, 4, OK, {176, 176, 176, 172}, false, 0, 0},
    {"fs_implicit_one_short_exact", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 192, true, 764, 4, OK,
     {192, 192, 192, 188}, false, 0, 0},
    {"fs_implicit_nominal", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 192, true, 768, 4, OK,
     {192, 192, 192, 192}, false, 0, 0},
    {"hs_implicit_eight_packets_per_ms", RenderModeImplicitFeedback, true, 1, 0, 0, 0, 0, 24, true, 196, 1, OK,
     {28, 24, 24, 24, 24, 24, 24, 24}, false, 0, 0},
    {"hs_implicit_u2_four_packets_per_ms", RenderModeImplicitFeedback, true, 2, 0, 0, 0, 0, 48, true, 188, 1, OK,
     {48, 48, 48, 44}, false, 0, 0},
    {"hs_implicit_fallback_filled_to_whole_ms", RenderModeImplicitFeedback, true, 1, 0, 0, 0, 0, 20, false, 100, 1, OK,
     {20, 20, 20, 20, 20, 0, 0, 0}, false, 0, 0},
    {"implicit_zero_nominal_refused", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 0, false, 100, 1, BAD, {},
     false, 0, 0},
    {"implicit_more_than_a_urb_refused", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 192, true, 192 * 65, 65,
     BAD, {}, false, 0, 0},
    {"implicit_far_above_nominal_refused", RenderModeImplicitFeedback, false, 1, 0, 0, 0, 0, 16, true, 16 * 70, 1, BAD,
     {}, false, 0, 0},
};

class RenderPacketPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RenderPacketPlanTable, Packets) {
    const PlanCase& c = GetParam();
    RenderSizing s = {};
    s.HighSpeed = c.HighSpeed;
    s.Interval = c.Interval;
    s.BytesPerFrame = 4;
    s.NominalPacketBytes = c.Nominal;
    s.ExactNominal = c.Exact;
    // Rows of the two feedback modes have rate 0 and leave the pattern unset, so those modes must
    // plan without one.
    if (c.Rate != 0) s.Pattern = SampleRatePatternOf(FindSampleRatePattern(c.Rate), c.HighSpeed, &s.PatternLength);
    s.PatternPosition = c.Position;
    s.Feedback = c.Feedback;
    s.FeedbackAccumulator = c.Accumulator;

    // Read after a refusal too, so even a failed call must leave zero packets and the starting
    // position and accumulator in it.
    RenderPacketPlan plan;
    ASSERT_EQ(PlanRenderPackets(c.Mode, s, c.Length, c.Ms, &plan), c.Status);
    EXPECT_EQ(std::vector<ULONG>(plan.Sizes, plan.Sizes + plan.Packets), c.Sizes);
    if (c.Status != STATUS_SUCCESS) {
        EXPECT_EQ(plan.PatternPosition, c.Position) << "a refused plan moves nothing on";
        EXPECT_EQ(plan.FeedbackAccumulator, c.Accumulator);
        // The totals and the padding flag are not checked for a refused plan.
        return;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < plan.Packets; ++i) sum += plan.Sizes[i];
    EXPECT_EQ(plan.Bytes, sum);
    EXPECT_EQ(bool(plan.Padded), c.Padded);
    // The position is compared in pattern mode alone, and the accumulator below in explicit mode
    // alone, since each belongs to one mode.
    if (c.Mode == RenderModePattern) {
        EXPECT_EQ(plan.PatternPosition, c.PositionAfter);
    }
    if (c.Mode == RenderModeExplicitFeedback) {
        EXPECT_EQ(plan.FeedbackAccumulator, c.AccumulatorAfter);
    }
    if (c.HighSpeed) {
        // At interval 2 a high-speed plan must have a multiple of 4 packets. A plan without
        // packets passes as well.
        EXPECT_EQ(plan.Packets % RenderPacketsPerMs(TRUE, c.Interval), 0u) << "whole milliseconds";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderPacketPlanTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A missing pattern is reported as a wrong device state, while the other inputs here that cannot
// work are parameter errors.
TEST(RenderPacketPlan, MissingPatternAndZeroFrameSizeFail) {
    RenderSizing s = {};
    s.Interval = 1;
    s.BytesPerFrame = 4;
    RenderPacketPlan plan;
    EXPECT_EQ(PlanRenderPackets(RenderModePattern, s, 192, 1, &plan), STATUS_INVALID_DEVICE_STATE);
    s.Pattern = SampleRatePatternOf(FindSampleRatePattern(48000), FALSE, &s.PatternLength);
    // With a frame size of 0 a packet could never carry any bytes, so the length would not be used
    // up.
    s.BytesPerFrame = 0;
    for (RenderMode mode : {RenderModePattern, RenderModeExplicitFeedback, RenderModeImplicitFeedback}) {
        EXPECT_EQ(PlanRenderPackets(mode, s, 192, 1, &plan), STATUS_INVALID_PARAMETER) << mode;
    }
    // A pattern of zero entries (a broken row) cannot make progress either.
    const ULONG zeros[] = {0, 0};
    s.BytesPerFrame = 4;
    s.Pattern = zeros;
    s.PatternLength = 2;
    EXPECT_EQ(PlanRenderPackets(RenderModePattern, s, 192, 1, &plan), STATUS_INVALID_PARAMETER);
    // Without a plan to write to, the call has to fail before it stores anything.
    EXPECT_EQ(PlanRenderPackets(RenderModePattern, s, 192, 1, nullptr), STATUS_INVALID_PARAMETER);
}

// The result is 8 / interval at high speed and 1 at full speed. Interval 16 would divide to 0, and
// interval 0 cannot be divided by; both give 1, which lets callers divide by the result.
TEST(RenderPacketPlan, PacketsPerMsNeverZero) {
    EXPECT_EQ(RenderPacketsPerMs(FALSE, 8), 1u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 1), 8u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 2), 4u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 4), 2u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 8), 1u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 16), 1u);
    EXPECT_EQ(RenderPacketsPerMs(TRUE, 0), 1u);
}

// Sizing stops where a URB block does: a length that would need more packets than one block
// holds is never proposed (and its pattern walk never runs at dispatch level).
TEST(RenderPacketPlan, BytesForFramesStaysWithinOneUrb) {
    // The limit is 64 packets, not a fixed time: at interval 1 it is reached after 8 ms, at
    // interval 8 or full speed after 64 ms. 0x20000000 ms times 8 packets is 2^32, which wraps to
    // 0 in 32 bits and would look like a plan that fits.
    struct {
        const char* Name;
        bool HighSpeed;
        ULONG Interval;
        RenderMode Mode;
        ULONG Ms;
        ULONG Bytes;
    } cases[] = {
        {"fs_pattern_64_ms_fit", false, 1, RenderModePattern, 64, 64 * 48 * 4},
        {"fs_pattern_65_ms_refused", false, 1, RenderModePattern, 65, 0},
        {"fs_explicit_65_ms_refused", false, 1, RenderModeExplicitFeedback, 65, 0},
        {"hs_u1_8_ms_fit", true, 1, RenderModePattern, 8, 8 * 48 * 4},
        {"hs_u1_9_ms_refused", true, 1, RenderModePattern, 9, 0},
        {"hs_u8_64_ms_fit", true, 8, RenderModeExplicitFeedback, 64, 64 * 48 * 4},
        {"huge_ms_refused_without_wrapping", true, 1, RenderModePattern, 0x20000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RenderSizing s = {};
        s.HighSpeed = c.HighSpeed;
        s.Interval = c.Interval;
        s.BytesPerFrame = 4;
        s.Pattern = SampleRatePatternOf(FindSampleRatePattern(48000), c.HighSpeed, &s.PatternLength);
        // Feedback is per packet interval, so 48 samples per millisecond become 6.0 at high-speed
        // interval 1 and remain 48.0 at interval 8.
        const ULONG feedback = Fixed(48.0) / RenderPacketsPerMs(c.HighSpeed, c.Interval);
        EXPECT_EQ(RenderBytesForFrames(c.Mode, s, c.Ms, feedback), c.Bytes);
    }
}

// The render engine sizes each transfer with BytesForFrames at the latched value; the plan of
// that length must take exactly the same steps, transfer after transfer.
TEST(RenderPacketPlan, ExplicitFeedbackAt44k1CarriesTheRateAndMatchesBytesForFrames) {
    // Each length is run for one second in total, so the sample count should equal the rate
    // whatever the transfer length.
    for (ULONG ms : {1u, 2u, 4u}) {
        SCOPED_TRACE(ms);
        RenderSizing s = {};
        s.Interval = 1;
        s.BytesPerFrame = 4;
        s.Feedback = Fixed(44.1);
        uint64_t samples = 0;
        const ULONG transfers = 1000 / ms;
        for (ULONG t = 0; t < transfers; ++t) {
            // Uses the same accumulator as the plan below, and must not change it. If the two
            // started from different fractions, they could differ by a sample and the plan would
            // take the padded path.
            const ULONG length = RenderBytesForFrames(RenderModeExplicitFeedback, s, ms, s.Feedback);
            RenderPacketPlan plan;
            ASSERT_EQ(PlanRenderPackets(RenderModeExplicitFeedback, s, length, ms, &plan), STATUS_SUCCESS);
            ASSERT_EQ(plan.Bytes, length) << "transfer " << t;
            ASSERT_EQ(plan.Packets, ms);
            // Carries the fraction into the next transfer. Without this every 1 ms transfer would
            // send 44 samples, 44000 in the second instead of about 44100.
            s.FeedbackAccumulator = plan.FeedbackAccumulator;
            samples += plan.Bytes / 4;
        }
        // The tolerance covers the fraction still in the accumulator and the truncation of 44.1:
        // 1000 steps of 2890137 / 65536 are 44099.99, so 44099 whole samples have been sent.
        EXPECT_NEAR(static_cast<double>(samples), 44100.0, 1.0);
    }
}

TEST(RenderPacketPlan, ExplicitFeedbackOnHighSpeedMatchesBytesForFrames) {
    for (ULONG u : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(u);
        RenderSizing s = {};
        s.HighSpeed = TRUE;
        s.Interval = u;
        s.BytesPerFrame = 8;
        // 44.1 samples per millisecond are 5.5125 per microframe, times the u microframes of a
        // packet. Adding 0.5 rounds to the nearest step, because an error here is repeated up to
        // 8000 times.
        s.Feedback = static_cast<ULONG>(5.5125 * 65536.0 * u + 0.5);   // 44.1 kHz per packet interval
        uint64_t samples = 0;
        for (ULONG t = 0; t < 1000; ++t) {
            const ULONG length = RenderBytesForFrames(RenderModeExplicitFeedback, s, 1, s.Feedback);
            RenderPacketPlan plan;
            ASSERT_EQ(PlanRenderPackets(RenderModeExplicitFeedback, s, length, 1, &plan), STATUS_SUCCESS);
            ASSERT_EQ(plan.Bytes, length);
            // One millisecond holds 8 / u packets, so interval 8 leaves a single packet.
            ASSERT_EQ(plan.Packets, 8 / u);
            // A padded plan would not advance the accumulator, and the fractions of that transfer
            // would be lost from the rate.
            ASSERT_FALSE(plan.Padded);
            s.FeedbackAccumulator = plan.FeedbackAccumulator;
            samples += plan.Bytes / 8;
        }
        EXPECT_NEAR(static_cast<double>(samples), 44100.0, 1.0);
    }
}

}  // namespace
