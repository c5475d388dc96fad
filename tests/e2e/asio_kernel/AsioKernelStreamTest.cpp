// The low-latency road on the default built-in device: a client in a user process of its own
// maps the shared ASIO blocks through the private property set, hands over its switch event,
// runs the pins and serves every switch as the ASIO driver does. Render only and duplex: every
// half the client writes reaches the device's OUT endpoint once, in order and intact, one
// period after it was written; the switch counter never shows a missed switch once streaming;
// the capture halves carry the device's IN signal without a gap. Pulling the device out while
// streaming reports the device-gone status in the block and wakes the client; after close no
// view of the block is left in the process, and after the removal nothing of the driver's pool.
#include "DriverFixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "PlayAsio.h"
#include "PlayDevice.h"
#include "client/AsioKernelClient.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"
#include "sim/process/UserMappings.h"
#include "sim/usb/audio/StreamAttach.h"
#include "sim/usb/audio/StreamSource.h"

namespace e2etest {
namespace {

using tessivo_client::AsioKernelClient;
using tessivo_client::AsioKernelSetup;
using tessivo_client::AsioSwitch;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kHalf = 256;                  // samples per channel per half
constexpr uint64_t kSignalHalves = 120;          // 0.64 s of signal
// Switches before the stream counts as steady: the first switch follows the priming signal.
constexpr uint64_t kSteadyAfter = 4;

// What one streaming run saw.
struct RunResult {
    tessivo_client::AsioKernelCounters Counters;
    uint64_t SteadyMissed = 0;          // switches after the start that found SwitchCount above 1
    uint64_t HandedUnconsumed = 0;      // a half handed to the client that still held samples
    uint64_t OtherHalfConsumedEarly = 0;   // the half written one switch ago was gone already
    uint64_t CaptureGaps = 0;           // captured frames that do not follow their predecessor
    uint64_t CapturedFrames = 0;
    size_t ViewsAfterClose = 0;
    tessivo_sim::PcmAudio Written;
};

class AsioKernelStreamTest : public DriverFixture {
protected:
    void SetUp() override
    {
        DriverFixture::SetUp();
        // The paced clock: a loaded host (a sanitizer build, a parallel test run) slows the
        // machine down instead of making its USB frames late, so what is checked is the road and
        // not the host's scheduling.
        sim::MachineClock::Instance().SetPaced(1.0);
        sim::UserMappings::ResetForTest();
        model_ = sim::usb::audio::CreateAudioDevice(sim::usb::audio::kDefaultAudioDevice);
        ASSERT_NE(model_, nullptr);
        parts_ = sim::usb::audio::AttachStreaming(*model_);
        ASSERT_NE(parts_.Render, nullptr);
        recorder_ = std::make_unique<tessivo_sim::OutRecorder>(*parts_.Render);
        node_ = Plug(model_);
        ASSERT_EQ(node_->State(), sim::pnp::NodeState::Started);
        link_ = WaveLink(node_);
        ASSERT_FALSE(link_.empty());
    }

    void TearDown() override
    {
        if (node_) {
            Manager->Unplug(node_);
            EXPECT_TRUE(Manager->WaitForRemoval(node_));
        }
        recorder_.reset();
        EXPECT_EQ(sim::UserMappings::RemovedAtProcessEnd(), 0u) << "a view was left for the process end to remove";
        sim::MachineClock::Instance().SetRealTime();
        DriverFixture::TearDown();
    }

    uint64_t Heard() { return recorder_->HeardFrames(); }

    std::optional<tessivo_sim::AsioCheck> Check(const tessivo_sim::PcmAudio& written)
    {
        return tessivo_sim::CheckAsioReceived(written, recorder_->Format(), recorder_->Received());
    }

    static AsioKernelSetup Setup(bool duplex)
    {
        AsioKernelSetup s;
        s.Render = true;
        s.Capture = duplex;
        s.Rate = kRate;
        s.BufferSamples = 2 * kHalf;
        s.SampleType = tessivo_client::kAsioInt32LSB;
        return s;
    }

    // Opens the client: the driver answers every step of the open.
    static void Open(AsioKernelClient& client, const AsioKernelSetup& setup)
    {
        const uint32_t error = client.Open(setup);
        ASSERT_EQ(error, 0u) << client.FailedStep();
    }

    // The map and the status words right after the buffers and the event were handed over.
    static void ExpectFreshBlock(const sim::Process& process, const AsioKernelClient& client,
                                 const tessivo_client::AsioPinSetup& pin)
    {
        ASSERT_EQ(pin.Map.size(), pin.Channels);
        const uint32_t halfBytes = kHalf * 4;
        for (uint32_t c = 0; c < pin.Map.size(); ++c) {
            const tessivo_client::AsioMapEntry& e = pin.Map[c];
            EXPECT_EQ(e.DeviceChannelIndex, c);
            EXPECT_EQ(e.SampleType, tessivo_client::kAsioInt32LSB);
            EXPECT_EQ(e.HalfSamples, kHalf);
            // Channel after channel, half 1 right behind half 0, behind the 16 status bytes.
            EXPECT_EQ(e.UserHalf0, pin.StatusAddress + 16 + c * 2 * halfBytes);
            EXPECT_EQ(e.UserHalf1, e.UserHalf0 + halfBytes);
        }
        EXPECT_TRUE(sim::UserMappings::IsLiveView(process, reinterpret_cast<const void*>(uintptr_t(pin.StatusAddress)),
                                                  16 + pin.Channels * 2 * halfBytes));
        const tessivo_client::AsioStatus s = &pin == &client.Render() ? client.RenderStatus() : client.CaptureStatus();
        EXPECT_EQ(s.CurrentHalf, 1u);
        EXPECT_EQ(s.SwitchCount, 1u);
        EXPECT_EQ(s.DeviceStatus, 0u);
    }

    // Runs the pins and hands every switch to `onSwitch` (which fills the render half) until the
    // device has heard the whole signal and four halves more, or three waits timed out; then
    // stops, closes and records in *r what the run saw, with the views left in the process.
    void StreamUntilHeard(const sim::Process& process, AsioKernelClient& client,
                          const tessivo_sim::AsioSignalWriter& writer,
                          const std::function<void(const AsioSwitch&)>& onSwitch, RunResult* r)
    {
        ASSERT_EQ(client.Run(), 0u) << client.FailedStep();
        uint64_t timeouts = 0;
        while (timeouts < 3 && client.Counters().Switches < kSignalHalves * 4) {
            const AsioKernelClient::Wake wake = client.WaitSwitch(1000, [&](const AsioSwitch& s) {
                if (s.Index >= kSteadyAfter && s.Status.SwitchCount > 1) ++r->SteadyMissed;
                onSwitch(s);
            });
            ASSERT_NE(wake, AsioKernelClient::Wake::DeviceGone);
            if (wake == AsioKernelClient::Wake::Timeout) ++timeouts;
            if (writer.SignalDone() && Heard() >= writer.SignalFrames() + 4 * kHalf) break;
        }
        r->Counters = client.Counters();
        r->Written = writer.Written();
        EXPECT_EQ(client.Stop(), 0u);
        client.Close();
        r->ViewsAfterClose = sim::UserMappings::LiveViews(process);
    }

    // What every steady run must show: no timeout, no refused start report, no half handed
    // twice, no missed switch once streaming, no view left after close.
    static void ExpectSteadyRun(const RunResult& r)
    {
        EXPECT_EQ(r.Counters.Timeouts, 0u);
        EXPECT_EQ(r.Counters.StartErrors, 0u);
        EXPECT_EQ(r.Counters.RepeatedHalves, 0u);
        EXPECT_EQ(r.SteadyMissed, 0u);
        EXPECT_EQ(r.ViewsAfterClose, 0u);
    }

    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model_;
    sim::usb::audio::StreamingParts parts_;
    sim::pnp::NodePtr node_;
    std::wstring link_;
    std::unique_ptr<tessivo_sim::OutRecorder> recorder_;
};

TEST_F(AsioKernelStreamTest, RenderOnlyEveryHalfReachesTheDeviceOnceInOrderOnePeriodLate)
{
    testsupport::TestProcess process(L"asiohost.exe");
    RunResult r;
    process.Run([&] {
        AsioKernelClient client(link_);
        Open(client, Setup(false));
        if (HasFatalFailure()) return;
        ExpectFreshBlock(process.Process(), client, client.Render());
        const uint32_t channels = client.Render().Channels;
        tessivo_sim::AsioSignalWriter writer(kRate, channels, kHalf, kSignalHalves * kHalf);
        std::vector<std::vector<uint8_t>> last(channels);   // what each channel's last half got
        StreamUntilHeard(process.Process(), client, writer, [&](const AsioSwitch& s) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint8_t* handed = client.RenderHalf(c, s.Half);
                const uint8_t* other = client.RenderHalf(c, 1 - s.Half);
                // The kernel zeroes what it took: the half handed over was taken, the one
                // written a switch ago is still waiting for the next service.
                if (std::any_of(handed, handed + kHalf * 4, [](uint8_t b) { return b != 0; })) ++r.HandedUnconsumed;
                if (!last[c].empty() && std::memcmp(other, last[c].data(), last[c].size()) != 0)
                    ++r.OtherHalfConsumedEarly;
            }
            writer.Fill(client, s.Half);
            for (uint32_t c = 0; c < channels; ++c)
                last[c].assign(client.RenderHalf(c, s.Half), client.RenderHalf(c, s.Half) + kHalf * 4);
        }, &r);
    });
    process.Terminate(0);
    if (HasFatalFailure()) return;

    ExpectSteadyRun(r);
    EXPECT_EQ(r.HandedUnconsumed, 0u);
    EXPECT_EQ(r.OtherHalfConsumedEarly, 0u);
    const std::optional<tessivo_sim::AsioCheck> check = Check(r.Written);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->TrailingFrames, 0u);
    // The device hears every half the client wrote, in order.
    EXPECT_TRUE(check->Check.Equal) << check->Check.MatchedFrames << " of " << check->Check.ReferenceFrames
                                    << " frames intact, after " << check->Check.LeadingFrames
                                    << " frames of silence; the first sound is signal frame "
                                    << check->FirstHeardSignalFrame.value_or(0xFFFF) << " (modulo 4096)";
    // Before the first half: the priming half and the half the kernel took while the client
    // filled its first one, both silent; the device itself may hear some silence before them.
    EXPECT_GE(check->Check.LeadingFrames, 2 * kHalf);
}

TEST_F(AsioKernelStreamTest, DuplexRenderHalvesReachTheDeviceAndCaptureHalvesCarryTheInSignal)
{
    ASSERT_NE(parts_.Capture, nullptr);
    testsupport::TestProcess process(L"asiohost.exe");
    RunResult r;
    process.Run([&] {
        AsioKernelClient client(link_);
        Open(client, Setup(true));
        if (HasFatalFailure()) return;
        ExpectFreshBlock(process.Process(), client, client.Render());
        ExpectFreshBlock(process.Process(), client, client.Capture());
        const uint32_t channels = client.Render().Channels;
        const uint32_t inChannels = client.Capture().Channels;
        const uint32_t inBytes = client.Capture().ContainerBytes;
        const uint64_t modulus = sim::usb::audio::StreamSource::FrameCounterModulus(inBytes);
        tessivo_sim::AsioSignalWriter writer(kRate, channels, kHalf, kSignalHalves * kHalf);
        bool started = false;
        uint64_t expected = 0;
        StreamUntilHeard(process.Process(), client, writer, [&](const AsioSwitch& s) {
            // The half just captured: every sample names its channel and its frame, and frames
            // follow each other across halves.
            for (uint32_t i = 0; i < kHalf; ++i) {
                uint32_t frame[16] = {};
                bool silent = true;
                for (uint32_t c = 0; c < inChannels && c < 16; ++c) {
                    uint32_t v = 0;
                    std::memcpy(&v, client.CaptureHalf(c, s.Half) + i * 4, 4);
                    frame[c] = v >> (32 - 8 * inBytes);
                    silent = silent && frame[c] == 0;
                }
                if (!started && silent) continue;
                const uint64_t n = sim::usb::audio::StreamSource::FrameOf(frame[0], inBytes);
                if (started && n != expected) ++r.CaptureGaps;
                for (uint32_t c = 0; c < inChannels && c < 16; ++c)
                    if (sim::usb::audio::StreamSource::ChannelOf(frame[c], inBytes) != c) ++r.CaptureGaps;
                started = true;
                expected = (n + 1) % modulus;
                ++r.CapturedFrames;
            }
            writer.Fill(client, s.Half);
        }, &r);
    });
    process.Terminate(0);
    if (HasFatalFailure()) return;

    ExpectSteadyRun(r);
    EXPECT_GT(r.CapturedFrames, kSignalHalves * kHalf / 2);
    EXPECT_EQ(r.CaptureGaps, 0u);
    const std::optional<tessivo_sim::AsioCheck> check = Check(r.Written);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->TrailingFrames, 0u);
    // Every half the client wrote in time reaches the device, none replaced by silence.
    EXPECT_TRUE(check->Check.Equal) << check->Check.MatchedFrames << " of " << check->Check.ReferenceFrames
                                    << " frames intact, after " << check->Check.LeadingFrames
                                    << " frames of silence; at the first difference the device has "
                                    << (check->MismatchSignalFrame
                                            ? "signal frame " + std::to_string(*check->MismatchSignalFrame)
                                            : std::string("silence"));
}

TEST_F(AsioKernelStreamTest, UnplugMidStreamReportsTheDeviceGoneInTheBlockAndWakesTheClient)
{
    testsupport::TestProcess process(L"asiohost.exe");
    uint32_t status = 0;
    bool wokeGone = false;
    bool onEvent = false;
    size_t viewsAfterClose = 1;
    process.Run([&] {
        AsioKernelClient client(link_);
        Open(client, Setup(false));
        if (HasFatalFailure()) return;
        tessivo_sim::AsioSignalWriter writer(kRate, client.Render().Channels, kHalf, kSignalHalves * kHalf);
        ASSERT_EQ(client.Run(), 0u) << client.FailedStep();
        for (uint64_t i = 0; i < 20 && client.Counters().Timeouts == 0; ++i)
            client.WaitSwitch(1000, [&](const AsioSwitch& s) { writer.Fill(client, s.Half); });
        ASSERT_EQ(client.Counters().Timeouts, 0u);
        Manager->Unplug(node_);
        // The next wake-ups: the event is set once the transfers fail, and the block says why.
        for (int i = 0; i < 10 && !wokeGone; ++i) {
            wokeGone = client.WaitSwitch(1000, [&](const AsioSwitch& s) { writer.Fill(client, s.Half); }) ==
                       AsioKernelClient::Wake::DeviceGone;
        }
        status = client.RenderStatus().DeviceStatus;
        onEvent = client.Counters().GoneOnEvent;
        client.Stop();
        client.Close();
        viewsAfterClose = sim::UserMappings::LiveViews(process.Process());
    });
    process.Terminate(0);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wokeGone);
    EXPECT_TRUE(status == (uint32_t)STATUS_DEVICE_NOT_CONNECTED || status == (uint32_t)STATUS_NO_SUCH_DEVICE ||
                status == (uint32_t)STATUS_DELETE_PENDING)
        << std::hex << status;
    EXPECT_EQ(viewsAfterClose, 0u);
    ASSERT_TRUE(Manager->WaitForRemoval(node_));
    node_.reset();
    EXPECT_EQ(Outstanding("USBA"), 0u) << sim::PoolAccounting::Instance().Report();
    // The event woke the client for it: it did not wait for its timeout to find the status.
    EXPECT_TRUE(onEvent);
}

}  // namespace
}  // namespace e2etest
