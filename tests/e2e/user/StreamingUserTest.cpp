// A user process plays and records through the simulated audio engine on the "Wave" filter's
// pins: the pins' streams, the adapter's engines and the device's endpoints together. What the
// device received is the per-channel ramp that was played, and what the client recorded is the
// device's frame-numbered signal, both in order across many wraps of the cyclic buffers.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "WaveDevice.h"
#include "sim/audio/AudioEngine.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"
#include "sim/usb/audio/StreamSource.h"

namespace {

using namespace e2ewave;

class RenderPlaybackUserTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The paced clock: a busy host (a parallel build, the sanitizers) slows the machine down
        // instead of starving the engine's pump, which would put silence between the ramp's frames.
        sim::MachineClock::Instance().SetPaced(2.0);
        for (const char* tag : kTags) baseline_.push_back(PoolBlocks(tag));
    }
    void TearDown() override {
        StopDevice();
        sim::MachineClock::Instance().SetStepped();
        for (size_t i = 0; i < baseline_.size(); ++i) {
            EXPECT_EQ(PoolBlocks(kTags[i]), baseline_[i]) << kTags[i] << " blocks left behind";
        }
    }
    static constexpr const char* kTags[] = {"PcCr", "USBA", "PcLs"};
    std::vector<uint64_t> baseline_;
};

// Sample n of channel c: a ramp per channel that never repeats within the run.
uint32_t RampSample(uint64_t frame, uint32_t channel) { return (uint32_t)(frame * 7 + channel * 0x100000 + 1); }

TEST_P(RenderPlaybackUserTest, ARampPlayedThroughTheAudioEngineReachesTheDeviceInOrder) {
    ASSERT_EQ(StartStreamingDevice(GetParam()), "");
    const std::wstring link = FilterLink();
    ASSERT_EQ(link.substr(0, 4), L"\\??\\");
    const std::wstring path = L"\\\\?\\" + link.substr(4);

    sim::audio::EngineFormat wanted;
    wanted.channels = 2;
    wanted.bitsPerSample = 16;
    wanted.sampleRate = 44100;   // the default rate of a device with a shared clock
    sim::audio::EngineFormat chosen;
    // About 0.6 s of audio: many wraps of a cyclic buffer of 100 ms or less.
    const uint64_t totalFrames = 44100 * 6 / 10;
    // Then 200 ms of silence: the play position runs ahead of the bytes in flight, so a client
    // that stops as soon as its last byte was "played" would cut off the transfers still queued.
    const uint64_t sourceFrames = totalFrames + 44100 / 5;
    uint64_t produced = 0;
    uint32_t openError = 1, startError = 1;
    bool drained = false;

    sim::Process* process = new sim::Process(L"e2e-player.exe");
    sim::RunInProcess(*process, [&] {
        sim::audio::AudioEngine engine;
        openError = engine.Open(path, false, wanted, &chosen);
        if (openError != 0) return;
        const uint32_t bytesPerSample = chosen.bitsPerSample / 8;
        const uint32_t frameBytes = chosen.BlockAlign();
        startError = engine.StartRender([&](uint8_t* out, size_t bytes) -> size_t {
            size_t frames = bytes / frameBytes;
            if (frames > sourceFrames - produced) frames = (size_t)(sourceFrames - produced);
            std::memset(out, 0, frames * frameBytes);
            for (size_t f = 0; f < frames && produced + f < totalFrames; ++f) {
                for (uint32_t c = 0; c < chosen.channels; ++c) {
                    uint32_t v = RampSample(produced + f, c);
                    // The top bytes of the container carry the ramp's low bytes.
                    std::memcpy(out + f * frameBytes + c * bytesPerSample, &v, bytesPerSample);
                }
            }
            produced += frames;
            return frames * frameBytes;
        });
        if (startError == 0) drained = engine.WaitFor([&] { return engine.Drained(); }, 10000);
        engine.Close();
    });
    process->Terminate(0);
    process->Release();
    ASSERT_EQ(openError, 0u);
    ASSERT_EQ(startError, 0u);
    EXPECT_TRUE(drained);
    EXPECT_EQ(produced, sourceFrames);

    // The device's bytes, in its own container: when it matches the client's, the ramp must be
    // there byte for byte, in order, after whatever silence came first.
    const std::vector<uint8_t> device = RenderedBytes();
    const uint32_t frameBytes = chosen.BlockAlign();
    std::vector<uint8_t> played(totalFrames * frameBytes);
    for (uint64_t f = 0; f < totalFrames; ++f) {
        for (uint32_t c = 0; c < chosen.channels; ++c) {
            uint32_t v = RampSample(f, c);
            std::memcpy(&played[f * frameBytes + c * (chosen.bitsPerSample / 8)], &v, chosen.bitsPerSample / 8);
        }
    }
    auto start = std::search(device.begin(), device.end(), played.begin(), played.begin() + 64);
    ASSERT_NE(start, device.end()) << "the first frames of the ramp never reached the device";
    const size_t offset = (size_t)(start - device.begin());
    size_t mismatch = 0;
    while (mismatch < played.size() && offset + mismatch < device.size() &&
           device[offset + mismatch] == played[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(mismatch, played.size()) << "the device's bytes differ from the ramp at byte " << mismatch
                                       << " (frame " << mismatch / frameBytes << ")";
}

// Capture the other way: every captured sample carries its channel and the device's frame
// counter, so the client's bytes must be consecutive frames with every channel in its place.
class CapturePlaybackUserTest : public RenderPlaybackUserTest {};

TEST_P(CapturePlaybackUserTest, CapturedFramesReachTheClientInOrderAcrossManyWraps) {
    using sim::usb::audio::StreamSource;
    ASSERT_EQ(StartStreamingDevice(GetParam()), "");
    const std::wstring link = FilterLink();
    ASSERT_EQ(link.substr(0, 4), L"\\??\\");
    const std::wstring path = L"\\\\?\\" + link.substr(4);

    sim::audio::EngineFormat wanted;
    wanted.channels = 2;
    wanted.bitsPerSample = 16;
    wanted.sampleRate = 44100;
    sim::audio::EngineFormat chosen;
    std::vector<uint8_t> captured;
    uint32_t openError = 1, startError = 1;
    const size_t wantedBytes = 44100 * 4 * 6 / 10;   // 0.6 s at 4-byte frames
    sim::Process* process = new sim::Process(L"e2e-recorder.exe");
    sim::RunInProcess(*process, [&] {
        sim::audio::AudioEngine engine;
        openError = engine.Open(path, true, wanted, &chosen);
        if (openError != 0) return;
        std::mutex lock;
        startError = engine.StartCapture([&](const uint8_t* data, size_t bytes) {
            std::lock_guard<std::mutex> guard(lock);
            captured.insert(captured.end(), data, data + bytes);
        });
        if (startError == 0) {
            engine.WaitFor(
                [&] {
                    std::lock_guard<std::mutex> guard(lock);
                    return captured.size() >= wantedBytes * chosen.BlockAlign() / 4;
                },
                10000);
        }
        engine.Close();
    });
    process->Terminate(0);
    process->Release();
    ASSERT_EQ(openError, 0u);
    ASSERT_EQ(startError, 0u);

    const uint32_t subslot = chosen.bitsPerSample / 8;
    const uint32_t frameBytes = chosen.BlockAlign();
    const size_t frames = captured.size() / frameBytes;
    ASSERT_GE(frames, wantedBytes / 4 * 9 / 10);
    // The first frames may be silence from before the device's first packet.
    size_t first = 0;
    auto sample = [&](size_t frame, uint32_t channel) {
        uint32_t v = 0;
        std::memcpy(&v, &captured[frame * frameBytes + channel * subslot], subslot);
        return v;
    };
    while (first < frames && sample(first, 0) == 0 && sample(first, 1) == 0) ++first;
    ASSERT_LT(first, frames / 2) << "nothing but silence was captured";
    const uint64_t modulus = StreamSource::FrameCounterModulus(subslot);
    for (size_t f = first; f < frames; ++f) {
        for (uint32_t c = 0; c < chosen.channels; ++c) {
            ASSERT_EQ(StreamSource::ChannelOf(sample(f, c), subslot), c) << "frame " << f;
            ASSERT_EQ(StreamSource::FrameOf(sample(f, c), subslot),
                      (StreamSource::FrameOf(sample(first, 0), subslot) + (f - first)) % modulus)
                << "frame " << f << " of " << frames;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltInDevices, CapturePlaybackUserTest, ::testing::Values("uac2-dac", "uac1-fs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(BuiltInDevices, RenderPlaybackUserTest, ::testing::Values("uac2-dac", "uac2-dac-render", "uac1-fs", "quirk-1686-00dd", "quirk-20b1-0002"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
