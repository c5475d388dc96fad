// The fixture's own roads, each once: an ASIO host streams and the device receives exactly what
// it wrote; the Windows audio engine plays and the device receives exactly what it played; the
// panel opens and lists the device.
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

}  // namespace
}  // namespace scenario
