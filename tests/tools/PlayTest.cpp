// tessivo-sim play: its command line, its WAV files, the reference conversion it checks the
// device against, the check itself, and (once the streaming road is complete) the whole play on
// every built-in device.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Play.h"
#include "ToolRunner.h"
#include "Wav.h"
#include "sim/kernel/Clock.h"
#include "sim/registry/Registry.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace {

using tessivo_sim::ConvertToDeviceFormat;
using tessivo_sim::DeviceFormat;
using tessivo_sim::PcmAudio;
using tooltest::RunTool;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "tessivo_play_" + name; }

PcmAudio Sequence(uint32_t channels, uint32_t bytes, uint64_t frames) {
    PcmAudio a;
    a.Rate = 48000;
    a.Channels = channels;
    a.ContainerBytes = bytes;
    a.Bytes.resize(frames * a.FrameBytes());
    for (size_t i = 0; i < a.Bytes.size(); ++i) a.Bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 8) + 1);
    return a;
}

TEST(PlayWav, WritesAndReadsEveryContainerExactly) {
    for (uint32_t bytes = 1; bytes <= 4; ++bytes) {
        SCOPED_TRACE(bytes);
        const PcmAudio a = Sequence(3, bytes, 5000);
        const std::string path = TempPath("roundtrip.wav");
        std::string error;
        ASSERT_TRUE(tessivo_sim::WriteWav(path, a, &error)) << error;
        PcmAudio b;
        ASSERT_TRUE(tessivo_sim::ReadWav(path, &b, &error)) << error;
        EXPECT_EQ(b.Rate, a.Rate);
        EXPECT_EQ(b.Channels, a.Channels);
        EXPECT_EQ(b.ContainerBytes, bytes);
        EXPECT_FALSE(b.Float);
        EXPECT_EQ(b.Bytes, a.Bytes);
        std::remove(path.c_str());
    }
    PcmAudio none;
    std::string error;
    EXPECT_FALSE(tessivo_sim::ReadWav(TempPath("missing.wav"), &none, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(tessivo_sim::WriteWav(TempPath("bad.wav"), PcmAudio{}, &error));
}

// One sample (channel 0) of each container, as a signed value at the top of 32 bits.
struct Known {
    uint32_t Bytes;
    std::vector<uint8_t> Sample;
};

TEST(PlayReference, ConvertsEveryContainerPairAndMapsChannels) {
    // The same level, -0.5 + a little, in each container: 8-bit unsigned 0x40, 16-bit 0xC012...
    const Known kSamples[] = {{1, {0x40}}, {2, {0x34, 0xC0}}, {3, {0x56, 0x34, 0xC0}}, {4, {0x78, 0x56, 0x34, 0xC0}}};
    for (const Known& from : kSamples)
        for (const Known& to : kSamples) {
            SCOPED_TRACE(std::to_string(from.Bytes) + " -> " + std::to_string(to.Bytes));
            PcmAudio in;
            in.Rate = 44100;
            in.Channels = 1;
            in.ContainerBytes = from.Bytes;
            in.Bytes = from.Sample;
            std::optional<PcmAudio> out = ConvertToDeviceFormat(in, {44100, 1, to.Bytes});
            ASSERT_TRUE(out);
            std::vector<uint8_t> expected = to.Sample;
            // Widening pads zeros below what the source had.
            for (uint32_t b = 0; to.Bytes > from.Bytes && b < to.Bytes - from.Bytes; ++b) expected[b] = 0;
            EXPECT_EQ(out->Bytes, expected);
        }

    // 2 -> 4 channels: the extra two are silent; 2 -> 1: the second is dropped.
    const PcmAudio stereo = Sequence(2, 2, 3);
    std::optional<PcmAudio> wide = ConvertToDeviceFormat(stereo, {48000, 4, 3});
    ASSERT_TRUE(wide);
    ASSERT_EQ(wide->Bytes.size(), 3u * 4 * 3);
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 4; ++c) {
            const uint8_t* s = wide->Bytes.data() + (f * 4 + c) * 3;
            if (c < 2) {
                EXPECT_EQ(s[0], 0);
                EXPECT_EQ(s[1], stereo.Bytes[(f * 2 + c) * 2]);
                EXPECT_EQ(s[2], stereo.Bytes[(f * 2 + c) * 2 + 1]);
            } else {
                EXPECT_EQ(s[0] | s[1] | s[2], 0);
            }
        }
    std::optional<PcmAudio> mono = ConvertToDeviceFormat(stereo, {48000, 1, 2});
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->Bytes, std::vector<uint8_t>({stereo.Bytes[0], stereo.Bytes[1], stereo.Bytes[4], stereo.Bytes[5],
                                                 stereo.Bytes[8], stereo.Bytes[9]}));
    // 8-bit silence is 0x80.
    std::optional<PcmAudio> eight = ConvertToDeviceFormat(Sequence(1, 2, 1), {48000, 2, 1});
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->Bytes[1], 0x80);

    PcmAudio floats = Sequence(1, 4, 2);
    floats.Float = true;
    EXPECT_FALSE(ConvertToDeviceFormat(floats, {48000, 1, 4}));
    EXPECT_FALSE(ConvertToDeviceFormat(stereo, {48000, 2, 5}));
}

TEST(PlayVerification, FindsTheStreamAfterSilenceAndTheFirstDifference) {
    PcmAudio ref = tessivo_sim::GenerateTestSignal(48000, 2, 2000);   // frame 0 is silent (sin 0)
    const uint32_t fb = ref.FrameBytes();
    std::vector<uint8_t> received(100 * fb, 0);
    received.insert(received.end(), ref.Bytes.begin(), ref.Bytes.end());
    received.insert(received.end(), 50 * fb, 0);

    tessivo_sim::Verification v = tessivo_sim::VerifyReceived(ref, received);
    EXPECT_TRUE(v.Equal);
    EXPECT_EQ(v.LeadingFrames, 100u);
    EXPECT_EQ(v.MatchedFrames, 2000u);
    EXPECT_EQ(v.ReceivedFrames, 2150u);

    std::vector<uint8_t> damaged = received;
    damaged[(100 + 1234) * fb + 1] ^= 0x01;
    v = tessivo_sim::VerifyReceived(ref, damaged);
    EXPECT_FALSE(v.Equal);
    ASSERT_TRUE(v.FirstMismatch);
    EXPECT_EQ(*v.FirstMismatch, 1234u);
    EXPECT_EQ(v.MatchedFrames, 1234u);

    std::vector<uint8_t> cut(received.begin(), received.begin() + (100 + 1500) * fb);
    v = tessivo_sim::VerifyReceived(ref, cut);
    EXPECT_FALSE(v.Equal);
    EXPECT_EQ(v.MatchedFrames, 1500u);

    // A lost frame shifts everything after it.
    std::vector<uint8_t> gap = received;
    gap.erase(gap.begin() + (100 + 700) * fb, gap.begin() + (100 + 701) * fb);
    v = tessivo_sim::VerifyReceived(ref, gap);
    EXPECT_FALSE(v.Equal);
    EXPECT_EQ(*v.FirstMismatch, 700u);

    v = tessivo_sim::VerifyReceived(ref, std::vector<uint8_t>(3000 * fb, 0));
    EXPECT_FALSE(v.Equal) << "silence is not the signal";
}

TEST(PlayCommandLine, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Reason;
    };
    const Case cases[] = {
        {{"play", "--rate", "0"}, tessivo_sim::kExitUsage, "--rate"},
        {{"play", "--rate=44100.5"}, tessivo_sim::kExitUsage, "--rate"},
        {{"play", "--seconds", "-1"}, tessivo_sim::kExitUsage, "--seconds"},
        {{"play", "--seconds", "1e9"}, tessivo_sim::kExitUsage, "--seconds"},
        {{"play", "--ppm", "abc"}, tessivo_sim::kExitUsage, "--ppm"},
        {{"play", "--ppm"}, tessivo_sim::kExitUsage, "--ppm needs a value"},
        {{"play", "--out="}, tessivo_sim::kExitUsage, "--out needs a file name"},
        {{"play", "--in", "x.wav", "--rate", "48000"}, tessivo_sim::kExitUsage, "own rate"},
        {{"play", "--speed", "0"}, tessivo_sim::kExitUsage, "--speed"},
        {{"play", "--speed=101"}, tessivo_sim::kExitUsage, "--speed"},
        {{"play", "--bogus"}, tessivo_sim::kExitUsage, "--bogus"},
        {{"play", "no-such-device"}, tessivo_sim::kExitBadInput, "unknown device"},
        {{"play", "--in", "/nonexistent/x.wav"}, tessivo_sim::kExitBadInput, "cannot read"},
        {{"play", "uac2-selector", "--record", "r.wav"}, tessivo_sim::kExitBadInput, "no capture interface"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args.size() > 1 ? c.Args[1] : "");
        tooltest::ToolResult r = RunTool(c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
        EXPECT_TRUE(r.Out.empty());
    }
    tooltest::ToolResult help = RunTool({"play", "--help"});
    EXPECT_EQ(help.Status, tessivo_sim::kExitOk);
    EXPECT_NE(help.Out.find("--record FILE.wav"), std::string::npos);
}

// play runs the machine on the paced clock: a host loaded by parallel builds and tests (or the
// sanitizers) slows the machine down rather than making the (micro)frames the bus and the
// stream threads schedule late.
// Each play starts on a fresh registry, as a start of the program does: a rate another test
// stored for the device's endpoint would change the format the engine plays.
class PlayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { sim::Registry::Instance().Reset(); }
    void TearDown() override { sim::Registry::Instance().Reset(); }
};

// Writes a built-in device's descriptors as a descriptor file (device descriptor, then the whole
// configuration).
std::string WriteDescriptorFile(const std::string& device) {
    const sim::usb::DescriptorSet d = sim::usb::audio::CreateAudioDevice(device)->Descriptors();
    const std::string path = TempPath(device + ".bin");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return path;
    std::fwrite(d.Device.data(), 1, d.Device.size(), f);
    std::fwrite(d.Configuration.data(), 1, d.Configuration.size(), f);
    std::fclose(f);
    return path;
}

// What the capture pin delivers while render runs has no gap: frame f + 1 carries the device's
// next frame counter, from the first frame on. (The port once read up to the clock, which runs
// ahead of what the engine delivered, and runs of stale silent frames took the place of the
// device's.)
TEST_F(PlayEndToEnd, RecordingHasNoGaps) {
    const std::string rec = TempPath("gaps.wav");
    tooltest::ToolResult r = RunTool({"play", "--seconds", "0.5", "--record", rec});
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    PcmAudio recorded;
    std::string error;
    ASSERT_TRUE(tessivo_sim::ReadWav(rec, &recorded, &error)) << error;
    ASSERT_EQ(recorded.ContainerBytes, 2u);
    for (uint64_t f = 1; f < recorded.Frames(); ++f) {
        const uint8_t* p = recorded.Bytes.data() + f * recorded.FrameBytes();
        const uint16_t now = static_cast<uint16_t>(p[0] | p[1] << 8);
        const uint16_t before = static_cast<uint16_t>(p[-int(recorded.FrameBytes())] | p[1 - int(recorded.FrameBytes())] << 8);
        ASSERT_EQ((now - before) & 0x0FFF, 1) << "frame " << f;
    }
    std::remove(rec.c_str());
}

// The whole road: the driver loaded by the PnP manager streams the test signal through the
// simulated audio engine, the device's OUT endpoint receives exactly it in the device's format,
// and the --out file holds those samples (checked here again on its own). Every built-in device
// at its clock's error of +/-200 ppm, and two made from descriptor files.
TEST_F(PlayEndToEnd, EveryDeviceReceivesExactlyWhatWasPlayed) {
    std::vector<std::vector<std::string>> devices;
    for (const sim::usb::audio::CatalogEntry& e : sim::usb::audio::AudioDeviceCatalog())
        devices.push_back({std::string(e.Name)});
    devices.push_back({"--descriptors", WriteDescriptorFile("uac2-dac")});
    devices.push_back({"--descriptors", WriteDescriptorFile("uac1-fs"), "--rates", "48000"});
    int n = 0;
    for (const std::vector<std::string>& device : devices) {
        SCOPED_TRACE(device.back());
        const std::string out = TempPath("out.wav");
        std::vector<std::string> args = {"play"};
        args.insert(args.end(), device.begin(), device.end());
        for (const char* a : {"--seconds", "0.25", "--out"}) args.push_back(a);
        args.push_back(out);
        args.push_back("--ppm");
        args.push_back(++n % 2 ? "200" : "-200");
        args.push_back("--json");
        tooltest::ToolResult r = RunTool(args);
        ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
        EXPECT_NE(r.Out.find("\"equal\": true"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("\"underruns\": 0"), std::string::npos) << r.Out;
        PcmAudio got;
        std::string error;
        ASSERT_TRUE(tessivo_sim::ReadWav(out, &got, &error)) << error;
        const uint64_t frames = static_cast<uint64_t>(0.25 * got.Rate);
        std::optional<PcmAudio> reference = ConvertToDeviceFormat(
            tessivo_sim::GenerateTestSignal(got.Rate, tessivo_sim::kSignalChannels, frames),
            {got.Rate, got.Channels, got.ContainerBytes});
        ASSERT_TRUE(reference);
        tessivo_sim::Verification v = tessivo_sim::VerifyReceived(*reference, got.Bytes);
        EXPECT_TRUE(v.Equal) << "the --out file, checked on its own: " << v.MatchedFrames << " of " << frames;
        std::remove(out.c_str());
    }
}

// Long plays faster than real time verify as real-time ones do, with the device's clock off
// nominal: explicit feedback (the default device), implicit feedback and the fixed pattern.
TEST_F(PlayEndToEnd, LongPlaysFasterThanRealTimeVerify) {
    const char* const devices[] = {"uac2-dac", "quirk-0499-1504", "uac1-fs"};
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        tooltest::ToolResult r =
            RunTool({"play", device, "--seconds", "20", "--speed", "20", "--ppm", "300", "--json"});
        ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
        EXPECT_NE(r.Out.find("\"equal\": true"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("\"underruns\": 0"), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("\"engine_starvations\": 0"), std::string::npos) << r.Out;
    }
}

// A WAV file played and recorded at once: the file's samples reach the device, and the capture
// pin's recording is the device's per-channel frame counter.
TEST_F(PlayEndToEnd, PlaysAFileAndRecords) {
    const std::string in = TempPath("in.wav");
    const std::string rec = TempPath("rec.wav");
    std::string error;
    // The driver matches an intersection only at the device's default rate (44.1 kHz from its
    // first start on, unless something set another): the file is offered at the two common rates
    // until the render pin takes one.
    tooltest::ToolResult r;
    uint32_t rate = 0;
    for (uint32_t candidate : {44100u, 48000u}) {
        PcmAudio signal = Sequence(2, 2, candidate / 2);
        signal.Rate = candidate;
        ASSERT_TRUE(tessivo_sim::WriteWav(in, signal, &error)) << error;
        r = RunTool({"play", "--in", in, "--record", rec});
        rate = candidate;
        if (r.Status != tessivo_sim::kExitDriverRefused || r.Err.find("did not open") == std::string::npos) break;
    }
    ASSERT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err << r.Out;
    EXPECT_NE(r.Out.find("received exactly what was played (" + std::to_string(rate / 2) + " frames"),
              std::string::npos)
        << r.Out;
    PcmAudio recorded;
    ASSERT_TRUE(tessivo_sim::ReadWav(rec, &recorded, &error)) << error;
    EXPECT_EQ(recorded.Channels, 2u);
    EXPECT_GT(recorded.Frames(), rate / 4);
    // 16-bit samples: channel number in the top 4 bits, a frame counter below. Every frame the
    // capture pin delivered with sound is the device's, in the device's order.
    uint64_t sounding = 0;
    uint16_t last = 0;
    bool haveLast = false;
    for (uint64_t f = 0; f < recorded.Frames(); ++f) {
        const uint8_t* p = recorded.Bytes.data() + f * 4;
        const uint16_t left = static_cast<uint16_t>(p[0] | p[1] << 8);
        const uint16_t right = static_cast<uint16_t>(p[2] | p[3] << 8);
        if (left == 0 && right == 0) continue;
        ++sounding;
        ASSERT_EQ(left >> 12, 0) << f;
        ASSERT_EQ(right >> 12, 1) << f;
        ASSERT_EQ(left & 0x0FFF, right & 0x0FFF) << f;
        if (haveLast) {
            EXPECT_NE(left, last) << "a repeated frame at " << f;
        }
        last = left;
        haveLast = true;
    }
    EXPECT_GT(sounding, rate / 4);
    std::remove(in.c_str());
    std::remove(rec.c_str());
}

}  // namespace
