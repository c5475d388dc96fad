// Format choice and selection: which alternate a wave format gets, what selection does on the
// device (clock, alternate, endpoint rate, pipes, record sizes), the UAC 1.0 capture rate
// probe, the rate narrowing and the default-rate check.
#include "TopologyFixture.h"

#include <mmreg.h>

#include "sim/usb/audio/StreamLayout.h"
#include "usb/SampleRatePatternTable.h"

namespace topotest {
namespace {

using sim::usb::ControlRecord;
using sim::usb::UsbSpeed;
using sim::usb::audio::AudioDeviceModel;
using sim::usb::audio::RateRange;
using sim::usb::audio::StreamLayout;

// One alternate of a streaming interface written by hand.
struct AltSpec {
    // Cases fill this struct by position, so the field order is part of every table below: {2, 4,
    // 24} is two channels in 4-byte subslots with 24 valid bits. The two trailing defaults let a
    // plain PCM alternate of a UAC 2.0 device stop after Bits.
    uint8_t Channels;
    uint8_t Subslot;
    uint8_t Bits;
    uint32_t Formats = UAC2_FORMAT_PCM;   // UAC 2.0 bmFormats, UAC 1.0 wFormatTag
    std::vector<uint32_t> Rates = {};     // UAC 1.0 discrete rates
};

// The defaults describe an asynchronous endpoint 0x01 of interface 1 at high speed. A full-speed
// fixture has to clear HighSpeed itself, because the packet size written for the endpoint is
// computed from it and not from the speed the device is attached at.
struct InterfaceSpec {
    uint8_t Number = 1;
    uint8_t TerminalLink = 1;
    uint8_t Endpoint = 0x01;
    uint8_t Attributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS;
    uint8_t Interval = 1;
    uint8_t EndpointGeneral = 0;
    bool HighSpeed = true;
    std::vector<AltSpec> Alts;
};

// Alternate 0 is written without an endpoint, as the idle setting, and the entries of Alts follow
// as alternates 1, 2 and so on. The alternate numbers that the tests expect are therefore the
// position in the list plus one, and reordering a list changes them.
void WriteInterface(UacDescriptorWriter& w, const InterfaceSpec& s) {
    w.StreamInterface(s.Number, 0);
    uint8_t alternate = 1;
    for (const AltSpec& a : s.Alts) {
        w.StreamInterface(s.Number, alternate++);
        // Two channels get the channel mask 0x3, front left and front right; any other count
        // declares no positions.
        w.General(s.TerminalLink, a.Formats, a.Channels, a.Channels == 2 ? 0x3 : 0);
        w.FormatTypeI(a.Subslot, a.Bits, a.Channels, a.Rates);
        // The packet size is computed for 192 kHz whatever a.Rates holds, so the size of an
        // endpoint does not tell which rates its alternate lists. Tests that need the size read
        // wMaxPacketSize back from the parsed descriptor.
        w.Endpoint(s.Endpoint, s.Attributes,
                   sim::usb::audio::MaxPacketFor(192000, a.Channels, a.Subslot, s.Interval, s.HighSpeed), s.Interval);
        w.EndpointGeneral(s.EndpointGeneral);
    }
}

class FormatTest : public TopologyFixture {
protected:
    // A UAC 2.0 render path (clock 5, terminals 1 and 3) over the given alternates.
    void StartUac2(const std::vector<AltSpec>& alts, std::vector<uint32_t> rates = {}) {
        // Gives each alternate in the list to interface 1 of a high-speed device and brings the
        // driver as far as a selected configuration. The function returns void because the ASSERT
        // macros return from the function they stand in.
        FixtureSpec spec;
        InterfaceSpec render;
        render.Alts = alts;
        spec.Streams = [render](UacDescriptorWriter& w) { WriteInterface(w, render); };
        sim::usb::audio::RawDeviceOptions options;
        options.Speed = UsbSpeed::High;
        // An empty list leaves the rates that the options start with; a list replaces them, as the
        // test with 50000 Hz does to offer a rate that has no render pattern.
        if (!rates.empty()) options.Rates = rates;
        Attach(sim::usb::audio::CreateAudioDeviceFromDescriptors(BuildFixture(spec), options));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
    }

    // Does the same start-up as StartUac2 for a model built by the caller, which is how the probe
    // tests pass in a device with a preset endpoint rate. The caller's pointer is handed over;
    // afterwards the tests reach the device through Model.
    void StartModel(std::shared_ptr<AudioDeviceModel> model) {
        Attach(std::move(model));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
    }

    // Type 1 is the class type, bits 5 and 6 of bmRequestType. A sampling frequency write has
    // 0x22, and 0x22 >> 5 is 1, so it is kept; SET_INTERFACE has 0x01, type 0, and is left out.
    // The order of the log is preserved.
    std::vector<ControlRecord> ClassRequests() {
        std::vector<ControlRecord> requests;
        for (const ControlRecord& r : Model->RequestLog()) {
            if (r.Setup.Type() == 1) requests.push_back(r);
        }
        return requests;
    }
};

// ---------------------------------------------------------------------------------------------
// Choosing the alternate

struct ChooseCase {
    // The first six fields are the request and the status it must return. A case that expects a
    // failure stops at Status, since the three outputs are then checked against their starting
    // value and not against the fields below.
    const char* Name;
    USHORT Tag;
    ULONG Channels;
    ULONG Bits;
    ULONG Rate;
    NTSTATUS Status;
    ULONG Alternate = 0;   // outputs, when Status is success
    ULONG ChannelsOut = 0;
    ULONG BitsOut = 0;
};

// Works on a stream record directly, so a test can try many formats on one attached device;
// nothing is selected between the cases by this loop.
void RunChooseCases(CUSBAudioCL* audio, StreamInterfaceInfo* record, const std::vector<ChooseCase>& cases) {
    for (const ChooseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // 0xEEEE is not a value that any case expects, so it shows whether an output was written.
        // A refused format must leave all three as they were, which the else branch below checks.
        ULONG channels = 0xEEEE, bits = 0xEEEE, alternate = 0xEEEE;
        EXPECT_EQ(audio->ChooseAlternate(record, c.Tag, c.Channels, c.Bits, c.Rate, &channels, &bits, &alternate),
                  c.Status);
        if (NT_SUCCESS(c.Status)) {
            EXPECT_EQ(alternate, c.Alternate);
            EXPECT_EQ(channels, c.ChannelsOut);
            EXPECT_EQ(bits, c.BitsOut);
        } else {
            EXPECT_EQ(alternate, 0xEEEEu);
            EXPECT_EQ(channels, 0xEEEEu);
            EXPECT_EQ(bits, 0xEEEEu);
        }
    }
}

// An exact match on channels and valid bits wins; without one the widest alternate is taken. 20
// bits matches neither 16 nor 24, so alternate 2 is chosen, and the bits reported are its
// container, 4 bytes * 8 = 32. Equal channel counts do not keep the second alternate from counting
// as wider. A rate or channel count of 0 succeeds with alternate 0 and 0 bits, while the channel
// count comes back as requested.
TEST_F(FormatTest, Uac2AlternatesAreChosenExactlyOrAsTheWidestCandidate) {
    StartUac2({{2, 2, 16}, {2, 4, 24}});
    RunChooseCases(Audio.get(), Audio->RenderStream,
                   {
                       {"exact 24 bits reports its 32-bit container", WAVE_FORMAT_PCM, 2, 24, 48000, STATUS_SUCCESS, 2, 2, 32},
                       {"exact 16 bits", WAVE_FORMAT_PCM, 2, 16, 44100, STATUS_SUCCESS, 1, 2, 16},
                       {"20 bits takes the widest", WAVE_FORMAT_PCM, 2, 20, 48000, STATUS_SUCCESS, 2, 2, 32},
                       {"one channel takes the widest", WAVE_FORMAT_PCM, 1, 16, 48000, STATUS_SUCCESS, 2, 2, 32},
                       {"rate 0 is streaming off", WAVE_FORMAT_PCM, 2, 16, 0, STATUS_SUCCESS, 0, 2, 0},
                       {"channels 0 is streaming off", WAVE_FORMAT_PCM, 0, 16, 48000, STATUS_SUCCESS, 0, 0, 0},
                       {"float finds no alternate", WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000, STATUS_NOT_SUPPORTED},
                       {"a rate the clock lacks", WAVE_FORMAT_PCM, 2, 16, 12345, STATUS_NOT_SUPPORTED},
                   });
}

// Neither alternate matches 4 channels at 24 bits. Alternate 2 has more bits than alternate 1, 32
// against 16, but fewer channels, 2 against 8, so it does not replace it. The result has 16 bits,
// fewer than were asked for: a caller has to use the returned values, not its request.
TEST_F(FormatTest, AWiderAlternateMustBeWiderInBothChannelsAndBits) {
    StartUac2({{8, 2, 16}, {2, 4, 32}});
    RunChooseCases(Audio.get(), Audio->RenderStream,
                   {
                       {"4 ch 24 bits keeps the 8-channel alternate", WAVE_FORMAT_PCM, 4, 24, 48000, STATUS_SUCCESS, 1, 8,
                        16},
                       {"2 ch 32 bits exact", WAVE_FORMAT_PCM, 2, 32, 48000, STATUS_SUCCESS, 2, 2, 32},
                   });
}

// The 32-bit PCM request shows that float is skipped even as a fallback: alternate 1 is the widest
// by numbers, yet alternate 3 is chosen with 16 bits. Alternate 3 also has the format bit 0x20
// set, which does not stop it from counting as PCM.
TEST_F(FormatTest, Uac2FloatAlternatesAreAdvertisedButNeverChosen) {
    StartUac2({{2, 4, 32, UAC2_FORMAT_IEEE_FLOAT}, {2, 1, 8, UAC2_FORMAT_PCM8}, {2, 2, 16, UAC2_FORMAT_PCM | 0x20}});
    RunChooseCases(Audio.get(), Audio->RenderStream,
                   {
                       {"float tag", WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000, STATUS_NOT_SUPPORTED},
                       {"PCM 8 bits on the PCM8 alternate", WAVE_FORMAT_PCM, 2, 8, 48000, STATUS_SUCCESS, 2, 2, 8},
                       {"PCM 32 bits takes the widest PCM", WAVE_FORMAT_PCM, 2, 32, 48000, STATUS_SUCCESS, 3, 2, 16},
                       {"A-law", WAVE_FORMAT_ALAW, 2, 8, 48000, STATUS_NOT_SUPPORTED},
                   });
}

// In UAC 1.0 each alternate lists its own rates, so the rate takes part in the choice. 8 bits at
// 48000 finds the PCM8 alternate, but at 44100 that alternate drops out, its only rate being
// 48000, and the request falls back to alternate 1 with 16 bits. The float alternate is not chosen
// even at the rate it lists.
TEST_F(FormatTest, Uac1AlternatesNeedTheTagTheResolutionKindAndTheRate) {
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    InterfaceSpec render;
    render.HighSpeed = false;
    render.Attributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE;
    render.EndpointGeneral = UAC1_EP_ATTR_SAMPLING_FREQ;
    render.Alts = {{2, 2, 16, UAC1_FORMAT_PCM, {44100, 48000, 96000}},
                   {2, 1, 8, UAC1_FORMAT_PCM8, {48000}},
                   {2, 4, 32, UAC1_FORMAT_IEEE_FLOAT, {48000}}};
    spec.Streams = [render](UacDescriptorWriter& w) { WriteInterface(w, render); };
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Init alone is enough for these cases: no configuration is selected, as the rates come from
    // the descriptors and the endpoint's sampling frequency control makes a probe unnecessary.
    RunChooseCases(Audio.get(), Audio->RenderStream,
                   {
                       {"16 bits at 96 kHz", WAVE_FORMAT_PCM, 2, 16, 96000, STATUS_SUCCESS, 1, 2, 16},
                       {"8 bits on PCM8", WAVE_FORMAT_PCM, 2, 8, 48000, STATUS_SUCCESS, 2, 2, 8},
                       {"8 bits at a rate only PCM offers", WAVE_FORMAT_PCM, 2, 8, 44100, STATUS_SUCCESS, 1, 2, 16},
                       {"a rate no alternate offers", WAVE_FORMAT_PCM, 2, 16, 32000, STATUS_NOT_SUPPORTED},
                       {"float", WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000, STATUS_NOT_SUPPORTED},
                   });
}

// TRUE means capture in these calls, and this device has only a render stream. The missing capture
// record gives STATUS_INVALID_PARAMETER, which keeps it apart from STATUS_NOT_SUPPORTED, the
// answer for a format that an existing stream cannot carry.
TEST_F(FormatTest, DirectionFormsNeedTheirRecord) {
    AttachBuiltIn("uac2-dac-render");
    Start();
    ULONG channels = 0, bits = 0;
    EXPECT_EQ(Audio->ChooseAlternateForDirection(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, &channels, &bits),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Audio->ChooseAlternateForDirection(FALSE, WAVE_FORMAT_PCM, 2, 24, 48000, &channels, &bits),
              STATUS_SUCCESS);
    EXPECT_EQ(bits, 24u);
    // Start and the choices above have left requests in the log; the check for reads below is
    // meant for the two SetStreamFormat calls alone.
    Model->ClearRequestLog();
    EXPECT_EQ(Audio->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 96000), STATUS_SUCCESS);
    EXPECT_EQ(Audio->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, 16, 50000), STATUS_NOT_SUPPORTED);
    // A format check reads the clock's ranges and changes nothing.
    for (const ControlRecord& r : Model->RequestLog()) EXPECT_TRUE(r.Setup.IsIn());
    EXPECT_EQ(Model->AlternateSetting(1), 0);
}

// ---------------------------------------------------------------------------------------------
// Selecting the format on the device

TEST_F(FormatTest, RenderSelectionSetsClockAlternatePipesAndSizes) {
    // Follows one selection from the device outwards: clock entity 5, the alternate, the pipes,
    // then the sizes in the record and the render state of Audio. The 2 after the rate is the
    // number of milliseconds that maxBytes has to cover.
    AttachBuiltIn("uac2-dac");
    Start();
    ULONG channels = 0, bits = 0, maxBytes = 0;
    ASSERT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 24, 48000, 2, &channels, &bits, &maxBytes),
              STATUS_SUCCESS);
    StreamInterfaceInfo* r = Audio->RenderStream;
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 24u);
    EXPECT_EQ(Model->ClockRate(5), 48000u);
    EXPECT_EQ(Model->AlternateSetting(1), 2);
    EXPECT_EQ(r->CurrentAlt, 2u);
    ASSERT_NE(r->DataPipe, nullptr);
    EXPECT_EQ(r->DataPipe, Audio->FindPipe(0x01));
    EXPECT_NE(r->FeedbackPipe, nullptr);
    // Two channels of 3 bytes make a frame of 6 bytes. At 48000 Hz a microframe of 125
    // microseconds carries 48000 / 8000 = 6 frames, so a packet has 36 bytes with no remainder,
    // and ExactNominal is set.
    EXPECT_EQ(r->BytesPerFrame, 6u);
    EXPECT_EQ(r->NominalPacketBytes, 36u);   // 6 frames per microframe
    EXPECT_TRUE(r->ExactNominal);
    EXPECT_EQ(r->SampleRate, 48000u);
    EXPECT_EQ(Audio->RenderInterval, 1u);
    EXPECT_EQ(Audio->PatternPosition, 0u);
    ASSERT_NE(Audio->PatternRow, nullptr);
    EXPECT_EQ(Audio->PatternRow->Rate, 48000u);
    const USHORT size = r->Alts[2].DataEndpoint->wMaxPacketSize;
    // Bits 0 to 10 of wMaxPacketSize are the bytes of one transaction, and bits 11 and 12 the
    // additional transactions per microframe. The buffer bound is 2 milliseconds * 8 microframes *
    // transactions * bytes, so it follows the endpoint's limit and not the 36 nominal bytes.
    EXPECT_EQ(maxBytes, 2u * 8u * (((size >> 11) & 3) + 1) * (size & 0x7FF));
    // The feedback hand-over starts from the nominal value: 6.0 samples per microframe.
    EXPECT_EQ(r->Feedback.Latch(), 6u * 65536u);

    // Stopping selects alternate 0 and clears the sizes.
    ASSERT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 24, 0, 2, &channels, &bits, &maxBytes),
              STATUS_SUCCESS);
    // Rate 0 goes through the same call as a start. The record pointer r stays usable across it,
    // but the pipe it held does not, so the record has to drop DataPipe along with the sizes.
    EXPECT_EQ(Model->AlternateSetting(1), 0);
    EXPECT_EQ(maxBytes, 0u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(r->DataPipe, nullptr);
    EXPECT_EQ(r->BytesPerFrame, 0u);
    EXPECT_EQ(r->NominalPacketBytes, 0u);
}

TEST_F(FormatTest, RenderRatesWithoutAPatternAreRefusedBeforeAnyRequest) {
    StartUac2({{2, 4, 32}}, {44100, 48000, 50000, 96000});
    // Guards the test's premise. If 50000 ever gained a row in the pattern table, the refusal
    // below would no longer be about a missing pattern.
    ASSERT_EQ(FindSampleRatePattern(50000), nullptr);
    Model->ClearRequestLog();
    ULONG channels = 0, bits = 0, maxBytes = 0;
    EXPECT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 50000, 1, &channels, &bits, &maxBytes),
              STATUS_NOT_SUPPORTED);
    // An empty log means the refusal came before the clock was read or set and before an alternate
    // was selected, so a running stream would not have been disturbed.
    EXPECT_TRUE(Model->RequestLog().empty());
    // The implicit-feedback form does not refuse it.
    ULONG nominal = 0, maxFrames = 0;
    // The overload with the nominal size and the frame bounds accepts a rate without a pattern,
    // and the clock really is set to it. The two overloads differ in this rule as well as in their
    // outputs.
    LONG minFrames = 0;
    EXPECT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 50000, 1, &channels, &bits, &nominal,
                                           &minFrames, &maxFrames, &maxBytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Model->ClockRate(5), 50000u);
}

// What a running stream reads from its record and from the render sizing state.
struct StreamSnapshot {
    // The fields are filled by position in the snapshot lambda of the next test, so a new field
    // needs its value at the same place there. It then joins the comparison by itself, because
    // operator== is defaulted and compares every member.
    ULONG CurrentAlt, BytesPerFrame, NominalPacketBytes, SampleRate, Feedback, LastFeedback, RenderInterval;
    BOOLEAN ExactNominal;
    PUSBD_PIPE_INFORMATION DataPipe, FeedbackPipe;
    const SampleRatePattern* PatternRow;
    // The result of BytesForFrames for 4 and the current feedback value. It catches a change in
    // the sizing state that the separate fields would not show.
    ULONG BytesFor4Ms;
    bool operator==(const StreamSnapshot&) const = default;
};

// A refused selection of either direction leaves a stream that runs at 48 kHz as it was: its
// alternate, pipes, sizes, feedback state and the render sizing built on them.
TEST_F(FormatTest, RefusedSelectionLeavesTheRunningStreamAsItWas) {
    // Pairs pattern sizing with explicit feedback, and render with capture. Bits differs because
    // each case first has to start its stream at 48 kHz with the same format that is later refused
    // at 8000 Hz.
    struct {
        const char* Name;
        const char* Device;
        BOOLEAN Capture;
        ULONG Bits;
        ULONG RefusedRate;   // has a render pattern, but the device does not offer it
    } cases[] = {
        {"uac1-fs render, pattern sizing", "uac1-fs", FALSE, 16, 8000},
        {"uac1-fs capture", "uac1-fs", TRUE, 16, 8000},
        {"uac2-dac render, explicit feedback", "uac2-dac", FALSE, 24, 8000},
        {"uac2-dac capture", "uac2-dac", TRUE, 24, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AttachBuiltIn(c.Device);
        Start();
        // A rate without a pattern would be refused before any request, the easy path tested
        // above. With a pattern, the refusal has to come from the device's own rates, later in the
        // selection.
        ASSERT_NE(FindSampleRatePattern(c.RefusedRate), nullptr);
        ULONG channels = 0, bits = 0, maxBytes = 0;
        ASSERT_EQ(Audio->SelectStreamingFormat(c.Capture, WAVE_FORMAT_PCM, 2, c.Bits, 48000, 1, &channels, &bits,
                                               &maxBytes),
                  STATUS_SUCCESS);
        StreamInterfaceInfo* r = c.Capture ? Audio->CaptureStream : Audio->RenderStream;
        ASSERT_NE(r, nullptr);
        // Brings the feedback fields to the state of a stream that has already taken a value, so
        // that a refused selection which reset them would show in the comparison. Streams without
        // a feedback pipe skip this.
        if (r->FeedbackPipe != nullptr) {
            r->Feedback.Latch();
            r->LastFeedback = r->Feedback.Get();
        }
        // Captures by reference, so each call reads the record and Audio as they are at that
        // moment; the same lambda serves before and after the refused call.
        auto snapshot = [&] {
            return StreamSnapshot{r->CurrentAlt,  r->BytesPerFrame, r->NominalPacketBytes, r->SampleRate,
                                  r->Feedback.Get(), r->LastFeedback, Audio->RenderInterval, r->ExactNominal,
                                  r->DataPipe,     r->FeedbackPipe,  Audio->PatternRow,
                                  Audio->BytesForFrames(4, Audio->GetFeedbackValue())};
        };
        const StreamSnapshot before = snapshot();
        ASSERT_NE(before.DataPipe, nullptr);
        // A capture stream does not use the render sizing, so its value may be 0. For render, a 0
        // before and after would compare equal and prove nothing.
        if (!c.Capture) {
            ASSERT_NE(before.BytesFor4Ms, 0u);
        }
        // Taken from the device model and not from the record, as the two could disagree after a
        // selection that was only half undone.
        const UCHAR deviceAlt = Model->AlternateSetting(r->InterfaceNumber);

        // Three different values, so that an output which was written, or exchanged with another
        // one, is noticed.
        ULONG outChannels = 11, outBits = 12, outMaxBytes = 13;
        EXPECT_EQ(Audio->SelectStreamingFormat(c.Capture, WAVE_FORMAT_PCM, 2, c.Bits, c.RefusedRate, 1, &outChannels,
                                               &outBits, &outMaxBytes),
                  STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(snapshot() == before);
        EXPECT_EQ(Model->AlternateSetting(r->InterfaceNumber), deviceAlt);
        EXPECT_EQ(outChannels, 11u);
        EXPECT_EQ(outBits, 12u);
        EXPECT_EQ(outMaxBytes, 13u);
    }
}

// At high speed bInterval 4 means a packet every 2^(4-1) = 8 microframes, one per millisecond. The
// buffer bound for 3 milliseconds thus has 3 packets and lacks the factor 8 that interval 1 needs.
TEST_F(FormatTest, HighSpeedIntervalFourGivesOnePacketPerMillisecond) {
    FixtureSpec spec;
    InterfaceSpec render;
    render.Interval = 4;
    render.Alts = {{2, 4, 32}};
    spec.Streams = [render](UacDescriptorWriter& w) { WriteInterface(w, render); };
    AttachSpec(spec);
    Start();
    ULONG channels = 0, bits = 0, maxBytes = 0;
    ASSERT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, 44100, 3, &channels, &bits, &maxBytes),
              STATUS_SUCCESS);
    const USHORT size = Audio->RenderStream->Alts[1].DataEndpoint->wMaxPacketSize;
    EXPECT_EQ(maxBytes, 3u * (((size >> 11) & 3) + 1) * (size & 0x7FF));
    EXPECT_EQ(Audio->RenderInterval, 8u);
    // 44100 Hz gives 44.1 frames per millisecond. The nominal packet has the 44 whole frames of 8
    // bytes, 352 bytes, and the tenth left over is why ExactNominal is false.
    EXPECT_EQ(Audio->RenderStream->NominalPacketBytes, 44u * 8u);
    EXPECT_FALSE(Audio->RenderStream->ExactNominal);
}

// UAC 1.0 at full speed, 2 channels of 4 bytes, with the endpoint's sampling frequency control.
FixtureSpec Uac1FullSpeed32() {
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    InterfaceSpec render;
    render.HighSpeed = false;
    render.Attributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE;
    render.EndpointGeneral = UAC1_EP_ATTR_SAMPLING_FREQ;
    render.Alts = {{2, 4, 32, UAC1_FORMAT_PCM, {44100, 48000}}};
    // The lambda holds a copy of render. The fixture is returned and its Streams function runs
    // later, when the local variable no longer exists.
    spec.Streams = [render](UacDescriptorWriter& w) { WriteInterface(w, render); };
    return spec;
}

// MinFrames and MaxFrames are offsets from the nominal frame count, not counts themselves, which
// is why the lower one is signed.
struct ImplicitCase {
    ULONG Rate;
    ULONG Nominal;
    LONG MinFrames;
    ULONG MaxFrames;
};

// At full speed a packet covers one millisecond. 48000 Hz gives 48 frames * 8 bytes = 384, with
// one frame of play either way. 44100 Hz gives 44 whole frames, 352 bytes, and bounds of 0 and 1:
// a packet has 44 or 45 frames.
TEST_F(FormatTest, ImplicitFeedbackFormReportsNominalBytesAndFrameBounds) {
    AttachSpec(Uac1FullSpeed32());
    Start();
    for (const ImplicitCase& c : std::vector<ImplicitCase>{{48000, 384, -1, 1}, {44100, 352, 0, 1}}) {
        SCOPED_TRACE(c.Rate);
        // Cleared in each pass, so that the count of one class request below refers to this rate
        // alone.
        Model->ClearRequestLog();
        ULONG channels = 0, bits = 0, nominal = 0, maxFrames = 0, maxBytes = 0;
        // 7 is neither of the expected bounds, -1 and 0; starting from 0 would hide an output that
        // was not written at 44100 Hz.
        LONG minFrames = 7;
        ASSERT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 2, 32, c.Rate, 1, &channels, &bits, &nominal,
                                               &minFrames, &maxFrames, &maxBytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(nominal, c.Nominal);
        EXPECT_EQ(minFrames, c.MinFrames);
        EXPECT_EQ(maxFrames, c.MaxFrames);
        // One packet in the one millisecond asked for, so the bound is the plain wMaxPacketSize
        // without a factor.
        EXPECT_EQ(maxBytes, ULONG(Audio->RenderStream->Alts[1].DataEndpoint->wMaxPacketSize));
        // The endpoint's sampling frequency, three bytes little-endian.
        const std::vector<ControlRecord> requests = ClassRequests();
        ASSERT_EQ(requests.size(), 1u);
        // 0x22 is a class request from the host to an endpoint and 0x01 is SET_CUR. The high byte
        // of wValue selects the sampling frequency control, and wIndex is the endpoint address.
        // For 48000, 0xBB80, the data bytes are 80 BB 00.
        EXPECT_EQ(requests[0].Setup.bmRequestType, 0x22);
        EXPECT_EQ(requests[0].Setup.bRequest, 0x01);
        EXPECT_EQ(requests[0].Setup.wValue, 0x0100);
        EXPECT_EQ(requests[0].Setup.wIndex, 0x01);
        EXPECT_EQ(requests[0].Out, (std::vector<uint8_t>{uint8_t(c.Rate), uint8_t(c.Rate >> 8), uint8_t(c.Rate >> 16)}));
        EXPECT_EQ(Model->EndpointRate(0x01), c.Rate);
        // The implicit-feedback form leaves the record's rate alone.
        EXPECT_EQ(Audio->RenderStream->SampleRate, 0u);
    }
    // Stopping with frame outputs: there is no frame size to count them in, and the failure
    // writes none of the outputs.
    ULONG channels = 5, bits = 5, nominal = 5, maxFrames = 5, maxBytes = 5;
    LONG minFrames = 5;
    EXPECT_EQ(Audio->SelectStreamingFormat(FALSE, WAVE_FORMAT_PCM, 0, 0, 0, 1, &channels, &bits, &nominal,
                                           &minFrames, &maxFrames, &maxBytes),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(channels, 5u);
    EXPECT_EQ(bits, 5u);
    EXPECT_EQ(nominal, 5u);
    EXPECT_EQ(minFrames, 5);
    EXPECT_EQ(maxFrames, 5u);
    EXPECT_EQ(maxBytes, 5u);
    // The outputs are untouched but the stop itself has taken effect: the loop left the interface
    // on alternate 1, and it is now on 0. The error is therefore no sign that the stream still
    // runs.
    EXPECT_EQ(Model->AlternateSetting(1), 0);
}

TEST_F(FormatTest, SelectionWithoutARecordFails) {
    AttachBuiltIn("uac2-dac-render");
    Start();
    ULONG channels = 0, bits = 0, maxBytes = 0;
    EXPECT_EQ(Audio->SelectStreamingFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &channels, &bits, &maxBytes),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// The UAC 1.0 capture rate probe

// Capture interface 2 with 16- and 24-bit alternates at 44.1 and 48 kHz and no sampling
// frequency control: the device picks the rate.
std::shared_ptr<AudioDeviceModel> ProbeDevice(uint32_t endpointRate) {
    // The interface's TerminalLink 5 has to name the USB streaming output terminal that the
    // control part adds, which is fed by the microphone terminal 4. Both callbacks call the
    // default writer first, so the render stream exists beside the capture one.
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    spec.Control = [](UacDescriptorWriter& w) {
        DefaultControl(w);
        w.InputTerminal(4, UAC_TT_MICROPHONE, 0, 2, 0x3);
        w.OutputTerminal(5, UAC_TT_USB_STREAMING, 4, 0);
    };
    spec.Streams = [](UacDescriptorWriter& w) {
        DefaultStreams(w);
        InterfaceSpec capture;
        capture.Number = 2;
        capture.TerminalLink = 5;
        capture.Endpoint = 0x82;
        capture.HighSpeed = false;
        // Each alternate lists two rates and EndpointGeneral stays 0. The descriptors therefore
        // cannot tell which rate is in force, and it can only be learned by selecting the
        // alternate and reading the endpoint.
        capture.Alts = {{2, 2, 16, UAC1_FORMAT_PCM, {44100, 48000}}, {2, 3, 24, UAC1_FORMAT_PCM, {44100, 48000}}};
        WriteInterface(w, capture);
    };
    sim::usb::audio::AudioBehaviour behaviour;
    // The rate that the model's endpoint 0x82 reports from the start; a test picks it to agree or
    // disagree with the rate it requests.
    behaviour.InitialEndpointRates[0x82] = endpointRate;
    return std::make_shared<AudioDeviceModel>(BuildFixture(spec), UsbSpeed::Full, behaviour);
}

// SET_INTERFACE requests to interface 2 and the endpoint rate reads, in order.
std::vector<std::string> ProbeTrace(const std::vector<ControlRecord>& log) {
    // Turns the log into words that can be compared as a list, for example "alt 1", "read", "alt
    // 0". Requests for other interfaces or controls are passed over, so the traces do not depend
    // on what else the driver asks.
    std::vector<std::string> trace;
    for (const ControlRecord& r : log) {
        if (r.Setup.bmRequestType == 0x01 && r.Setup.bRequest == 0x0B && r.Setup.wIndex == 2) {
            // The other request to match is a class read from an endpoint: 0xA2 with GET_CUR,
            // 0x81, for the sampling frequency control of endpoint 0x82, with a length of three
            // bytes.
            trace.push_back("alt " + std::to_string(r.Setup.wValue));
        } else if (r.Setup.bmRequestType == 0xA2 && r.Setup.bRequest == 0x81 && r.Setup.wValue == 0x0100 &&
                   r.Setup.wIndex == 0x82 && r.Setup.wLength == 3) {
            trace.push_back("read");
        }
    }
    return trace;
}

// The device reports 44100 whatever is asked. For 48000 the probe selects alternate 1, reads, goes
// back to 0, then does the same with alternate 2, and both are rejected although their descriptors
// list 48000. Going back after each read leaves the idle stream idle, with no pipe in the record.
TEST_F(FormatTest, CaptureProbeAcceptsOnlyTheRateTheDeviceReportsAndRestoresTheAlternate) {
    StartModel(ProbeDevice(44100));
    Model->ClearRequestLog();
    ULONG channels = 0, bits = 0;
    EXPECT_EQ(Audio->ChooseAlternateForDirection(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, &channels, &bits),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ProbeTrace(Model->RequestLog()),
              (std::vector<std::string>{"alt 1", "read", "alt 0", "alt 2", "read", "alt 0"}));
    EXPECT_EQ(Model->AlternateSetting(2), 0);
    EXPECT_EQ(Audio->CaptureStream->CurrentAlt, 0u);
    EXPECT_EQ(Audio->CaptureStream->DataPipe, nullptr);

    // The same device now agrees with the request, so both alternates pass the read and the
    // ordinary rule decides: the exact 16-bit one is taken.
    EXPECT_EQ(Audio->ChooseAlternateForDirection(TRUE, WAVE_FORMAT_PCM, 2, 16, 44100, &channels, &bits),
              STATUS_SUCCESS);
    EXPECT_EQ(bits, 16u);
}

TEST_F(FormatTest, CaptureProbeFromARunningAlternateLeavesItsPipesValid) {
    // Here the device reports the requested rate, so both alternates are acceptable and the test
    // is about what the probe does to a stream that already runs on alternate 1.
    StartModel(ProbeDevice(48000));
    ULONG channels = 0, bits = 0, maxBytes = 0;
    ASSERT_EQ(Audio->SelectStreamingFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &channels, &bits, &maxBytes),
              STATUS_SUCCESS);
    StreamInterfaceInfo* capture = Audio->CaptureStream;
    ASSERT_EQ(capture->CurrentAlt, 1u);
    ASSERT_NE(capture->DataPipe, nullptr);

    Model->ClearRequestLog();
    ULONG alternate = 0;
    ASSERT_EQ(Audio->ChooseAlternate(capture, WAVE_FORMAT_PCM, 2, 24, 48000, &channels, &bits, &alternate),
              STATUS_SUCCESS);
    EXPECT_EQ(alternate, 2u);
    EXPECT_EQ(bits, 24u);
    // Alternate 1 is current: read at once; alternate 2 is selected for its read, then 1 again.
    EXPECT_EQ(ProbeTrace(Model->RequestLog()), (std::vector<std::string>{"read", "alt 2", "read", "alt 1"}));
    EXPECT_EQ(Model->AlternateSetting(2), 1);
    EXPECT_EQ(capture->CurrentAlt, 1u);
    // The record holds the pipe of the alternate selected last, not one freed by the probe.
    ASSERT_NE(capture->DataPipe, nullptr);
    // Selecting an alternate replaces the pipes of the interface. After the trip to alternate 2
    // and back, a pointer saved before the probe would be stale, so the record is compared with a
    // fresh lookup.
    EXPECT_EQ(capture->DataPipe, Audio->FindPipe(0x82));
    EXPECT_EQ(capture->DataPipe->EndpointAddress, 0x82);
    EXPECT_NE(capture->DataPipe->PipeHandle, nullptr);
}

// The device refuses to go back after the probe: the record follows the alternate the device
// is left on (with that alternate's pipe), and the probed alternate is not chosen.
TEST_F(FormatTest, CaptureProbeWhoseRestoreFailsDropsTheCandidateAndFollowsTheDevice) {
    StartModel(ProbeDevice(48000));
    ULONG channels = 0, bits = 0, maxBytes = 0;
    ASSERT_EQ(Audio->SelectStreamingFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &channels, &bits, &maxBytes),
              STATUS_SUCCESS);
    StreamInterfaceInfo* capture = Audio->CaptureStream;
    // The flag makes the refusal happen once and also proves that it happened, since it is checked
    // after the call.
    bool refuse = true;
    // Installed only after the stream has started, because that start selects alternate 1 of
    // interface 2 too and would use up the refusal. The request caught now is the return from the
    // probe of alternate 2.
    Model->OnRequest(0x01, 0x0B, [&refuse](sim::usb::DeviceModel& device, sim::usb::ControlTransfer& t) {
        if (refuse && t.Setup.wIndex == 2 && t.Setup.wValue == 1) {
            refuse = false;
            return sim::usb::ControlOutcome::Stall;
        }
        // Every other SET_INTERFACE keeps its normal effect; without this the probe could not
        // reach alternate 2 in the first place.
        return device.StandardRequest(t);
    });
    ULONG alternate = 0;
    // Alternate 1 was read while it was current and needed no restore, so it remains a candidate.
    // With the exact 24-bit alternate dropped, the request falls back to it and succeeds with 16
    // bits.
    ASSERT_EQ(Audio->ChooseAlternate(capture, WAVE_FORMAT_PCM, 2, 24, 48000, &channels, &bits, &alternate),
              STATUS_SUCCESS);
    EXPECT_FALSE(refuse) << "the restore was refused";
    EXPECT_EQ(alternate, 1u) << "the 24-bit alternate's probe did not end where it began";
    EXPECT_EQ(bits, 16u);
    EXPECT_EQ(Model->AlternateSetting(2), 2);
    EXPECT_EQ(capture->CurrentAlt, 2u);
    ASSERT_NE(capture->DataPipe, nullptr);
    EXPECT_EQ(capture->DataPipe, Audio->FindPipe(0x82));
    EXPECT_NE(capture->DataPipe->PipeHandle, nullptr);
}

TEST_F(FormatTest, NoProbeWithASamplingFrequencyControlOrASingleRate) {
    AttachBuiltIn("uac1-fs");   // capture has the control
    Start();
    Model->ClearRequestLog();
    ULONG channels = 0, bits = 0;
    EXPECT_EQ(Audio->ChooseAlternateForDirection(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000, &channels, &bits),
              STATUS_SUCCESS);
    // With a sampling frequency control the rate can be written to the endpoint, so the choice
    // neither switches the alternate nor reads the rate.
    EXPECT_TRUE(ProbeTrace(Model->RequestLog()).empty());
}

// ---------------------------------------------------------------------------------------------
// Narrowing rates

struct NarrowCase {
    // Low and High are the request that goes in, Minimum and Maximum what must come back in the
    // same two variables. Cases without a match leave the last two out, as the request must then
    // return unchanged.
    const char* Name;
    std::vector<RateRange> Ranges;   // of clock 5
    ULONG Low;
    ULONG High;
    NTSTATUS Status;
    ULONG Minimum = 0;
    ULONG Maximum = 0;
};

// The result has to be made of rates that the clock offers. In the stepped case the rates are 8000
// plus multiples of 100, so 44150 rises to 44200 and 96050 falls to 96000. In the descending list
// 192000 lies outside the request, and the ends become 48000 and 96000. A range with resolution 0
// gives no match even though it covers the request.
TEST_F(FormatTest, Uac2NarrowingClipsToTheSupportedRatesInsideTheRequest) {
    const std::vector<NarrowCase> cases = {
        {"one rate", sim::usb::audio::DiscreteRanges({44100, 48000, 96000}), 48000, 48000, STATUS_SUCCESS, 48000,
         48000},
        {"a default rate beyond the first subrange", sim::usb::audio::DiscreteRanges({44100, 48000, 96000}), 96000,
         96000, STATUS_SUCCESS, 96000, 96000},
        {"a descending list stays inside the request", sim::usb::audio::DiscreteRanges({192000, 96000, 48000}),
         40000, 100000, STATUS_SUCCESS, 48000, 96000},
        {"everything", sim::usb::audio::DiscreteRanges({44100, 48000, 96000}), 0, 0xFFFFFFFF, STATUS_SUCCESS, 44100,
         96000},
        {"stepped", {{8000, 192000, 100}}, 44150, 96050, STATUS_SUCCESS, 44200, 96000},
        {"continuous without a resolution names no rate", {{32000, 192000, 0}}, 44100, 48000, STATUS_NO_MATCH},
        {"nothing inside", sim::usb::audio::DiscreteRanges({44100, 48000}), 50000, 90000, STATUS_NO_MATCH},
        {"upside down", sim::usb::audio::DiscreteRanges({44100, 48000}), 48000, 44100, STATUS_NO_MATCH},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto definition = sim::usb::audio::FindAudioDeviceDefinition("uac2-dac-render");
        definition->Behaviour.ClockRangesById[5] = c.Ranges;
        // The ranges of clock 5 have just been replaced, so a preset initial rate might lie
        // outside them; clearing it keeps the cases independent of the built-in device's rate.
        definition->Behaviour.InitialClockRates.clear();
        Attach(definition->Create());
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG minimum = c.Low, maximum = c.High;
        EXPECT_EQ(Audio->NarrowRateRange(Audio->RenderStream, 2, 16, 32, &minimum, &maximum), c.Status);
        // On failure the expected value is the request itself, which checks that the in-out
        // variables are not half written.
        EXPECT_EQ(minimum, NT_SUCCESS(c.Status) ? c.Minimum : c.Low);
        EXPECT_EQ(maximum, NT_SUCCESS(c.Status) ? c.Maximum : c.High);
    }
    // Uses the device that the last pass of the loop attached; the null pointers are refused
    // whatever its ranges are.
    EXPECT_EQ(Audio->NarrowRateRange(Audio->RenderStream, 2, 16, 32, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// The two variables are both request and answer, so they are set again before the second call.
// Asking for 88200 as both ends tests a single rate, and it must be found through the selector
// just as the span from 44100 to 48000 is.
TEST_F(FormatTest, Uac2NarrowingThroughASelectorJoinsItsInputs) {
    AttachBuiltIn("uac2-selector");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ULONG minimum = 44100, maximum = 48000;
    EXPECT_EQ(Audio->NarrowRateRange(Audio->RenderStream, 2, 24, 32, &minimum, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 44100u);
    EXPECT_EQ(maximum, 48000u);
    minimum = maximum = 88200;
    EXPECT_EQ(Audio->NarrowRateRange(Audio->RenderStream, 2, 24, 32, &minimum, &maximum), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 88200u);
    EXPECT_EQ(maximum, 88200u);
}

// There is no status field, unlike in NarrowCase: UAC 1.0 narrowing succeeds in each of these
// cases, the one without a fitting rate included.
struct Uac1NarrowCase {
    const char* Name;
    std::vector<AltSpec> Alts;
    bool Continuous;   // one continuous alternate [ContinuousLow, ContinuousHigh] instead
    ULONG ContinuousLow;
    ULONG ContinuousHigh;
    ULONG Low;
    ULONG High;
    ULONG Minimum;
    ULONG Maximum;
};

// With two alternates the result spans both: 44100 comes from the first, 96000 from the second.
// When no offered rate lies inside, the request of 32000 to 48000 comes back unchanged with
// success, where the UAC 2.0 form returns STATUS_NO_MATCH. A caller cannot take success here as
// proof that a rate was found.
TEST_F(FormatTest, Uac1NarrowingIntersectsWithTheOfferedRates) {
    const std::vector<Uac1NarrowCase> cases = {
        {"one continuous interval", {}, true, 8000, 48000, 44100, 96000, 44100, 48000},
        {"one discrete rate inside", {{2, 2, 16, UAC1_FORMAT_PCM, {22050, 44100, 96000}}}, false, 0, 0, 32000, 48000,
         44100, 44100},
        {"two discrete rates inside", {{2, 2, 16, UAC1_FORMAT_PCM, {44100, 48000}}}, false, 0, 0, 32000, 48000, 44100,
         48000},
        {"two alternates", {{2, 2, 16, UAC1_FORMAT_PCM, {44100}}, {2, 3, 24, UAC1_FORMAT_PCM, {96000}}}, false, 0, 0,
         32000, 192000, 44100, 96000},
        {"nothing inside keeps the request", {{2, 2, 16, UAC1_FORMAT_PCM, {22050}}}, false, 0, 0, 32000, 48000, 32000,
         48000},
    };
    for (const Uac1NarrowCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FixtureSpec spec;
        spec.Version = UacVersion::Uac1;
        // A reference to the case is enough, because the fixture is built and attached within the
        // same pass of the loop.
        spec.Streams = [&c](UacDescriptorWriter& w) {
            if (!c.Continuous) {
                InterfaceSpec render;
                render.HighSpeed = false;
                render.Alts = c.Alts;
                WriteInterface(w, render);
                return;
            }
            w.StreamInterface(1, 0);
            w.StreamInterface(1, 1);
            w.General(1, UAC1_FORMAT_PCM, 2, 0x3);
            w.FormatTypeIContinuous(2, 2, 16, c.ContinuousLow, c.ContinuousHigh);
            // 200 bytes hold the largest packet of the continuous case: 48 frames * 4 bytes = 192
            // per millisecond at 48000 Hz.
            w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE, 200, 1);
            w.EndpointGeneral(UAC1_EP_ATTR_SAMPLING_FREQ);
        };
        AttachSpec(spec);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ULONG minimum = c.Low, maximum = c.High;
        EXPECT_EQ(Audio->NarrowRateRangeUAC1(Audio->RenderStream, 2, 16, 16, &minimum, &maximum), STATUS_SUCCESS);
        EXPECT_EQ(minimum, c.Minimum);
        EXPECT_EQ(maximum, c.Maximum);
        // Null pointers are accepted by this form, while NarrowRateRange refuses them with
        // STATUS_INVALID_PARAMETER.
        EXPECT_EQ(Audio->NarrowRateRangeUAC1(Audio->RenderStream, 2, 16, 16, nullptr, nullptr), STATUS_SUCCESS);
    }
}

TEST_F(FormatTest, Uac1NarrowingReportsAnAlternateThatIsNotTypeOne) {
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    spec.Streams = [](UacDescriptorWriter& w) {
        InterfaceSpec render;
        render.HighSpeed = false;
        render.Alts = {{2, 2, 16, UAC1_FORMAT_PCM, {44100, 48000}}};
        WriteInterface(w, render);
        // Alternate 2: a type II format (MPEG): wMaxBitRate, wSamplesPerFrame, one rate.
        w.StreamInterface(1, 2);
        w.General(1, 0x1001, 2, 0x3);
        w.Builder().AddDescriptor(UAC_CS_INTERFACE, {0x02, 0x02, 0x80, 0x01, 0x80, 0x04, 1, 0x80, 0xBB, 0x00});
        w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE, 200, 1);
        w.EndpointGeneral(0);
    };
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ULONG minimum = 32000, maximum = 48000;
    EXPECT_EQ(Audio->NarrowRateRangeUAC1(Audio->RenderStream, 2, 16, 16, &minimum, &maximum),
              STATUS_INVALID_PARAMETER);
    // The walk went on: the type I alternate still narrowed the request.
    EXPECT_EQ(minimum, 44100u);
    // Both ends were narrowed from 32000 to 48000 although the call returned an error, so the
    // outputs of this form may have changed even on failure. The UAC 2.0 form leaves them alone.
    EXPECT_EQ(maximum, 48000u);
}

// ---------------------------------------------------------------------------------------------
// Ranges without a record and the default-rate check

TEST_F(FormatTest, CheckFormatInRangesWithoutARecordIsNoMatch) {
    AttachBuiltIn("uac2-dac-render");
    Start();
    ULONG channels = 2, minBits = 16, maxBits = 16, minRate = 48000, maxRate = 48000;
    // A missing capture record is "no match" here, whereas ChooseAlternateForDirection and
    // SelectStreamingFormat answer it with STATUS_INVALID_PARAMETER. That status is returned here
    // for a null pointer, as the next call shows with minBits left out.
    EXPECT_EQ(Audio->CheckFormatInRanges(TRUE, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_NO_MATCH);
    EXPECT_EQ(Audio->CheckFormatInRanges(FALSE, &channels, nullptr, &maxBits, &minRate, &maxRate),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(minRate, 48000u);
}

struct SupportCase {
    const char* Device;
    ULONG Rate;
    NTSTATUS Status;
};

// The render-only device does play at 48000, so its refusal is not about the rate, and its status
// differs from the one for a rate that is not offered. For uac1-fs the limit comes from capture:
// 96000 fails there and 44100 passes.
TEST_F(FormatTest, DefaultRateCheckNeedsASharedClockAndAnOfferedRate) {
    const std::vector<SupportCase> cases = {
        {"uac2-dac", 48000, STATUS_SUCCESS},
        {"uac2-dac", 768000, STATUS_SUCCESS},
        {"uac2-dac", 50000, STATUS_INVALID_PARAMETER},
        {"uac2-dac-render", 48000, STATUS_INVALID_DEVICE_REQUEST},
        {"uac1-fs", 44100, STATUS_SUCCESS},
        {"uac1-fs", 96000, STATUS_INVALID_PARAMETER},   // the capture interface decides
    };
    for (const SupportCase& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " " + std::to_string(c.Rate));
        AttachBuiltIn(c.Device);
        // The check needs no selected configuration; each case runs on a newly attached device
        // after Init alone.
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_EQ(Audio->IsSampleRateSupported(c.Rate), c.Status);
    }
}

}  // namespace
}  // namespace topotest
