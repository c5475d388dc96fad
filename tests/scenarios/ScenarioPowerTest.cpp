// The machine sleeps and wakes while the device plays: the PnP manager's system and device power
// requests reach the driver through PortCls, and WM_POWERBROADCAST reaches the ASIO driver's
// hidden window. The Windows audio engine's streams carry on across the sleep without losing a
// byte, render and capture; an ASIO stream is stopped for the sleep and started again on the wake
// without a reset request (the device is powered again), the host's signal going on where the
// device left it and its inputs reading on from the wake.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

#include <chrono>

namespace scenario {
namespace {

constexpr int32_t kStatusSuccess = 0;
constexpr double kDsdRate = 5644800;
// The vendor mode of the device's streaming interface for DSD.
constexpr uint16_t kDsdMode = 1;

// Host time with the machine on its paced clock (a little more than half as much machine time).
void Pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using ScenarioPowerTest = ScenarioFixture;

TEST_F(ScenarioPowerTest, WindowsAudioPlaysOnAcrossSleepAndWake)
{
    const std::wstring device = PlugDefault();
    const uint32_t rate = FilterDefaultRate(Machine->WaveLink(device));
    ASSERT_NE(rate, 0u);
    CaptureRun capture(Machine->WaveLink(device), rate);
    ASSERT_TRUE(capture.WaitForFrames(rate / 10)) << "the engine captures";
    const DeviceFormat sent = Machine->CaptureFormat(device);
    std::unique_ptr<EngineRun> engine = Play(device, rate, 1.0);
    ASSERT_TRUE(engine->WaitForFrames(rate / 4)) << "the engine plays";
    ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
    const uint64_t capturedBefore = capture.Frames();
    Pause(100);
    ASSERT_EQ(Machine->Resume(), kStatusSuccess);
    EXPECT_TRUE(capture.WaitForFrames(capturedBefore + rate / 4)) << "capture goes on after the wake";
    capture.Stop();
    const CaptureResult& captured = capture.Wait();
    {
        ASSERT_EQ(captured.OpenError, 0u);
        ASSERT_EQ(captured.StartError, 0u);
        const std::vector<CaptureStretch> heard = CaptureStretches(
            LeftJustified(captured.Bytes, captured.Format.bitsPerSample / 8u), captured.Format.channels, sent.SubslotBytes);
        EXPECT_EQ(captured.Counters.errors, 0u);
        // The capture stream carries on as the render stream does: what the device sent reached
        // the engine in its order, nothing twice or changed, from before the sleep to after the
        // wake.
        EXPECT_TRUE(InDeviceOrder(heard)) << Describe(heard);
        EXPECT_GT(CapturedFrames(heard), capturedBefore) << "the device's frames after the wake: " << Describe(heard);
    }
    const EngineResult& result = engine->Wait();
    ASSERT_EQ(result.OpenError, 0u);
    EXPECT_TRUE(result.Drained) << "the stream plays to its end";
    EXPECT_EQ(result.Counters.errors, 0u);
    ExpectIntact(CheckEngineStream(device, result));
    EXPECT_EQ(Machine->Received(device).size(), 1u) << "one format throughout";

    // The device starts the next stream as any other.
    ExpectTheEnginePlays(device, rate, 0.2);
}

// A host with outputs only, one with the inputs too, and one streaming to the second of two
// devices of one model (the wake restarts the stream on that one and leaves the other alone).
struct AsioPowerCase {
    const char* name;
    bool duplex;
    bool onTheSecond;
};
void PrintTo(const AsioPowerCase& c, std::ostream* out) { *out << c.name; }

class ScenarioAsioPowerTest : public ScenarioFixture, public ::testing::WithParamInterface<AsioPowerCase> {};

TEST_P(ScenarioAsioPowerTest, AnAsioStreamStopsForTheSleepAndGoesOnAfterTheWake)
{
    const bool duplex = GetParam().duplex;
    const std::wstring first = PlugDefault();
    const std::wstring other = GetParam().onTheSecond ? first : L"";
    const std::wstring device = GetParam().onTheSecond ? Plug("uac2-dac") : first;
    if (GetParam().onTheSecond) SelectDevice(device);
    asiohost::SessionOptions options = HostOptions(1.2);
    if (duplex) options.MaxInputs = -1;
    HostRun host(options);
    ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams";
    const DeviceFormat sent = Machine->CaptureFormat(device);
    const uint64_t inputBefore = host.InputFrames().size();

    ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
    // The driver stopped the stream when the suspend was announced, before the device slept.
    const uint64_t asleep = host.Switches();
    EXPECT_FALSE(DriverBusy()) << "the driver stopped streaming for the sleep";
    Pause(100);
    EXPECT_EQ(host.Switches(), asleep) << "no switch while the machine sleeps";

    ASSERT_EQ(Machine->Resume(), kStatusSuccess);
    EXPECT_TRUE(host.WaitForSwitches(asleep + 10)) << "the stream runs again after the wake";
    EXPECT_TRUE(DriverBusy());
    const asiohost::SessionReport& report = host.Wait();
    EXPECT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.ResetRequests, 0u) << "a powered device after the wake needs no reset";
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.FinalRefCount, 0u);
    EXPECT_EQ(host.SignalStarts(), 1u) << "the host's signal went on from where it was";

    // The device heard the signal from its first frame to the sleep and, after the silence of
    // the sleep, on from the very next frame to the end: the stop for the sleep played out what
    // the kernel held and the restart goes on with the host's next half. On the paced clock the
    // host is never late for a switch, so no silence comes inside either stretch.
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    ASSERT_EQ(runs.size(), 1u);
    const auto outputs = static_cast<uint32_t>(report.Outputs);
    const std::vector<SignalStretch> heard = SignalStretches(runs[0], outputs);
    ASSERT_FALSE(heard.empty());
    EXPECT_LE(heard.size(), 2u) << Describe(heard);
    EXPECT_EQ(heard[0].First, 0u) << Describe(heard);
    uint64_t end = 0;
    for (const SignalStretch& stretch : heard) {
        EXPECT_TRUE(stretch.Intact) << Describe(heard);
        EXPECT_EQ(stretch.First, end) << "nothing of the signal dropped or repeated: " << Describe(heard);
        end = stretch.First + stretch.Frames;
    }
    EXPECT_GT(heard[0].Frames, 0u);
    const auto buffer = static_cast<uint64_t>(report.BufferSize);
    EXPECT_LE(end, report.OutputFramesWritten);
    EXPECT_GE(end + 4 * buffer, report.OutputFramesWritten) << "only the halves the last stop cut: " << Describe(heard);

    if (duplex) {
        // What the device sent reached the host's inputs in the device's order, up to the sleep
        // and again from the wake (the device's frames while the pins stood still were never
        // read), no half of old data or of another channel between.
        const uint32_t channels = host.InputChannels();
        ASSERT_GT(channels, 0u);
        const std::vector<uint32_t> input = host.InputFrames();
        const std::vector<CaptureStretch> captured = CaptureStretches(input, channels, sent.SubslotBytes);
        EXPECT_TRUE(InDeviceOrder(captured)) << Describe(captured);
        EXPECT_GT(CapturedFrames(captured), inputBefore / channels) << "the inputs after the wake: " << Describe(captured);
    }
    if (!other.empty()) {
        EXPECT_EQ(Machine->ReceivedFrames(other), 0u) << "the other device received nothing";
        EXPECT_TRUE(Machine->IsStarted(other));
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ScenarioAsioPowerTest,
                         ::testing::Values(AsioPowerCase{"OutputsOnly", false, false}, AsioPowerCase{"Duplex", true, false},
                                           AsioPowerCase{"OnTheSecondOfTwoDevices", true, true}),
                         [](const ::testing::TestParamInfo<AsioPowerCase>& info) { return std::string(info.param.name); });

// A host streaming DSD: back at full power the driver sends the device its DSD mode again (a
// device may forget it while it is off), and the stream goes on in DSD without a reset.
TEST_F(ScenarioPowerTest, ADsdStreamGoesOnInDsdAfterTheWake)
{
    const std::wstring device = PlugDefault();
    asiohost::SessionOptions options = HostOptions(1.2);
    options.DsdFormat = true;
    options.SampleRate = kDsdRate;
    HostRun host(options);
    ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams: " << asiohost::ReportJson(host.Wait());
    ASSERT_EQ(Machine->RenderVendorMode(device), kDsdMode);

    ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
    const uint64_t asleep = host.Switches();
    const size_t modesBefore = Machine->RenderVendorModeRequests(device).size();
    Pause(100);
    ASSERT_EQ(Machine->Resume(), kStatusSuccess);
    const std::vector<uint16_t> modes = Machine->RenderVendorModeRequests(device);
    ASSERT_GT(modes.size(), modesBefore) << "a mode request at the wake";
    EXPECT_EQ(modes[modesBefore], kDsdMode) << "the mode the device had";
    Machine->ClearReceived(device);
    EXPECT_TRUE(host.WaitForSwitches(asleep + 10)) << "the stream runs again after the wake";
    EXPECT_EQ(Machine->RenderVendorMode(device), kDsdMode);
    EXPECT_GT(Machine->HeardFrames(device), 0u) << "the device hears the stream again";
    EXPECT_EQ(Machine->RenderRate(device), kDsdRate / 32) << "at the rate that carries it";
    const asiohost::SessionReport& report = host.Wait();
    EXPECT_EQ(report.StartResult, ASE_OK);
    EXPECT_EQ(report.ResetRequests, 0u);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(host.SignalStarts(), 1u);
}

// The device is pulled out while the machine sleeps: the wake finds no device to start the
// stream on and asks the host for a reset, once; the host ends its session and the removal
// completes with nothing of the driver left.
TEST_F(ScenarioPowerTest, ADeviceUnpluggedDuringTheSleepMakesTheWakeAskForAReset)
{
    const std::wstring device = PlugDefault();
    HostRun host(HostOptions(0.8));
    ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams";
    ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
    const uint64_t asleep = host.Switches();
    ASSERT_TRUE(Unplug(device, false));
    ASSERT_EQ(Machine->Resume(), kStatusSuccess);
    const asiohost::SessionReport& report = host.Wait();
    EXPECT_EQ(report.Switches, asleep) << "nothing streamed after the sleep";
    EXPECT_EQ(report.ResetRequests, 1u);
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.DisposeResult, ASE_OK);
    EXPECT_EQ(report.FinalRefCount, 0u);
    EXPECT_FALSE(DriverBusy());
    EXPECT_TRUE(Machine->WaitForRemoval(device));
    EXPECT_FALSE(Machine->DriverLoaded());
    ExpectNoDriverPool();
}

// The same while the Windows audio engine plays and captures: both streams end with the device,
// what came before is intact and in order, and nothing of the driver is left.
TEST_F(ScenarioPowerTest, ADeviceUnpluggedDuringTheSleepEndsTheEnginesStreams)
{
    const std::wstring device = PlugDefault();
    const uint32_t rate = FilterDefaultRate(Machine->WaveLink(device));
    ASSERT_NE(rate, 0u);
    {
        CaptureRun capture(Machine->WaveLink(device), rate);
        ASSERT_TRUE(capture.WaitForFrames(rate / 10)) << "the engine captures";
        const DeviceFormat sent = Machine->CaptureFormat(device);
        std::unique_ptr<EngineRun> engine = Play(device, rate, 2.0);
        ASSERT_TRUE(engine->WaitForFrames(rate / 4)) << "the engine plays";
        ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
        ASSERT_TRUE(Unplug(device, false));
        ASSERT_EQ(Machine->Resume(), kStatusSuccess);
        engine->Stop();
        capture.Stop();
        const EngineResult& result = engine->Wait();
        ASSERT_EQ(result.OpenError, 0u);
        EXPECT_FALSE(result.Drained) << "nothing plays the rest";
        const std::vector<ReceivedRun> runs = Machine->Received(device);
        ASSERT_EQ(runs.size(), 1u);
        const std::vector<SignalStretch> heard =
            SignalStretches(runs[0], result.Format.channels, result.Format.bitsPerSample / 8u);
        ASSERT_EQ(heard.size(), 1u) << Describe(heard);
        EXPECT_EQ(heard[0].First, 0u);
        EXPECT_TRUE(heard[0].Intact) << Describe(heard);
        const CaptureResult& captured = capture.Wait();
        ASSERT_EQ(captured.OpenError, 0u);
        const std::vector<CaptureStretch> stretches = CaptureStretches(
            LeftJustified(captured.Bytes, captured.Format.bitsPerSample / 8u), captured.Format.channels, sent.SubslotBytes);
        EXPECT_TRUE(InDeviceOrder(stretches)) << Describe(stretches);
        EXPECT_GT(CapturedFrames(stretches), 0u);
    }
    EXPECT_TRUE(Machine->WaitForRemoval(device));
    EXPECT_FALSE(Machine->DriverLoaded());
    ExpectNoDriverPool();
    // Plugged in again, it plays.
    ASSERT_EQ(Plug("uac2-dac"), device);
    ExpectTheEnginePlays(device, rate, 0.2);
}

}  // namespace
}  // namespace scenario
