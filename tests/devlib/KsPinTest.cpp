// Pins against the test driver: the descriptor reads (malformed answers included), the audio
// range walk, the connect buffer, format tests and the instance's requests.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <memory>

#include "KsFilter.h"
#include "KsFilterSupport.h"
#include "KsPin.h"

namespace {

using namespace kstest;

// {AA7F2B3C-0000-4000-8000-123456789ABC}: a vendor-defined subformat.
const GUID kVendorSubFormat = {0xAA7F2B3C, 0x0000, 0x4000, {0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

// Holds the one open filter on which the tests build their pins. The pins are locals of the tests
// and go out of scope before filter_ is dropped, either by TearDown or by the next Reload.
class PinTest : public FilterFixture {
protected:
    // The filter opened on the test driver with `pins` published.
    void OpenFilter(const std::vector<TestPin>& pins)
    {
        PublishPins(pins);
        HRESULT hr = E_FAIL;
        filter_ = std::make_unique<CKsFilter>(testks::kUserPath, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(filter_->Instantiate(), S_OK);
    }
    void TearDown() override
    {
        // The filter's handle goes before the base class unloads the driver it is open on; Reload
        // keeps the same order.
        filter_.reset();
        FilterFixture::TearDown();
    }
    // A fresh driver for the next case of a table.
    void Reload()
    {
        // SetUp has loaded the driver already, so the first Reload of a table unloads that one.
        // filter_ is empty afterwards, and OpenFilter has to follow before a pin is built.
        filter_.reset();
        testks::Unload();
        testks::Load();
    }

    std::vector<KSDATARANGE_AUDIO> Kept(const CKsAudPin& pin)
    {
        std::vector<KSDATARANGE_AUDIO> out;
        PtrListPosition position = pin.GetDataRanges().GetHeadPosition();
        KSDATARANGE_AUDIO* range = nullptr;
        while (pin.GetDataRanges().GetNext(&position, &range)) out.push_back(*range);
        return out;
    }

    std::unique_ptr<CKsFilter> filter_;
};

struct RangeCase {
    const char* name;
    std::vector<uint8_t> answer;     // the whole KSPROPERTY_PIN_DATARANGES answer
    HRESULT audioResult;
    std::vector<uint32_t> keptMaxChannels;   // MaximumChannels of the kept ranges, in order
};

// Maximum channels serve as a tag: with a different count for each range of an answer,
// keptMaxChannels shows which ranges survived and in which order.
AudioRange Channels(uint32_t channels, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM)
{
    AudioRange r;
    r.maxChannels = channels;
    r.subFormat = subFormat;
    return r;
}

// Writes Size and Count exactly as given, where Multiple works them out from the items, so the
// header can contradict the body.
std::vector<uint8_t> WithHeader(uint32_t size, uint32_t count, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out = Bytes().U32(size).U32(count);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<RangeCase> RangeCases()
{
    std::vector<RangeCase> cases;
    // The vendor range is kept because a PCM range before it passed; the next case shows that
    // vendor ranges alone do not make an audio pin.
    cases.push_back({"analog skipped, vendor range after a passing one kept",
                     Multiple({RangeBytes(Channels(1, KSDATAFORMAT_SUBTYPE_ANALOG)), RangeBytes(Channels(2)),
                               RangeBytes(Channels(3, kVendorSubFormat))}),
                     S_OK, {2, 3}});
    cases.push_back({"only vendor subformats", Multiple({RangeBytes(Channels(2, kVendorSubFormat))}), E_FAIL, {}});
    cases.push_back({"no ranges", Multiple({}), E_FAIL, {}});
    {
        // Zeroing the first four bytes after RangeBytes leaves a full-length range that states
        // size 0, so the walk cannot find the next one. With z first, even the good 4-channel
        // range behind it is lost; with z last, that range is kept.
        std::vector<uint8_t> body = RangeBytes(Channels(4));
        std::vector<uint8_t> z = RangeBytes(Channels(2));
        z[0] = z[1] = z[2] = z[3] = 0;
        cases.push_back({"FormatSize 0 ends the walk", Multiple({z, body}), E_FAIL, {}});
        cases.push_back({"FormatSize 0 after a good range", Multiple({body, z}), S_OK, {4}});
    }
    {
        AudioRange small = Channels(2);
        small.formatSize = 40;   // below the KSDATARANGE header
        cases.push_back({"FormatSize below the header", Multiple({RangeBytes(small)}), E_FAIL, {}});
    }
    {
        std::vector<uint8_t> answer = Multiple({RangeBytes(Channels(2)), RangeBytes(Channels(6))});
        // Count is the second field, at bytes 4-7. Size still bounds the walk here, which ends
        // after the two ranges present and keeps both, whereas the all-ones Count of the next case
        // gets the whole answer refused, good range included.
        answer[4] = 9;   // Count 9, two ranges present
        cases.push_back({"Count above the ranges present", answer, S_OK, {2, 6}});
    }
    {
        std::vector<uint8_t> answer = Multiple({RangeBytes(Channels(2))});
        answer[4] = 0xFF, answer[5] = 0xFF, answer[6] = 0xFF, answer[7] = 0xFF;
        cases.push_back({"Count beyond any Size", answer, E_FAIL, {}});
    }
    {
        std::vector<uint8_t> answer = Multiple({RangeBytes(Channels(2))});
        // One 88-byte range gives an answer of 8 + 88 = 96 bytes, but the header now claims 160.
        // The good range inside is not kept either.
        uint32_t size = static_cast<uint32_t>(answer.size()) + 64;
        std::memcpy(answer.data(), &size, 4);
        cases.push_back({"Size beyond the bytes returned", answer, E_FAIL, {}});
    }
    {
        std::vector<uint8_t> range = RangeBytes(Channels(2));
        // Patched into the finished bytes, since setting formatSize would make RangeBytes pad the
        // range to 4000 bytes and the size would be true.
        uint32_t size = 4000;
        std::memcpy(range.data(), &size, 4);
        cases.push_back({"FormatSize beyond the answer", Multiple({range}), E_FAIL, {}});
    }
    {
        AudioRange shortRange = Channels(5);
        shortRange.formatSize = 72;   // MaximumChannels and MinimumBitsPerSample only
        cases.push_back({"short audio range zero-filled", Multiple({RangeBytes(shortRange)}), S_OK, {5}});
    }
    {
        AudioRange flagged = Channels(2);
        // The flag says that an attribute list follows the range. The list is 32 bytes, an 8-byte
        // header and one 24-byte attribute, and Multiple counts it as an item, so Count is 3. Read
        // as a range it would state FormatSize 32, below the header size, and the 8-channel range
        // would never be reached.
        flagged.flags = KSDATARANGE_ATTRIBUTES;
        std::vector<uint8_t> attributes = Bytes().U32(32).U32(1).U32(24).U32(0).Guid(GUID_NULL);
        cases.push_back({"attribute list stepped over",
                         Multiple({RangeBytes(flagged), attributes, RangeBytes(Channels(8))}), S_OK, {2, 8}});
    }
    cases.push_back({"answer shorter than its header", Bytes().U32(4), E_FAIL, {}});
    cases.push_back({"header only, Size 0", WithHeader(0, 1, {}), E_FAIL, {}});
    return cases;
}

TEST_F(PinTest, AudioRangeWalkOverMalformedAnswers)
{
    for (const RangeCase& c : RangeCases()) {
        SCOPED_TRACE(c.name);
        Reload();
        TestPin described;
        OpenFilter({described});
        // Replaced after OpenFilter has published the proper ranges and before the pin is built,
        // since the constructor reads the answer.
        testks::SetPinProperty(0, KSPROPERTY_PIN_DATARANGES, c.answer);
        HRESULT hr = E_UNEXPECTED;
        CKsAudPin pin(filter_.get(), 0, &hr);
        EXPECT_EQ(hr, c.audioResult);
        std::vector<uint32_t> channels;
        for (const KSDATARANGE_AUDIO& r : Kept(pin)) channels.push_back(r.MaximumChannels);
        EXPECT_EQ(channels, c.keptMaxChannels);
        // The generic walk reads the same answer within the same bounds.
        pin.HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    }
}

TEST_F(PinTest, ShortAudioRangeKeepsZerosBeyondItsEnd)
{
    AudioRange shortRange = Channels(5);
    // The header takes 64 bytes, which leaves 8 for MaximumChannels and MinimumBitsPerSample. The
    // fields after them have to read as zero, not as bytes from beyond the range, and FormatSize
    // stays as stated.
    shortRange.formatSize = 72;
    TestPin described;
    described.ranges = {shortRange};
    OpenFilter({described});
    HRESULT hr = E_FAIL;
    CKsAudPin pin(filter_.get(), 0, &hr);
    ASSERT_EQ(hr, S_OK);
    auto kept = Kept(pin);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].DataRange.FormatSize, 72u);
    EXPECT_EQ(kept[0].MinimumBitsPerSample, 16u);
    EXPECT_EQ(kept[0].MaximumBitsPerSample, 0u);
    EXPECT_EQ(kept[0].MaximumSampleFrequency, 0u);
}

TEST_F(PinTest, DescriptorReadsAndFailures)
{
    TestPin described;
    described.dataFlow = KSPIN_DATAFLOW_OUT;
    described.communication = KSPIN_COMMUNICATION_BOTH;
    described.name = L"Capture";
    described.category = KSCATEGORY_AUDIO;
    OpenFilter({described});
    HRESULT hr = E_FAIL;
    CKsPin pin(filter_.get(), 0, &hr);
    EXPECT_EQ(hr, S_OK);
    ULONG value = 0;
    pin.GetDataFlow(&value);
    EXPECT_EQ(value, (ULONG)KSPIN_DATAFLOW_OUT);
    pin.GetCommunication(&value);
    EXPECT_EQ(value, (ULONG)KSPIN_COMMUNICATION_BOTH);
    EXPECT_STREQ(pin.GetName(), L"Capture");
    EXPECT_TRUE(IsEqualGUID(pin.GetCategory(), KSCATEGORY_AUDIO));
    EXPECT_EQ(pin.GetPinDescriptor()->interfaceCount, 1u);
    EXPECT_EQ(pin.GetPinDescriptor()->dataRangeCount, 1u);
    EXPECT_TRUE(pin.HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
    EXPECT_FALSE(pin.HasDataRangeWithSpecifier(KSDATAFORMAT_SPECIFIER_DSOUND));
}

// Only the named property is replaced; the other answers keep the TestPin defaults. That is why
// the communication rows still expect the name Pin and the name rows still expect a sink.
struct DescriptorCase {
    const char* name;
    uint32_t property;
    std::vector<uint8_t> answer;
    std::wstring expectedName;
    ULONG expectedCommunication;
};

TEST_F(PinTest, MalformedFixedAnswersAndNames)
{
    std::vector<uint8_t> odd = NameBytes(L"AB");
    odd.resize(sizeof(wchar_t) + 3);   // one whole character and three bytes of the next
    // Setting the low byte of each little-endian wchar_t gives a run of x with no terminator, 40
    // characters longer than the buffer. Such a name is dropped whole, not cut.
    std::vector<uint8_t> unterminated((KS_PIN_NAME_CHARS + 40) * sizeof(wchar_t), 0);
    for (size_t i = 0; i < unterminated.size(); i += sizeof(wchar_t)) unterminated[i] = 'x';
    // One character less than the buffer and no terminator: the text is kept in full and the last
    // slot holds the terminator.
    std::vector<uint8_t> exact((KS_PIN_NAME_CHARS - 1) * sizeof(wchar_t), 0);
    for (size_t i = 0; i < exact.size(); i += sizeof(wchar_t)) exact[i] = 'y';
    // A communication answer has to be exactly four bytes. The oversized one begins with 1, a
    // valid sink value, and still reads as 0.
    const DescriptorCase cases[] = {
        {"short communication", KSPROPERTY_PIN_COMMUNICATION, {1, 0}, L"Pin", 0},
        {"oversized communication", KSPROPERTY_PIN_COMMUNICATION, Bytes().U32(1).U32(1), L"Pin", 0},
        {"odd-length name", KSPROPERTY_PIN_NAME, odd, L"A", KSPIN_COMMUNICATION_SINK},
        {"name longer than the buffer", KSPROPERTY_PIN_NAME, unterminated, L"", KSPIN_COMMUNICATION_SINK},
        {"unterminated name of the whole buffer", KSPROPERTY_PIN_NAME, exact,
         std::wstring(KS_PIN_NAME_CHARS - 1, L'y'), KSPIN_COMMUNICATION_SINK},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reload();
        OpenFilter({TestPin{}});
        testks::SetPinProperty(0, c.property, c.answer);
        HRESULT hr = E_UNEXPECTED;
        CKsPin pin(filter_.get(), 0, &hr);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
        EXPECT_EQ(std::wstring(pin.GetName()), c.expectedName);
        EXPECT_EQ(pin.GetName()[KS_PIN_NAME_CHARS - 1], L'\0');
        // No case expects 99, so GetCommunication must write the value even when the read failed.
        ULONG communication = 99;
        pin.GetCommunication(&communication);
        EXPECT_EQ(communication, c.expectedCommunication);
    }
}

TEST_F(PinTest, AudioPinNeedsStandardInterfaceAndMedium)
{
    // Its only interface is Id 1, looped streaming, but an audio pin needs the standard one with
    // Id 0.
    TestPin looped;
    looped.interfaces = {Identifier(KSINTERFACESETID_Standard, 1)};
    TestPin noMedium;
    noMedium.mediums = {};
    TestPin flagsIgnored;
    // The match is the second interface, so the search must go past the first, and its Flags of 7
    // must not count against it.
    flagsIgnored.interfaces = {Identifier(KSINTERFACESETID_Standard, 1), Identifier(KSINTERFACESETID_Standard, 0, 7)};
    OpenFilter({looped, noMedium, flagsIgnored});
    HRESULT hr = S_OK;
    { CKsAudPin pin(filter_.get(), 0, &hr); EXPECT_EQ(hr, E_FAIL); }
    { CKsAudPin pin(filter_.get(), 1, &hr); EXPECT_EQ(hr, E_FAIL); }
    { CKsAudPin pin(filter_.get(), 2, &hr); EXPECT_EQ(hr, S_OK); }
    // A pin whose descriptor cannot be read at all still constructs as a plain pin.
    CKsPin missing(filter_.get(), 7, &hr);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_STREQ(missing.GetName(), L"");
}

// The connect buffer's bytes at the offsets kernel streaming reads them.
TEST_F(PinTest, ConnectBufferBytesAndResizing)
{
    // Pin 2 is the one under test, so its id stands out from the zero fields in the buffer.
    OpenFilter({TestPin{}, TestPin{}, TestPin{}});
    HRESULT hr = E_FAIL;
    CKsAudPin pin(filter_.get(), 2, &hr);
    ASSERT_EQ(hr, S_OK);
    // The buffer is KSPIN_CONNECT, then the 64-byte KSDATAFORMAT, then the wave format with no
    // gap: 18 bytes for WAVEFORMATEX, 40 for WAVEFORMATEXTENSIBLE.
    const ULONG base = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT);
    ASSERT_EQ(pin.GetConnectSize(), base + 18);
    // Good only until SetFormat, which may move the buffer; the checks after it call GetConnect
    // and GetDataFormat again instead of using u32 and guid.
    const auto* bytes = reinterpret_cast<const uint8_t*>(pin.GetConnect());
    auto u32 = [&](size_t offset) { uint32_t v; std::memcpy(&v, bytes + offset, 4); return v; };
    auto guid = [&](size_t offset) { GUID g; std::memcpy(&g, bytes + offset, 16); return g; };
    EXPECT_TRUE(IsEqualGUID(guid(0), KSINTERFACESETID_Standard));
    // Interface and medium are 24 bytes each, a GUID followed by Id and Flags, which puts the
    // interface Id at 16, the medium at 24 and PinId at 48.
    EXPECT_EQ(u32(16), 0u);
    EXPECT_TRUE(IsEqualGUID(guid(24), KSMEDIUMSETID_Standard));
    EXPECT_EQ(u32(48), 2u) << "PinId";
    // PinToHandle before it is pointer-sized, so this offset differs between 32-bit and 64-bit
    // builds and cannot be a plain number.
    const size_t priority = offsetof(KSPIN_CONNECT, Priority);
    EXPECT_EQ(u32(priority), (uint32_t)KSPRIORITY_NORMAL);
    EXPECT_EQ(u32(priority + 4), 1u);
    const size_t format = sizeof(KSPIN_CONNECT);
    EXPECT_EQ(u32(format), 82u);
    EXPECT_EQ(u32(format + 8), 0u) << "SampleSize before a format";
    EXPECT_TRUE(IsEqualGUID(guid(format + 16), KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(guid(format + 32), KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_TRUE(IsEqualGUID(guid(format + 48), KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));

    WAVEFORMATEX pcm = Pcm(2, 24, 48000);
    ASSERT_EQ(pin.SetFormat(&pcm), S_OK);
    EXPECT_EQ(pin.GetConnectSize(), base + 18);
    EXPECT_EQ(pin.GetDataFormat()->FormatSize, 82u);
    // One frame in bytes: 2 channels * 24 bits / 8 = 6.
    EXPECT_EQ(pin.GetDataFormat()->SampleSize, 6u);
    EXPECT_EQ(std::memcmp(pin.GetDataFormat() + 1, &pcm, 18), 0);

    WAVEFORMATEXTENSIBLE ext = Extensible(2, 32, 96000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    ASSERT_EQ(pin.SetFormat(&ext.Format), S_OK);
    EXPECT_EQ(pin.GetConnectSize(), base + 40);
    EXPECT_EQ(pin.GetDataFormat()->FormatSize, 104u);
    EXPECT_EQ(pin.GetDataFormat()->SampleSize, 8u);
    // The data format header keeps PCM as its subformat even for float; the float GUID travels in
    // the wave format copied behind it.
    EXPECT_TRUE(IsEqualGUID(pin.GetDataFormat()->SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(std::memcmp(pin.GetDataFormat() + 1, &ext, 40), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(pin.GetConnect())[48], 2u) << "the header survives the move";

    ASSERT_EQ(pin.SetFormat(&pcm), S_OK);
    // Going back to the short format must shrink the size again, or the create request would carry
    // 22 stale bytes.
    EXPECT_EQ(pin.GetConnectSize(), base + 18);
    EXPECT_EQ(pin.GetDataFormat()->FormatSize, 82u);
    EXPECT_EQ(pin.SetFormat(nullptr), E_FAIL);

    // KsCreatePin hands exactly these bytes to the filter; looped streaming writes Id 1.
    ASSERT_EQ(pin.Instantiate(TRUE), S_OK);
    std::vector<uint8_t> sent = testks::LastPinCreateParameters();
    ASSERT_EQ(sent.size(), pin.GetConnectSize());
    EXPECT_EQ(std::memcmp(sent.data(), pin.GetConnect(), sent.size()), 0);
    EXPECT_EQ(sent[16], 1u);
}

struct FormatCase {
    const char* name;
    std::vector<AudioRange> ranges;
    std::vector<uint8_t> format;   // the WAVEFORMATEX bytes (with extension)
    bool supported;
};

std::vector<uint8_t> FormatBytes(const WAVEFORMATEX& f)
{
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + sizeof(f));
}

// Keeps the 22 bytes of extension; passing the Format member instead would choose the other
// overload and copy only 18 bytes.
std::vector<uint8_t> FormatBytes(const WAVEFORMATEXTENSIBLE& f)
{
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + sizeof(f));
}

TEST_F(PinTest, IsFormatSupportedTable)
{
    AudioRange stereo;   // 2 ch, 16-24 bit, 44100-96000 Hz, PCM
    AudioRange wildcard = stereo;
    wildcard.subFormat = GUID_NULL;
    AudioRange dsoundSpec = stereo;
    dsoundSpec.specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    WAVEFORMATEXTENSIBLE shortExt = Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_PCM);
    // A complete extension takes 22 bytes. All 40 bytes of the format are there, but cbSize claims
    // less, and that alone gets it refused even by the wildcard range.
    shortExt.Format.cbSize = 20;
    // Each refused plain PCM row against the stereo range leaves it in just one respect. The
    // limits are inclusive, as 24 bits at 96000 Hz shows. In the wildcard row the first range
    // refuses float and the second takes it, so one matching range is enough.
    const FormatCase cases[] = {
        {"PCM inside", {stereo}, FormatBytes(Pcm(2, 16, 48000)), true},
        {"three channels", {stereo}, FormatBytes(Pcm(3, 16, 48000)), false},
        {"bits below", {stereo}, FormatBytes(Pcm(2, 8, 48000)), false},
        {"bits above", {stereo}, FormatBytes(Pcm(2, 32, 48000)), false},
        {"rate below", {stereo}, FormatBytes(Pcm(2, 16, 32000)), false},
        {"rate above", {stereo}, FormatBytes(Pcm(2, 16, 192000)), false},
        {"rate at the maximum", {stereo}, FormatBytes(Pcm(2, 24, 96000)), true},
        {"extensible PCM", {stereo}, FormatBytes(Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_PCM)), true},
        {"extensible float against PCM", {stereo}, FormatBytes(Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)),
         false},
        {"extensible float against a wildcard", {stereo, wildcard},
         FormatBytes(Extensible(2, 24, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)), true},
        {"extensible without its extension", {wildcard}, FormatBytes(shortExt), false},
        {"other specifier", {dsoundSpec}, FormatBytes(Pcm(2, 16, 48000)), false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reload();
        TestPin described;
        described.ranges = c.ranges;
        OpenFilter({described});
        HRESULT hr = E_FAIL;
        CKsAudPin pin(filter_.get(), 0, &hr);
        // Construction succeeds in each case, even with only a DSOUND range; the specifier counts
        // when a format is tested.
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(pin.IsFormatSupported(reinterpret_cast<const WAVEFORMATEX*>(c.format.data())) != FALSE, c.supported);
    }
}

TEST_F(PinTest, InstanceRequests)
{
    OpenFilter({TestPin{}});
    // OpenFilter publishes no connection properties, so the driver is given values for the
    // requests below. The 82 bytes are 64 of KSDATAFORMAT and 18 of WAVEFORMATEX.
    testks::SetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, U32Value(KSSTATE_STOP));
    testks::SetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, std::vector<uint8_t>(82));
    HRESULT hr = E_FAIL;
    CKsAudRenPin pin(filter_.get(), 0, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(pin.GetType(), (ULONG)KS_PIN_TYPE_RENDER);
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(pin.GetState(&state), E_FAIL) << "no instance yet";
    WAVEFORMATEX format = Pcm(2, 16, 48000);
    // Comes before Instantiate because the format goes out inside the connect buffer.
    // SetFormatDynamic below changes the format of a pin already open, through the data format
    // property.
    ASSERT_EQ(pin.SetFormat(&format), S_OK);
    ASSERT_EQ(pin.Instantiate(FALSE), S_OK);
    EXPECT_EQ(pin.Instantiate(FALSE), E_FAIL) << "an open pin keeps its handle";
    EXPECT_EQ(testks::PinCreates(), 1u);

    EXPECT_EQ(pin.SetState(KSSTATE_PAUSE), S_OK);
    ASSERT_EQ(pin.GetState(&state), S_OK);
    EXPECT_EQ(state, KSSTATE_PAUSE);
    EXPECT_EQ(pin.SetFormatDynamic(&format), S_OK);
    EXPECT_EQ(testks::PropertyValue(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT).size(), 82u);

    EXPECT_EQ(pin.Reset(), S_OK);
    EXPECT_EQ(testks::Resets(), (std::vector<uint32_t>{KSRESET_BEGIN, KSRESET_END}));

    uint8_t ramp[64];
    for (int i = 0; i < 64; ++i) ramp[i] = static_cast<uint8_t>(i * 3);
    KSSTREAM_HEADER header{};
    // Size, the capacity in FrameExtent and the valid bytes in DataUsed are set before the write.
    // For the read further down, DataUsed starts at 0 and comes back as the number of bytes
    // delivered.
    header.Size = sizeof(header);
    header.Data = ramp;
    header.FrameExtent = sizeof(ramp);
    header.DataUsed = sizeof(ramp);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    // The request is overlapped and may still be pending when the call returns, so header, buffer
    // and overlapped have to stay alive until GetOverlappedResult, which waits because of TRUE, is
    // done. Only then are they reused for the read.
    ASSERT_EQ(pin.WriteData(&header, &overlapped), S_OK);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(pin.GetHandle(), &overlapped, &bytes, TRUE));
    EXPECT_EQ(testks::WrittenBytes(), std::vector<uint8_t>(ramp, ramp + 64));
    uint8_t captured[16] = {};
    header.Data = captured;
    header.FrameExtent = sizeof(captured);
    header.DataUsed = 0;
    ASSERT_EQ(pin.ReadData(&header, &overlapped), S_OK);
    EXPECT_TRUE(GetOverlappedResult(pin.GetHandle(), &overlapped, &bytes, TRUE));
    EXPECT_EQ(header.DataUsed, sizeof(captured));
    EXPECT_EQ(captured[15], 15u);
    CloseHandle(overlapped.hEvent);

    // Empties the request log, so that what is taken next comes from ClosePin alone.
    testks::TakeRequests();
    pin.ClosePin();
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin.GetHandle()));
    std::vector<testks::Request> sent = testks::TakeRequests();
    // The pin was left in PAUSE; closing sends it a single request, the change to STOP, before the
    // handle goes.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].onPin);
    EXPECT_EQ(testks::PropertyValue(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE), U32Value(KSSTATE_STOP));
    pin.ClosePin();
    EXPECT_TRUE(testks::TakeRequests().empty()) << "closing a closed pin sends nothing";
    // A closed pin opens again.
    EXPECT_EQ(pin.Instantiate(FALSE), S_OK);
    // The connect buffer outlives ClosePin, so no new SetFormat was needed before this second
    // create.
    EXPECT_EQ(testks::PinCreates(), 2u);
}

TEST_F(PinTest, PlainPinWithoutConnectBufferOpensNothing)
{
    OpenFilter({TestPin{}});
    HRESULT hr = E_FAIL;
    CKsPin pin(filter_.get(), 0, &hr);
    // Without a connect buffer there is nothing to create a pin from. The call succeeds without
    // sending a create, so S_OK alone does not mean that a handle is open.
    EXPECT_EQ(pin.Instantiate(FALSE), S_OK);
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(pin.GetHandle()));
    EXPECT_EQ(testks::PinCreates(), 0u);
    EXPECT_EQ(pin.SetPinConnect(nullptr, 100), E_INVALIDARG);
    KSPIN_CONNECT connect{};
    // The size has to cover at least the whole KSPIN_CONNECT; here it is one byte short.
    EXPECT_EQ(pin.SetPinConnect(&connect, sizeof(connect) - 1), E_INVALIDARG);
}

}  // namespace
