// The fixture's own roads, each once: an ASIO host streams and the device receives exactly what
// it wrote; the Windows audio engine plays and the device receives exactly what it played; the
// panel opens and lists the device. And the capture check on made-up input: it finds what a
// road could do wrong with what the device sent.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

namespace scenario {
namespace {

TEST_F(ScenarioFixture, AHostStreamsAndTheDeviceReceivesWhatItWrote)
{
    const std::wstring device = PlugDefault();
    HostRun host(HostOptions(0.5));
    const asiohost::SessionReport& report = host.Wait();
    ASSERT_EQ(report.StartResult, ASE_OK) << report.ErrorMessage;
    EXPECT_EQ(report.StopResult, ASE_OK);
    ExpectIntact(CheckHostStream(device, report));
}

TEST_F(ScenarioFixture, TheAudioEnginePlaysAndTheDeviceReceivesWhatItPlayed)
{
    const std::wstring device = PlugDefault();
    ExpectTheEnginePlays(device, 44100, 0.5);
}

TEST_F(ScenarioFixture, ThePanelListsThePluggedDevice)
{
    const std::wstring device = PlugDefault();
    ASSERT_TRUE(OpenPanel());
    const tessivo_client::PanelState state = Panel().Read();
    EXPECT_EQ(state.Rows.size(), 1u);
}

// Device frames as a road hands them on: 3-byte device samples left-justified in 32 bits, two
// channels; a negative frame stands for a frame of silence.
std::vector<uint32_t> Delivered(const std::vector<int64_t>& frames, bool swapChannels = false)
{
    std::vector<uint32_t> out;
    for (const int64_t f : frames)
        for (uint32_t c = 0; c < 2; ++c) {
            const uint32_t channel = swapChannels ? 1 - c : c;
            out.push_back(f < 0 ? 0 : ScenarioMachine::CaptureSample(static_cast<uint64_t>(f), channel, 3) << 8);
        }
    return out;
}

std::vector<int64_t> Frames(int64_t first, int64_t count)
{
    std::vector<int64_t> v;
    for (int64_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

std::vector<int64_t> Joined(std::initializer_list<std::vector<int64_t>> parts)
{
    std::vector<int64_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(ScenarioCaptureCheck, TellsTheDevicesOrderFromWhatARoadCouldDoWrong)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> samples;
        size_t stretches;
        bool inOrder;
        uint64_t frames;
    };
    const int64_t wrap = static_cast<int64_t>(ScenarioMachine::CaptureFrameModulus(3));
    const Case cases[] = {
        {"one run", Delivered(Frames(100, 50)), 1, true, 50},
        {"silence before and after", Delivered(Joined({Frames(-1, 1), Frames(100, 50), {-1, -1}})), 1, true, 50},
        {"frames lost", Delivered(Joined({Frames(100, 20), Frames(130, 20)})), 2, true, 40},
        {"silence, then on later", Delivered(Joined({Frames(100, 20), {-1}, Frames(500, 20)})), 2, true, 40},
        {"a stretch again", Delivered(Joined({Frames(100, 20), Frames(100, 20)})), 2, false, 40},
        {"a stretch from before", Delivered(Joined({Frames(100, 20), {-1}, Frames(90, 5)})), 2, false, 25},
        {"across the counter's wrap", Delivered(Frames(wrap - 10, 20)), 1, true, 20},
        {"channels swapped", Delivered(Frames(100, 20), true), 1, false, 0},
    };
    for (const Case& c : cases) {
        const std::vector<CaptureStretch> s = CaptureStretches(c.samples, 2, 3);
        EXPECT_EQ(s.size(), c.stretches) << c.what << ": " << Describe(s);
        EXPECT_EQ(InDeviceOrder(s), c.inOrder) << c.what << ": " << Describe(s);
        EXPECT_EQ(CapturedFrames(s), c.frames) << c.what << ": " << Describe(s);
    }
}

}  // namespace
}  // namespace scenario
