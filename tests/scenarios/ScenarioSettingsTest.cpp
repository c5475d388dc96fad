// The panel changes a setting while an ASIO host streams: the rate (the kernel withdraws and
// registers "Wave" again, the ASIO driver asks the host for a reset, the host reloads the driver
// and streams at the new rate), the buffer size (a reset, the host's new buffers have the new
// size) and the active device (refused while the driver streams, taken once it stopped); and a
// host that ignores the reset. Every scenario ends with the device receiving what the last host
// wrote, the panel showing the setting, and a new host streaming.
#include "ScenarioFixture.h"

#include <StdRegTable.h>

namespace scenario {
namespace {

// The driver's rate before the panel changes it, and the one the panel picks.
constexpr uint32_t kFirstRate = 44100;
constexpr uint32_t kPanelRate = 48000;
// Switches into the stream before the panel acts.
constexpr uint64_t kSwitchesBeforeChange = 20;
// The buffer-size index the panel's slider moves to, and its size at 44.1 kHz: (30 + 2) x 32.
constexpr int kPanelIndex = 30;
constexpr LONG kPanelBufferSize = 1024;

class ScenarioSettingsTest : public ScenarioFixture {
protected:
    // The panel open with the device of its first row active (the default device when no other
    // is plugged in), a host streaming `seconds` that answers a reset with `onReset`.
    std::unique_ptr<HostRun> StartStreaming(asiohost::ResetAction onReset, double seconds = 1.5)
    {
        if (Machine->Devices().empty()) PlugDefault();
        if (!OpenPanel()) return nullptr;
        device = SelectedDevice();
        if (device.empty()) {
            const tessivo_client::PanelState shown = Panel().Read();
            ADD_FAILURE() << "the panel makes its first device active; it shows " << shown.Rows.size()
                          << " rows, row " << shown.SelectedRow << ", selected '" << shown.SelectedDevice << "'";
        }
        asiohost::SessionOptions options = HostOptions(seconds);
        options.OnReset = onReset;
        options.ActionRate = kPanelRate;   // the rate a host that sets one itself sets
        auto host = std::make_unique<HostRun>(options);
        EXPECT_TRUE(host->WaitForSwitches(kSwitchesBeforeChange)) << "the host streams";
        return host;
    }

    std::wstring device;
};

// How a host answers the reset the panel's rate change brings, and the rate it then streams at.
struct RateChangeCase {
    const char* name;
    asiohost::ResetAction onReset;
    uint32_t streamsAt;
};
void PrintTo(const RateChangeCase& c, std::ostream* out) { *out << c.name; }

class ScenarioRateChangeTest : public ScenarioSettingsTest, public ::testing::WithParamInterface<RateChangeCase> {};

TEST_P(ScenarioRateChangeTest, ThePanelChangesTheRateWhileAHostStreams)
{
    const RateChangeCase& c = GetParam();
    std::unique_ptr<HostRun> host = StartStreaming(c.onReset);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(Machine->RenderRate(device), kFirstRate);
    const uint32_t arrivals = Machine->WaveArrivals(device);
    const uint64_t starts = host->SignalStarts();
    std::string error;
    ASSERT_TRUE(Panel().PickRate(kPanelRate, &error)) << error;
    EXPECT_TRUE(host->WaitFor([&] { return host->SignalStarts() > starts; })) << "the host restarted";
    const asiohost::SessionReport& report = host->Wait();

    EXPECT_GE(Machine->WaveRemovals(device), 1u) << "\"Wave\" withdrawn";
    EXPECT_GT(Machine->WaveArrivals(device), arrivals) << "and registered again";
    EXPECT_GE(report.ResetRequests, 1u) << "the ASIO driver asked the host for a reset";
    EXPECT_EQ(report.ActionResult, ASE_OK) << "the host's restart succeeded";
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.CallbacksAfterStop, 0u);
    EXPECT_EQ(Machine->RenderRate(device), c.streamsAt);
    const StreamCheck check = CheckHostStream(device, report);
    EXPECT_EQ(check.Format.Rate, c.streamsAt);
    ExpectIntact(check);
    if (c.streamsAt != kFirstRate) {
        // The stream before the change, up to where it ended, at the first rate.
        const std::vector<ReceivedRun> runs = Machine->Received(device);
        ASSERT_GE(runs.size(), 2u);
        const ReceivedRun& before = runs[runs.size() - 2];
        EXPECT_EQ(before.Format.Rate, kFirstRate);
        ExpectIntact(CheckSignal(before, before.Format.Channels, before.Frames(), before.Frames()));
    }

    EXPECT_EQ(ReadSetting(StdRegIdSamplingRate), c.streamsAt);
    const std::string shown = std::to_string(c.streamsAt) + " Hz";
    const tessivo_client::PanelState panel =
        PanelStateWhen([&](const tessivo_client::PanelState& s) { return s.Rate == shown; });
    EXPECT_EQ(panel.Rate, shown) << "the panel follows";
    EXPECT_TRUE(panel.RateEnabled);
    ExpectAHostStreams(device, c.streamsAt);
    ExpectTheEnginePlays(device, c.streamsAt);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ScenarioRateChangeTest,
    ::testing::Values(
        // A new driver object reads the panel's rate.
        RateChangeCase{"ReloadsTheDriver", asiohost::ResetAction::Reload, kPanelRate},
        // The same object, told the new rate by the host.
        RateChangeCase{"SetsTheNewRateAndRestarts", asiohost::ResetAction::RateRestart, kPanelRate},
        // New buffers on the same object keep the object's rate, which goes back to the settings
        // and the device.
        RateChangeCase{"RestartsOnTheSameObject", asiohost::ResetAction::Restart, kFirstRate}),
    [](const ::testing::TestParamInfo<RateChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ScenarioSettingsTest, ThePanelChangesTheBufferSizeWhileAHostStreams)
{
    std::unique_ptr<HostRun> host = StartStreaming(asiohost::ResetAction::Reload);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->BufferSize(), 512) << "index 14 at 44.1 kHz";
    std::string error;
    ASSERT_TRUE(Panel().DragSlider(kPanelIndex, &error)) << error;
    EXPECT_TRUE(host->WaitFor([&] { return host->BufferSize() == kPanelBufferSize; })) << "the host's new buffers";
    const asiohost::SessionReport& report = host->Wait();

    EXPECT_EQ(report.ResetRequests, 1u);
    EXPECT_EQ(report.Reloads, 1u);
    EXPECT_EQ(report.ActionResult, ASE_OK);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(host->BufferSize(), kPanelBufferSize);
    EXPECT_EQ(Machine->WaveRemovals(device), 0u) << "the filter stays";
    ExpectIntact(CheckHostStream(device, report));

    EXPECT_EQ(ReadSetting(StdRegIdBufferSizeIndex), static_cast<ULONG>(kPanelIndex));
    const tessivo_client::PanelState panel = Panel().Read();
    EXPECT_EQ(panel.BufferText, std::to_string(kPanelBufferSize) + " Samples");
    EXPECT_EQ(panel.SliderPosition, kPanelIndex);
    ExpectAHostStreams(device, kFirstRate);
    ExpectTheEnginePlays(device, kFirstRate);
}

// While the driver streams, choosing another device only shows it; the host streams on
// undisturbed. Once the host has stopped the same choice makes the device active, and the next
// host streams to it.
TEST_F(ScenarioSettingsTest, ThePanelChangesTheActiveDeviceOnlyOnceTheHostStopped)
{
    const std::wstring first = PlugDefault();
    // Of the same maker and product line: a serial of its own.
    const std::wstring second = Plug("uac2-dac-render", L"TSV2-000002");
    std::unique_ptr<HostRun> host = StartStreaming(asiohost::ResetAction::Reload, 1.0);
    ASSERT_NE(host, nullptr);
    const std::wstring other = device == first ? second : first;
    const tessivo_client::PanelState before = Panel().Read();
    ASSERT_EQ(before.Rows.size(), 2u);
    const int otherRow = before.SelectedRow == 0 ? 1 : 0;
    ASSERT_TRUE(DriverBusy()) << "the driver streams";
    std::string error;
    ASSERT_TRUE(Panel().ClickRow(otherRow, &error)) << error;
    EXPECT_EQ(SelectedDevice(), device) << "the active device stays while the driver streams";
    const asiohost::SessionReport& report = host->Wait();
    EXPECT_EQ(report.ResetRequests, 0u) << "nothing changed for the driver";
    EXPECT_EQ(report.StopResult, ASE_OK);
    ExpectIntact(CheckHostStream(device, report));
    EXPECT_EQ(Machine->ReceivedFrames(other), 0u) << "the other device heard nothing";

    EXPECT_FALSE(DriverBusy()) << "the driver stopped";
    ASSERT_TRUE(Panel().ClickRow(before.SelectedRow, &error)) << error;
    ASSERT_TRUE(Panel().ClickRow(otherRow, &error)) << error;
    EXPECT_EQ(SelectedDevice(), other) << "taken now";
    ExpectAHostStreams(other, kFirstRate);
    ExpectTheEnginePlays(device, kFirstRate);
}

// A host that only counts the reset request goes on with the buffers it has: after a buffer-size
// change they stay valid and the device keeps receiving the stream intact; the next host gets
// the new size.
TEST_F(ScenarioSettingsTest, AHostThatIgnoresTheResetKeepsItsBuffersAfterABufferSizeChange)
{
    std::unique_ptr<HostRun> host = StartStreaming(asiohost::ResetAction::Count, 1.0);
    ASSERT_NE(host, nullptr);
    std::string error;
    ASSERT_TRUE(Panel().DragSlider(kPanelIndex, &error)) << error;
    const asiohost::SessionReport& report = host->Wait();
    EXPECT_EQ(report.ResetRequests, 1u) << "one request for one change";
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(host->BufferSize(), 512);
    ExpectIntact(CheckHostStream(device, report));

    HostRun next(HostOptions(0.3), L"nexthost.exe");
    EXPECT_EQ(next.Wait().BufferSize, kPanelBufferSize) << "the next host gets the panel's size";
    ExpectIntact(CheckHostStream(device, next.Wait()));
}

// A host that only counts the reset after a rate change: its stream on the withdrawn filter ends,
// the driver goes on asking for a reset, and the host's stop, disposal and release still succeed;
// the settings keep the panel's rate, and the next host streams at it.
TEST_F(ScenarioSettingsTest, AHostThatIgnoresTheResetAfterARateChangeLeavesTheDriverUsable)
{
    std::unique_ptr<HostRun> host = StartStreaming(asiohost::ResetAction::Count, 1.5);
    ASSERT_NE(host, nullptr);
    std::string error;
    ASSERT_TRUE(Panel().PickRate(kPanelRate, &error)) << error;
    const asiohost::SessionReport& report = host->Wait();
    EXPECT_GE(report.ResetRequests, 1u);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.CallbacksAfterStop, 0u);
    EXPECT_FALSE(DriverBusy());
    // What the device heard of the old stream is the host's signal up to where it ended.
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().Format.Rate, kFirstRate);
    ExpectIntact(CheckSignal(runs.back(), runs.back().Format.Channels, runs.back().Frames(), runs.back().Frames()));

    EXPECT_EQ(ReadSetting(StdRegIdSamplingRate), kPanelRate) << "the panel's rate, not the host's old one";
    EXPECT_EQ(PanelStateWhen([](const tessivo_client::PanelState& s) { return s.Rate == "48000 Hz"; }).Rate,
              "48000 Hz");
    ExpectAHostStreams(device, kPanelRate);
    ExpectTheEnginePlays(device, kPanelRate);
}

}  // namespace
}  // namespace scenario
