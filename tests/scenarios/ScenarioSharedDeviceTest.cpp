// The Windows audio engine and an ASIO host want one direction of the device together. The
// driver runs one stream per direction: the second program to open the render (or capture) pin
// is refused, cleanly, the first plays (or captures) on intact, a host that wants only the free
// direction streams beside it, and once the first has ended the second program's road works.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

namespace scenario {
namespace {

class ScenarioSharedDeviceTest : public ScenarioFixture {
protected:
    void SetUp() override
    {
        ScenarioFixture::SetUp();
        device = PlugDefault();
        rate = FilterDefaultRate(Machine->WaveLink(device));
        ASSERT_NE(rate, 0u);
    }

    // A duplex host session after the engine has ended: the device hears it intact and the host
    // hears the device.
    void ExpectADuplexHostStreams()
    {
        Machine->ClearReceived(device);
        asiohost::SessionOptions options = HostOptions(0.3);
        options.MaxInputs = -1;
        HostRun host(options);
        const asiohost::SessionReport& report = host.Wait();
        ASSERT_EQ(report.StartResult, ASE_OK) << report.ErrorMessage;
        EXPECT_GT(report.InputHalvesChecked, 0u);
        EXPECT_LT(report.InputHalvesSilent, report.InputHalvesChecked);
        ExpectIntact(CheckHostStream(device, report));
    }

    std::wstring device;
    uint32_t rate = 0;
};

TEST_F(ScenarioSharedDeviceTest, AnAsioHostStartingWhileWindowsAudioPlaysIsRefused)
{
    std::unique_ptr<EngineRun> engine = Play(device, rate, 1.0);
    ASSERT_TRUE(engine->WaitForFrames(rate / 4)) << "the engine plays";
    {
        // Inputs too: the capture pin the driver opens first must not stay behind when the
        // render pin is refused.
        asiohost::SessionOptions options = HostOptions(0.3);
        options.MaxInputs = -1;
        HostRun host(options);
        const asiohost::SessionReport& report = host.Wait();
        EXPECT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
        EXPECT_GT(report.Inputs, 0);
        EXPECT_NE(report.CreateBuffersResult, ASE_OK) << "the render pin is taken";
        EXPECT_NE(report.StartResult, ASE_OK);
        EXPECT_EQ(report.Switches, 0u);
        EXPECT_EQ(report.FinalRefCount, 0u) << "the host releases the driver";
        EXPECT_FALSE(DriverBusy());
    }
    const EngineResult& result = engine->Wait();
    ASSERT_EQ(result.OpenError, 0u);
    EXPECT_TRUE(result.Drained);
    EXPECT_EQ(result.Counters.errors, 0u);
    EXPECT_EQ(Machine->Received(device).size(), 1u) << "the device kept its format";
    ExpectIntact(CheckEngineStream(device, result));
    ExpectADuplexHostStreams();
}

TEST_F(ScenarioSharedDeviceTest, WindowsAudioStartingWhileAnAsioHostStreamsIsRefused)
{
    HostRun host(HostOptions(0.8));
    ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams";
    {
        // Not the fixture's Play: what the device received from the host is kept.
        EngineRun engine(Machine->WaveLink(device), rate, 0.3);
        const EngineResult& result = engine.Wait();
        EXPECT_NE(result.OpenError, 0u) << "the render pin is taken";
        EXPECT_EQ(result.FramesPlayed, 0u);
    }
    const asiohost::SessionReport& report = host.Wait();
    ASSERT_EQ(report.StartResult, ASE_OK) << report.ErrorMessage;
    EXPECT_EQ(report.StopResult, ASE_OK);
    EXPECT_EQ(report.ResetRequests, 0u);
    EXPECT_EQ(report.MissedSwitches, 0u);
    EXPECT_EQ(Machine->Received(device).size(), 1u) << "the device kept its format";
    ExpectIntact(CheckHostStream(device, report));
    ExpectTheEnginePlays(device, rate);
}

// The engine captures: the capture direction is taken, the render one is free. A host with
// outputs only streams beside it; a host that wants the inputs too is refused; the engine's
// capture goes on in the device's order throughout.
TEST_F(ScenarioSharedDeviceTest, WhileWindowsAudioCapturesAHostPlaysButCannotCapture)
{
    CaptureRun capture(Machine->WaveLink(device), rate);
    ASSERT_TRUE(capture.WaitForFrames(rate / 10)) << "the engine captures";
    const DeviceFormat sent = Machine->CaptureFormat(device);
    {
        asiohost::SessionOptions options = HostOptions(0.3);
        options.MaxInputs = -1;
        HostRun host(options);
        const asiohost::SessionReport& report = host.Wait();
        EXPECT_EQ(report.InitResult, ASIOTrue) << report.ErrorMessage;
        EXPECT_NE(report.CreateBuffersResult, ASE_OK) << "the capture pin is taken";
        EXPECT_EQ(report.Switches, 0u);
        EXPECT_EQ(report.FinalRefCount, 0u);
        EXPECT_FALSE(DriverBusy());
    }
    {
        Machine->ClearReceived(device);
        HostRun host(HostOptions(0.3));
        const asiohost::SessionReport& report = host.Wait();
        ASSERT_EQ(report.StartResult, ASE_OK) << report.ErrorMessage;
        EXPECT_EQ(report.SampleRate, rate) << "at the rate the capture runs";
        ExpectIntact(CheckHostStream(device, report));
    }
    const uint64_t before = capture.Frames();
    EXPECT_TRUE(capture.WaitForFrames(before + rate / 10)) << "the engine still captures";
    capture.Stop();
    const CaptureResult& captured = capture.Wait();
    ASSERT_EQ(captured.OpenError, 0u);
    const std::vector<CaptureStretch> heard = CaptureStretches(
        LeftJustified(captured.Bytes, captured.Format.bitsPerSample / 8u), captured.Format.channels, sent.SubslotBytes);
    EXPECT_TRUE(InDeviceOrder(heard)) << Describe(heard);
    EXPECT_EQ(captured.Counters.errors, 0u);
    ExpectADuplexHostStreams();
}

}  // namespace
}  // namespace scenario
