// An ASIO host killed mid-stream, streaming PCM or DSD: the driver object dies with the run
// mutex held and `active` still 1. The next host's init, or the panel's recovery thread when the
// panel runs, repairs the settings (a DSD rate becomes the PCM rate that carried it, `active`
// cleared, the busy event cleared) and the device's mode (DSD off to the device that streamed,
// and nothing to the other device when two are plugged in); the next host then streams and the
// device receives exactly what it wrote.
#include "ScenarioFixture.h"

#include <StdRegTable.h>

namespace scenario {
namespace {

constexpr uint32_t kPcmRate = 44100;
constexpr uint32_t kDsdRate = 5644800;
constexpr uint32_t kDsdCarrierRate = kDsdRate / 32;
// The vendor modes of the device's streaming interface.
constexpr uint16_t kPcmMode = 0;
constexpr uint16_t kDsdMode = 1;
// The switch from inside which the host's process ends itself.
constexpr uint64_t kKillAtSwitch = 30;

struct RecoveryCase {
    const char* name;
    bool dsd;      // the killed host streamed DSD at kDsdRate
    bool panel;    // the panel runs and repairs; else the next host's init does
    // A second device is plugged in, and the user looks at it in the panel (which only shows it
    // while the driver streams) when the host dies: the repair still goes to the device that
    // streamed.
    bool lookingAtAnother = false;
    // The panel is opened only after the host died (the run mutex went with it; `active` = 1
    // is what tells).
    bool panelAfterwards = false;
    // A second device of the same model is plugged in and is the one selected: the host streams
    // to it, the repair goes to it, and the first device, listed first, is left alone.
    bool onTheSecond = false;
};
// Test names and messages name the case.
void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class ScenarioRecoveryTest : public ScenarioFixture, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(ScenarioRecoveryTest, AHostKilledMidStreamIsRepairedAndTheNextHostStreams)
{
    const RecoveryCase& c = GetParam();
    const std::wstring first = PlugDefault();
    const bool two = c.lookingAtAnother || c.onTheSecond;
    const std::wstring second = two ? Plug("uac2-dac") : L"";
    if (c.onTheSecond) SelectDevice(second);
    if (c.panel && !c.panelAfterwards) {
        ASSERT_TRUE(OpenPanel());
    } else if (!c.onTheSecond) {
        SelectDevice(first);
    }
    const std::wstring device = SelectedDevice();
    ASSERT_FALSE(device.empty());
    if (c.onTheSecond) {
        ASSERT_EQ(device, second);
    }
    const std::wstring other = device == first ? second : first;
    // What the other device was sent when it started.
    const std::vector<uint16_t> otherModes = Machine->RenderVendorModeRequests(other);
    if (two) Machine->ClearReceived(other);
    {
        asiohost::SessionOptions options = HostOptions(10.0);
        options.KillAtSwitch = kKillAtSwitch;
        if (c.dsd) {
            options.DsdFormat = true;
            options.SampleRate = kDsdRate;
        }
        HostRun host(options, L"crashed.exe");
        ASSERT_TRUE(host.WaitForSwitches(kKillAtSwitch / 2)) << "the host streams: " << asiohost::ReportJson(host.Wait());
        EXPECT_TRUE(DriverBusy());
        EXPECT_EQ(ReadSetting(StdRegIdSamplingRate), c.dsd ? kDsdRate : kPcmRate);
        if (c.dsd) {
            EXPECT_EQ(Machine->RenderVendorMode(device), kDsdMode);
        }
        if (c.lookingAtAnother) {
            const tessivo_client::PanelState shown = Panel().Read();
            std::string error;
            ASSERT_TRUE(Panel().ClickRow(shown.SelectedRow == 0 ? 1 : 0, &error)) << error;
            EXPECT_EQ(SelectedDevice(), device) << "only shown while the driver streams";
        }
        host.Wait();
        ASSERT_TRUE(host.Killed());
        EXPECT_EQ(host.Switches(), kKillAtSwitch);
        if (!c.dsd) {
            // What reached the device before the end is the host's signal, nothing else.
            ExpectIntact(CheckHostPrefix(device, host));
        }
    }

    if (c.panelAfterwards) {
        EXPECT_EQ(ReadSetting(StdRegIdActive), 1u);
        ASSERT_TRUE(OpenPanel());
    }
    if (c.panel) {
        // The recovery thread finds the run mutex abandoned (or free) with `active` still 1.
        EXPECT_TRUE(Eventually([] { return ReadSetting(StdRegIdActive) == 0; })) << "the panel cleared `active`";
        EXPECT_EQ(ReadSetting(StdRegIdSamplingRate), c.dsd ? kDsdCarrierRate : kPcmRate);
        EXPECT_EQ(Machine->RenderVendorMode(device), kPcmMode) << "DSD off sent to the device that streamed";
        EXPECT_TRUE(Eventually([] { return !DriverBusy(); })) << "the dead host's busy event is cleared";
        if (c.lookingAtAnother) {
            // Back to the device that streamed.
            std::string error;
            ASSERT_TRUE(Panel().ClickRow(Panel().Read().SelectedRow == 0 ? 1 : 0, &error)) << error;
        }
        const std::string shown = std::to_string(c.dsd ? kDsdCarrierRate : kPcmRate) + " Hz";
        const tessivo_client::PanelState panel =
            PanelStateWhen([&](const tessivo_client::PanelState& s) { return s.Rate == shown && s.RateEnabled; });
        EXPECT_EQ(panel.Rate, shown);
        EXPECT_TRUE(panel.RateEnabled) << "a PCM rate the user can change again";
        EXPECT_EQ(SelectedDevice(), device);
    } else {
        EXPECT_EQ(ReadSetting(StdRegIdActive), 1u) << "left behind by the killed owner";
        EXPECT_FALSE(DriverBusy()) << "the event went with the host's handles";
    }

    ExpectAHostStreams(device, c.dsd ? kDsdCarrierRate : kPcmRate);
    EXPECT_EQ(ReadSetting(StdRegIdSamplingRate), c.dsd ? kDsdCarrierRate : kPcmRate);
    EXPECT_EQ(ReadSetting(StdRegIdActive), 0u);
    EXPECT_FALSE(DriverBusy());
    if (c.dsd) {
        EXPECT_EQ(Machine->RenderVendorMode(device), kPcmMode) << "the device streams PCM again";
    }
    if (two) {
        // Neither the killed host, nor the repair, nor the next host touched the other device.
        EXPECT_EQ(Machine->RenderVendorModeRequests(other), otherModes) << "no mode request to the other device";
        EXPECT_EQ(Machine->ReceivedFrames(other), 0u) << "the other device received nothing";
    }
    ExpectTheEnginePlays(device, c.dsd ? kDsdCarrierRate : kPcmRate);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ScenarioRecoveryTest,
                         ::testing::Values(RecoveryCase{"PcmRepairedByTheNextHost", false, false},
                                           RecoveryCase{"PcmRepairedByThePanel", false, true},
                                           RecoveryCase{"DsdRepairedByTheNextHost", true, false},
                                           RecoveryCase{"DsdRepairedByThePanel", true, true},
                                           RecoveryCase{"DsdRepairedByThePanelShowingAnotherDevice", true, true, true},
                                           RecoveryCase{"DsdRepairedByThePanelOpenedAfterwards", true, true, false, true},
                                           RecoveryCase{"DsdOnTheSecondDeviceRepairedByTheNextHost", true, false, false, false, true},
                                           RecoveryCase{"DsdOnTheSecondDeviceRepairedByThePanel", true, true, false, false, true},
                                           RecoveryCase{"PcmOnTheSecondDeviceRepairedByTheNextHost", false, false, false, false, true}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// A host killed from outside (the user ends it) while the panel runs: the same repair.
TEST_F(ScenarioFixture, AHostEndedFromOutsideMidStreamIsRepairedByThePanel)
{
    const std::wstring device = PlugDefault();
    ASSERT_TRUE(OpenPanel());
    {
        HostRun host(HostOptions(10.0), L"crashed.exe");
        ASSERT_TRUE(host.WaitForSwitches(20));
        host.Kill();
        EXPECT_TRUE(host.Killed());
        ExpectIntact(CheckHostPrefix(device, host));
    }
    EXPECT_TRUE(Eventually([] { return ReadSetting(StdRegIdActive) == 0; })) << "the panel cleared `active`";
    EXPECT_TRUE(Eventually([] { return !DriverBusy(); })) << "the dead host's busy event is cleared";
    ExpectAHostStreams(device, kPcmRate);
    ExpectTheEnginePlays(device, kPcmRate);
}

}  // namespace
}  // namespace scenario
