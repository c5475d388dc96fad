// The device pulled out while the Windows audio engine plays and captures, while an ASIO host
// streams its outputs and inputs and in the middle of a rate change: what reached the device
// before is intact, what the device sent before reached the engine or the host in its order, the
// programs end cleanly, the removal completes with nothing of the driver's pool left, and the
// device plugged back in starts again at the rate stored for it.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

namespace scenario {
namespace {

constexpr uint32_t kStoredRate = 96000;

class ScenarioUnplugTest : public ScenarioFixture {
protected:
    // The device at a rate of its own: the panel sets it, the driver keeps it in the endpoint
    // store.
    std::wstring PlugAtStoredRate()
    {
        const std::wstring device = PlugDefault();
        if (!OpenPanel()) return device;
        std::string error;
        EXPECT_TRUE(Panel().PickRate(kStoredRate, &error)) << error;
        ClosePanel();
        EXPECT_EQ(StoredRate(device), kStoredRate);
        EXPECT_EQ(FilterDefaultRate(Machine->WaveLink(device)), kStoredRate);
        return device;
    }

    // The device gone and nothing of the driver left.
    void ExpectRemoved(const std::wstring& device)
    {
        EXPECT_TRUE(Machine->WaitForRemoval(device)) << "the removal completes once every program let go";
        EXPECT_FALSE(Machine->DriverLoaded()) << "the driver unloads after its only device";
        ExpectNoDriverPool();
    }

    // Plugged in again: the same device node, its filter and the device at the stored rate, and
    // the Windows audio engine plays through it intact.
    void ExpectPlugsBackAt(const std::wstring& device, uint32_t rate)
    {
        ASSERT_EQ(Plug("uac2-dac"), device) << "the same device comes back under its instance id";
        EXPECT_EQ(StoredRate(device), rate);
        EXPECT_EQ(FilterDefaultRate(Machine->WaveLink(device)), rate);
        ExpectTheEnginePlays(device, rate);
    }

    // What the device heard of a stream cut off by the removal: the signal from its first frame,
    // intact, ending where the device went.
    // What the capture road delivered of a stream cut off by the removal: the device's frames in
    // its order, nothing twice or changed, up to where the device went; the engine ended its
    // capture cleanly.
    static void ExpectCapturedPrefix(const CaptureResult& captured, const DeviceFormat& sent, uint64_t atUnplug)
    {
        ASSERT_EQ(captured.OpenError, 0u);
        ASSERT_EQ(captured.StartError, 0u);
        const std::vector<CaptureStretch> heard = CaptureStretches(
            LeftJustified(captured.Bytes, captured.Format.bitsPerSample / 8u), captured.Format.channels, sent.SubslotBytes);
        const uint64_t frames = captured.Bytes.size() / captured.Format.BlockAlign();
        EXPECT_TRUE(InDeviceOrder(heard)) << Describe(heard);
        EXPECT_GT(CapturedFrames(heard), 0u);
        EXPECT_GE(frames, atUnplug);
    }

    static void ExpectIntactPrefix(const ReceivedRun& run, uint32_t channels, uint32_t signalBytes, uint64_t written)
    {
        const std::vector<SignalStretch> heard = SignalStretches(run, channels, signalBytes);
        ASSERT_EQ(heard.size(), 1u) << Describe(heard);
        EXPECT_EQ(heard[0].First, 0u) << Describe(heard);
        EXPECT_TRUE(heard[0].Intact) << Describe(heard);
        EXPECT_GT(heard[0].Frames, 0u);
        EXPECT_LE(heard[0].Frames, written);
    }
};

TEST_F(ScenarioUnplugTest, DuringWindowsAudioPlayback)
{
    const std::wstring device = PlugAtStoredRate();
    {
        CaptureRun capture(Machine->WaveLink(device), kStoredRate);
        ASSERT_TRUE(capture.WaitForFrames(kStoredRate / 10)) << "the engine captures";
        const DeviceFormat sent = Machine->CaptureFormat(device);
        std::unique_ptr<EngineRun> engine = Play(device, kStoredRate, 2.0);
        ASSERT_TRUE(engine->WaitForFrames(kStoredRate / 4)) << "the engine plays";
        ASSERT_TRUE(Unplug(device, false));
        const uint64_t capturedAtUnplug = capture.Frames();
        engine->Stop();
        capture.Stop();
        ExpectCapturedPrefix(capture.Wait(), sent, capturedAtUnplug);
        const EngineResult& result = engine->Wait();
        ASSERT_EQ(result.OpenError, 0u);
        EXPECT_FALSE(result.Drained) << "nothing plays the rest";
        const std::vector<ReceivedRun> runs = Machine->Received(device);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].Format.Rate, kStoredRate);
        ExpectIntactPrefix(runs[0], result.Format.channels, result.Format.bitsPerSample / 8u, result.FramesPlayed);
    }
    ExpectRemoved(device);
    ExpectPlugsBackAt(device, kStoredRate);
}

TEST_F(ScenarioUnplugTest, DuringAsioStreaming)
{
    const std::wstring device = PlugAtStoredRate();
    Machine->ClearReceived(device);
    {
        asiohost::SessionOptions options = HostOptions(1.5);
        options.MaxInputs = -1;
        HostRun host(options);
        ASSERT_TRUE(host.WaitForSwitches(20)) << "the host streams";
        const DeviceFormat sent = Machine->CaptureFormat(device);
        ASSERT_TRUE(Unplug(device, false));
        const uint64_t gone = host.Switches();
        const asiohost::SessionReport& report = host.Wait();
        // The halves already on their way may still switch once; a gone device asks for no more.
        EXPECT_LE(report.Switches, gone + 1);
        EXPECT_EQ(report.SampleRate, kStoredRate) << "the host ran at the stored rate";
        EXPECT_EQ(report.StartResult, ASE_OK);
        // The driver tells the host its device went: a reset request at the next wake-up and
        // one a second after (the host streams on for a little more than a second).
        EXPECT_GE(report.ResetRequests, 1u);
        EXPECT_LE(report.ResetRequests, 2u);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_EQ(report.DisposeResult, ASE_OK);
        EXPECT_EQ(report.FinalRefCount, 0u) << "the host releases the driver";
        EXPECT_EQ(report.CallbacksAfterStop, 0u);
        const std::vector<ReceivedRun> runs = Machine->Received(device);
        ASSERT_EQ(runs.size(), 1u);
        ExpectIntactPrefix(runs[0], static_cast<uint32_t>(report.Outputs), 4, report.OutputFramesWritten);
        EXPECT_FALSE(DriverBusy()) << "the driver no longer counts as streaming";
        // The inputs: what the device sent up to its end, in its order; a switch after that
        // hands over no old half again.
        const uint32_t channels = host.InputChannels();
        ASSERT_GT(channels, 0u);
        const std::vector<uint32_t> input = host.InputFrames();
        const std::vector<CaptureStretch> captured = CaptureStretches(input, channels, sent.SubslotBytes);
        EXPECT_TRUE(InDeviceOrder(captured)) << Describe(captured);
        EXPECT_GT(CapturedFrames(captured), 0u);
    }
    ExpectRemoved(device);
    ExpectPlugsBackAt(device, kStoredRate);
    // The ASIO driver streams to the device that came back.
    Machine->ClearReceived(device);
    ExpectAHostStreams(device, kStoredRate);
}

// The panel changes the rate while a host streams, and the device goes at the moment the
// driver withdraws its filter for the change: the change ends, the host hears of the device's
// end, nothing of the old or of a new filter stays, and the device comes back at the rate the
// change stored.
TEST_F(ScenarioUnplugTest, DuringARateChange)
{
    const std::wstring device = PlugDefault();
    const uint32_t before = FilterDefaultRate(Machine->WaveLink(device));
    ASSERT_NE(before, kStoredRate);
    ASSERT_TRUE(OpenPanel());
    {
        HostRun host(HostOptions(1.5));
        ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams";
        {
            UnplugOnWithdrawal unplug(*Machine, device);
            std::string error;
            Panel().PickRate(kStoredRate, &error);
            EXPECT_TRUE(unplug.Fired()) << "the rate change withdrew the filter";
        }
        const asiohost::SessionReport& report = host.Wait();
        EXPECT_GE(report.ResetRequests, 1u);
        EXPECT_EQ(report.StopResult, ASE_OK);
        EXPECT_EQ(report.DisposeResult, ASE_OK);
        EXPECT_EQ(report.FinalRefCount, 0u);
        const std::vector<ReceivedRun> runs = Machine->Received(device);
        ASSERT_FALSE(runs.empty());
        ExpectIntactPrefix(runs[0], static_cast<uint32_t>(report.Outputs), 4, report.OutputFramesWritten);
    }
    EXPECT_TRUE(Panel().Settle());
    EXPECT_TRUE(Panel().Read().Rows.empty()) << "the panel lists no device";
    ClosePanel();
    EXPECT_TRUE(Machine->WaveLink(device).empty()) << "no filter of the gone device is left";
    ExpectRemoved(device);
    ExpectPlugsBackAt(device, kStoredRate);
}

}  // namespace
}  // namespace scenario
