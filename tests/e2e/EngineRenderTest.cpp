// The simulated audio engine in a user process plays through the driver's "Wave" filter on the
// default built-in device: the bytes it wrote reach the device's OUT endpoint in order and
// intact, across many wraps of the cyclic buffer; pause and resume lose nothing; capture
// brings the device's IN signal back.
#include "DriverFixture.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "sim/audio/AudioEngine.h"
#include "sim/kernel/Process.h"
#include "tests/support/TestProcess.h"
#include "sim/usb/audio/StreamAttach.h"
#include "sim/usb/audio/StreamSource.h"

namespace e2etest {
namespace {

using sim::audio::AudioEngine;
using sim::audio::EngineFormat;

// A per-channel ramp: sample n of channel c holds n * channels + c, little-endian, in the
// container's bytes. Any lost, repeated or reordered frame shows.
std::vector<uint8_t> Ramp(const EngineFormat& f, uint64_t frames)
{
    const uint32_t bytes = f.bitsPerSample / 8u;
    std::vector<uint8_t> out(frames * f.BlockAlign());
    size_t at = 0;
    for (uint64_t n = 0; n < frames; ++n) {
        for (uint32_t c = 0; c < f.channels; ++c) {
            uint64_t v = n * f.channels + c + 1;   // never all zero: silence is told apart
            for (uint32_t b = 0; b < bytes; ++b) out[at++] = (uint8_t)(v >> (8 * b));
        }
    }
    return out;
}

class EngineRenderTest : public DriverFixture {
protected:
    virtual std::string DeviceName() const { return std::string(sim::usb::audio::kDefaultAudioDevice); }

    void SetUp() override
    {
        DriverFixture::SetUp();
        // The paced clock: a loaded host slows the machine down instead of making its USB frames
        // late, so what is checked is the audio road and not the host's scheduling.
        sim::MachineClock::Instance().SetPaced(2.0);
        auto definition = sim::usb::audio::FindAudioDeviceDefinition(DeviceName());
        ASSERT_TRUE(definition.has_value());
        model_ = definition->Create();
        parts_ = sim::usb::audio::AttachStreaming(*model_);
        ASSERT_NE(parts_.Render, nullptr);
        parts_.Render->SetPayloadObserver([this](const sim::usb::audio::StreamFormat& f, const uint8_t* data,
                                                 uint32_t length) {
            std::lock_guard<std::mutex> guard(lock_);
            deviceChannels_ = f.Channels;
            deviceSubslot_ = f.SubslotBytes;
            received_.insert(received_.end(), data, data + length);
        });
        node_ = Plug(model_);
        ASSERT_EQ(node_->State(), sim::pnp::NodeState::Started);
        link_ = WaveLink(node_);
        ASSERT_FALSE(link_.empty());
    }

    void TearDown() override
    {
        if (node_) {
            Manager->Unplug(node_);
            Manager->WaitForRemoval(node_);
        }
        if (parts_.Render) parts_.Render->SetPayloadObserver({});
        sim::MachineClock::Instance().SetRealTime();
        DriverFixture::TearDown();
    }

    // What the device received after the silence before the stream's first frame.
    std::vector<uint8_t> Heard(uint32_t frameBytes)
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t start = 0;
        while (start + frameBytes <= received_.size() &&
               std::all_of(received_.begin() + (ptrdiff_t)start, received_.begin() + (ptrdiff_t)(start + frameBytes),
                           [](uint8_t b) { return b == 0; })) {
            start += frameBytes;
        }
        return std::vector<uint8_t>(received_.begin() + (ptrdiff_t)start, received_.end());
    }

    // Plays `played` from a process of its own; `during` runs while it plays.
    void Play(const std::vector<uint8_t>& played, const EngineFormat& format, sim::audio::EngineCounters* counters,
              const std::function<void(AudioEngine&)>& during = {})
    {
        testsupport::TestProcess process(L"audiodg.exe");
        process.Run([&] {
            AudioEngine engine;
            EngineFormat chosen;
            ASSERT_EQ(engine.Open(link_, false, format, &chosen), 0u);
            ASSERT_EQ(chosen, format);
            size_t offset = 0;
            ASSERT_EQ(engine.StartRender([&](uint8_t* out, size_t room) {
                          size_t n = std::min(room, played.size() - offset);
                          std::memcpy(out, played.data() + offset, n);
                          offset += n;
                          return n;
                      }),
                      0u);
            if (during) during(engine);
            const uint64_t ms = played.size() / format.BlockAlign() * 1000 / format.sampleRate + 3000;
            EXPECT_TRUE(engine.WaitFor([&] { return engine.Drained(); }, (uint32_t)ms));
            engine.WaitFor([] { return false; }, 30);   // the last transfers after the position
            *counters = engine.Counters();
            engine.Close();
        });
        process.Terminate(0);
    }

    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model_;
    sim::usb::audio::StreamingParts parts_;
    sim::pnp::NodePtr node_;
    std::wstring link_;
    std::mutex lock_;
    std::vector<uint8_t> received_;
    uint32_t deviceChannels_ = 0;
    uint32_t deviceSubslot_ = 0;
};

TEST_F(EngineRenderTest, ARampPlayedAcrossManyBufferWrapsReachesTheDeviceIntact)
{
    const EngineFormat format{2, 16, 0, 44100, false};
    const std::vector<uint8_t> played = Ramp(format, 44100);   // 1 s: ten laps of the cyclic buffer
    sim::audio::EngineCounters counters;
    Play(played, format, &counters);
    EXPECT_EQ(counters.bytesWritten, played.size());
    EXPECT_EQ(counters.errors, 0u);
    EXPECT_EQ(counters.starvations, 0u);
    EXPECT_EQ(deviceChannels_, 2u);
    EXPECT_EQ(deviceSubslot_, 2u);
    std::vector<uint8_t> heard = Heard(format.BlockAlign());
    ASSERT_GE(heard.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), heard.begin())) << "the device heard another stream";
    EXPECT_EQ(parts_.Render->GetStats().Overflows, 0u);
}

TEST_F(EngineRenderTest, CaptureDeliversTheDevicesFramesInOrderAcrossBufferWraps)
{
    ASSERT_NE(parts_.Capture, nullptr);
    const EngineFormat format{2, 16, 0, 44100, false};
    std::vector<uint8_t> captured;
    sim::audio::EngineCounters counters;
    testsupport::TestProcess process(L"audiodg.exe");
    process.Run([&] {
        AudioEngine engine;
        EngineFormat chosen;
        ASSERT_EQ(engine.Open(link_, true, format, &chosen), 0u);
        ASSERT_EQ(chosen, format);
        ASSERT_EQ(engine.StartCapture([&](const uint8_t* data, size_t bytes) {
                      captured.insert(captured.end(), data, data + bytes);
                  }),
                  0u);
        engine.WaitFor([&] { return engine.Counters().bytesRead >= 44100u * 4 * 6 / 10; }, 3000);
        counters = engine.Counters();
        engine.Close();
    });
    process.Terminate(0);
    EXPECT_EQ(counters.errors, 0u);
    ASSERT_GE(captured.size(), 44100u * 4 / 2);   // half a second: five laps of the buffer

    // After the silence before the first packet, every frame follows the one before.
    size_t at = 0;
    auto sample = [&](size_t i) { return (uint32_t)(captured[i] | (captured[i + 1] << 8)); };
    while (at + 4 <= captured.size() && sample(at) == 0 && sample(at + 2) == 0) at += 4;
    ASSERT_LT(at + 8, captured.size());
    using sim::usb::audio::StreamSource;
    const uint64_t modulus = StreamSource::FrameCounterModulus(2);
    uint64_t expected = StreamSource::FrameOf(sample(at), 2);
    size_t jumps = 0, wrongChannel = 0;
    for (; at + 4 <= captured.size(); at += 4) {
        uint64_t frame = StreamSource::FrameOf(sample(at), 2);
        if (frame != expected) ++jumps;   // a new run after frames the device could not send
        for (uint32_t c = 0; c < 2; ++c) {
            uint32_t v = sample(at + 2 * c);
            if (StreamSource::ChannelOf(v, 2) != c || StreamSource::FrameOf(v, 2) != frame) ++wrongChannel;
        }
        expected = (frame + 1) % modulus;
    }
    EXPECT_EQ(wrongChannel, 0u);
    // Every break in the frame sequence is one the device itself reports: its FIFO overflowed
    // when the host left service intervals unpolled. The road from the device to the engine
    // adds none.
    EXPECT_LE(jumps, parts_.Capture->GetStats().Overflows);
}

// A capture pin stopped and started again keeps its format: the second run records as the
// first did.
TEST_F(EngineRenderTest, CaptureStoppedAndStartedAgainWithoutANewFormatRecords)
{
    ASSERT_NE(parts_.Capture, nullptr);
    const EngineFormat format{2, 16, 0, 44100, false};
    std::vector<uint8_t> runs[2];
    testsupport::TestProcess process(L"audiodg.exe");
    process.Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(link_, true, format), 0u);
        for (std::vector<uint8_t>& captured : runs) {
            ASSERT_EQ(engine.StartCapture([&](const uint8_t* data, size_t bytes) {
                          captured.insert(captured.end(), data, data + bytes);
                      }),
                      0u);
            engine.WaitFor([&] { return engine.Counters().bytesRead >= 44100u * 4 / 5; }, 3000);
            EXPECT_EQ(engine.Counters().errors, 0u);
            ASSERT_EQ(engine.Stop(), 0u);
        }
        engine.Close();
    });
    process.Terminate(0);
    for (const std::vector<uint8_t>& captured : runs) {
        ASSERT_GE(captured.size(), 44100u * 4 / 5);
        const size_t sounding = (size_t)std::count_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
        EXPECT_GT(sounding, captured.size() / 2) << "the run recorded silence";
    }
}

// On an implicit-feedback device the capture thread also runs for the render side. A capture
// client that stopped and starts again uses it again: it records, and a render stop then leaves
// the capture thread running for it.
class ImplicitFeedbackEngineTest : public EngineRenderTest {
protected:
    std::string DeviceName() const override { return "quirk-0499-1504"; }
};

TEST_F(ImplicitFeedbackEngineTest, CaptureStartedAgainKeepsRecordingAfterRenderStops)
{
    ASSERT_NE(parts_.Capture, nullptr);
    const EngineFormat format{2, 16, 0, 44100, false};
    std::mutex lock;
    std::vector<uint8_t> captured;
    auto sounding = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return (size_t)std::count_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
    };
    testsupport::TestProcess process(L"audiodg.exe");
    process.Run([&] {
        // Capture first: its client format is its own, not the one the render side would give
        // the capture transfers it needs.
        AudioEngine capture;
        ASSERT_EQ(capture.Open(link_, true, format), 0u);
        auto record = [&](const uint8_t* data, size_t bytes) {
            std::lock_guard<std::mutex> guard(lock);
            captured.insert(captured.end(), data, data + bytes);
        };
        ASSERT_EQ(capture.StartCapture(record), 0u);
        AudioEngine render;
        ASSERT_EQ(render.Open(link_, false, format), 0u);
        ASSERT_EQ(render.StartRender([](uint8_t* out, size_t room) {
                      std::memset(out, 0, room);
                      return room;
                  }),
                  0u);
        capture.WaitFor([&] { return capture.Counters().bytesRead >= 44100u * 4 / 10; }, 2000);
        ASSERT_EQ(capture.Stop(), 0u);
        {
            std::lock_guard<std::mutex> guard(lock);
            captured.clear();
        }
        ASSERT_EQ(capture.StartCapture(record), 0u);
        EXPECT_TRUE(capture.WaitFor([&] { return sounding() > 44100u * 4 / 10; }, 2000)) << "the second run is silent";
        render.Close();
        const size_t before = sounding();
        EXPECT_TRUE(capture.WaitFor([&] { return sounding() > before + 44100u * 4 / 10; }, 2000))
            << "capture stopped with render";
        capture.Close();
    });
    process.Terminate(0);
}

TEST_F(EngineRenderTest, AFormatChangedInStopPlaysInTheNewFormat)
{
    const EngineFormat first{2, 16, 0, 44100, false};
    const EngineFormat second{2, 24, 0, 44100, false};
    const std::vector<uint8_t> played = Ramp(second, 22050);
    sim::audio::EngineCounters counters;
    testsupport::TestProcess process(L"audiodg.exe");
    process.Run([&] {
        AudioEngine engine;
        ASSERT_EQ(engine.Open(link_, false, first), 0u);
        ASSERT_EQ(engine.ChangeFormat(second), 0u);
        EXPECT_EQ(engine.Format(), second);
        size_t offset = 0;
        ASSERT_EQ(engine.StartRender([&](uint8_t* out, size_t room) {
                      size_t n = std::min(room, played.size() - offset);
                      std::memcpy(out, played.data() + offset, n);
                      offset += n;
                      return n;
                  }),
                  0u);
        EXPECT_EQ(engine.ChangeFormat(first), 5023u);   // ERROR_INVALID_STATE: never in RUN
        EXPECT_TRUE(engine.WaitFor([&] { return engine.Drained(); }, 4000));
        engine.WaitFor([] { return false; }, 30);
        counters = engine.Counters();
        engine.Close();
    });
    process.Terminate(0);
    EXPECT_EQ(counters.bytesWritten, played.size());
    EXPECT_EQ(deviceSubslot_, 3u);
    std::vector<uint8_t> heard = Heard(second.BlockAlign());
    ASSERT_GE(heard.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), heard.begin()));
}

// On this explicit-feedback device the halt's feedback abort also sends the engine through
// recovery while it is paused; neither that nor the resume may move the read position past
// bytes the engine wrote and the device never got.
TEST_F(EngineRenderTest, PauseHoldsTheStreamAndResumeGoesOnWhereItStopped)
{
    const EngineFormat format{2, 16, 0, 44100, false};
    const std::vector<uint8_t> played = Ramp(format, 22050);
    sim::audio::EngineCounters counters;
    uint64_t heldAt = 0, heldAfter = 0;
    uint32_t stateInPause = 0;
    Play(played, format, &counters, [&](AudioEngine& engine) {
        engine.WaitFor([&] { return engine.Counters().playPosition > 4410 * 4; }, 2000);
        ASSERT_EQ(engine.Pause(), 0u);
        ASSERT_EQ(engine.QueryState(&stateInPause), 0u);
        uint64_t write = 0;
        engine.QueryPosition(&heldAt, &write);
        engine.WaitFor([] { return false; }, 50);
        engine.QueryPosition(&heldAfter, &write);
        ASSERT_EQ(engine.Resume(), 0u);
    });
    EXPECT_EQ(stateInPause, 2u);   // KSSTATE_PAUSE
    EXPECT_EQ(heldAfter, heldAt);  // the position holds in PAUSE
    EXPECT_EQ(counters.bytesWritten, played.size());
    std::vector<uint8_t> heard = Heard(format.BlockAlign());
    // The pause may put silence into what the device heard, never anything else: the ramp
    // comes through whole, in order, with only silent frames between.
    std::vector<uint8_t> frames;
    for (size_t at = 0; at + 4 <= heard.size(); at += 4) {
        if (heard[at] || heard[at + 1] || heard[at + 2] || heard[at + 3]) {
            frames.insert(frames.end(), heard.begin() + (ptrdiff_t)at, heard.begin() + (ptrdiff_t)at + 4);
        }
    }
    ASSERT_GE(frames.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), frames.begin()));
}

}  // namespace
}  // namespace e2etest
