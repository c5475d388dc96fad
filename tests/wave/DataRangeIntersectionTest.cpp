// Data-range intersection: the request protocol against hand-made ranges, and the formats the
// miniport proposes for the data ranges the USB audio class layer builds for the built-in
// simulated devices, narrowed by the class layer as the adapter narrows them, on every OS
// profile that changes the ranges.
#include "WaveFixture.h"

#include <cstring>
#include <sstream>

#include "sim/kernel/OsProfile.h"

namespace wavetest {
namespace {

// Everything not set here is zero, including Flags. FormatSize covers the whole structure, which
// tells the miniport that the audio fields are present; some cases below shrink it to take that
// statement back.
KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// "2/24/96000" for a proposed format, "no match" or the status otherwise.
std::string Proposal(NTSTATUS status, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
    // For any status but success the format is not read, so callers may pass one that the call
    // never filled.
    if (status == STATUS_NO_MATCH) return "no match";
    std::ostringstream s;
    if (status != STATUS_SUCCESS) {
        s << "status 0x" << std::hex << ULONG(status);
        return s.str();
    }
    s << f.WaveFormatExt.Format.nChannels << "/" << f.WaveFormatExt.Format.wBitsPerSample << "/"
      << f.WaveFormatExt.Format.nSamplesPerSec;
    return s.str();
}

class DataRangeIntersectionTest : public WaveFixture {
protected:
    // The miniport's interface takes pointers to non-const ranges, so callers pass a client range
    // they can spare, and the cast lets the const ranges of a pin descriptor through.
    NTSTATUS Intersect(ULONG pin, KSDATARANGE_AUDIO* client, const KSDATARANGE* own, ULONG length, PVOID result,
                       PULONG resultLength) {
        return Wave->DataRangeIntersection(pin, &client->DataRange, const_cast<PKSDATARANGE>(own), length, result,
                                           resultLength);
    }
};

TEST_F(DataRangeIntersectionTest, TheHighestRateAndTheLargestSampleOfBothRangesAreProposed) {
    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    // The two ranges overlap at 16 to 24 bits and 44100 to 96000 Hz, so the upper ends, 24 bits
    // and 96000 Hz, are what must come back.
    KSDATARANGE_AUDIO client = AudioRange(2, 16, 24, 44100, 96000);
    KSDATARANGE_AUDIO own = AudioRange(2, 16, 32, 44100, 192000);
    own.DataRange.Flags = KSDATARANGE_ATTRIBUTES;   // the last range of a pin on Windows 8.1
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f;
    // The fill makes a field that the call forgets to write fail its check, above all the ones
    // expected to be zero.
    memset(&f, 0xCC, sizeof(f));
    ULONG length = 0;
    ASSERT_EQ(Intersect(0, &client, &own.DataRange, sizeof(f), &f, &length), STATUS_SUCCESS);
    // 64 bytes of KSDATAFORMAT and 40 of WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(length, 104u);
    EXPECT_EQ(f.DataFormat.FormatSize, 104u);
    EXPECT_EQ(f.DataFormat.Flags, 0u);   // a format carries no attribute list
    // Two channels of 24 bits are 2 * 3 = 6 bytes per frame, the same value as nBlockAlign below.
    EXPECT_EQ(f.DataFormat.SampleSize, 6u);
    EXPECT_EQ(f.DataFormat.Reserved, 0u);
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(f.DataFormat.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    const WAVEFORMATEXTENSIBLE& w = f.WaveFormatExt;
    EXPECT_EQ(w.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w.Format.nChannels, 2);
    EXPECT_EQ(w.Format.nSamplesPerSec, 96000u);
    EXPECT_EQ(w.Format.nBlockAlign, 6);
    // 96000 frames of 6 bytes each.
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 576000u);
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    // The bytes that follow the 18-byte WAVEFORMATEX: 40 - 18 = 22.
    EXPECT_EQ(w.Format.cbSize, 22);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(w.dwChannelMask, ULONG(KSAUDIO_SPEAKER_STEREO));
    EXPECT_TRUE(IsEqualGUID(w.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    // The adapter is asked exactly once for one intersection.
    EXPECT_EQ(Adapter.SelectCalls, 1u);
}

TEST_F(DataRangeIntersectionTest, RefusalsFollowTheRequestAndLeaveTheBufferAlone) {
    ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        KSDATARANGE_AUDIO Client;
        KSDATARANGE_AUDIO Own;
        ULONG Length;            // of the result buffer
        bool Buffer;             // a result buffer is given
        // Limits the adapter narrows to, in the order of AudioRange's parameters: channels, lowest
        // and highest bits, lowest and highest rate. Empty leaves the limits as they are.
        std::vector<ULONG> Narrow;
        NTSTATUS AdapterStatus;
        NTSTATUS Expected;
        ULONG ExpectedLength;    // ~0: untouched
    };
    // The base for most cases: used on both sides it matches, so a row that changes one thing
    // shows the effect of that thing alone.
    const KSDATARANGE_AUDIO stereo = AudioRange(2, 16, 32, 44100, 192000);
    KSDATARANGE_AUDIO dsound = stereo;
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    KSDATARANGE_AUDIO shortClient = stereo;
    shortClient.DataRange.FormatSize = sizeof(KSDATARANGE);   // header only: no audio fields
    KSDATARANGE_AUDIO bridge = stereo;
    bridge.DataRange.FormatSize = sizeof(KSDATARANGE);
    KSDATARANGE_AUDIO tight = stereo;
    // 64 bytes of KSDATARANGE and five ULONGs make 84. The structure is padded to 88 for its
    // 8-byte alignment, and a client that leaves the padding out must still be served.
    tight.DataRange.FormatSize = 84;   // every field, without the padding
    // A length of 0 or a missing buffer asks for the size and gets 104 with an overflow status,
    // while a buffer of 103 bytes is an error that reports no length. In the last two rows the
    // ranges do overlap but the result does not fit its fields: 255 channels of 4 bytes give a
    // frame of 1020, which fits 16 bits, but times 0xFFFFFFFF Hz it exceeds 32 bits; 0x10000
    // channels give a frame of 262144 bytes, beyond 65535.
    const Case cases[] = {
        {"DirectSound client", dsound, stereo, 104, true, {}, STATUS_SUCCESS, STATUS_NOT_SUPPORTED, ~0u},
        {"size query", stereo, stereo, 0, true, {}, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, 104},
        {"no result buffer", stereo, stereo, 104, false, {}, STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, 104},
        {"one byte short", stereo, stereo, 103, true, {}, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL, ~0u},
        {"mono client", AudioRange(1, 16, 32, 44100, 192000), AudioRange(1, 16, 32, 44100, 192000), 104, true, {},
         STATUS_SUCCESS, STATUS_NO_MATCH, ~0u},
        {"client range without audio fields", shortClient, stereo, 104, true, {}, STATUS_SUCCESS, STATUS_NO_MATCH,
         ~0u},
        {"bridge pin's plain range", stereo, bridge, 104, true, {}, STATUS_SUCCESS, STATUS_NO_MATCH, ~0u},
        {"unpadded client range", tight, stereo, 104, true, {}, STATUS_SUCCESS, STATUS_SUCCESS, 104},
        {"rates apart", AudioRange(2, 16, 32, 8000, 32000), stereo, 104, true, {}, STATUS_SUCCESS, STATUS_NO_MATCH,
         ~0u},
        {"bits apart", AudioRange(2, 8, 8, 44100, 48000), stereo, 104, true, {}, STATUS_SUCCESS, STATUS_NO_MATCH,
         ~0u},
        {"the adapter refuses", stereo, stereo, 104, true, {}, STATUS_NOT_SUPPORTED, STATUS_NO_MATCH, ~0u},
        {"the adapter narrows", stereo, stereo, 104, true, {2, 16, 16, 48000, 48000}, STATUS_SUCCESS,
         STATUS_SUCCESS, 104},
        {"a byte rate beyond 32 bits", AudioRange(255, 32, 32, 1, 0xFFFFFFFF), AudioRange(255, 32, 32, 1, 0xFFFFFFFF),
         104, true, {}, STATUS_SUCCESS, STATUS_NO_MATCH, ~0u},
        {"a frame beyond 16 bits", AudioRange(0x10000, 32, 32, 1, 48000), AudioRange(0x10000, 32, 32, 1, 48000), 104,
         true, {}, STATUS_SUCCESS, STATUS_NO_MATCH, ~0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The adapter object is shared by the cases, so both settings are assigned every time;
        // otherwise one row's narrowing or refusal would carry over to the next.
        Adapter.NarrowTo = c.Narrow;
        Adapter.SelectStatus = c.AdapterStatus;
        KSDATARANGE_AUDIO client = c.Client;
        // Larger than the 104 bytes of a format, so the check of the fill also sees a write beyond
        // the format's end.
        UCHAR buffer[128];
        memset(buffer, 0xCC, sizeof(buffer));
        // Starts at a value no answer uses, which tells an untouched length from one set to 0.
        ULONG length = ~0u;
        NTSTATUS status = Intersect(0, &client, &c.Own.DataRange, c.Length, c.Buffer ? buffer : NULL, &length);
        EXPECT_EQ(status, c.Expected);
        EXPECT_EQ(length, c.ExpectedLength);
        if (status != STATUS_SUCCESS) {
            // ASSERT stops at the first changed byte instead of reporting up to 128 of them.
            for (UCHAR b : buffer) ASSERT_EQ(b, 0xCC);
        }
    }
    // The narrowed limits are the ones proposed.
    Adapter.NarrowTo = {2, 16, 16, 48000, 48000};
    Adapter.SelectStatus = STATUS_SUCCESS;
    KSDATARANGE_AUDIO client = AudioRange(2, 16, 32, 44100, 192000);
    KSDATARANGE_AUDIO own = client;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    ULONG length = 0;
    ASSERT_EQ(Intersect(0, &client, &own.DataRange, sizeof(f), &f, &length), STATUS_SUCCESS);
    EXPECT_EQ(Proposal(STATUS_SUCCESS, f), "2/16/48000");
    // 2 channels * 16 bits / 8 = 4 bytes.
    EXPECT_EQ(f.WaveFormatExt.Format.nBlockAlign, 4);

    // More than two channels carry no speaker mask.
    Adapter.NarrowTo.clear();
    KSDATARANGE_AUDIO eight = AudioRange(8, 16, 24, 44100, 96000);
    ASSERT_EQ(Intersect(0, &eight, &eight.DataRange, sizeof(f), &f, &length), STATUS_SUCCESS);
    // f still holds the two-channel answer from above, so a zero here means the mask was written
    // and not just left alone.
    EXPECT_EQ(f.WaveFormatExt.dwChannelMask, 0u);
    // 8 channels * 24 bits / 8 = 24 bytes.
    EXPECT_EQ(f.WaveFormatExt.Format.nBlockAlign, 24);
}

// One streaming pin of a built-in device: what the miniport proposes for each of its ranges.
struct DeviceCase {
    const char* Device;
    ULONG Pin;
    // Each list has one entry per data range, in the order of the pin's descriptor, so its length
    // also states how many ranges the pin has.
    std::vector<std::string> AnyFormat;   // client: stereo, 8..32 bits, 1 Hz..1 MHz
    std::vector<std::string> Cd;          // client: stereo, 16 bits, 44100 Hz
    std::vector<std::string> HiRes;       // client: stereo, 24 bits, 96000 Hz
};

TEST_F(DataRangeIntersectionTest, TheBuiltInDevicesGetTheFormatsTheirRangesAndClocksAllow) {
    // Reading a row: the first one has ranges that propose 16, 24 and 32 bits to the wide client.
    // The CD client accepts only 16 bits and so matches the first range alone, and the 24-bit
    // client matches only the second.
    const DeviceCase cases[] = {
        {"uac2-dac", 0, {"2/16/768000", "2/24/768000", "2/32/768000"}, {"2/16/44100", "no match", "no match"},
         {"no match", "2/24/96000", "no match"}},
        {"uac2-dac", 3, {"2/16/768000", "2/24/768000", "2/32/768000"}, {"2/16/44100", "no match", "no match"},
         {"no match", "2/24/96000", "no match"}},
        {"uac2-dac-render", 0, {"2/16/768000", "2/24/768000", "2/32/768000"}, {"2/16/44100", "no match", "no match"},
         {"no match", "2/24/96000", "no match"}},
        {"uac2-selector", 0, {"2/24/768000", "2/32/768000"}, {"no match", "no match"}, {"2/24/96000", "no match"}},
        {"uac1-fs", 0, {"2/16/96000", "2/24/96000"}, {"2/16/44100", "no match"}, {"no match", "2/24/96000"}},
        {"uac1-fs", 3, {"2/16/48000"}, {"2/16/44100"}, {"no match"}},
        {"quirk-0499-1504", 0, {"2/24/192000"}, {"no match"}, {"2/24/96000"}},
        {"quirk-0499-1504", 3, {"2/24/192000"}, {"no match"}, {"2/24/96000"}},
        {"quirk-1686-00dd", 0, {"2/16/48000", "2/24/48000"}, {"2/16/44100", "no match"}, {"no match", "no match"}},
        {"quirk-1686-00dd", 3, {"2/24/48000"}, {"no match"}, {"no match"}},
        {"quirk-0644-8045", 0, {"2/24/192000", "2/32/192000"}, {"no match", "no match"}, {"2/24/96000", "no match"}},
        {"quirk-20b1-0002", 3, {"2/24/768000"}, {"no match"}, {"2/24/96000"}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " pin " + std::to_string(c.Pin));
        StartDevice(c.Device);
        // A fatal assertion inside StartDevice returns only from that function, so the test has to
        // look for it and leave before using a device that did not start.
        if (HasFatalFailure()) return;

        PPCFILTER_DESCRIPTOR filter = NULL;
        ASSERT_EQ(Wave->GetDescription(&filter), STATUS_SUCCESS);
        ASSERT_EQ(filter, &Filter);
        const FilterPinEntry* entry = GetFilterPinEntry(filter, c.Pin);
        ASSERT_NE(entry, nullptr);
        const KSPIN_DESCRIPTOR& pin = entry->Descriptor.KsPinDescriptor;
        // Clients connect to sink pins; a wrong pin number in the table stops here instead of
        // giving puzzling proposals.
        ASSERT_EQ(pin.Communication, KSPIN_COMMUNICATION_SINK);

        struct Client {
            const std::vector<std::string>* Expected;
            KSDATARANGE_AUDIO Range;
        };
        // The Expected pointers refer to vectors inside the current table row, which outlives this
        // array.
        const Client clients[] = {
            {&c.AnyFormat, AudioRange(2, 8, 32, 1, 1000000)},
            {&c.Cd, AudioRange(2, 16, 16, 44100, 44100)},
            {&c.HiRes, AudioRange(2, 24, 24, 96000, 96000)},
        };
        for (const Client& client : clients) {
            std::vector<std::string> got;
            // DataRangesCount counts attribute lists as well as ranges, so the index may advance
            // by two in one round.
            for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
                const KSDATARANGE* own = pin.DataRanges[i];
                KSDATARANGE_AUDIO range = client.Range;
                KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
                ULONG length = 0;
                // f is passed by reference, so Proposal reads it in its body, after Intersect has
                // filled it, whatever the order in which the arguments are evaluated.
                got.push_back(Proposal(Intersect(c.Pin, &range, own, sizeof(f), &f, &length), f));
                // The entry after a range with attributes is the attribute list.
                if (own->Flags & KSDATARANGE_ATTRIBUTES) ++i;
            }
            // Comparing whole vectors also catches a range too many or too few.
            EXPECT_EQ(got, *client.Expected);
        }
    }
}

TEST_F(DataRangeIntersectionTest, TheRawModeAttributeFollowsTheOsProfileAndNeverReachesAFormat) {
    const struct {
        sim::OsVersion Os;
        ULONG Entries;   // of the render pin: three ranges, plus the attribute list from 8.1 on
    } cases[] = {{sim::OsVersion::Win7, 3}, {sim::OsVersion::Win8, 3}, {sim::OsVersion::Win81, 4},
                 {sim::OsVersion::Win10, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::OsProfile::Info(c.Os).name);
        // Must be in force before StartDevice, because the ranges are built then. It ends with the
        // iteration, so each profile starts from the same state.
        sim::ScopedOsProfile os(c.Os);
        StartDevice("uac2-dac");
        if (HasFatalFailure()) return;
        const KSPIN_DESCRIPTOR& pin = GetFilterPinEntry(&Filter, 0)->Descriptor.KsPinDescriptor;
        ASSERT_EQ(pin.DataRangesCount, c.Entries);
        // Index 2 is the third and last real range on every profile; where a fourth entry exists
        // it is the attribute list, which must not be read as a range.
        const KSDATARANGE* last = pin.DataRanges[2];
        // The flag and the extra entry have to go together: four entries with the flag, three
        // without.
        EXPECT_EQ((last->Flags & KSDATARANGE_ATTRIBUTES) != 0, c.Entries == 4);

        KSDATARANGE_AUDIO client = AudioRange(2, 8, 32, 1, 1000000);
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
        ULONG length = 0;
        ASSERT_EQ(Intersect(0, &client, last, sizeof(f), &f, &length), STATUS_SUCCESS);
        EXPECT_EQ(f.DataFormat.Flags, 0u);
        // The third range offers 32 bits, and its top rate of 768000 Hz lies below the client's
        // limit of 1 MHz.
        EXPECT_EQ(Proposal(STATUS_SUCCESS, f), "2/32/768000");
    }
}

}  // namespace
}  // namespace wavetest
