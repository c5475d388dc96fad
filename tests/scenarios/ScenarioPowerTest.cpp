// The machine sleeps and wakes while the device plays: the PnP manager's system and device power
// requests reach the driver through PortCls, and WM_POWERBROADCAST reaches the ASIO driver's
// hidden window. The Windows audio engine's stream carries on across the sleep without losing a
// byte; an ASIO stream is stopped for the sleep and started again on the wake without a reset
// request, the host's signal going on where the device left it.
#include "ScenarioExtras.h"
#include "ScenarioFixture.h"

#include <chrono>

namespace scenario {
namespace {

constexpr int32_t kStatusSuccess = 0;

// Host time with the machine on its paced clock (a little more than half as much machine time).
void Pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using ScenarioPowerTest = ScenarioFixture;

TEST_F(ScenarioPowerTest, WindowsAudioPlaysOnAcrossSleepAndWake)
{
    const std::wstring device = PlugDefault();
    const uint32_t rate = FilterDefaultRate(Machine->WaveLink(device));
    ASSERT_NE(rate, 0u);
    std::unique_ptr<EngineRun> engine = Play(device, rate, 1.0);
    ASSERT_TRUE(engine->WaitForFrames(rate / 4)) << "the engine plays";
    ASSERT_EQ(Machine->Suspend(), kStatusSuccess);
    Pause(100);
    ASSERT_EQ(Machine->Resume(), kStatusSuccess);
    const EngineResult& result = engine->Wait();
    ASSERT_EQ(result.OpenError, 0u);
    EXPECT_TRUE(result.Drained) << "the stream plays to its end";
    EXPECT_EQ(result.Counters.errors, 0u);
    ExpectIntact(CheckEngineStream(device, result));
    EXPECT_EQ(Machine->Received(device).size(), 1u) << "one format throughout";

    // The device starts the next stream as any other.
    ExpectTheEnginePlays(device, rate, 0.2);
}

TEST_F(ScenarioPowerTest, AnAsioStreamStopsForTheSleepAndGoesOnAfterTheWake)
{
    const std::wstring device = PlugDefault();
    asiohost::SessionOptions options = HostOptions(1.2);
    HostRun host(options);
    ASSERT_TRUE(host.WaitForSwitches(10)) << "the host streams";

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

    // The device heard the signal from its first frame to the sleep, then on from a little later
    // (the halves the stop dropped) to the end, every stretch intact and in order. Stretches of
    // silence may come between (the restart begins with one queued half, so a loaded host can
    // be late for the next), never a frame of the signal twice or out of its place.
    const std::vector<ReceivedRun> runs = Machine->Received(device);
    ASSERT_EQ(runs.size(), 1u);
    const auto outputs = static_cast<uint32_t>(report.Outputs);
    const std::vector<SignalStretch> heard = SignalStretches(runs[0], outputs);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].First, 0u) << Describe(heard);
    const auto buffer = static_cast<uint64_t>(report.BufferSize);
    uint64_t end = 0;
    uint64_t skipped = 0;
    for (const SignalStretch& stretch : heard) {
        EXPECT_TRUE(stretch.Intact) << Describe(heard);
        EXPECT_GE(stretch.First, end) << Describe(heard);
        skipped += stretch.First - end;
        end = stretch.First + stretch.Frames;
    }
    EXPECT_LE(skipped, 4 * buffer) << "at most what the kernel held was dropped: " << Describe(heard);
    EXPECT_LE(end, report.OutputFramesWritten);
    EXPECT_GE(end + 4 * buffer, report.OutputFramesWritten) << Describe(heard);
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

}  // namespace
}  // namespace scenario
