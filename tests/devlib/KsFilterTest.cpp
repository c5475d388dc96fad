// Filters against the test driver: opening, the pin classification grid, nodes, the audio pin
// enumeration and search, summaries, and the library's stand-alone helpers.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KsAudFilter.h"
#include "KsFilter.h"
#include "KsFilterSupport.h"

namespace {

using namespace kstest;

// Walks the list with GetNext until it reports the end, so the result keeps list order and the
// comparisons below check order as well as membership.
std::vector<ULONG> Ids(PtrList<CKsPin>& list)
{
    std::vector<ULONG> ids;
    PtrListPosition position = list.GetHeadPosition();
    CKsPin* pin = nullptr;
    while (list.GetNext(&position, &pin)) ids.push_back(pin->GetId());
    return ids;
}

// Only flow, communication and ranges vary here; the other answers stay at the TestPin defaults,
// among them the standard interface and medium with Id 0. Without a third argument the pin has one
// PCM range of 2 channels, 16-24 bits and 44100-96000 Hz.
TestPin Pin(uint32_t dataFlow, uint32_t communication, std::vector<AudioRange> ranges = {AudioRange{}})
{
    TestPin p;
    p.dataFlow = dataFlow;
    p.communication = communication;
    p.ranges = std::move(ranges);
    return p;
}

class FilterTest : public FilterFixture {
protected:
    // Publishes the pins before F opens the driver and leaves the enumeration to the caller, so a
    // test can still replace single answers in between. The checks are EXPECT because the ASSERT
    // macros only work in functions returning void.
    template <class F>
    std::unique_ptr<F> Open(const std::vector<TestPin>& pins)
    {
        PublishPins(pins);
        HRESULT hr = E_FAIL;
        auto filter = std::make_unique<F>(testks::kUserPath, &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(filter->Instantiate(), S_OK);
        return filter;
    }
};

// Data flow in and out against communication none, sink, source, both and bridge.
TEST_F(FilterTest, ClassificationGrid)
{
    // Pin ids are positions in this vector: flow in takes 0-4 and flow out 5-9. Id 8 is thus flow
    // out with communication both (5 + 3).
    std::vector<TestPin> pins;
    for (uint32_t flow : {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT}) {
        for (uint32_t communication = 0; communication <= 4; ++communication) pins.push_back(Pin(flow, communication));
    }
    auto filter = Open<CKsFilter>(pins);
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    EXPECT_EQ(filter->GetPins().GetCount(), 10u);
    EXPECT_EQ(Ids(filter->GetNoCommunicationPins()), (std::vector<ULONG>{0, 5}));
    // A pin of communication both stands in the sink list and in the source list of its side, so 3
    // and 8 each appear twice. The bridge pins 4 and 9 count among the ten but show up in none of
    // these lists.
    EXPECT_EQ(Ids(filter->GetRenderSinkPins()), (std::vector<ULONG>{1, 3}));
    EXPECT_EQ(Ids(filter->GetRenderSourcePins()), (std::vector<ULONG>{2, 3}));
    EXPECT_EQ(Ids(filter->GetCaptureSinkPins()), (std::vector<ULONG>{6, 8}));
    EXPECT_EQ(Ids(filter->GetCaptureSourcePins()), (std::vector<ULONG>{7, 8}));

    // The audio enumeration makes no object for pins without communication or bridge pins, and
    // a render or capture class only for plain sinks.
    auto audio = Open<CKsAudFilter2>(pins);
    ASSERT_EQ(audio->EnumeratePins(), S_OK);
    EXPECT_EQ(Ids(audio->GetPins()), (std::vector<ULONG>{1, 2, 3, 6, 7, 8}));
    EXPECT_TRUE(audio->GetNoCommunicationPins().IsEmpty());
    std::vector<ULONG> types;
    PtrListPosition position = audio->GetPins().GetHeadPosition();
    CKsPin* pin = nullptr;
    while (audio->GetPins().GetNext(&position, &pin)) types.push_back(pin->GetType());
    // In the order of the ids above: only 1 (in, sink) and 6 (out, sink) get a specific type,
    // while source and both pins keep the base type 0.
    EXPECT_EQ(types, (std::vector<ULONG>{KS_PIN_TYPE_RENDER, 0, 0, KS_PIN_TYPE_CAPTURE, 0, 0}));
}

TEST_F(FilterTest, OnlyBridgePins)
{
    std::vector<TestPin> pins = {Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE),
                                 Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE)};
    auto generic = Open<CKsFilter>(pins);
    EXPECT_EQ(generic->EnumeratePins(), E_FAIL);
    EXPECT_EQ(generic->GetPins().GetCount(), 2u) << "kept, but in no list";
    auto audio = Open<CKsAudFilter2>(pins);
    EXPECT_EQ(audio->EnumeratePins(), E_FAIL);
    EXPECT_TRUE(audio->GetPins().IsEmpty());
}

TEST_F(FilterTest, PinCountThatCannotBeReadGivesNoPins)
{
    auto filter = Open<CKsAudFilter2>({Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK)});
    // Has to follow Open, which publishes a proper four-byte count that would overwrite this one.
    testks::SetProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, {1, 0});   // a short answer
    EXPECT_EQ(filter->EnumeratePins(), E_FAIL);
    EXPECT_TRUE(filter->GetPins().IsEmpty());
}

TEST_F(FilterTest, NodesAreReadOnceAndCompletely)
{
    auto filter = Open<CKsFilter>({Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK)});
    // DescribePins publishes only pin properties, so the driver has no node list to answer with
    // yet.
    EXPECT_NE(filter->EnumerateNodes(), S_OK) << "no topology property at all";
    EXPECT_TRUE(filter->GetNodes().IsEmpty());
    // A bare header, Size 8 and Count 0, is a valid list of no nodes and succeeds, unlike the
    // missing property above.
    testks::SetProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, Bytes().U32(8).U32(0));
    EXPECT_EQ(filter->EnumerateNodes(), S_OK);
    EXPECT_TRUE(filter->GetNodes().IsEmpty());
    testks::SetProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                        Bytes().U32(8 + 32).U32(2).Guid(KSNODETYPE_VOLUME).Guid(KSNODETYPE_MUTE));
    // The second round shows that the list is rebuilt and not appended to; appending would give
    // four nodes. Node ids are positions in the answer, starting at 0.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(filter->EnumerateNodes(), S_OK);
        ASSERT_EQ(filter->GetNodes().GetCount(), 2u);
        PtrListPosition position = filter->GetNodes().GetHeadPosition();
        CKsNode* node = nullptr;
        ULONG id = 0;
        while (filter->GetNodes().GetNext(&position, &node)) {
            EXPECT_EQ(node->GetId(), id);
            EXPECT_TRUE(IsEqualGUID(node->GetType(), id == 0 ? KSNODETYPE_VOLUME : KSNODETYPE_MUTE));
            EXPECT_EQ(node->GetCpuResources(), 0x454E4F4Eu);
            ++id;
        }
    }
    // A Count the answer cannot hold is refused, and the list left empty.
    testks::SetProperty(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, Bytes().U32(8 + 16).U32(5).Guid(KSNODETYPE_MUTE));
    // Size 24 leaves room for one GUID, while Count 5 would need 8 + 5 * 16 = 88 bytes. The two
    // nodes of the last good round have to be gone as well.
    EXPECT_EQ(filter->EnumerateNodes(), E_FAIL);
    EXPECT_TRUE(filter->GetNodes().IsEmpty());
    EXPECT_EQ(filter->DestroyLists(), S_OK);
    EXPECT_EQ(filter->DestroyLists(), S_OK);
}

TEST_F(FilterTest, PathsAndOpening)
{
    HRESULT hr = S_OK;
    CKsFilter none(nullptr, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(none.Instantiate(), E_FAIL);

    // The constructor takes the path and reports S_OK; that the device does not exist shows only
    // when Instantiate tries to open it.
    CKsFilter missing(L"\\\\.\\NoSuchTessivoDevice", &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(missing.Instantiate(), E_FAIL);
    EXPECT_FALSE(CKsIrpTarget::IsValidHandle(missing.GetHandle()));

    // A path of 260 characters is kept whole; a longer one is cut and never opened.
    std::wstring full(260, L'p');
    CKsFilter whole(full.c_str(), &hr);
    EXPECT_EQ(std::wstring(whole.GetPath()), full);
    std::wstring longer(300, L'q');
    CKsFilter cut(longer.c_str(), &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(std::wstring(cut.GetPath()), std::wstring(260, L'q'));
    EXPECT_EQ(cut.Instantiate(), E_FAIL);

    // Share mode 0 does not keep the panel, the ASIO driver and the audio engine apart.
    CKsFilter first(testks::kUserPath, &hr);
    CKsFilter second(testks::kUserPath, &hr);
    EXPECT_EQ(first.Instantiate(), S_OK);
    EXPECT_EQ(second.Instantiate(), S_OK);
    EXPECT_EQ(first.Instantiate(), E_FAIL) << "an open filter keeps its handle";
    // Two opens for three Instantiate calls: the refused one never reached the driver.
    EXPECT_EQ(testks::FilterOpens(), 2u);
}

TEST_F(FilterTest, ViablePinsAndPinCreation)
{
    AudioRange narrow;   // 2 ch, 16-24 bit, 44.1-96 kHz
    AudioRange wide;
    wide.maxChannels = 8;
    wide.minBits = 24;
    wide.maxBits = 32;
    wide.minRate = 32000;
    wide.maxRate = 48000;
    // Render side: a pin of communication both first (a plain audio pin in the render-sink
    // list), then two render pins. Capture side: a source pin, then a capture pin.
    auto filter = Open<CKsAudFilter2>({Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH, {narrow}),
                                       Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, {narrow}),
                                       Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, {wide}),
                                       Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE, {wide}),
                                       Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, {wide})});
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    // Fits the narrow range alone, since wide starts at 24 bits; the next format fits wide alone,
    // since narrow ends at 2 channels and 24 bits.
    WAVEFORMATEX stereo = Pcm(2, 16, 48000);
    WAVEFORMATEX eight = Pcm(8, 32, 48000);
    CKsAudPin* both = filter->FindViableRenPin(&stereo);
    ASSERT_NE(both, nullptr);
    // Pins 0 and 1 both take this format, and the first in list order wins.
    EXPECT_EQ(both->GetId(), 0u);
    EXPECT_EQ(both->GetType(), 0u) << "the base type, never a render pin it is not";
    EXPECT_EQ(filter->FindViableRenPin(&eight)->GetId(), 2u);
    EXPECT_EQ(filter->FindViableCapPin(&eight)->GetId(), 4u) << "the source pin is never offered";
    EXPECT_EQ(filter->FindViableCapPin(&stereo), nullptr);

    // Picks a viable pin and opens it. The filter keeps owning the pin, so the test closes it but
    // does not delete it.
    CKsAudPin* render = filter->CreateRenderPin(&eight);
    ASSERT_NE(render, nullptr);
    EXPECT_TRUE(CKsIrpTarget::IsValidHandle(render->GetHandle()));
    EXPECT_EQ(filter->CreateRenderPin(&eight), nullptr) << "the open pin is not opened over";
    EXPECT_EQ(testks::PinCreates(), 1u);
    render->ClosePin();
    EXPECT_EQ(filter->CreateRenderPin(&eight), render) << "a closed pin opens again";
    EXPECT_EQ(filter->CreateCapturePin(&stereo), nullptr);

    KSDATARANGE_AUDIO summary;
    // Index 0 merges the render side and 1 the capture side. The widest value wins for each field:
    // channels max(2, 8) = 8, bits from min(16, 24) to max(24, 32), rates from min(44100, 32000)
    // to max(96000, 48000).
    ASSERT_TRUE(filter->GetDataRangeSummary(0, &summary));
    EXPECT_EQ(summary.MaximumChannels, 8u);
    EXPECT_EQ(summary.MinimumBitsPerSample, 16u);
    EXPECT_EQ(summary.MaximumBitsPerSample, 32u);
    EXPECT_EQ(summary.MinimumSampleFrequency, 32000u);
    EXPECT_EQ(summary.MaximumSampleFrequency, 96000u);
    EXPECT_EQ(summary.DataRange.FormatSize, 0u);
    ASSERT_TRUE(filter->GetDataRangeSummary(1, &summary));
    EXPECT_EQ(summary.MaximumChannels, 8u);
    EXPECT_EQ(summary.MinimumBitsPerSample, 24u);
    // The filter's destruction closes the open pin.
    filter.reset();
    EXPECT_EQ(testks::Closes(), testks::Cleanups());
}

TEST_F(FilterTest, SummaryWithoutRanges)
{
    auto filter = Open<CKsAudFilter2>({Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK)});
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    // Left uninitialised, so the comparison with zeros holds only if the call clears the structure
    // even when it returns FALSE.
    KSDATARANGE_AUDIO summary;
    EXPECT_FALSE(filter->GetDataRangeSummary(1, &summary));
    KSDATARANGE_AUDIO zero{};
    EXPECT_EQ(std::memcmp(&summary, &zero, sizeof(zero)), 0);
}

TEST_F(FilterTest, NamesAreBoundedByTheirBuffers)
{
    HRESULT hr = E_FAIL;
    CKsAudFilter2 filter(L"x", &hr);
    std::wstring name(300, L'n');
    // FALSE reports that the text was cut, but the first 259 characters are stored all the same.
    EXPECT_FALSE(filter.SetFriendlyName(name.c_str()));
    EXPECT_EQ(std::wstring(filter.GetFriendlyName()), std::wstring(259, L'n'));
    std::wstring id(200, L'i');
    EXPECT_TRUE(filter.SetDeviceInstanceId(id.c_str()));
    EXPECT_EQ(std::wstring(filter.GetDeviceInstanceId()), id);
    EXPECT_FALSE(filter.SetDeviceInstanceId((id + L"j").c_str()));
    std::wstring path(260, L'p');
    EXPECT_TRUE(filter.SetDevicePath(path.c_str()));
    EXPECT_EQ(std::wstring(filter.GetDevicePath()), path);
}

// The render variant hands its pin over: no list of the filter may still hold it.
TEST_F(FilterTest, RenderFilterDetachesTheCreatedPin)
{
    // A pin of communication both sits in three lists at once: all pins, render sinks and render
    // sources. Creating it must take it out of each.
    auto filter = Open<CKsAudRenFilter>({Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BOTH)});
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    EXPECT_EQ(filter->GetFilterType(), 1u);
    WAVEFORMATEX stereo = Pcm(2, 16, 48000);
    EXPECT_TRUE(filter->CanCreateRenderPin(&stereo));
    CKsAudPin* pin = filter->CreateRenderPin(&stereo, FALSE);
    ASSERT_NE(pin, nullptr);
    EXPECT_TRUE(filter->GetPins().IsEmpty());
    EXPECT_TRUE(filter->GetRenderSinkPins().IsEmpty());
    EXPECT_TRUE(filter->GetRenderSourcePins().IsEmpty());
    // The caller owns the pin from here on and deletes it while the filter it was built on still
    // exists.
    delete pin;
    filter.reset();   // would delete it a second time if a list still held it
}

TEST_F(FilterTest, CaptureFilterKeepsItsPin)
{
    auto filter = Open<CKsAudCapFilter>({Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK)});
    CKsPin* first = nullptr;
    // Before enumeration a null argument gives E_POINTER, and a good one E_FAIL because there is
    // no pin to return yet.
    EXPECT_EQ(filter->GetCapturePin(nullptr), E_POINTER);
    EXPECT_EQ(filter->GetCapturePin(&first), E_FAIL);
    ASSERT_EQ(filter->EnumeratePins(), S_OK);
    WAVEFORMATEX stereo = Pcm(2, 16, 48000);
    CKsAudPin* pin = filter->CreateCapturePin(&stereo, FALSE);
    ASSERT_NE(pin, nullptr);
    // Unlike the render filter, this one keeps the created pin in its list and owns it, so the
    // test must not delete it.
    EXPECT_EQ(filter->GetCapturePin(&first), S_OK);
    EXPECT_EQ(first, pin);
}

TEST(KsHelpers, SineWaveAndMerge)
{
    // Three frames of two 8-bit channels. Both channels carry the same sample, and 8-bit PCM is
    // unsigned, so the sine's start at zero is stored as 128.
    uint8_t bytes[6] = {};
    EXPECT_TRUE(GenerateSineWave(bytes, sizeof(bytes), 2, 48000, 8, 1000.0, 1.0));
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(bytes[2 * frame], bytes[2 * frame + 1]);
    EXPECT_EQ(bytes[0], 128u);
    EXPECT_FALSE(GenerateSineWave(bytes, sizeof(bytes), 2, 48000, 12, 1000.0, 1.0));
    int32_t words[4] = {};
    // At 4 samples a second a 1 Hz sine moves a quarter turn per sample, so sample 1 is the peak.
    // A 24-bit sample lies in the upper bits of a 32-bit word: 8388607 (2^23 - 1) shifted left by
    // 8.
    EXPECT_TRUE(GenerateSineWave(words, sizeof(words), 1, 4, 24, 1.0, 1.0));
    EXPECT_EQ(words[1], 8388607 << 8);

    KSDATARANGE_AUDIO summary{};
    // The minimums start at the largest value so that the first merge can lower them; from 0 they
    // would stay 0. The maximums start at 0 and only rise.
    summary.MinimumBitsPerSample = 0xFFFFFFFF;
    summary.MinimumSampleFrequency = 0xFFFFFFFF;
    KSDATARANGE_AUDIO a{};
    a.MaximumChannels = 2, a.MinimumBitsPerSample = 16, a.MaximumBitsPerSample = 24;
    a.MinimumSampleFrequency = 44100, a.MaximumSampleFrequency = 96000;
    KSDATARANGE_AUDIO b{};
    b.MaximumChannels = 8, b.MinimumBitsPerSample = 24, b.MaximumBitsPerSample = 32;
    b.MinimumSampleFrequency = 32000, b.MaximumSampleFrequency = 48000;
    EXPECT_TRUE(MergeDataRange(&summary, &a));
    EXPECT_TRUE(MergeDataRange(&summary, &b));
    // Merging a once more widens nothing, and the result is FALSE. The merge of b still widened
    // channels (2 to 8), maximum bits (24 to 32) and minimum rate (44100 to 32000).
    EXPECT_FALSE(MergeDataRange(&summary, &a));
    EXPECT_FALSE(MergeDataRange(nullptr, &a));
    EXPECT_EQ(summary.MaximumChannels, 8u);
    EXPECT_EQ(summary.MinimumBitsPerSample, 16u);
    EXPECT_EQ(summary.MaximumBitsPerSample, 32u);
    EXPECT_EQ(summary.MinimumSampleFrequency, 32000u);
    EXPECT_EQ(summary.MaximumSampleFrequency, 96000u);
}

}  // namespace
