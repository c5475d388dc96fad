// Every built-in device, and the same devices made again from a descriptor file, streams through
// the simulated host controller with its streaming parts attached: the OUT sink plays what the
// host sent at the device's clock and counts the underrun when the host stops, the feedback
// endpoint reports that clock, and the IN endpoint sends the per-channel frame counter at it
// and counts the frames the host left uncollected.
#include <fstream>
#include <string>

#include "../sim_usb/HostControllerFixture.h"
#include "sim/usb/IsoScheduler.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"

namespace sim::usb::test {

// A static data member needs one definition in the program. It sits outside the unnamed namespace
// because a member can only be defined in a namespace that encloses its class.
std::atomic<uint64_t> HostControllerFixture::completionOrder_{0};

namespace {

using audio::AudioDeviceModel;
using audio::StreamClock;
using audio::StreamFormat;
using audio::StreamSource;

// Far enough from nominal to show in the feedback value: at 48 kHz and high speed it is 6.0015 x
// 2^16 = 393314, against 393216 for an exact clock.
constexpr double kPpm = 250.0;

// One test run: a device name from the catalog, and whether the model is the built-in one or is
// made again from its descriptors in a file.
struct Case {
    std::string Device;
    bool FromFile;
};

// GoogleTest wants unique parameter names without dashes. The suffix keeps the two runs of a
// device apart, and dashes become underscores: "a-b" from a file gives "a_b_file".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.Device + (info.param.FromFile ? "_file" : "_builtin");
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const audio::CatalogEntry& e : audio::AudioDeviceCatalog()) {
        cases.push_back({std::string(e.Name), false});
        cases.push_back({std::string(e.Name), true});
    }
    return cases;
}

// The first alternate of `interfaceNumber` whose data endpoint is `endpoint`.
const audio::StreamAlternateInfo* AlternateFor(const AudioDeviceModel& model, uint8_t interfaceNumber,
                                               uint8_t endpoint) {
    // Alternates without a data endpoint, such as an idle setting, are passed over, so a caller
    // with a non-null result may use DataEndpoint() unchecked. The pointer refers to an element of
    // the interface's own list and must not outlive it.
    const audio::StreamInterfaceInfo* stream = model.Function().FindStreamInterface(interfaceNumber);
    if (stream == nullptr) return nullptr;
    for (const audio::StreamAlternateInfo& a : stream->Alternates)
        if (a.DataEndpoint() != nullptr && a.DataEndpoint()->Address == endpoint) return &a;
    return nullptr;
}

// Reads a little-endian value of up to 4 bytes; more would shift past the width of v. The bytes 00
// 00 06 00 give 0x00060000.
uint32_t ReadLe(const uint8_t* p, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

class StreamingOverBus : public HostControllerFixture, public ::testing::WithParamInterface<Case> {
protected:
    // For a file case, writes the built-in model's device descriptor followed directly by its
    // configuration descriptor, then builds a new model from that file. May return null after a
    // recorded failure, so the caller has to check.
    std::shared_ptr<AudioDeviceModel> MakeModel() {
        const Case& c = GetParam();
        std::shared_ptr<AudioDeviceModel> builtIn = audio::CreateAudioDevice(c.Device);
        if (!c.FromFile) return builtIn;
        const DescriptorSet d = builtIn->Descriptors();
        const std::string path = ::testing::TempDir() + "tessivo_stream_" + c.Device + ".bin";
        {
            // The inner scope closes the stream, which flushes the bytes to disk before the file
            // is read back.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(d.Device.data()), static_cast<std::streamsize>(d.Device.size()));
            out.write(reinterpret_cast<const char*>(d.Configuration.data()),
                      static_cast<std::streamsize>(d.Configuration.size()));
        }
        audio::RawDeviceOptions options;
        // The speed is passed beside the file, which holds only the descriptor bytes.
        options.Speed = builtIn->Speed();
        audio::RawDeviceResult r = audio::CreateAudioDeviceFromFile(path, options);
        EXPECT_NE(r.Model, nullptr) << r.Error;
        return r.Model;
    }

    // Runs `packets` IN packets of the endpoint's maximum size; returns the packets' payloads.
    std::vector<std::vector<uint8_t>> ReadIn(uint8_t endpoint, ULONG packets) {
        const USBD_PIPE_INFORMATION* pipe = PipeInfo(endpoint);
        EXPECT_NE(pipe, nullptr);
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded above and an empty result ends the read here.
        if (pipe == nullptr) return {};
        // Each packet gets a slot of the maximum size, so packet i starts at i * stride however
        // short the packets before it were.
        const ULONG stride = pipe->MaximumPacketSize;
        std::vector<uint8_t> buffer(stride * packets);
        auto urb = IsoUrb(pipe->PipeHandle, packets, buffer.data(), static_cast<ULONG>(buffer.size()), stride);
        (*urb)->UrbIsochronousTransfer.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
        auto s = SubmitAsync(urb->Get());
        EXPECT_EQ(s->CallStatus, STATUS_PENDING);
        // One frame per packet plus two spare. That is enough for endpoints polled at least once
        // per millisecond; a slower one would leave the transfer unfinished and fail the check
        // below.
        AdvanceFrames(packets + 2);
        EXPECT_TRUE(s->Done.load());
        std::vector<std::vector<uint8_t>> out;
        for (ULONG i = 0; i < packets; ++i) {
            const auto& p = (*urb)->UrbIsochronousTransfer.IsoPacket[i];
            EXPECT_EQ(p.Status, USBD_STATUS_SUCCESS);
            // Copies only the bytes the device sent. A zero-length packet becomes an empty vector
            // and keeps its place in the result.
            out.emplace_back(buffer.begin() + i * stride, buffer.begin() + i * stride + p.Length);
        }
        Release(s);
        return out;
    }
};

TEST_P(StreamingOverBus, RendersCapturesAndReportsFeedbackAtTheDeviceClock) {
    std::shared_ptr<AudioDeviceModel> model = MakeModel();
    ASSERT_NE(model, nullptr);
    audio::StreamingParts parts = audio::AttachStreaming(*model, {.PpmError = kPpm});
    AttachModel(model);
    ASSERT_EQ(Configure(0), STATUS_SUCCESS);
    const bool hs = model->IsHighSpeed();
    // The host side paces its packets with this exact clock while the device plays 250 ppm faster.
    // At 48 kHz that is a drift of only 0.72 frames over 60 ms, which the prefilled FIFO absorbs.
    const StreamClock nominal(0.0);

    ASSERT_NE(parts.Render, nullptr) << "every built-in device renders";
    const audio::StreamAlternateInfo* renderAlt = AlternateFor(*model, parts.RenderInterface, parts.RenderEndpoint);
    ASSERT_NE(renderAlt, nullptr);
    ASSERT_EQ(SelectAlternate(parts.RenderInterface, renderAlt->Alternate, 4), STATUS_SUCCESS);
    // Read after the alternate is selected, because the format is that of the interface's current
    // setting.
    const StreamFormat format = audio::CurrentStreamFormat(*model, parts.RenderInterface);
    ASSERT_TRUE(format.IsStreaming());
    const uint8_t interval = renderAlt->DataEndpoint()->Interval;
    const uint32_t spacing = IsoScheduler::PacketSpacing(hs, interval);
    // Spacing is in microframes, so a transfer covers 1 ms: spacing 1 gives 8 packets, 2 gives 4,
    // and 8 gives 1.
    const ULONG perTransfer = spacing < 8 ? 8 / spacing : 1;
    ASSERT_TRUE(IsoScheduler::PacketCountValid(hs, interval, perTransfer));
    std::vector<uint8_t> observed;
    parts.Render->SetPayloadObserver([&](const StreamFormat& f, const uint8_t* data, uint32_t length) {
        EXPECT_EQ(f, format);
        observed.insert(observed.end(), data, data + length);
    });
    // Bytes 8 and 9 of a device descriptor are the vendor ID, low byte first, so this matches
    // 0x1686. Packets for those devices carry a 4-byte length before the audio.
    const bool prefixed = model->Descriptors().Device[8] == 0x86 && model->Descriptors().Device[9] == 0x16;

    // 60 ms of OUT packets at the nominal rate, queued back to back.
    constexpr int kTransfers = 60;
    // The URBs point into these buffers until they complete, so the buffers live outside the loop
    // and the outer vector has its full size from the start.
    std::vector<std::vector<uint8_t>> buffers(kTransfers);
    std::vector<std::unique_ptr<UrbBlock>> urbs;
    std::vector<std::unique_ptr<Submission>> subs;
    std::vector<uint8_t> payload;
    uint64_t microframe = 0;
    for (int t = 0; t < kTransfers; ++t) {
        std::vector<uint8_t>& buffer = buffers[t];
        std::vector<ULONG> offsets;
        for (ULONG p = 0; p < perTransfer; ++p, microframe += spacing) {
            // microframe runs on across transfers, so fractions are not lost. At 44.1 kHz and
            // spacing 1 the packets hold 5, 5 or 6 frames as the running total of 5.5125 per
            // microframe passes whole numbers.
            const uint64_t frames = nominal.SamplesBetween(microframe, microframe + spacing, format.Rate);
            const uint32_t bytes = static_cast<uint32_t>(frames * format.FrameBytes());
            // Packet sizes can differ, so each start is noted before the packet's bytes are added.
            offsets.push_back(static_cast<ULONG>(buffer.size()));
            if (prefixed)
                for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
            for (uint32_t i = 0; i < bytes; ++i) {
                // The low byte of n * 13 repeats every 256 bytes; adding n >> 9 shifts the pattern
                // by one every 512. Position 512 holds 1 where position 0 holds 0, so data moved
                // by that distance does not match.
                const uint8_t b = static_cast<uint8_t>(payload.size() * 13 + (payload.size() >> 9));
                buffer.push_back(b);
                payload.push_back(b);
            }
        }
        // The buffer is complete by now; adding bytes after data() is taken could move its
        // storage. The stride is 0 because the real packet offsets are filled in next, before the
        // URB is submitted.
        auto urb = IsoUrb(PipeHandle(parts.RenderEndpoint), perTransfer, buffer.data(),
                          static_cast<ULONG>(buffer.size()), 0);
        for (ULONG p = 0; p < perTransfer; ++p) (*urb)->UrbIsochronousTransfer.IsoPacket[p].Offset = offsets[p];
        // Bus time does not advance in this loop, so all 60 transfers are pending before the first
        // packet goes out and no gap opens between them.
        subs.push_back(SubmitAsync(urb->Get()));
        ASSERT_EQ(subs.back()->CallStatus, STATUS_PENDING);
        urbs.push_back(std::move(urb));
    }
    AdvanceFrames(kTransfers + 2);
    for (auto& s : subs) {
        ASSERT_TRUE(s->Done.load());
        EXPECT_EQ(s->Status, STATUS_SUCCESS);
        Release(s);
    }
    audio::StreamSink::Stats sink = parts.Render->GetStats();
    EXPECT_EQ(sink.Packets, kTransfers * perTransfer);
    EXPECT_EQ(sink.PrefixErrors, 0u);
    EXPECT_EQ(parts.Render->Bytes(), payload) << "in order, nothing lost or doubled";
    EXPECT_EQ(observed, payload) << "the observer sees the payloads without their length prefix";
    // The observer refers to local variables of this test, so it is removed once its data has been
    // compared.
    parts.Render->SetPayloadObserver({});
    EXPECT_TRUE(sink.Playing);
    EXPECT_EQ(sink.Overflows, 0u);
    EXPECT_EQ(sink.Underruns, 0u);
    // Everything arrived, so the FIFO holds what was sent minus what the device's clock took.
    EXPECT_EQ(sink.LevelFrames + sink.PlayedFrames, payload.size() / format.FrameBytes());

    // The host stops sending: the device plays the FIFO dry and counts one underrun.
    AdvanceFrames(40);
    // A sink learns the time from the packets it receives. None arrive now, so it is moved to the
    // current bus time by hand before its counters are read.
    parts.Render->AdvanceTo(Bus().CurrentMicroframe());
    sink = parts.Render->GetStats();
    EXPECT_EQ(sink.Underruns, 1u);
    EXPECT_GT(sink.MissingFrames, 0u);
    EXPECT_EQ(sink.PlayedFrames, payload.size() / format.FrameBytes());

    if (parts.Feedback) {
        // Same formats as on the wire: 16.16 samples per microframe at high speed, 10.14 samples
        // per frame at full speed. The value comes from the device's clock, so it includes the 250
        // ppm.
        const uint32_t expected = hs ? static_cast<uint32_t>(parts.Clock->FixedSamplesPerPeriod(format.Rate, 8000, 16))
                                     : static_cast<uint32_t>(parts.Clock->FixedSamplesPerPeriod(format.Rate, 1000, 14));
        EXPECT_EQ(parts.Feedback->CurrentValue(), expected);
        std::vector<std::vector<uint8_t>> got = ReadIn(parts.FeedbackEndpoint, 32);
        int values = 0;
        for (const auto& p : got) {
            if (p.empty()) continue;   // a synch endpoint between its refreshes
            ASSERT_EQ(p.size(), hs ? 4u : 3u);
            EXPECT_EQ(ReadLe(p.data(), static_cast<uint32_t>(p.size())), expected);
            ++values;
        }
        // Without this, a feedback endpoint that sent only empty packets would pass the loop above
        // unchecked.
        EXPECT_GT(values, 0);
    }

    if (parts.Capture) {
        const audio::StreamAlternateInfo* alt = AlternateFor(*model, parts.CaptureInterface, parts.CaptureEndpoint);
        ASSERT_NE(alt, nullptr);
        ASSERT_EQ(SelectAlternate(parts.CaptureInterface, alt->Alternate, 4), STATUS_SUCCESS);
        const StreamFormat in = audio::CurrentStreamFormat(*model, parts.CaptureInterface);
        ASSERT_TRUE(in.IsStreaming());
        const uint32_t cspacing = IsoScheduler::PacketSpacing(hs, alt->DataEndpoint()->Interval);
        // Enough packets for 16 ms: 128 at spacing 1, 16 at spacing 8.
        const ULONG packets = cspacing < 8 ? 16 * 8 / cspacing : 16;
        std::vector<std::vector<uint8_t>> got = ReadIn(parts.CaptureEndpoint, packets);
        uint64_t frames = 0;
        // The counter in the samples follows the device clock and need not start at zero, so the
        // expected numbers are counted from the first frame the source sent.
        const uint64_t first = parts.Capture->GetStats().FirstFrame;
        for (const auto& p : got) {
            ASSERT_EQ(p.size() % in.FrameBytes(), 0u);
            for (size_t f = 0; f < p.size() / in.FrameBytes(); ++f, ++frames)
                for (uint32_t c = 0; c < in.Channels; ++c) {
                    // Samples are interleaved by channel. With 2 channels of 3 bytes, frame 2 of
                    // channel 1 starts at 2 * 6 + 3 = 15.
                    const uint32_t v = ReadLe(p.data() + f * in.FrameBytes() + c * in.SubslotBytes, in.SubslotBytes);
                    ASSERT_EQ(StreamSource::ChannelOf(v, in.SubslotBytes), c);
                    ASSERT_EQ(StreamSource::FrameOf(v, in.SubslotBytes),
                              (first + frames) % StreamSource::FrameCounterModulus(in.SubslotBytes));
                }
        }
        StreamSource::Stats cs = parts.Capture->GetStats();
        EXPECT_EQ(cs.Frames, frames);
        EXPECT_EQ(cs.NextFrame - cs.FirstFrame, frames) << "the device clock's frames, no gap";
        EXPECT_EQ(cs.Overflows, 0u);

        // The host leaves 10 ms unpolled: the frames of that time are lost, and counted.
        AdvanceFrames(10);
        // Taken before polling resumes, so the difference below covers both the frames lost in the
        // pause and those sent by the second read.
        const uint64_t before = parts.Capture->GetStats().NextFrame;
        ReadIn(parts.CaptureEndpoint, packets);
        cs = parts.Capture->GetStats();
        EXPECT_EQ(cs.Overflows, 1u);
        EXPECT_GT(cs.OverflowFrames, 0u);
        // Every frame the clock moved past was either lost or sent. cs.Frames counts both reads,
        // so the first read's frames are subtracted; OverflowFrames needs no such step because the
        // first read had no overflow.
        EXPECT_EQ(cs.NextFrame - before, cs.OverflowFrames + (cs.Frames - frames));
    }
}

// Runs the test body twice for each catalog entry, so a device added to the catalog is covered
// without a change here, provided it has a render stream.
INSTANTIATE_TEST_SUITE_P(AllDevices, StreamingOverBus, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace sim::usb::test
