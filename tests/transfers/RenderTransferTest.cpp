// Render transfers end to end: what the device receives packet by packet in every mode, speed
// and interval, the length prefix on both speeds, the start-frame form, and explicit feedback
// carrying the rate exactly.
#include <cstring>
#include <string>
#include <vector>

#include "TransfersDevices.h"
#include "TransfersFixture.h"

namespace xfertest {
namespace {

using sim::usb::audio::UacVersion;

// One row of the table. Frames lists the packets of all transfers together, so its size must be a
// multiple of Transfers: the test divides the two to get the packets per transfer.
struct DeviceCase {
    const char* Name;
    // A built-in device by name, or the device described by Spec when the name is empty.
    const char* BuiltIn;
    // Left as {} and not read when BuiltIn names a device.
    RenderDeviceSpec Spec;
    ULONG Rate;
    ULONG Ms;
    ULONG Transfers;
    // In bytes, so 100 asks for 25 frames where a millisecond at 48000 Hz holds 48.
    ULONG Length;                     // 0: BytesForFrames
    // A packet without audio is listed as 0, not left out: 72 bytes at high speed are 18 frames,
    // hence 6, 6, 6 and five zeros.
    std::vector<uint32_t> Frames;     // audio frames of each packet at the device, in order
    // Adds 4 bytes per packet to the count expected at completion; the audio expected at the
    // device stays the same.
    bool Prefixed;
};

// Speed stays at the default of the spec. The interval is an exponent: n means one packet every
// 2^(n-1) microframes, so 1 gives eight packets a millisecond, 3 gives two and 4 gives one.
RenderDeviceSpec Hs(uint8_t interval, bool feedback = false) {
    RenderDeviceSpec s;
    s.Interval = interval;
    s.Feedback = feedback;
    return s;
}

// Carries the ids of the built-in quirk-1686-00dd but keeps the default speed and interval of the
// spec; the cases built from it expect eight packets a millisecond. Class 0xFF is vendor specific.
RenderDeviceSpec LengthPrefixHs(bool feedback) {
    RenderDeviceSpec s;
    s.VendorId = 0x1686;
    s.ProductId = 0x00DD;
    s.InterfaceClass = 0xFF;
    s.Feedback = feedback;
    return s;
}

std::vector<uint32_t> Repeat(std::vector<uint32_t> pattern, size_t times) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

// The first vector is taken by value, so the caller's stays untouched. The 44100 Hz cycle is built
// this way: 45, nine times 44, then 45. The first ten add up to 441 frames, exactly 10 ms, and the
// eleventh starts the next cycle.
std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 2 channels of 16 bits throughout: 4 bytes per frame.
const DeviceCase kDevices[] = {
    {"fs_pattern_48k", "uac1-fs", {}, 48000, 1, 3, 0, {48, 48, 48}, false},
    {"fs_pattern_44k1_cycle", "uac1-fs", {}, 44100, 1, 11, 0, Concat(Concat({45}, Repeat({44}, 9)), {45}), false},
    {"fs_pattern_short_transfer", "uac1-fs", {}, 48000, 1, 1, 100, {25}, false},
    {"hs_pattern_44k1_u1", "", Hs(1), 44100, 1, 1, 0, {6, 6, 5, 6, 5, 6, 5, 6}, false},
    {"hs_pattern_44k1_u2", "", Hs(2), 44100, 1, 1, 0, {12, 11, 11, 11}, false},
    {"hs_pattern_44k1_u4", "", Hs(3), 44100, 1, 2, 0, {23, 22, 22, 22}, false},
    {"hs_pattern_48k_u8_two_ms", "", Hs(4), 48000, 2, 1, 0, {48, 48}, false},
    {"hs_pattern_short_padded_to_a_ms", "", Hs(1), 48000, 1, 1, 72, {6, 6, 6, 0, 0, 0, 0, 0}, false},
    {"hs_explicit_nominal_48k", "", Hs(1, true), 48000, 1, 2, 0, Repeat({6}, 16), false},
    {"hs_explicit_nominal_48k_u2", "", Hs(2, true), 48000, 1, 1, 0, Repeat({12}, 4), false},
    {"hs_explicit_short_is_spread", "", Hs(1, true), 48000, 1, 1, 100, {4, 3, 3, 3, 3, 3, 3, 3}, false},
    {"fs_length_prefix_48k", "quirk-1686-00dd", {}, 48000, 1, 2, 0, {48, 48}, true},
    {"fs_length_prefix_44k1", "quirk-1686-00dd", {}, 44100, 2, 1, 0, {45, 44}, true},
    {"hs_length_prefix_44k1", "", LengthPrefixHs(false), 44100, 1, 1, 0, {6, 6, 5, 6, 5, 6, 5, 6}, true},
    {"hs_length_prefix_short_ends_with_empty_prefixes", "", LengthPrefixHs(false), 48000, 1, 1, 40,
     {6, 4, 0, 0, 0, 0, 0, 0}, true},
    {"hs_length_prefix_with_explicit_feedback", "", LengthPrefixHs(true), 48000, 1, 1, 0, Repeat({6}, 8), true},
};

// The fixture is already a gtest test class, so only the parameter interface is added, not
// TestWithParam.
class RenderAtTheDevice : public TransfersFixture, public ::testing::WithParamInterface<DeviceCase> {};

// Submits all transfers of the case before letting the bus run, then compares three views of the
// same audio: the packet sizes at the device, its byte stream, and what the completion callbacks
// reported.
TEST_P(RenderAtTheDevice, PacketsAndBytes) {
    const DeviceCase& c = GetParam();
    if (std::string(c.BuiltIn).empty()) {
        Attach(MakeRenderDevice(c.Spec));
    } else {
        AttachBuiltIn(c.BuiltIn);
    }
    Start();
    ASSERT_EQ(SelectFormat(FALSE, c.Rate, 2, 16, c.Ms), STATUS_SUCCESS);
    ASSERT_NE(Parts.Render, nullptr);

    std::vector<std::vector<uint8_t>> buffers;
    std::vector<ULONG> lengths;
    std::vector<uint8_t> sent;
    struct Record {
        std::atomic<int> Calls{0};
        std::atomic<NTSTATUS> Status{0};
        std::atomic<ULONG> Bytes{0};
        std::atomic<ULONG> Frames{0};
    };
    // Sized once and not resized afterwards: the address of an element is the callback context
    // while its transfer is in flight.
    std::vector<Record> records(c.Transfers);
    // Captures nothing, so the record has to come through the context pointer. Calls is raised
    // last, so a reader that sees the new count also sees the other fields.
    auto callback = [](NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
        Record* r = static_cast<Record*>(context);
        r->Status = status;
        r->Bytes = bytes;
        r->Frames = frames;
        r->Calls.fetch_add(1);
    };
    buffers.reserve(c.Transfers);
    for (ULONG t = 0; t < c.Transfers; ++t) {
        // Latch first, then read: the length below is computed from the value as it stands after
        // the latch.
        Audio->LatchFeedbackValue();
        const ULONG length = c.Length != 0 ? c.Length : Audio->BytesForFrames(c.Ms, Audio->GetFeedbackValue());
        buffers.emplace_back(length);
        // sent grows only after this loop, so the index runs on from the previous transfer and the
        // whole case forms one continuous stream.
        for (ULONG i = 0; i < length; ++i) buffers.back()[i] = StreamByte(sent.size() + i);
        sent.insert(sent.end(), buffers.back().begin(), buffers.back().end());
        lengths.push_back(length);
        ASSERT_EQ(Audio->SubmitRender(buffers.back().data(), NULL, length, c.Ms, callback, &records[t]), STATUS_SUCCESS);
    }
    // Three milliseconds beyond the audio leave room for the transfers to start and complete.
    RunFor(c.Transfers * c.Ms + 3);

    std::vector<uint32_t> frames = Parts.Render->PacketFrames();
    // In the pattern cases the running total is rounded up. At 44100 Hz a microframe is worth
    // 5.5125 frames, so totals of 6, 12, 17, 23, 28, 34, 39 and 45 give packets of 6, 6, 5, 6, 5,
    // 6, 5, 6.
    EXPECT_EQ(frames, c.Frames);
    // For prefixed devices the prefixes are already stripped here, so one comparison serves both
    // kinds.
    EXPECT_EQ(Parts.Render->Bytes(), sent) << "every byte in order, nothing lost or doubled";
    const auto stats = Parts.Render->GetStats();
    EXPECT_EQ(stats.PrefixErrors, 0u);
    for (ULONG t = 0; t < c.Transfers; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(records[t].Calls.load(), 1);
        EXPECT_EQ(records[t].Status.load(), STATUS_SUCCESS);
        const ULONG packets = (ULONG)(c.Frames.size() / c.Transfers);
        // Empty packets carry a prefix too: 40 bytes of audio in eight packets are reported as 40
        // + 4 * 8 = 72.
        EXPECT_EQ(records[t].Bytes.load(), lengths[t] + (c.Prefixed ? 4 * packets : 0))
            << "the bytes of the transfer buffer, prefixes included";
        // These are bus frames of 1 ms, not audio frames.
        EXPECT_EQ(records[t].Frames.load(), c.Ms);
    }
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), 0u);
}

// gtest allows only letters, digits and underscores in these names and needs them unique, so the
// Name of a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, RenderAtTheDevice, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.Name); });

// The length prefix as the device sees it: the packet of 48000 Hz at full speed is the value
// 192 in four little-endian bytes followed by the 192 audio bytes.
TEST_F(TransfersFixture, LengthPrefixBounceBufferLayout) {
    StreamingOptions options;
    // Changes only how the simulated device reads its packets; the driver still prefixes them, as
    // the check of IsLengthPrefixDevice confirms.
    options.LengthPrefix = false;   // look at the raw packets
    AttachBuiltIn("quirk-1686-00dd", options);
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    ASSERT_TRUE(Audio->IsLengthPrefixDevice());
    std::vector<uint8_t> audio(192);
    for (ULONG i = 0; i < 192; ++i) audio[i] = StreamByte(i);
    // The audio goes in as an MDL with a NULL buffer here, the reverse of the other tests. The MDL
    // must be built before the submit and may be freed only once the transfer is over.
    PMDL mdl = IoAllocateMdl(audio.data(), 192, FALSE, FALSE, NULL);
    MmBuildMdlForNonPagedPool(mdl);
    std::atomic<ULONG> bytes{0};
    auto callback = [](NTSTATUS, ULONG n, PVOID context, ULONG) { static_cast<std::atomic<ULONG>*>(context)->store(n); };
    ASSERT_EQ(Audio->SubmitRender(NULL, mdl, 192, 1, callback, &bytes), STATUS_SUCCESS);
    // Has to be checked before RunFor, because completion releases the buffer and the count is
    // back at 0 afterwards.
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), 1u) << "the bounce buffer in flight";
    RunFor(3);
    std::vector<uint8_t> expected = {192, 0, 0, 0};
    expected.insert(expected.end(), audio.begin(), audio.end());
    EXPECT_EQ(Parts.Render->Bytes(), expected);
    // The raw view counts the prefix as one more 4-byte frame: 48 of audio and 1 of prefix.
    EXPECT_EQ(Parts.Render->PacketFrames(), std::vector<uint32_t>({49}));   // 196 bytes
    EXPECT_EQ(bytes.load(), 196u);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), 0u);
    IoFreeMdl(mdl);
}

// Explicit feedback at 44.1 samples per frame on full speed: transfer after transfer the length
// the render loop asked BytesForFrames for is what SubmitRender built, and a second of them
// carries the rate to within one sample.
TEST_F(TransfersFixture, ExplicitFeedbackAt44k1CarriesTheRate) {
    RenderDeviceSpec spec;
    spec.Speed = UsbSpeed::Full;
    spec.Feedback = true;
    spec.FeedbackInterval = 1;
    Attach(MakeRenderDevice(spec));
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 44100, 2, 16), STATUS_SUCCESS);
    ASSERT_EQ(Audio->GetRenderMode(), RenderModeExplicitFeedback);
    // 44100 samples a second over 1000 bus frames a second.
    EXPECT_EQ(Audio->GetSamplesPerFrameFixed(FALSE), Fixed(44.1));
    Audio->SetFeedbackValue(Fixed(44.1));

    Render = std::make_unique<RenderLoop>(*Audio, 1, 4);
    // A limit of 1000 one-millisecond transfers makes the total a full second; the run below is 10
    // ms longer so that the last ones can complete.
    Render->SetTransferLimit(1000);
    Render->Start();
    RunFor(1010);
    const std::vector<RenderCompletion> done = Render->Completions();
    ASSERT_EQ(done.size(), 1000u);
    uint64_t bytes = 0;
    for (size_t t = 0; t < done.size(); ++t) {
        ASSERT_EQ(done[t].Status, STATUS_SUCCESS) << t;
        ASSERT_EQ(done[t].Bytes, done[t].Submitted) << "transfer " << t;
        bytes += done[t].Bytes;
    }
    // No single transfer can hold 44.1 frames, so the fraction has to be carried along. Sending 44
    // each time would end at 44000, and 45 each time at 45000, both far outside the tolerance of
    // 1.
    EXPECT_NEAR(static_cast<double>(bytes / 4), 44100.0, 1.0);
    EXPECT_EQ(Parts.Render->GetStats().PayloadBytes, bytes);
    // Compares the content across transfer boundaries as well, which the byte totals alone would
    // not cover.
    EXPECT_EQ(Parts.Render->Bytes(), RenderLoop::ExpectedStream(bytes));
}

// Every device of the implicit-feedback list renders in implicit mode end to end, its declared
// feedback endpoint unused: sizing gives the nominal packets and the device receives them.
TEST_F(TransfersFixture, ImplicitFeedbackDevicesRenderNominalPackets) {
    // An empty list would let the loop pass without testing anything.
    ASSERT_NE(ImplicitFeedbackDeviceList.Count, 0u);
    for (ULONG i = 0; i < ImplicitFeedbackDeviceList.Count; ++i) {
        const UsbDeviceId id = ImplicitFeedbackDeviceList.Devices[i];
        SCOPED_TRACE(testing::Message() << std::hex << id.VendorId << ":" << id.ProductId);
        RenderDeviceSpec spec;
        spec.VendorId = id.VendorId;
        spec.ProductId = id.ProductId;
        spec.Feedback = true;
        // Devices that are also on the vendor-class list must present that interface class.
        if (DeviceListContains(VendorClassInterfaceDeviceList, id.VendorId, id.ProductId)) spec.InterfaceClass = 0xFF;
        // The device is attached afresh in each pass; the checks at the end expect its packets and
        // bytes to hold this pass only.
        Attach(MakeRenderDevice(spec));
        Start();
        ULONG channels = 0, bits = 0, nominal = 0, maxFrames = 0, maxBytes = 0;
        LONG minFrames = 0;
        ASSERT_EQ(Audio->SelectStreamingFormat(FALSE, 1, 2, 16, 48000, 1, &channels, &bits, &nominal, &minFrames,
                                               &maxFrames, &maxBytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(Audio->GetRenderMode(), RenderModeImplicitFeedback);
        EXPECT_FALSE(Audio->HasFeedbackPipe(FALSE)) << "the declared feedback endpoint is not used";
        // A feedback value of 0 stands for no feedback, and the size is then the nominal one: 48
        // frames of 4 bytes, 192 in all.
        const ULONG length = Audio->BytesForFrames(1, 0);
        EXPECT_EQ(length, nominal);
        ASSERT_EQ(length, 48u * 4);

        struct Record {
            std::atomic<int> Calls{0};
            std::atomic<NTSTATUS> Status{0};
            std::atomic<ULONG> Bytes{0};
        } done;
        auto callback = [](NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
            Record* r = static_cast<Record*>(context);
            r->Status = status;
            r->Bytes = bytes;
            r->Calls.fetch_add(1);
        };
        std::vector<uint8_t> buffer(length);
        for (size_t b = 0; b < buffer.size(); ++b) buffer[b] = StreamByte(b);
        ASSERT_EQ(Audio->SubmitRender(buffer.data(), NULL, length, 1, callback, &done), STATUS_SUCCESS);
        RunFor(3);
        ASSERT_EQ(done.Calls.load(), 1);
        EXPECT_EQ(done.Status.load(), STATUS_SUCCESS);
        EXPECT_EQ(done.Bytes.load(), length);
        // 192 bytes over eight microframes are 24 bytes, or 6 frames, in each.
        EXPECT_EQ(Parts.Render->PacketFrames(), Repeat({6}, 8));
        EXPECT_EQ(Parts.Render->Bytes(), buffer);
    }
}

TEST_F(TransfersFixture, StartFrameForm) {
    AttachBuiltIn("uac1-fs");
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    // Lets the bus advance first, so that frame - 3 is a frame already behind it.
    RunFor(5);
    ULONG frame = 0;
    ASSERT_EQ(Audio->GetCurrentFrame(&frame), STATUS_SUCCESS);

    struct Record {
        std::atomic<int> Calls{0};
        std::atomic<NTSTATUS> Status{0};
        std::atomic<ULONG> Bytes{0};
    } late, due;
    auto callback = [](NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
        Record* r = static_cast<Record*>(context);
        r->Status = status;
        r->Bytes = bytes;
        r->Calls.fetch_add(1);
    };
    // Shared by both transfers, since only counts and status are checked, not the content.
    std::vector<uint8_t> buffer(192, 0x5A);
    // A start frame already past is refused by the bus: the failure arrives with 0 bytes.
    ASSERT_EQ(Audio->SubmitRender(buffer.data(), NULL, 192, 1, callback, &late, frame - 3), STATUS_SUCCESS);
    // Both submits return success; a start frame that cannot be met is reported only through the
    // callback.
    ASSERT_EQ(Audio->SubmitRender(buffer.data(), NULL, 192, 1, callback, &due, frame + 3), STATUS_SUCCESS);
    RunFor(2);
    EXPECT_EQ(late.Calls.load(), 1);
    EXPECT_FALSE(NT_SUCCESS(late.Status.load()));
    EXPECT_EQ(late.Bytes.load(), 0u);
    EXPECT_EQ(due.Calls.load(), 0) << "scheduled three frames ahead";
    // The refused transfer put nothing on the bus, and the other is not due yet.
    EXPECT_EQ(Parts.Render->GetStats().Packets, 0u);
    // Six frames in all since the submit, enough for the transfer due at frame + 3 to be sent and
    // completed.
    RunFor(4);
    EXPECT_EQ(due.Calls.load(), 1);
    EXPECT_EQ(due.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(due.Bytes.load(), 192u);
    EXPECT_EQ(Parts.Render->GetStats().Packets, 1u);
}

}  // namespace
}  // namespace xfertest
