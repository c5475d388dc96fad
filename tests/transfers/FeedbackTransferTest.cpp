// Feedback transfers end to end against the simulated feedback endpoint: transfer sizes, the
// decoded and averaged values at both speeds, injected bad packets, the UAC 1.0 synch endpoint,
// abort, and the direction queries the stream control asks.
#include <functional>
#include <string>
#include <vector>

#include "TransfersDevices.h"
#include "TransfersFixture.h"

namespace xfertest {
namespace {

using sim::usb::audio::UacVersion;

// Filled in by RecordFeedback while a test polls it, so the fields are atomic. Each transfer needs
// a new one, because Receive takes a nonzero Calls to mean that its own transfer has completed.
struct FeedbackResult {
    std::atomic<int> Calls{0};
    std::atomic<NTSTATUS> Status{0};
    std::atomic<ULONG> Value{0};
    // Starts at a value no test expects, so Receive's check for 0 can only pass if the callback
    // stored it.
    std::atomic<ULONG> Frames{0xFFFFFFFF};
};

// The second argument carries the averaged feedback value here. Render submissions use the same
// callback type and get a byte count in that place.
VOID RecordFeedback(NTSTATUS status, ULONG value, PVOID context, ULONG frames) {
    FeedbackResult* r = static_cast<FeedbackResult*>(context);
    r->Status = status;
    r->Value = value;
    r->Frames = frames;
    // Counted last: a test that sees a nonzero Calls may rely on Status, Value and Frames being
    // stored already.
    r->Calls.fetch_add(1);
}

// Describes a render device with a feedback endpoint. The two intervals are separate, the first
// for the feedback endpoint and the second for the render data endpoint. A UAC 1.0 case has to
// spell out the data interval, since version comes after it.
RenderDeviceSpec FeedbackDevice(UsbSpeed speed, uint8_t feedbackInterval, uint8_t dataInterval = 1,
                                UacVersion version = UacVersion::Uac2) {
    RenderDeviceSpec s;
    s.Version = version;
    s.Speed = speed;
    s.Feedback = true;
    s.FeedbackInterval = feedbackInterval;
    s.Interval = dataInterval;
    return s;
}

// Brings up a device that has feedback and runs single feedback transfers on it. A test for a
// device without feedback has to attach it by itself, because StartDevice insists on a feedback
// pipe.
class FeedbackFixture : public TransfersFixture {
protected:
    // May be called again within one test to replace the device. The clock error goes into the
    // options before Attach, where the simulated device is set up. A failed ASSERT here returns
    // from this helper only, and the calling test carries on.
    void StartDevice(const RenderDeviceSpec& spec, double ppm = 0, ULONG rate = 48000) {
        StreamingOptions options;
        options.PpmError = ppm;
        Attach(MakeRenderDevice(spec), options);
        Start();
        // Two channels of 16 bits make a 4-byte frame, which is the factor 4 in the byte counts
        // the tests expect.
        ASSERT_EQ(SelectFormat(FALSE, rate, 2, 16), STATUS_SUCCESS);
        ASSERT_NE(Audio->RenderStream->FeedbackPipe, nullptr);
        ASSERT_NE(Parts.Feedback, nullptr);
    }

    // One feedback transfer of the standard size; runs until it completed.
    void Receive(FeedbackResult* result) {
        buffer_.assign(Audio->GetFeedbackTransferSize(), 0);
        ASSERT_FALSE(buffer_.empty());
        ASSERT_EQ(Audio->RecvFeedback(buffer_.data(), (ULONG)buffer_.size(), RecordFeedback, result), STATUS_SUCCESS);
        // Advances one step at a time and stops at the callback, so that a test sees the state
        // just after its transfer. After 100 steps without a callback the next check fails instead
        // of hanging.
        for (int i = 0; i < 100 && result->Calls.load() == 0; ++i) RunFor(1);
        ASSERT_EQ(result->Calls.load(), 1);
        EXPECT_EQ(result->Frames.load(), 0u);
    }

private:
    // A member and not a local of Receive: if the wait gives up, the transfer may still be in
    // flight and its buffer has to outlive the call.
    std::vector<uint8_t> buffer_;
};

struct SizeCase {
    const char* Name;
    RenderDeviceSpec Spec;
    ULONG Bytes;
    uint64_t Packets;
};

// Four milliseconds at high speed are 32 microframes. Interval 1 polls 32 times at 4 bytes, 128 in
// total; interval 2 polls every second microframe, 16 * 4 = 64; interval 4 polls every 2^3 = 8
// microframes, 4 * 4 = 16. The full speed synch endpoint is polled once a frame with 3-byte
// values, 4 * 3 = 12.
const SizeCase kSizes[] = {
    {"hs_interval_1", FeedbackDevice(UsbSpeed::High, 1), 128, 32},
    {"hs_interval_2", FeedbackDevice(UsbSpeed::High, 2), 64, 16},
    {"hs_interval_4", FeedbackDevice(UsbSpeed::High, 4), 16, 4},
    {"fs_synch_endpoint", FeedbackDevice(UsbSpeed::Full, 1, 1, UacVersion::Uac1), 12, 4},
};

class FeedbackSize : public FeedbackFixture, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FeedbackSize, FourMillisecondsOfPackets) {
    const SizeCase& c = GetParam();
    StartDevice(c.Spec);
    EXPECT_EQ(Audio->GetFeedbackTransferSize(), c.Bytes);
    FeedbackResult r;
    Receive(&r);
    EXPECT_EQ(r.Status.load(), STATUS_SUCCESS);
    // Poll counts are compared exactly, which works because this is the only transfer on a newly
    // attached device.
    EXPECT_EQ(Parts.Feedback->GetStats().Polls, c.Packets);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackSize, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.Name); });

struct ValueCase {
    const char* Name;
    RenderDeviceSpec Spec;
    double Ppm;
    ULONG Rate;
    ULONG Value;   // what the callback reports, 16.16 per render packet interval
};

// At high speed 48000 / 8000 gives 6.0 frames per microframe, or 393216 in 16.16; 300 ppm more is
// 393333.96, cut to 393333. At full speed the value is cut in 10.14 first and then shifted to
// 16.16: 44.1 * 16384 = 722534.4 becomes 722534, and 786432 less 300 ppm becomes 786196. The shift
// is written out because converting 44.1 straight to 16.16 would give a slightly different number.
const ValueCase kValues[] = {
    {"hs_48k", FeedbackDevice(UsbSpeed::High, 1), 0, 48000, 6u << 16},
    {"hs_48k_300ppm_fast", FeedbackDevice(UsbSpeed::High, 1), 300, 48000, 393333},
    {"hs_48k_packets_every_two_microframes", FeedbackDevice(UsbSpeed::High, 1, 2), 0, 48000, 12u << 16},
    {"fs_44k1_10_14", FeedbackDevice(UsbSpeed::Full, 1), 0, 44100, 722534u << 2},
    {"fs_48k_300ppm_slow_10_14", FeedbackDevice(UsbSpeed::Full, 1), -300, 48000, 786196u << 2},
};

class FeedbackValue : public FeedbackFixture, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(FeedbackValue, DecodedPerRenderPacketInterval) {
    const ValueCase& c = GetParam();
    StartDevice(c.Spec, c.Ppm, c.Rate);
    FeedbackResult r;
    Receive(&r);
    EXPECT_EQ(r.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(r.Value.load(), c.Value);
    // A good transfer also leaves its value in the stream record, from where a later transfer
    // without data reports it.
    EXPECT_EQ(Audio->RenderStream->LastFeedback, c.Value);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackValue, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.Name); });

// High speed with a render packet every two microframes: the device's 16.16 value per
// microframe is handed on per packet interval (twice it), which is what the nominal value and
// render sizing count in. A render request that is not a whole number of frames and does not
// fill whole milliseconds is spread over the packets in whole frames: the transfer carries, and
// reports, the sum of its packets, never a split frame.
TEST_F(FeedbackFixture, HighSpeedIntervalTwoCountsPerPacketIntervalAndSendsWholeFrames) {
    // A data interval of 2 means one packet per two microframes, so a millisecond holds four
    // render packets.
    StartDevice(FeedbackDevice(UsbSpeed::High, 1, 2));
    ASSERT_EQ(Audio->GetFramesPerPacket(FALSE), 2u);
    FeedbackResult feedback;
    Receive(&feedback);
    ASSERT_EQ(feedback.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(feedback.Value.load(), 12u << 16) << "6.0 per microframe, 12.0 per packet interval";
    // With no clock error the device's value and the nominal value must be equal, which holds only
    // if both count per packet interval.
    EXPECT_EQ(feedback.Value.load(), Audio->GetSamplesPerFrameFixed(FALSE));

    // Setting a value only makes it pending; the latch makes it the one that GetFeedbackValue
    // returns and the sizing below uses.
    Audio->SetFeedbackValue(feedback.Value.load());
    Audio->LatchFeedbackValue();
    // Four packets of 12 frames are 48 frames, at 4 bytes each.
    EXPECT_EQ(Audio->BytesForFrames(1, Audio->GetFeedbackValue()), 48u * 4);

    struct Record {
        std::atomic<int> Calls{0};
        std::atomic<NTSTATUS> Status{0};
        std::atomic<ULONG> Bytes{0};
    } done;
    // Captures nothing, so it converts to a plain function pointer; the record reaches it through
    // the context argument.
    auto callback = [](NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
        Record* r = static_cast<Record*>(context);
        r->Status = status;
        r->Bytes = bytes;
        r->Calls.fetch_add(1);
    };
    // The 25 whole frames go out over four packets as 7, 6, 6 and 6, and the 2 bytes of the half
    // frame stay behind. A split frame would shift the channels of the samples that follow.
    std::vector<uint8_t> buffer(102);   // 25.5 frames
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = StreamByte(i);
    ASSERT_EQ(Audio->SubmitRender(buffer.data(), NULL, (ULONG)buffer.size(), 1, callback, &done), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_EQ(done.Calls.load(), 1);
    EXPECT_EQ(done.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(done.Bytes.load(), 100u) << "25 whole frames";
    EXPECT_EQ(Parts.Render->PacketFrames(), (std::vector<uint32_t>{7, 6, 6, 6}));
    EXPECT_EQ(Parts.Render->Bytes(), std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100));
}

// High speed, 48 kHz, feedback bInterval 4: four packets per transfer, 6.0 each.
struct InjectionCase {
    const char* Name;
    // Runs on the attached device's feedback source before the transfer is submitted, so the
    // injected packets are the first ones it answers with.
    std::function<void(sim::usb::audio::FeedbackSource&)> Inject;
    // Whether the transfer as a whole succeeds; single bad packets do not fail it.
    bool Ok;
    ULONG Value;
    // LastFeedback afterwards. It can differ from Value, since a packet may count in the average
    // without becoming the last good value.
    ULONG LastAfter;
};

// The device itself sends 6.0. One packet of 10.0 gives (10 + 6 + 6 + 6) / 4 = 7.0, yet the last
// good value is 6.0. Skipped packets leave the divisor as well: with three errors the single good
// packet still averages to 6.0, not 1.5. Four empty packets succeed with value 0, while four
// errors fail the transfer; both leave the earlier 5.0 in place.
const InjectionCase kInjections[] = {
    {"empty_packet_does_not_count", [](auto& f) { f.InjectZeroLength(1); }, true, 6u << 16, 6u << 16},
    {"out_of_range_value_is_averaged_in", [](auto& f) { f.InjectValue(10u << 16); }, true, 7u << 16, 6u << 16},
    {"two_byte_packet_skipped", [](auto& f) { f.InjectValue(9u << 16, 1, 2); }, true, 6u << 16, 6u << 16},
    {"error_packets_skipped", [](auto& f) { f.InjectError(USBD_STATUS_CRC, 3); }, true, 6u << 16, 6u << 16},
    {"all_empty_gives_nothing_and_keeps_the_last", [](auto& f) { f.InjectZeroLength(4); }, true, 0, 5u << 16},
    {"all_errors_fail_the_transfer", [](auto& f) { f.InjectError(USBD_STATUS_CRC, 4); }, false, 0, 5u << 16},
};

class FeedbackInjection : public FeedbackFixture, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(FeedbackInjection, Averages) {
    const InjectionCase& c = GetParam();
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    // Differs from the 6.0 that the device sends, so the test can tell an untouched value from an
    // updated one.
    Audio->RenderStream->LastFeedback = 5u << 16;   // as left by an earlier good packet
    // Has to come after StartDevice, which creates the source, and before Receive, which uses up
    // the packets.
    c.Inject(*Parts.Feedback);
    FeedbackResult r;
    Receive(&r);
    EXPECT_EQ(NT_SUCCESS(r.Status.load()), c.Ok);
    EXPECT_EQ(r.Value.load(), c.Value);
    EXPECT_EQ(Audio->RenderStream->LastFeedback, c.LastAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedbackInjection, ::testing::ValuesIn(kInjections),
                         [](const auto& info) { return std::string(info.param.Name); });

// A zero-length request with no buffer is accepted and still calls back, with LastFeedback as its
// value. That is unlike a transfer whose packets all came back empty, which reports 0.
TEST_F(FeedbackFixture, EmptyTransferReportsTheLastGoodValue) {
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    Audio->RenderStream->LastFeedback = 5u << 16;
    FeedbackResult r;
    ASSERT_EQ(Audio->RecvFeedback(nullptr, 0, RecordFeedback, &r), STATUS_SUCCESS);
    RunFor(4);
    ASSERT_EQ(r.Calls.load(), 1);
    EXPECT_EQ(r.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(r.Value.load(), 5u << 16);
}

// A UAC 1.0 synch endpoint polled every frame answers only every 2^bRefresh frames.
TEST_F(FeedbackFixture, SynchEndpointValuesEveryFourFrames) {
    RenderDeviceSpec spec = FeedbackDevice(UsbSpeed::Full, 1, 1, UacVersion::Uac1);
    // A refresh of 2 means one value per 2^2 = 4 frames, so each four-packet transfer holds
    // exactly one.
    spec.FeedbackRefresh = 2;
    StartDevice(spec);
    EXPECT_EQ(Audio->RenderStream->FeedbackPeriod, 4u);
    for (int i = 0; i < 3; ++i) {
        // Declared inside the loop because Receive needs a result whose call count is still 0.
        FeedbackResult r;
        Receive(&r);
        EXPECT_EQ(r.Status.load(), STATUS_SUCCESS);
        // 48 * 16384 = 786432. The three empty packets must not enter the average, or the result
        // would be 12.0.
        EXPECT_EQ(r.Value.load(), 786432u << 2) << "48.0 in 10.14, one value in four packets";
    }
    // One value for each of the three transfers shows that the other polls were really empty.
    EXPECT_EQ(Parts.Feedback->GetStats().Values, 3u);
}

// The period is 2^bRefresh frames, held between 4 and 1024: 5 gives 32, 0 and 1 are raised to 4,
// and 12 is cut from 4096. A refresh of 40 is wider than a 32-bit shift and must still end at
// 1024.
TEST_F(FeedbackFixture, FeedbackPeriodFollowsTheRefresh) {
    struct {
        uint8_t Refresh;
        ULONG Period;
    } cases[] = {{5, 32}, {1, 4}, {0, 4}, {10, 1024}, {12, 1024}, {40, 1024}};
    for (auto c : cases) {
        RenderDeviceSpec spec = FeedbackDevice(UsbSpeed::Full, 1, 1, UacVersion::Uac1);
        spec.FeedbackRefresh = c.Refresh;
        StartDevice(spec);
        EXPECT_EQ(Audio->RenderStream->FeedbackPeriod, c.Period) << "bRefresh " << (int)c.Refresh;
    }
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    EXPECT_EQ(Audio->RenderStream->FeedbackPeriod, 4u) << "UAC 2.0 after interval normalisation";
}

TEST_F(FeedbackFixture, RefusedSubmissions) {
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    const uint64_t before = sim::PoolAccounting::Instance().TotalAllocations(UsbPoolTag);
    // Values take 4 bytes at high speed, so this buffer asks for 65 packets, one more than the 64
    // a URB may carry.
    std::vector<uint8_t> big(65 * 4);
    FeedbackResult r;
    EXPECT_EQ(Audio->RecvFeedback(big.data(), (ULONG)big.size(), RecordFeedback, &r), STATUS_INVALID_PARAMETER)
        << "more packets than a URB holds";
    // A missing buffer is refused only when a length comes with it; null with length 0 is a valid
    // request.
    EXPECT_EQ(Audio->RecvFeedback(nullptr, 16, RecordFeedback, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(UsbPoolTag), before) << "refused before allocating";

    // Attached directly because StartDevice would fail on a device without a feedback pipe.
    Attach(MakeRenderDevice({}));   // no feedback endpoint
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
    EXPECT_EQ(Audio->GetFeedbackTransferSize(), 0u);
    // 16 bytes is the standard size on the device before, so here the refusal comes from the
    // missing pipe and not from the length.
    EXPECT_EQ(Audio->RecvFeedback(big.data(), 16, RecordFeedback, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->AbortRenderFeedbackPipe(), STATUS_INVALID_PARAMETER);
    Audio->SetFeedbackValue(123);
    EXPECT_EQ(Audio->GetFeedbackValue(), 0u) << "no feedback pipe, no value";
    // Gives a wrongly queued submission time to complete, so that its callback would show in the
    // count.
    RunFor(5);
    EXPECT_EQ(r.Calls.load(), 0);
}

TEST_F(FeedbackFixture, AbortEndsTheTransfersInFlight) {
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    // One buffer and one result per transfer, as both are in flight together.
    std::vector<uint8_t> a(16), b(16);
    FeedbackResult ra, rb;
    ASSERT_EQ(Audio->RecvFeedback(a.data(), 16, RecordFeedback, &ra), STATUS_SUCCESS);
    ASSERT_EQ(Audio->RecvFeedback(b.data(), 16, RecordFeedback, &rb), STATUS_SUCCESS);
    // Nothing runs between the submissions and the abort, so neither transfer has completed
    // normally by then.
    EXPECT_EQ(Audio->AbortRenderFeedbackPipe(), STATUS_SUCCESS);
    // The results are read only once the controller is idle, when the cancelled transfers have
    // been completed.
    ASSERT_TRUE(Hc->WaitForIdle());
    EXPECT_EQ(ra.Calls.load(), 1);
    EXPECT_EQ(rb.Calls.load(), 1);
    EXPECT_EQ(ra.Status.load(), STATUS_CANCELLED);
    // A cancelled transfer reports 0 and not the last good value.
    EXPECT_EQ(ra.Value.load(), 0u);
    EXPECT_EQ(Requests(), 0);
}

// Every transfer callback, feedback and data alike, runs once the transfer's URB block is back
// in its lookaside list, so a callback that resubmits can take it again.
struct UrbsAtCallback {
    // The callback receives nothing but its context, so the layer whose list it inspects has to
    // travel with the result.
    CUSBAudioCL* Audio = nullptr;
    std::atomic<int> Calls{0};
    // Starts at -1 because 0 is the expected balance; an unwritten field can't pass for a good
    // one.
    std::atomic<LONG> Outstanding{-1};
};

VOID RecordUrbsAtCallback(NTSTATUS, ULONG, PVOID context, ULONG) {
    UrbsAtCallback* r = static_cast<UrbsAtCallback*>(context);
    // Blocks taken from the list less blocks given back is the number of URBs still in use at this
    // moment.
    r->Outstanding = (LONG)(r->Audio->UrbLookaside.L.TotalAllocates - r->Audio->UrbLookaside.L.TotalFrees);
    r->Calls.fetch_add(1);
}

TEST_F(FeedbackFixture, CallbacksRunAfterTheUrbIsFreed) {
    StartDevice(FeedbackDevice(UsbSpeed::High, 4));
    // Until the latch GetFeedbackValue returns 0, and the render buffer would not be sized from
    // the nominal rate.
    Audio->LatchFeedbackValue();
    std::vector<uint8_t> feedback(Audio->GetFeedbackTransferSize());
    std::vector<uint8_t> audio(Audio->BytesForFrames(1, Audio->GetFeedbackValue()));
    UrbsAtCallback fb, out;
    fb.Audio = out.Audio = Audio.get();
    ASSERT_EQ(Audio->RecvFeedback(feedback.data(), (ULONG)feedback.size(), RecordUrbsAtCallback, &fb), STATUS_SUCCESS);
    // The feedback transfer has to finish before the render one is submitted. With both in flight,
    // the URB of one would show up in the other's balance.
    for (int i = 0; i < 100 && fb.Calls.load() == 0; ++i) RunFor(1);
    ASSERT_EQ(Audio->SubmitRender(audio.data(), NULL, (ULONG)audio.size(), 1, RecordUrbsAtCallback, &out),
              STATUS_SUCCESS);
    for (int i = 0; i < 100 && out.Calls.load() == 0; ++i) RunFor(1);
    ASSERT_EQ(fb.Calls.load(), 1);
    ASSERT_EQ(out.Calls.load(), 1);
    EXPECT_EQ(fb.Outstanding.load(), 0) << "feedback";
    EXPECT_EQ(out.Outstanding.load(), 0) << "render";
}

// The feedback period from the feedback pipe (UAC 2.0) or the synch endpoint's bRefresh (UAC
// 1.0, only from a synch endpoint of exactly 9 bytes), clamped to 4..1024 frames.
TEST(FeedbackPeriod, FromIntervalOrRefresh) {
    // UAC 1.0 takes 2^bRefresh, so 5 gives 32, or else the pipe interval as it is, 8 or 16 frames.
    // UAC 2.0 takes 2^(interval - 1): 4 gives 8 frames at full speed, but at high speed 8
    // microframes are a single frame, raised to 4. Interval 16 at high speed is 32768 microframes
    // or 4096 frames, cut to 1024.
    struct {
        const char* Name;
        bool Uac2;
        bool HighSpeed;
        UCHAR Interval;          // the feedback pipe's
        UCHAR SynchLength;       // bLength of the UAC 1.0 synch endpoint; 0: none
        UCHAR Refresh;
        ULONG Period;
    } cases[] = {
        {"uac1_refresh_5", false, false, 1, 9, 5, 32},
        {"uac1_refresh_1_clamped_up", false, false, 1, 9, 1, 4},
        {"uac1_refresh_beyond_1024_clamped", false, false, 1, 9, 31, 1024},
        {"uac1_short_synch_takes_the_interval", false, false, 8, 7, 5, 8},
        {"uac1_longer_synch_takes_the_interval", false, false, 8, 10, 5, 8},
        {"uac1_no_synch_descriptor", false, false, 16, 0, 0, 16},
        {"uac2_full_speed_interval_4", true, false, 4, 0, 0, 8},
        {"uac2_high_speed_interval_4", true, true, 4, 0, 0, 4},
        {"uac2_high_speed_interval_16_clamped", true, true, 16, 0, 0, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // No device is attached: the calculation is driven by these two flags and the hand-built
        // record below.
        CUSBAudioCL audio;
        audio.IsUac2 = c.Uac2;
        audio.HighSpeed = c.HighSpeed;
        // Written as raw bytes because bRefresh sits at offset 7, just past the 7 bytes of a
        // standard endpoint descriptor. The length therefore has to be checked before that byte is
        // used; the 7-byte case carries a 5 there that must be ignored.
        UCHAR synch[16] = {};
        synch[0] = c.SynchLength;
        synch[1] = USB_ENDPOINT_DESCRIPTOR_TYPE;
        synch[7] = c.Refresh;
        // The synch endpoint hangs on alternate 1, matching CurrentAlt below; alternate 0 stays
        // empty.
        AltSettingInfo alts[2] = {};
        alts[1].FeedbackEndpoint = c.SynchLength != 0 ? reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(synch) : nullptr;
        USBD_PIPE_INFORMATION pipe = {};
        pipe.PipeType = UsbdPipeTypeIsochronous;
        pipe.Interval = c.Interval;
        StreamInterfaceInfo record = {};
        record.Alts = alts;
        record.AltCount = 2;
        record.CurrentAlt = 1;
        record.FeedbackPipe = &pipe;
        audio.SetFeedbackPeriod(&record);
        EXPECT_EQ(record.FeedbackPeriod, c.Period);
    }
}

// Two values are kept, a pending one that SetFeedbackValue writes and a latched one that sizing
// uses. A new value thus takes effect only at LatchFeedbackValue and not between sizing a buffer
// and submitting it.
TEST_F(FeedbackFixture, LatchedValueHandOver) {
    StartDevice(FeedbackDevice(UsbSpeed::High, 1));
    EXPECT_EQ(Audio->GetSamplesPerFrameFixed(FALSE), 6u << 16);
    EXPECT_EQ(Audio->GetFeedbackValue(), 0u) << "selection put the nominal value into pending only";
    Audio->LatchFeedbackValue();
    EXPECT_EQ(Audio->GetFeedbackValue(), 6u << 16);
    Audio->SetFeedbackValue(7u << 16);
    EXPECT_EQ(Audio->GetFeedbackValue(), 6u << 16) << "pending until latched";
    // Eight packets of 6 frames at 4 bytes. The pending 7.0 must not show here yet; after the
    // latch the size grows to 8 * 7 * 4.
    EXPECT_EQ(Audio->BytesForFrames(1, Audio->GetFeedbackValue()), 8u * 6 * 4);
    Audio->LatchFeedbackValue();
    EXPECT_EQ(Audio->GetFeedbackValue(), 7u << 16);
    EXPECT_EQ(Audio->BytesForFrames(1, Audio->GetFeedbackValue()), 8u * 7 * 4);
}

// The queries the stream control asks before and during streaming.
TEST_F(TransfersFixture, DirectionQueries) {
    // Several devices are attached in turn, and each Attach is followed by its own Start before
    // the queries.
    AttachBuiltIn("uac2-dac");
    Start();
    EXPECT_FALSE(Audio->IsImplicitFeedback());
    EXPECT_TRUE(Audio->IsSharedClock());
    EXPECT_TRUE(Audio->IsClockStable(FALSE));
    EXPECT_TRUE(Audio->IsClockStable(TRUE));
    ULONG minRate = 0, maxRate = 0;
    EXPECT_EQ(Audio->GetSampleRateRange(&minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 768000u);
    EXPECT_EQ(Audio->GetSampleRateRange(nullptr, &maxRate), STATUS_INVALID_PARAMETER);
    // Alternate 0 is current until a format is selected; the 24-bit format then moves render to
    // alternate 2.
    EXPECT_EQ(Audio->GetCurrentAlternate(FALSE), 0u);
    ASSERT_EQ(SelectFormat(FALSE, 96000, 2, 24), STATUS_SUCCESS);
    EXPECT_EQ(Audio->GetCurrentAlternate(FALSE), 2u);
    EXPECT_TRUE(Audio->HasFeedbackPipe(FALSE));
    EXPECT_FALSE(Audio->HasFeedbackPipe(TRUE));
    EXPECT_EQ(Audio->GetFramesPerPacket(TRUE), 1u);
    EXPECT_EQ(Audio->GetFramesPerPacket(FALSE), 1u);
    EXPECT_EQ(Audio->ScaleByInterval(FALSE, 3), 3u);
    EXPECT_EQ(Audio->ScaleByInterval(TRUE, 3), 0u) << "capture on alternate 0 has no data endpoint";

    // A render-only device: no shared clock, and the capture clock is not stable without a record.
    Attach(MakeRenderDevice({}));
    Start();
    EXPECT_FALSE(Audio->IsSharedClock());
    EXPECT_FALSE(Audio->IsClockStable(TRUE));
    EXPECT_TRUE(Audio->IsClockStable(FALSE));

    // UAC 1.0 with both directions.
    AttachBuiltIn("uac1-fs");
    Start();
    EXPECT_TRUE(Audio->IsSharedClock());
    EXPECT_TRUE(Audio->IsClockStable(TRUE));

    // The implicit-feedback quirk wins over a declared feedback endpoint.
    AttachBuiltIn("quirk-0644-8045");
    Start();
    ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 24), STATUS_SUCCESS);
    // The device does have the pipe, yet HasFeedbackPipe answers no, because in implicit feedback
    // mode it is not to be used.
    EXPECT_NE(Audio->RenderStream->FeedbackPipe, nullptr);
    EXPECT_TRUE(Audio->IsImplicitFeedback());
    EXPECT_FALSE(Audio->HasFeedbackPipe(FALSE));
    EXPECT_FALSE(Audio->HasFeedbackPipe(TRUE));
    EXPECT_EQ(Audio->GetRenderMode(), RenderModeImplicitFeedback);
    // Sizing follows the render mode: the nominal packets of a millisecond, whatever the
    // feedback value, which SubmitRender then sends as nominal packets.
    const ULONG nominal = Audio->RenderStream->NominalPacketBytes;
    // With a nominal size of 0 the comparisons below would hold trivially, 0 against 0.
    ASSERT_NE(nominal, 0u);
    const ULONG packets = RenderPacketsPerMs(Audio->HighSpeed, Audio->GetFramesPerPacket(FALSE));
    EXPECT_EQ(Audio->BytesForFrames(1, 0), nominal * packets);
    // 12345 is an arbitrary feedback value that must have no influence: two milliseconds are just
    // twice the nominal packets.
    EXPECT_EQ(Audio->BytesForFrames(2, 12345), 2 * nominal * packets);
}

// High speed with a packet every 2^(bInterval - 1) microframes; full speed with a packet every
// frame whatever bInterval says. Interval scaling takes the same interval as the packets.
TEST_F(TransfersFixture, RenderIntervalFollowsTheNormalisedPipe) {
    // At high speed interval 3 gives a packet per 2^2 = 4 microframes, so the nominal value is 4 *
    // 6.0 = 24.0 and a scaled 3 becomes 12. At full speed intervals 1 and 3 both give one packet
    // per frame, 48.0 and an unscaled 3.
    struct {
        UsbSpeed Speed;
        uint8_t Interval;
        ULONG FramesPerPacket;
        ULONG Nominal;   // 16.16 at 48 kHz per packet interval
        ULONG Scaled3;   // ScaleByInterval(render, 3)
    } cases[] = {
        {UsbSpeed::High, 1, 1, 6u << 16, 3},         {UsbSpeed::High, 2, 2, 12u << 16, 6},
        {UsbSpeed::High, 3, 4, 24u << 16, 12},       {UsbSpeed::High, 4, 8, 48u << 16, 24},
        {UsbSpeed::Full, 1, 1, 48u << 16, 3},        {UsbSpeed::Full, 3, 1, 48u << 16, 3},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.Speed == UsbSpeed::High ? "high" : "full") + " speed, bInterval " +
                     std::to_string(c.Interval));
        // The feedback interval stays at 4 throughout, so only the data interval and the speed
        // vary.
        Attach(MakeRenderDevice(FeedbackDevice(c.Speed, 4, c.Interval)));
        Start();
        ASSERT_EQ(SelectFormat(FALSE, 48000, 2, 16), STATUS_SUCCESS);
        EXPECT_EQ(Audio->GetFramesPerPacket(FALSE), c.FramesPerPacket);
        EXPECT_EQ(Audio->GetSamplesPerFrameFixed(FALSE), c.Nominal);
        EXPECT_EQ(Audio->GetSamplesPerFrameFixed(TRUE), 0u) << "no capture record";
        // A millisecond is 48 frames at any interval: eight packets of 6 at interval 1, or one
        // packet of 48 at interval 4.
        EXPECT_EQ(Audio->BytesForFrames(1, c.Nominal), 48u * 4);
        EXPECT_EQ(Audio->ScaleByInterval(FALSE, 3), c.Scaled3);
        ASSERT_NE(Audio->RenderStream->DataPipe, nullptr);
        // What the transfer's completion reports as its span agrees with the packet interval.
        EXPECT_EQ(Audio->GetTransferDuration(8, Audio->RenderStream->DataPipe),
                  c.Speed == UsbSpeed::High ? c.FramesPerPacket : 8u);
    }
}

}  // namespace
}  // namespace xfertest
