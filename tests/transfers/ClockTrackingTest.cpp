// Long runs against a device whose clock is 300 ppm off nominal, with a small loop standing in
// for the render engine: with explicit feedback and with implicit feedback the device's FIFO
// stays bounded and every byte arrives in order; with the fixed pattern it drifts by exactly the
// clock error.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "TransfersDevices.h"
#include "TransfersFixture.h"

namespace xfertest {
namespace {

// Simulated time. The first 500 ms are not sampled; the other 7500 ms give 150 levels, one every
// 50 ms.
constexpr uint64_t kRunMs = 8000;
constexpr uint64_t kSettleMs = 500;
constexpr uint64_t kSampleMs = 50;

// The FIFO level (frames) seen every kSampleMs after the settling time.
struct LevelTrace {
    // Must not be empty when Min or Max is called, since both dereference the result of the
    // search.
    std::vector<uint64_t> Levels;
    uint64_t Min() const { return *std::min_element(Levels.begin(), Levels.end()); }
    uint64_t Max() const { return *std::max_element(Levels.begin(), Levels.end()); }
};

// The parameter is the clock error of the device in ppm; a positive value means that it plays
// faster than nominal.
class ClockTracking : public TransfersFixture, public ::testing::WithParamInterface<double> {
protected:
    StreamingOptions Options() const {
        StreamingOptions o;
        o.PpmError = GetParam();
        // A FIFO of 60 ms that starts half full has equal room to drain and to fill. At 48 kHz
        // that is 1440 of 2880 frames, far more than the roughly 115 frames that 300 ppm adds up
        // to in 8 s.
        o.Sink.CapacityUs = 60000;
        o.Sink.PrefillUs = 30000;
        return o;
    }

    LevelTrace Run() {
        LevelTrace trace;
        RunFor(kSettleMs);
        for (uint64_t t = kSettleMs; t < kRunMs; t += kSampleMs) {
            RunFor(kSampleMs);
            trace.Levels.push_back(Parts.Render->GetStats().LevelFrames);
        }
        return trace;
    }

    // Call it last, since it stops the loops. They are stopped and drained before the comparison
    // so that transfers still on their way do not make sent and received bytes differ.
    void ExpectIntact() {
        StopLoops();
        Drain();
        const auto stats = Parts.Render->GetStats();
        EXPECT_TRUE(stats.Playing);
        EXPECT_EQ(stats.FormatChanges, 0u);
        EXPECT_EQ(stats.PrefixErrors, 0u);
        EXPECT_EQ(stats.PartialFrames, 0u);
        const std::vector<uint8_t> bytes = Parts.Render->Bytes();
        EXPECT_EQ(bytes.size(), Render->BytesSent());
        EXPECT_TRUE(bytes == RenderLoop::ExpectedStream(bytes.size())) << "the device got the stream in order";
        for (const RenderCompletion& c : Render->Completions()) {
            ASSERT_EQ(c.Status, STATUS_SUCCESS);
            ASSERT_EQ(c.Bytes, c.Submitted);
        }
    }
};

// The device reports its real rate, and the render loop sizes its packets by it. The feedback loop
// is started before the render loop.
TEST_P(ClockTracking, ExplicitFeedbackKeepsTheFifoBounded) {
    AttachBuiltIn("uac2-dac", Options());
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    ASSERT_EQ(Audio->GetRenderMode(), RenderModeExplicitFeedback);
    Pacing = std::make_unique<FeedbackLoop>(*Audio, 3);
    Render = std::make_unique<RenderLoop>(*Audio, 1, 4);
    Pacing->Start();
    Render->Start();
    const LevelTrace trace = Run();

    const auto stats = Parts.Render->GetStats();
    EXPECT_EQ(stats.Underruns, 0u);
    EXPECT_EQ(stats.Overflows, 0u);
    EXPECT_LE(trace.Max() - trace.Min(), 4u) << "the level follows the device clock";
    EXPECT_EQ(Pacing->Substituted(), 0u) << "every feedback value was plausible";
    // Feedback is in frames per 125 us microframe with 16 fraction bits: 48000 / 8000 = 6, or
    // 393216. At +300 ppm this becomes 393333.96, cut to 393333; at -300 ppm it is 393098.
    const ULONG expected = static_cast<ULONG>(std::floor(6.0 * (1.0 + GetParam() * 1e-6) * 65536.0));
    EXPECT_EQ(Audio->GetFeedbackValue(), expected);
    ExpectIntact();
}

// No feedback endpoint is read here: the number of frames each capture brings in decides how many
// the render loop sends, so the captured stream carries the device clock over.
TEST_P(ClockTracking, ImplicitFeedbackKeepsTheFifoBounded) {
    AttachBuiltIn("quirk-0644-8045", Options());
    Start();
    ASSERT_EQ(SelectFormat(TRUE, 48000, 2, 24), STATUS_SUCCESS);
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 24), STATUS_SUCCESS);
    ASSERT_EQ(Audio->GetRenderMode(), RenderModeImplicitFeedback);
    const ULONG captureBytes = 8 * Audio->CaptureStream->DataPipe->MaximumPacketSize;
    Render = std::make_unique<RenderLoop>(*Audio, 1, 8, RenderLoop::Sizing::CapturedFrames);
    Render->SetPrimeFrames(48, 2);
    Capture = std::make_unique<CaptureLoop>(*Audio, 3, captureBytes);
    // Connected before either loop starts, so the frame counts of the first capture are not lost.
    Capture->OnFrames([this](ULONG frames, ULONG ms) { Render->AddCapturedFrames(frames, ms); });
    Render->Start();
    Capture->Start();
    const LevelTrace trace = Run();

    const auto stats = Parts.Render->GetStats();
    EXPECT_EQ(stats.Underruns, 0u);
    EXPECT_EQ(stats.Overflows, 0u);
    EXPECT_EQ(Capture->Failures(), 0u);
    EXPECT_LE(trace.Max() - trace.Min(), 4u) << "the render stream follows the captured frames";
    ExpectIntact();
}

// With nothing reporting the device's rate, the host keeps sending 48000 frames a second and the
// FIFO takes up the whole difference.
TEST_P(ClockTracking, FixedPatternDriftsByTheClockError) {
    AttachBuiltIn("uac1-fs", Options());
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    ASSERT_EQ(Audio->GetRenderMode(), RenderModePattern);
    Render = std::make_unique<RenderLoop>(*Audio, 1, 4);
    Render->Start();
    const LevelTrace trace = Run();

    // The device plays ppm more (or less) than the 48000 frames a second it gets.
    const double seconds = static_cast<double>(trace.Levels.size() - 1) * kSampleMs / 1000.0;
    // Converted before subtracting, because the levels are unsigned and a falling FIFO gives a
    // negative drift.
    const double drift = static_cast<double>(trace.Levels.back()) - static_cast<double>(trace.Levels.front());
    // 150 levels span 149 * 50 ms = 7.45 s, so +300 ppm should lower the level by 0.0003 * 48000 *
    // 7.45, about 107 frames, and -300 ppm should raise it by as much.
    EXPECT_NEAR(drift, -GetParam() * 1e-6 * 48000.0 * seconds, 2.0);
    ExpectIntact();
}

// Both signs are needed: a fast device tends to empty the FIFO, a slow one to fill it.
INSTANTIATE_TEST_SUITE_P(Ppm, ClockTracking, ::testing::Values(300.0, -300.0), [](const auto& info) {
    return info.param > 0 ? std::string("Fast300ppm") : std::string("Slow300ppm");
});

}  // namespace
}  // namespace xfertest
