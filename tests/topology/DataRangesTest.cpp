// The data ranges of the streaming interfaces: one per alternate that can carry audio, with the
// subformat of its formats, its channels and resolution, its rates (the clock's on UAC 2.0, the
// alternate's own on UAC 1.0), the signal-processing attribute entry from Windows 8.1 on, pool
// exhaustion, and the range match of the miniport's intersection.
#include "TopologyFixture.h"

#include "sim/kernel/OsProfile.h"
#include "sim/usb/audio/StreamLayout.h"

namespace topotest {
namespace {

using sim::usb::UsbSpeed;
using sim::usb::audio::StreamLayout;

// The tests plug a simulated device in, run Init and read the data ranges the driver has hung on
// its stream records. RenderAlternates turns a table of Alt rows into a FixtureSpec, AttachSpec
// builds the descriptors and the class layer from it, and Init leaves the finished ranges where
// Range can read them. Later tests call BuildDataRanges, FreeDataRanges and CheckFormatInRanges
// directly on that state. Attaching comes before Init, and a new Attach destroys the previous
// class layer, so record pointers have to be fetched again after it.
class DataRangesTest : public TopologyFixture {
protected:
    // The cast holds just for entries that describe a format. From Windows 8.1 on the last entry
    // is an attribute list, so i has to stay below DataRangeCount - 1 there. Nothing checks the
    // index.
    const KSDATARANGE_AUDIO* Range(StreamInterfaceInfo* record, ULONG i) {
        return reinterpret_cast<const KSDATARANGE_AUDIO*>(record->DataRanges[i]);
    }
};

bool Same(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// A render interface written alternate by alternate: UAC 2.0 bmFormats or UAC 1.0 wFormatTag,
// subslot bytes, resolution and UAC 1.0 discrete rates.
struct Alt {
    uint32_t Formats;
    uint8_t Subslot;
    // The resolution, which may be smaller than the container: a row of 4 bytes and 24 bits leaves
    // 8 bits of each subslot unused.
    uint8_t Bits;
    // Left empty in the UAC 2.0 rows, where the rates come from the clock entity.
    std::vector<uint32_t> Rates = {};
    // Last, so that stereo rows can leave it off. A row with another channel count must also give
    // Rates, as {} if it has none.
    uint8_t Channels = 2;
};

// Row i of the list becomes alternate i + 1 of interface 1, so two rows give an AltCount of 3. The
// control entities stay the default ones, with terminal 1 as the USB side and, on UAC 2.0, clock
// 5.
FixtureSpec RenderAlternates(UacVersion version, std::vector<Alt> alts) {
    FixtureSpec spec;
    spec.Version = version;
    // The rows are captured by value because the lambda runs later, inside BuildFixture, when the
    // parameter of this function is gone.
    spec.Streams = [alts](UacDescriptorWriter& w) {
        const bool uac2 = w.Version() == UacVersion::Uac2;
        // Alternate 0 is the idle setting with no format and no endpoint. It gets no range but
        // still counts in AltCount.
        w.StreamInterface(1, 0);
        uint8_t alternate = 1;
        for (const Alt& a : alts) {
            w.StreamInterface(1, alternate++);
            w.General(1, a.Formats, a.Channels, 0x3);
            w.FormatTypeI(a.Subslot, a.Bits, a.Channels, a.Rates);
            // The packet size is worked out for 192 kHz whatever rates the row lists. These tests
            // read descriptors and ranges and start no stream, so the size need not fit the
            // clock's highest rate.
            w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | (uac2 ? UAC_EP_SYNC_ASYNCHRONOUS : UAC_EP_SYNC_ADAPTIVE),
                       sim::usb::audio::MaxPacketFor(192000, a.Channels, a.Subslot, 1, uac2), 1);
            w.EndpointGeneral(0);
        }
    };
    return spec;
}

// ---------------------------------------------------------------------------------------------
// UAC 2.0

TEST_F(DataRangesTest, Uac2RangesShareTheClockRangeAndTheLastCarriesTheAttributes) {
    // The second row puts 24 bits into 4 bytes, so a range built from the container would show 32
    // bits and fail the resolution checks below.
    AttachSpec(RenderAlternates(UacVersion::Uac2, {{UAC2_FORMAT_PCM, 2, 16}, {UAC2_FORMAT_PCM, 4, 24}}));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    StreamInterfaceInfo* r = Audio->RenderStream;
    // Alternate 0 and the two rows. The ranges are addressed from this count, not from
    // DataRangeCount.
    ASSERT_EQ(r->AltCount, 3u);
    ASSERT_EQ(r->DataRangeCount, 3u);   // two ranges and the attribute entry (Windows 10)

    // One block: the pointers, then one 88-byte slot per alternate.
    const UCHAR* slots = reinterpret_cast<const UCHAR*>(r->DataRanges + r->AltCount);
    // The pointer array has AltCount places. Alternate 0 needs none for a range, which leaves room
    // for the attribute entry: three places hold two ranges and the list.
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const KSDATARANGE_AUDIO* range = Range(r, i);
        EXPECT_EQ(reinterpret_cast<const UCHAR*>(range), slots + i * 88);
        // KSDATARANGE takes 64 bytes and the five ULONG limits 20, which makes 84; the 8-byte
        // alignment of the structure rounds that up to 88.
        EXPECT_EQ(range->DataRange.FormatSize, 88u);
        EXPECT_EQ(range->DataRange.SampleSize, 0u);
        EXPECT_EQ(range->DataRange.Reserved, 0u);
        EXPECT_TRUE(Same(range->DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(Same(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_TRUE(Same(range->DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
        EXPECT_EQ(range->MaximumChannels, 2u);
        // The rows name no rates, so both limits are the clock's and are the same for the two
        // ranges.
        EXPECT_EQ(range->MinimumSampleFrequency, 44100u);
        EXPECT_EQ(range->MaximumSampleFrequency, 768000u);
    }
    // Resolution, not the container.
    EXPECT_EQ(Range(r, 0)->MinimumBitsPerSample, 16u);
    EXPECT_EQ(Range(r, 0)->MaximumBitsPerSample, 16u);
    EXPECT_EQ(Range(r, 1)->MinimumBitsPerSample, 24u);
    EXPECT_EQ(Range(r, 1)->MaximumBitsPerSample, 24u);
    // The flag tells the reader of the array that the next entry is an attribute list. On the
    // first range it would make the second range be read as one.
    EXPECT_EQ(Range(r, 0)->DataRange.Flags, 0u);
    EXPECT_EQ(Range(r, 1)->DataRange.Flags, ULONG(KSDATARANGE_ATTRIBUTES));

    // Compared by address: the entry points at the driver's one shared list, not at a copy inside
    // the block.
    const KSATTRIBUTE_LIST* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(r->DataRanges[2]);
    ASSERT_EQ(list, &SignalProcessingAttributeList);
    ASSERT_EQ(list->Count, 1u);
    const KSATTRIBUTE* attribute = list->Attributes[0];
    // Two ULONGs and a GUID, 4 + 4 + 16 bytes. The mode GUID behind them would make it 40, so Size
    // does not count the field that the cast below reads.
    EXPECT_EQ(attribute->Size, 24u);   // the KSATTRIBUTE part, as the audio stack has always seen it
    EXPECT_EQ(attribute->Flags, 0u);
    EXPECT_TRUE(Same(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE));
    EXPECT_TRUE(Same(reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(attribute)->SignalProcessingMode,
                     AUDIO_SIGNALPROCESSINGMODE_RAW));
}

struct ProfileCase {
    sim::OsVersion Version;
    // Includes the attribute entry where there is one.
    ULONG Count;
    // The flags of the second range, the last one that describes a format, not of the last array
    // entry.
    ULONG LastFlags;
};

TEST_F(DataRangesTest, TheAttributeEntryExistsFromWindows81On) {
    const std::vector<ProfileCase> cases = {
        {sim::OsVersion::WinXP, 2, 0},
        {sim::OsVersion::Vista, 2, 0},
        {sim::OsVersion::Win7, 2, 0},
        {sim::OsVersion::Win8, 2, 0},
        {sim::OsVersion::Win81, 3, KSDATARANGE_ATTRIBUTES},
        {sim::OsVersion::Win10, 3, KSDATARANGE_ATTRIBUTES},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(sim::OsProfile::Info(c.Version).name);
        // The profile has to be in force before Init, which decides on the attribute entry while
        // it builds the ranges. It ends with each round, and the next AttachSpec tears down the
        // device left from this one.
        sim::ScopedOsProfile profile(c.Version);
        AttachSpec(RenderAlternates(UacVersion::Uac2, {{UAC2_FORMAT_PCM, 2, 16}, {UAC2_FORMAT_PCM, 4, 24}}));
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        EXPECT_EQ(Audio->RenderStream->DataRangeCount, c.Count);
        EXPECT_EQ(Range(Audio->RenderStream, 1)->DataRange.Flags, c.LastFlags);
        EXPECT_EQ(Range(Audio->RenderStream, 0)->DataRange.Flags, 0u);
    }
}

struct SubFormatCase {
    const char* Name;
    uint32_t Formats;
    const GUID* SubFormat;
};

TEST_F(DataRangesTest, Uac2SubformatFollowsTheFirstFormatBitThatApplies) {
    const std::vector<SubFormatCase> cases = {
        {"PCM", UAC2_FORMAT_PCM, &KSDATAFORMAT_SUBTYPE_PCM},
        {"PCM8", UAC2_FORMAT_PCM8, &KSDATAFORMAT_SUBTYPE_PCM},
        {"IEEE float", UAC2_FORMAT_IEEE_FLOAT, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
        {"A-law", UAC2_FORMAT_ALAW, &KSDATAFORMAT_SUBTYPE_ALAW},
        {"mu-law", UAC2_FORMAT_MULAW, &KSDATAFORMAT_SUBTYPE_MULAW},
        {"PCM before float", UAC2_FORMAT_PCM | UAC2_FORMAT_IEEE_FLOAT, &KSDATAFORMAT_SUBTYPE_PCM},
        {"float before A-law", UAC2_FORMAT_IEEE_FLOAT | UAC2_FORMAT_ALAW, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
        {"bit 31 only", UAC2_FORMAT_TYPE_I_RAW_DATA, &GUID_NULL},
    };
    std::vector<Alt> alts;
    // One alternate per case in table order, so range i belongs to case i. Container and
    // resolution are the same throughout, which leaves the format bits as the one difference.
    for (const SubFormatCase& c : cases) alts.push_back({c.Formats, 4, 24});
    AttachSpec(RenderAlternates(UacVersion::Uac2, alts));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Eight cases and the attribute entry give 9. The assertion also protects the indexing below:
    // a skipped alternate would move each later range one case forward.
    ASSERT_EQ(Audio->RenderStream->DataRangeCount, cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        // A format with no known subformat keeps its range and shows GUID_NULL; it is not dropped.
        EXPECT_TRUE(Same(Range(Audio->RenderStream, ULONG(i))->DataRange.SubFormat, *cases[i].SubFormat));
    }
}

// An alternate whose AS_GENERAL is not type I gets no range; its slot goes to the next one.
TEST_F(DataRangesTest, Uac2AlternatesOfAnotherFormatTypeAreSkipped) {
    FixtureSpec spec;
    spec.Streams = [](UacDescriptorWriter& w) {
        w.StreamInterface(1, 0);
        w.StreamInterface(1, 1);
        // AS_GENERAL: bTerminalLink 1, bmControls 0, bFormatType 2, bmFormats MPEG, 2 channels.
        w.Builder().AddDescriptor(UAC_CS_INTERFACE, {0x01, 1, 0, 2, 0x01, 0, 0, 0, 2, 0x03, 0, 0, 0, 0});
        w.Builder().AddDescriptor(UAC_CS_INTERFACE, {0x02, 2, 0x00, 0x01, 0x00, 0x04, 0, 0});
        w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS, 512, 1);
        w.EndpointGeneral(0);
        w.StreamInterface(1, 2);
        w.General(1, UAC2_FORMAT_PCM, 2, 0x3);
        // A resolution of 32 bits marks this alternate, so the check on range 0 proves that the
        // range was built from alternate 2.
        w.FormatTypeI(4, 32);
        w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS, 512, 1);
        w.EndpointGeneral(0);
    };
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    StreamInterfaceInfo* r = Audio->RenderStream;
    ASSERT_EQ(r->DataRangeCount, 2u);
    EXPECT_EQ(Range(r, 0)->MaximumBitsPerSample, 32u);
    // Slots are handed out per range, not per alternate number: alternate 2 has the first slot,
    // directly behind the three pointers.
    EXPECT_EQ(reinterpret_cast<const UCHAR*>(Range(r, 0)), reinterpret_cast<const UCHAR*>(r->DataRanges + r->AltCount));
}

// Each alternate with a range asks the clock for its range (a 16-byte probe, then the whole
// answer); what the clock reports goes into the range even when its status is a failure.
TEST_F(DataRangesTest, Uac2EveryRangedAlternateTakesWhatTheClockReports) {
    AttachSpec(RenderAlternates(UacVersion::Uac2, {{UAC2_FORMAT_PCM, 2, 16}, {UAC2_FORMAT_PCM, 4, 24}}));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    StreamInterfaceInfo* r = Audio->RenderStream;
    // Init has already built the ranges once and asked the clock for it. Without the clearing its
    // requests would be counted too.
    Model->ClearRequestLog();
    // The record still holds the ranges from Init, so the build has to replace them. An old block
    // left behind would show in the USBA count that TearDown compares.
    ASSERT_EQ(Audio->BuildDataRanges(r), STATUS_SUCCESS);
    ULONG rangeRequests = 0;
    for (const sim::usb::ControlRecord& c : Model->RequestLog()) {
        // The high byte of wIndex is the entity and the low byte the interface, so 0x0500 is clock
        // 5 behind control interface 0.
        if (c.Setup.bmRequestType == 0xA1 && c.Setup.bRequest == 0x02 && c.Setup.wValue == 0x0100 &&
            c.Setup.wIndex == 0x0500) {
            ++rangeRequests;
        }
    }
    // Two alternates with two requests each. The second alternate asks again instead of reusing
    // the first answer.
    EXPECT_EQ(rangeRequests, 4u);

    // A selector whose second clock cannot answer reports the first clock's range with the
    // failure; the ranges show that range rather than none.
    auto definition = sim::usb::audio::FindAudioDeviceDefinition("uac2-selector");
    ASSERT_TRUE(definition.has_value());
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> model = definition->Create();
    // The stall is set before Init, because Init is what queries the clocks. It hits entity 9
    // alone, so the other clock of the selector still answers.
    model->Faults().StallRequest({.bmRequestType = 0xA1, .bRequest = 0x02, .wIndex = 0x0900});
    Attach(model);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Attach destroyed the earlier class layer and its records, so r has to be read again.
    r = Audio->RenderStream;
    ASSERT_GE(r->DataRangeCount, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Range(r, i)->MinimumSampleFrequency, 44100u);
        EXPECT_EQ(Range(r, i)->MaximumSampleFrequency, 705600u);
    }
}

// ---------------------------------------------------------------------------------------------
// UAC 1.0

TEST_F(DataRangesTest, Uac1RatesComeFromTheAlternateAndPcm8IsTheOnlyEightBitPcm) {
    // The discrete rates are out of order on purpose of the check: 48000, 44100, 96000 must give
    // 44100 to 96000, which taking the first and last entry would not. The second row is plain PCM
    // in one byte and gets no range, so from there on range i comes from row i + 1, counting from
    // zero.
    AttachSpec(RenderAlternates(UacVersion::Uac1, {{UAC1_FORMAT_PCM, 2, 16, {48000, 44100, 96000}},
                                                   {UAC1_FORMAT_PCM, 1, 8, {48000}},
                                                   {UAC1_FORMAT_PCM8, 1, 8, {22050, 11025}},
                                                   {UAC1_FORMAT_IEEE_FLOAT, 4, 32, {48000}},
                                                   {UAC1_FORMAT_ALAW, 1, 8, {8000}},
                                                   {UAC1_FORMAT_MULAW, 1, 8, {8000}},
                                                   {0x1001, 2, 16, {32000}, 6}}));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    StreamInterfaceInfo* r = Audio->RenderStream;
    ASSERT_EQ(r->DataRangeCount, 7u);   // the 1-byte PCM alternate is left out; the attribute entry

    struct Expect {
        const GUID* SubFormat;
        ULONG Channels;
        ULONG Bits;
        ULONG MinRate;
        ULONG MaxRate;
    };
    const std::vector<Expect> expected = {
        {&KSDATAFORMAT_SUBTYPE_PCM, 2, 16, 44100, 96000},
        {&KSDATAFORMAT_SUBTYPE_PCM, 2, 8, 11025, 22050},
        {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 32, 48000, 48000},
        {&KSDATAFORMAT_SUBTYPE_ALAW, 2, 8, 8000, 8000},
        {&KSDATAFORMAT_SUBTYPE_MULAW, 2, 8, 8000, 8000},
        {&GUID_NULL, 6, 16, 32000, 32000},
    };
    // Runs over the six format ranges and stops before the attribute entry at index 6, which Range
    // could not read.
    for (ULONG i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const KSDATARANGE_AUDIO* range = Range(r, i);
        EXPECT_TRUE(Same(range->DataRange.SubFormat, *expected[i].SubFormat));
        EXPECT_EQ(range->MaximumChannels, expected[i].Channels);
        EXPECT_EQ(range->MinimumBitsPerSample, expected[i].Bits);
        EXPECT_EQ(range->MaximumBitsPerSample, expected[i].Bits);
        EXPECT_EQ(range->MinimumSampleFrequency, expected[i].MinRate);
        EXPECT_EQ(range->MaximumSampleFrequency, expected[i].MaxRate);
    }
}

TEST_F(DataRangesTest, Uac1ContinuousAlternateGivesItsBounds) {
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    spec.Streams = [](UacDescriptorWriter& w) {
        w.StreamInterface(1, 0);
        w.StreamInterface(1, 1);
        w.General(1, UAC1_FORMAT_PCM, 2, 0x3);
        // A continuous format carries two bounds in place of a list, and they become the limits of
        // the range directly.
        w.FormatTypeIContinuous(2, 3, 24, 8000, 96000);
        // A 1 ms frame at 96 kHz holds 96 samples of 2 channels and 3 bytes, 576 bytes, which fits
        // into 600.
        w.Endpoint(0x01, UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE, 600, 1);
        w.EndpointGeneral(UAC1_EP_ATTR_SAMPLING_FREQ);
    };
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(Range(Audio->RenderStream, 0)->MinimumSampleFrequency, 8000u);
    EXPECT_EQ(Range(Audio->RenderStream, 0)->MaximumSampleFrequency, 96000u);
    EXPECT_EQ(Range(Audio->RenderStream, 0)->MaximumBitsPerSample, 24u);
}

// ---------------------------------------------------------------------------------------------
// Freeing and pool exhaustion

TEST_F(DataRangesTest, FreeClearsThePointerAndTheCount) {
    AttachBuiltIn("uac2-dac");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_NE(Audio->CaptureStream->DataRanges, nullptr);
    Audio->FreeDataRanges(Audio->CaptureStream);
    EXPECT_EQ(Audio->CaptureStream->DataRanges, nullptr);
    EXPECT_EQ(Audio->CaptureStream->DataRangeCount, 0u);
    // The record is now empty, and the next call has no record at all. Both must do nothing, since
    // teardown can also meet a record whose ranges are already gone.
    Audio->FreeDataRanges(Audio->CaptureStream);
    Audio->FreeDataRanges(nullptr);
}

TEST_F(DataRangesTest, PoolFailureAtEachAllocationFailsTheBuildAndLeavesNothing) {
    auto& pool = sim::PoolAccounting::Instance();
    const uint32_t tag = sim::PoolAccounting::TagFromName("USBA");
    // One device of each class version, because the UAC 2.0 build also allocates for the clock's
    // answers.
    for (const char* device : {"uac2-dac", "uac1-fs"}) {
        SCOPED_TRACE(device);
        AttachBuiltIn(device);
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        StreamInterfaceInfo* r = Audio->RenderStream;
        Audio->FreeDataRanges(r);
        // A running total, not the outstanding count, so buffers that are allocated and freed
        // again within the build are counted as well.
        const uint64_t before = pool.TotalAllocations(tag);
        ASSERT_EQ(Audio->BuildDataRanges(r), STATUS_SUCCESS);
        const uint64_t allocations = pool.TotalAllocations(tag) - before;
        // The block, and on UAC 2.0 the clock's range answer for each of the three alternates.
        EXPECT_EQ(allocations, Audio->IsUAC20() ? 4u : 1u);
        Audio->FreeDataRanges(r);
        // A good build needs exactly this many allocations, so the loop makes each of them fail
        // once: four rounds on UAC 2.0, one on UAC 1.0.
        for (uint64_t n = 1; n <= allocations; ++n) {
            SCOPED_TRACE(n);
            const uint64_t blocks = UsbaBlocks();
            pool.FailAllocations(tag, n);
            // Running out of pool while reading the clock fails the build, unlike a failure status
            // that still comes with a range.
            EXPECT_EQ(Audio->BuildDataRanges(r), STATUS_INSUFFICIENT_RESOURCES);
            // Cleared before the next round and the next device, whose allocations must succeed.
            pool.ClearFailures();
            EXPECT_EQ(UsbaBlocks(), blocks) << pool.Report();
            EXPECT_EQ(r->DataRanges, nullptr);
            EXPECT_EQ(r->DataRangeCount, 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Matching a format against the ranges

struct MatchCase {
    const char* Name;
    // Selects the stream record to search: capture when TRUE, render when FALSE.
    BOOLEAN Capture;
    ULONG Channels;
    ULONG MinBits;
    ULONG MaxBits;
    ULONG MinRate;
    ULONG MaxRate;
    NTSTATUS Status;
    ULONG NarrowedMin = 0;   // on success
    ULONG NarrowedMax = 0;
};

// CheckFormatInRanges takes its values through pointers and may write to them, so each case works
// on copies. Channels and bits must come back unchanged in every case; the rates are narrowed on
// success and left alone on failure.
void RunMatchCases(CUSBAudioCL* audio, const std::vector<MatchCase>& cases) {
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG channels = c.Channels, minBits = c.MinBits, maxBits = c.MaxBits, minRate = c.MinRate,
              maxRate = c.MaxRate;
        EXPECT_EQ(audio->CheckFormatInRanges(c.Capture, &channels, &minBits, &maxBits, &minRate, &maxRate), c.Status);
        EXPECT_EQ(channels, c.Channels);
        EXPECT_EQ(minBits, c.MinBits);
        EXPECT_EQ(maxBits, c.MaxBits);
        EXPECT_EQ(minRate, NT_SUCCESS(c.Status) ? c.NarrowedMin : c.MinRate);
        EXPECT_EQ(maxRate, NT_SUCCESS(c.Status) ? c.NarrowedMax : c.MaxRate);
    }
}

TEST_F(DataRangesTest, Uac2FormatsMatchTheRangesAndNarrowToTheClock) {
    // The empty braces stand for Rates, so that the 6 lands in Channels.
    FixtureSpec spec = RenderAlternates(UacVersion::Uac2, {{UAC2_FORMAT_PCM, 2, 16, {}, 6}, {UAC2_FORMAT_PCM, 4, 24, {}, 6}});
    sim::usb::audio::RawDeviceOptions options;
    options.Speed = UsbSpeed::High;
    // Three separate clock rates. The range spans 44100 to 96000, yet a rate between them is still
    // not playable.
    options.Rates = {44100, 48000, 96000};
    Attach(sim::usb::audio::CreateAudioDeviceFromDescriptors(BuildFixture(spec), options));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Stereo fits the six-channel ranges but four channels do not, so a smaller count alone is not
    // enough. 20 bits falls between the 16-bit and 24-bit ranges and matches neither. A request of
    // 48000 to 192000 reaches past 96000 and is refused, not cut down to the part that fits.
    RunMatchCases(Audio.get(), {
                                   {"six channels", FALSE, 6, 16, 16, 48000, 48000, STATUS_SUCCESS, 48000, 48000},
                                   {"stereo matches a wider range", FALSE, 2, 24, 24, 44100, 96000, STATUS_SUCCESS,
                                    44100, 96000},
                                   {"a rate beyond the first subrange", FALSE, 2, 16, 16, 96000, 96000, STATUS_SUCCESS,
                                    96000, 96000},
                                   {"four channels", FALSE, 4, 16, 16, 48000, 48000, STATUS_NO_MATCH},
                                   {"20 bits", FALSE, 6, 20, 20, 48000, 48000, STATUS_NO_MATCH},
                                   {"beyond the clock", FALSE, 6, 16, 16, 48000, 192000, STATUS_NO_MATCH},
                                   {"no capture interface", TRUE, 2, 16, 16, 48000, 48000, STATUS_NO_MATCH},
                               });
    // Between the clock's rates: the ranges take it, the clock has nothing inside.
    RunMatchCases(Audio.get(), {{"between rates", FALSE, 6, 16, 16, 50000, 50000, STATUS_NO_MATCH}});
}

TEST_F(DataRangesTest, Uac1FormatsNarrowToTheAlternatesRates) {
    AttachBuiltIn("uac1-fs");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // No clock entity is involved here; the limits come from the rate lists of the alternates. The
    // 24-bit request succeeds for render and fails for capture, so each direction is matched
    // against its own record.
    RunMatchCases(Audio.get(), {
                                   {"all three rates", FALSE, 2, 16, 16, 44100, 96000, STATUS_SUCCESS, 44100, 96000},
                                   {"inside", FALSE, 2, 24, 24, 44100, 48000, STATUS_SUCCESS, 44100, 48000},
                                   {"capture", TRUE, 2, 16, 16, 44100, 48000, STATUS_SUCCESS, 44100, 48000},
                                   {"capture has no 24 bits", TRUE, 2, 24, 24, 44100, 48000, STATUS_NO_MATCH},
                               });
}

}  // namespace
}  // namespace topotest
