// The filter descriptor built from the descriptors: pins, nodes and connections of the built-in
// devices and of small fixtures, the node groups of feature units, the node types of terminal
// types, units fed by other units or by themselves, several bridges, and pool exhaustion.
#include "TopologyFixture.h"

#include "common/Trace.h"
#include "sim/kernel/Trace.h"
#include "sim/usb/audio/StreamLayout.h"

namespace topotest {
namespace {

using sim::usb::audio::StreamLayout;

// Builds filter descriptors from simulated USB audio devices and compares them with expectations
// written out by hand. A test picks a catalog device with AttachBuiltIn or writes its own
// descriptors through the lambdas of a FixtureSpec, then starts the device and builds, mostly
// through StartAndBuild, which also runs CheckStructure. PinsOf, NodesOf and ConnectionsOf turn
// the result into vectors that compare and print. In the expected tables node ids start with the
// converters, ADC before DAC, followed by the units' nodes in descriptor order. Tests that loop
// over devices reuse the one Filter member, so each round frees it before the next build.
const KSPIN_DATAFLOW In = KSPIN_DATAFLOW_IN;
const KSPIN_DATAFLOW Out = KSPIN_DATAFLOW_OUT;
const KSPIN_COMMUNICATION Sink = KSPIN_COMMUNICATION_SINK;
const KSPIN_COMMUNICATION Bridge = KSPIN_COMMUNICATION_BRIDGE;
// ConnectionsOf casts the ULONG node numbers to LONG, so the all-ones KSFILTER_NODE reads as -1
// here. An end marked this way names a filter pin, not a node.
const LONG PinEnd = -1;   // KSFILTER_NODE as the connection records carry it

class TopologyTest : public TopologyFixture {};

// ---------------------------------------------------------------------------------------------
// Goldens

struct GoldenCase {
    // Catalog name handed to AttachBuiltIn, and also the trace label of a failing case.
    const char* Device;
    std::vector<PinExpect> Pins;
    std::vector<NodeExpect> Nodes;
    // Compared in order, so a golden fixes the sequence of the records as well as the links: the
    // capture chain stands before the render chain.
    std::vector<ConnectionExpect> Connections;
};

// Each record reads from node, from pin, to node, to pin. A node's output is pin 0 and its input
// pin 1, so {2, 0, 1, 1} leads from node 2 to node 1, while {PinEnd, 0, 2, 1} leads from filter
// pin 0 into node 2.
const std::vector<GoldenCase>& Goldens() {
    static const std::vector<GoldenCase> cases = {
        // UAC 2.0 DAC: input terminal 1 (USB streaming), clock 5, feature unit 2 (mute, volume,
        // source 1), output terminal 3 (speaker, source 2). The render chain after placement is
        // pin 0, node 2, node 1, node 0, pin 1.
        {"uac2-dac-render",
         {{In, Sink, &KSCATEGORY_AUDIO, 1}, {Out, Bridge, &KSNODETYPE_SPEAKER, 3}},
         {{&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}},
         {{PinEnd, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, PinEnd, 1}}},
        // The same with the line input captured through output terminal 7.
        {"uac2-dac",
         {{In, Sink, &KSCATEGORY_AUDIO, 1},
          {Out, Bridge, &KSNODETYPE_SPEAKER, 3},
          {In, Bridge, &KSNODETYPE_LINE_CONNECTOR, 6},
          {Out, Sink, &KSCATEGORY_AUDIO, 7}},
         {{&KSNODETYPE_ADC, -1}, {&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}},
         {{PinEnd, 2, 0, 1}, {0, 0, PinEnd, 3}, {PinEnd, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, PinEnd, 1}}},
        {"uac1-fs",
         {{In, Sink, &KSCATEGORY_AUDIO, 1},
          {Out, Bridge, &KSNODETYPE_SPEAKER, 3},
          {In, Bridge, &KSNODETYPE_MICROPHONE, 4},
          {Out, Sink, &KSCATEGORY_AUDIO, 5}},
         {{&KSNODETYPE_ADC, -1}, {&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}},
         {{PinEnd, 2, 0, 1}, {0, 0, PinEnd, 3}, {PinEnd, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, PinEnd, 1}}},
    };
    return cases;
}

TEST_F(TopologyTest, BuiltInDevicesGiveTheirGoldenPinsNodesAndConnections) {
    for (const GoldenCase& c : Goldens()) {
        SCOPED_TRACE(c.Device);
        AttachBuiltIn(c.Device);
        StartAndBuild();
        EXPECT_EQ(PinsOf(Filter), c.Pins);
        EXPECT_EQ(NodesOf(Filter), c.Nodes);
        EXPECT_EQ(ConnectionsOf(Filter), c.Connections);
        // The next round builds into the same member, so this round's arrays have to go while the
        // class layer that made them is still attached.
        Audio->FreeFilterDescriptor(&Filter);
    }
}

// Looks at the fields that PinsOf and NodesOf leave out, on the smallest golden device: pins 0 and
// 1, and nodes 0 (DAC), 1 (mute) and 2 (volume).
TEST_F(TopologyTest, WorkedExampleCarriesTheTablesRangesAndInstanceCounts) {
    AttachBuiltIn("uac2-dac-render");
    StartAndBuild();
    EXPECT_EQ(Filter.Version, 0u);
    EXPECT_EQ(Filter.AutomationTable, &Tables.Filter);
    // The entries are larger than the port class descriptors they begin with, so the size fields
    // must carry the entry size for a walk over the array to land on the next entry.
    EXPECT_EQ(Filter.PinSize, sizeof(FilterPinEntry));
    EXPECT_EQ(Filter.NodeSize, sizeof(FilterNodeEntry));
    EXPECT_EQ(Filter.CategoryCount, 0u);
    EXPECT_EQ(Filter.Categories, nullptr);

    const FilterPinEntry* render = GetFilterPinEntry(&Filter, 0);
    // A streaming pin can be opened once, both globally and per filter, and need not be open at
    // all. The speaker bridge further down has a limit of 0, as it is never instantiated.
    EXPECT_EQ(render->Descriptor.MaxGlobalInstanceCount, 1u);
    EXPECT_EQ(render->Descriptor.MaxFilterInstanceCount, 1u);
    EXPECT_EQ(render->Descriptor.MinFilterInstanceCount, 0u);
    EXPECT_EQ(render->Descriptor.AutomationTable, &Tables.RenderPin);
    const KSPIN_DESCRIPTOR& ks = render->Descriptor.KsPinDescriptor;
    EXPECT_EQ(ks.DataRangesCount, Audio->RenderStream->DataRangeCount);
    // Compares addresses, not contents: the pin refers to the render stream's own range array. The
    // stream's ranges must therefore stay in place as long as the filter is in use.
    EXPECT_EQ(static_cast<const void*>(ks.DataRanges), static_cast<const void*>(Audio->RenderStream->DataRanges));
    ASSERT_EQ(ks.InterfacesCount, 1u);
    EXPECT_TRUE(IsEqualGUID(ks.Interfaces[0].Set, KSINTERFACESETID_Standard));
    EXPECT_EQ(ks.Interfaces[0].Id, ULONG(KSINTERFACE_STANDARD_STREAMING));
    EXPECT_EQ(ks.MediumsCount, 0u);
    EXPECT_EQ(ks.Name, nullptr);

    const FilterPinEntry* speaker = GetFilterPinEntry(&Filter, 1);
    EXPECT_EQ(speaker->Descriptor.MaxGlobalInstanceCount, 0u);
    EXPECT_EQ(speaker->Descriptor.AutomationTable, nullptr);
    ASSERT_EQ(speaker->Descriptor.KsPinDescriptor.DataRangesCount, 1u);
    const KSDATARANGE* analog = speaker->Descriptor.KsPinDescriptor.DataRanges[0];
    // 64 is the bare KSDATARANGE: four ULONGs make 16 bytes and three GUIDs 48. An analog bridge
    // range has no audio fields after it.
    EXPECT_EQ(analog->FormatSize, 64u);
    EXPECT_EQ(analog->Flags, 0u);
    EXPECT_TRUE(IsEqualGUID(analog->MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(analog->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
    EXPECT_TRUE(IsEqualGUID(analog->Specifier, KSDATAFORMAT_SPECIFIER_NONE));
    EXPECT_EQ(GetFilterPinTerminal(&Filter, 1), speaker->Terminal);

    // The DAC belongs to no unit and has no properties to serve, so it carries neither a table nor
    // a feature unit.
    EXPECT_EQ(GetFilterNodeEntry(&Filter, 0)->Descriptor.AutomationTable, nullptr);
    EXPECT_EQ(GetFilterNodeEntry(&Filter, 1)->Descriptor.AutomationTable, &Tables.MuteNode);
    EXPECT_EQ(GetFilterNodeEntry(&Filter, 2)->Descriptor.AutomationTable, &Tables.VolumeNode);
    EXPECT_EQ(GetFilterNodeFeatureUnit(&Filter, 0), nullptr);
    ASSERT_NE(GetFilterNodeFeatureUnit(&Filter, 2), nullptr);
    EXPECT_EQ(GetFilterNodeFeatureUnit(&Filter, 2)->GetId(), 2);
    // One past the end in both cases: three nodes make 2 the last valid node index, and two pins
    // make 1 the last valid pin index. The lookups answer with null there.
    EXPECT_EQ(GetFilterNodeEntry(&Filter, 3), nullptr);
    EXPECT_EQ(GetFilterPinEntry(&Filter, 2), nullptr);
}

TEST_F(TopologyTest, EveryBuiltInDeviceGivesAWellFormedFilter) {
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) {
        SCOPED_TRACE(std::string(entry.Name));
        AttachBuiltIn(std::string(entry.Name));
        StartAndBuild();
        // The class layer's own pin count must agree with the number of entries the builder made.
        EXPECT_EQ(Filter.PinCount, Audio->GetPinCount());
        Audio->FreeFilterDescriptor(&Filter);
        // Freeing also clears pointers and counts. Destroy passes the same descriptor to
        // FreeFilterDescriptor again, so a freed one must look empty.
        EXPECT_EQ(Filter.Pins, nullptr);
        EXPECT_EQ(Filter.PinCount, 0u);
        EXPECT_EQ(Filter.Nodes, nullptr);
        EXPECT_EQ(Filter.NodeCount, 0u);
        EXPECT_EQ(Filter.Connections, nullptr);
        EXPECT_EQ(Filter.ConnectionCount, 0u);
    }
}

TEST_F(TopologyTest, WithoutTablesThePinsAndNodesCarryNone) {
    AttachBuiltIn("uac2-dac-render");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // Calls BuildFilter directly because Build always passes the address of a table set.
    ASSERT_EQ(Audio->BuildFilter(&Filter, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(CheckStructure(Filter));
    EXPECT_EQ(Filter.AutomationTable, nullptr);
    EXPECT_EQ(GetFilterPinEntry(&Filter, 0)->Descriptor.AutomationTable, nullptr);
    EXPECT_EQ(GetFilterNodeEntry(&Filter, 2)->Descriptor.AutomationTable, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Feature-unit node groups

// UAC 2.0 bmaControls with the read bit of each control index set.
uint32_t Readable(std::initializer_list<int> controls) {
    // Control index c owns the bit pair starting at bit 2c, and the lower bit of the pair means
    // readable. Readable({0, 1}) is 0x1 | 0x4 = 0x5, and Readable({12}) is 1 << 24. Index 15 is
    // the last that fits; 16 would shift a 32-bit value by 32.
    uint32_t bits = 0;
    for (int c : controls) bits |= 1u << (2 * c);
    return bits;
}

// The smallest DAC written literally: terminals 1 and 3, clock 5, feature unit 2 with mute and
// volume on the master channel only, no capture path.
TEST_F(TopologyTest, MasterChannelDacGivesExactlyTheReferenceTopology) {
    FixtureSpec spec;
    spec.Control = [](UacDescriptorWriter& w) {
        w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        // The control list is master first, then one entry for each of the two channels of
        // terminal 1.
        w.FeatureUnit(2, 1, {Readable({0, 1}), 0, 0});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 5);
    };
    AttachSpec(spec);
    StartAndBuild();
    // The same result as the uac2-dac-render golden, but from descriptors visible here, so a
    // change to the catalog device cannot move both expectations at once.
    const std::vector<PinExpect> pins = {{In, Sink, &KSCATEGORY_AUDIO, 1}, {Out, Bridge, &KSNODETYPE_SPEAKER, 3}};
    const std::vector<NodeExpect> nodes = {{&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}};
    const std::vector<ConnectionExpect> connections = {
        {PinEnd, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, PinEnd, 1}};
    EXPECT_EQ(PinsOf(Filter), pins);
    EXPECT_EQ(NodesOf(Filter), nodes);
    EXPECT_EQ(ConnectionsOf(Filter), connections);
}

struct GroupCase {
    const char* Name;
    UacVersion Version;
    std::vector<uint32_t> Controls;   // master, channel 1, channel 2
    uint8_t ControlSize;              // UAC 1.0
    // Holds only the types. The test adds unit id 2 and the leading DAC, so entry k is node k + 1.
    std::vector<const GUID*> Nodes;   // after the DAC, in id order
};

// A group gets one node if any of its controls is readable on the master or on any channel,
// however many are. In the case with every group, master controls 0, 1, 2, 5, 6, 7 and 9 give the
// seven named groups, and 10 and 11 together with channel controls 12 to 14 give five
// device-specific nodes, twelve in all. UAC 1.0 uses one bit per control instead of two, so bit 9
// needs the second control byte.
const std::vector<GroupCase>& GroupCases() {
    static const std::vector<GroupCase> cases = {
        {"mute and volume", UacVersion::Uac2, {Readable({0}), Readable({1}), Readable({1})}, 1,
         {&KSNODETYPE_MUTE, &KSNODETYPE_VOLUME}},
        {"bass and treble make one tone node", UacVersion::Uac2, {Readable({2, 4}), 0, 0}, 1, {&KSNODETYPE_TONE}},
        {"mid on a channel only", UacVersion::Uac2, {0, 0, Readable({3})}, 1, {&KSNODETYPE_TONE}},
        {"bass boost alone is tone", UacVersion::Uac2, {Readable({8}), 0, 0}, 1, {&KSNODETYPE_TONE}},
        {"only control 12", UacVersion::Uac2, {Readable({12}), 0, 0}, 1, {&KSNODETYPE_DEV_SPECIFIC}},
        {"every group in table order", UacVersion::Uac2,
         {Readable({0, 1, 2, 5, 6, 7, 9, 10, 11}), Readable({12, 13, 14}), 0}, 1,
         {&KSNODETYPE_MUTE, &KSNODETYPE_VOLUME, &KSNODETYPE_TONE, &KSNODETYPE_EQUALIZER, &KSNODETYPE_AGC,
          &KSNODETYPE_DELAY, &KSNODETYPE_LOUDNESS, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC,
          &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC, &KSNODETYPE_DEV_SPECIFIC}},
        // 0b10 is no readable control at all.
        {"write-only fields are absent", UacVersion::Uac2, {0x2 | (0x2 << 2), 0, 0}, 1, {}},
        {"UAC 1.0 bitmap", UacVersion::Uac1, {0x0001, 0x0002, 0x0002}, 1, {&KSNODETYPE_MUTE, &KSNODETYPE_VOLUME}},
        {"UAC 1.0 two-byte controls", UacVersion::Uac1, {(1u << 9) | (1u << 6), 0, 0}, 2,
         {&KSNODETYPE_AGC, &KSNODETYPE_LOUDNESS}},
    };
    return cases;
}

TEST_F(TopologyTest, FeatureUnitControlGroupsBecomeNodesInTableOrder) {
    for (const GroupCase& c : GroupCases()) {
        SCOPED_TRACE(c.Name);
        FixtureSpec spec;
        spec.Version = c.Version;
        // Capturing by reference is fine because c is an element of the static table and outlives
        // the spec.
        spec.Control = [&c](UacDescriptorWriter& w) {
            // UAC 1.0 has no clock entities, so the clock descriptor is left out and the terminals
            // get 0 as their clock id.
            const bool uac2 = w.Version() == UacVersion::Uac2;
            if (uac2) w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
            w.InputTerminal(1, UAC_TT_USB_STREAMING, uac2 ? 5 : 0, 2, 0x3);
            w.FeatureUnit(2, 1, c.Controls, c.ControlSize);
            w.OutputTerminal(3, UAC_TT_SPEAKER, 2, uac2 ? 5 : 0);
        };
        AttachSpec(spec);
        StartAndBuild();
        // With no capture path there is no ADC, which makes the DAC node 0 and the unit's first
        // node 1.
        std::vector<NodeExpect> expected = {{&KSNODETYPE_DAC, -1}};
        for (const GUID* type : c.Nodes) expected.push_back({type, 2});
        EXPECT_EQ(NodesOf(Filter), expected);
        // A unit's nodes follow its source in reverse creation order, then the DAC.
        std::vector<ConnectionExpect> chain;
        LONG from = PinEnd;
        ULONG fromPin = 0;
        // Walks from the highest node id down to the DAC at 0. For mute and volume the records are
        // {-1, 0, 2, 1}, {2, 0, 1, 1} and {1, 0, 0, 1}; with no unit nodes only {-1, 0, 0, 1} is
        // left. The id must be signed, since the loop ends at -1.
        for (LONG id = LONG(c.Nodes.size()); id >= 0; --id) {
            chain.push_back({from, fromPin, id, 1});
            from = id;
            // Stays 0 throughout: the chain starts at filter pin 0, and a node's output is pin 0
            // as well.
            fromPin = 0;
        }
        // The chain closes from the DAC's output to filter pin 1, the speaker.
        chain.push_back({0, 0, PinEnd, 1});
        EXPECT_EQ(ConnectionsOf(Filter), chain);
        Audio->FreeFilterDescriptor(&Filter);
    }
}

// ---------------------------------------------------------------------------------------------
// Terminal types

struct TypeCase {
    // Wider than the 16-bit descriptor field so that the table can hold 0x10201, which must not be
    // taken for 0x0201.
    ULONG Type;
    // Null means that the type maps to no node type.
    const GUID* NodeType;
};

// Declared ahead because the next test uses it before its definition.
FixtureSpec CaptureBridges(std::vector<uint16_t> inputTypes);

TEST_F(TopologyTest, TerminalTypesMapToNodeTypesOnlyInsideTheirRuns) {
    // Probes the edges of each run: the last type inside and the first one past it, such as 0x0307
    // and 0x0308, plus the xx00 values below some runs.
    const std::vector<TypeCase> cases = {
        {0x0000, nullptr},
        {0x0100, nullptr},
        {0x0101, nullptr},
        {0x01FF, nullptr},
        {0x0200, nullptr},
        {0x0201, &KSNODETYPE_MICROPHONE},
        {0x0206, &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY},
        {0x0207, nullptr},
        {0x0300, nullptr},
        {0x0301, &KSNODETYPE_SPEAKER},
        {0x0307, &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER},
        {0x0308, nullptr},
        {0x0401, &KSNODETYPE_HANDSET},
        {0x0405, &KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE},
        {0x0406, nullptr},
        {0x0501, &KSNODETYPE_PHONE_LINE},
        {0x0503, &KSNODETYPE_DOWN_LINE_PHONE},
        {0x0504, nullptr},
        {0x0601, &KSNODETYPE_ANALOG_CONNECTOR},
        {0x0603, &KSNODETYPE_LINE_CONNECTOR},
        {0x0607, &KSNODETYPE_1394_DV_STREAM_SOUNDTRACK},
        {0x0608, nullptr},
        {0x0700, nullptr},
        {0x0701, &KSNODETYPE_LEVEL_CALIBRATION_NOISE_SOURCE},
        {0x0710, &KSNODETYPE_RADIO_RECEIVER},
        {0x0713, &KSNODETYPE_SYNTHESIZER},
        {0x0714, nullptr},
        {0x0801, nullptr},
        {0x10201, nullptr},
    };
    // Each type as a capture bridge: the bridge pin the filter gives it carries the node type
    // (USB terminal types 0x01xx are streaming terminals, not bridges).
    std::vector<uint16_t> types;
    std::vector<const GUID*> expected;
    for (const TypeCase& c : cases) {
        // The second condition is needed on its own: 0x10201 >> 8 is 0x102, which passes the
        // first, and the cast below would then turn it into 0x0201, a microphone. Skipping here
        // keeps types and expected in step.
        if ((c.Type >> 8) == 0x01 || c.Type > 0xFFFF) continue;
        types.push_back(static_cast<uint16_t>(c.Type));
        expected.push_back(c.NodeType);
    }
    AttachSpec(CaptureBridges(types));
    StartAndBuild();
    const std::vector<PinExpect> pins = PinsOf(Filter);
    for (size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(testing::Message() << std::hex << types[i]);
        // CaptureBridges numbers its terminals from 10 in list order. 0x0201 is the third type
        // kept, so i is 2 and its terminal is 12.
        const UCHAR terminal = static_cast<UCHAR>(10 + i);
        // Searches by terminal id because the render pins come ahead of the bridges, so i is not
        // the pin index.
        auto pin = std::find_if(pins.begin(), pins.end(), [&](const PinExpect& p) { return p.TerminalId == terminal; });
        // Has to be fatal, as the iterator is dereferenced next.
        ASSERT_NE(pin, pins.end());
        // The parentheses around the expected value keep the commas inside its braces from
        // splitting the macro's arguments.
        EXPECT_EQ(*pin, (PinExpect{In, Bridge, expected[i], terminal}));
    }
    // Types a bridge never carries: the streaming ones and any beyond 16 bits.
    for (const TypeCase& c : cases) {
        if ((c.Type >> 8) == 0x01 || c.Type > 0xFFFF) {
            // No bridge pin can show these, so the mapping function is asked directly.
            EXPECT_EQ(CUSBAudioCL::TerminalTypeToNodeType(c.Type), nullptr);
        }
    }
    EXPECT_STREQ(CUSBAudioCL::GuidName(&KSNODETYPE_MICROPHONE), "MICROPHONE");
    // The trailing space is part of the name, and the trace test below relies on it as well.
    EXPECT_STREQ(CUSBAudioCL::GuidName(&KSNODETYPE_VOLUME), "VOLUME ");
    EXPECT_STREQ(CUSBAudioCL::GuidName(&KSCATEGORY_AUDIO), "USB streaming");
    // A GUID outside the name table and a null pointer both give the same text. GuidText in the
    // fixture catches null earlier and prints none instead.
    EXPECT_STREQ(CUSBAudioCL::GuidName(&KSDATAFORMAT_SUBTYPE_PCM), "Unknown");
    EXPECT_STREQ(CUSBAudioCL::GuidName(nullptr), "Unknown");
}

// Capture through bridges of the given input terminal types into output terminal 7.
FixtureSpec CaptureBridges(std::vector<uint16_t> inputTypes) {
    FixtureSpec spec;
    // Copies the list, since the lambda is stored in the returned spec and runs after the
    // parameter is gone.
    spec.Control = [inputTypes](UacDescriptorWriter& w) {
        // Brings the render side, whose terminals 1 and 3 show up in the pin lists the callers
        // expect.
        DefaultControl(w);
        uint8_t id = 10;
        for (uint16_t type : inputTypes) w.InputTerminal(id++, type, 5, 2, 0x3);
        // Names only terminal 10, the first of the list, as its source, so the list must not be
        // empty. Bridges that nothing names still get their pins.
        w.OutputTerminal(7, UAC_TT_USB_STREAMING, 10, 5);
    };
    return spec;
}

TEST_F(TopologyTest, BridgePinsTakeTheirTerminalsNodeTypeOrNone) {
    // The first type is inside its run and the second just past the end of it, so terminal 11 gets
    // a pin without a category.
    AttachSpec(CaptureBridges({0x0710, 0x0714}));
    StartAndBuild();
    const std::vector<PinExpect> pins = {{In, Sink, &KSCATEGORY_AUDIO, 1},
                                         {Out, Bridge, &KSNODETYPE_SPEAKER, 3},
                                         {In, Bridge, &KSNODETYPE_RADIO_RECEIVER, 10},
                                         {In, Bridge, nullptr, 11},
                                         {Out, Sink, &KSCATEGORY_AUDIO, 7}};
    EXPECT_EQ(PinsOf(Filter), pins);
    // No capture interface: the capture pin has no ranges.
    EXPECT_EQ(GetFilterPinEntry(&Filter, 4)->Descriptor.KsPinDescriptor.DataRangesCount, 0u);
    // The table depends on the kind of pin, not on whether it has ranges.
    EXPECT_EQ(GetFilterPinEntry(&Filter, 4)->Descriptor.AutomationTable, &Tables.CapturePin);
}

// Several bridges of one direction share the one converter: it goes with the first bridge (in
// pin order) and every chain stays a list.
TEST_F(TopologyTest, SeveralBridgesShareOneConverterAndKeepTheChainsLists) {
    FixtureSpec spec;
    spec.Control = [](UacDescriptorWriter& w) {
        w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
        w.FeatureUnit(2, 1, {Readable({0, 1}), 0, 0});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 5);
        w.OutputTerminal(8, 0x0302, 2, 5);   // headphones
        w.InputTerminal(6, UAC_TT_MICROPHONE, 5, 2, 0x3);
        w.InputTerminal(9, UAC_TT_LINE_CONNECTOR, 5, 2, 0x3);
        // Names only the microphone, yet the line input joins the capture chain too: the expected
        // links show bridges joined by direction, not by source id.
        w.OutputTerminal(7, UAC_TT_USB_STREAMING, 6, 5);
    };
    AttachSpec(spec);
    StartAndBuild();
    const std::vector<ConnectionExpect> connections = {
        // capture: line, microphone, ADC, capture pin
        {PinEnd, 4, PinEnd, 3}, {PinEnd, 3, 0, 1}, {0, 0, PinEnd, 5},
        // render: render pin, volume, mute, DAC, speaker, headphones
        {PinEnd, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, PinEnd, 1}, {PinEnd, 1, PinEnd, 2}};
    EXPECT_EQ(ConnectionsOf(Filter), connections);
}

TEST_F(TopologyTest, ADeviceWithoutTerminalsGivesAnEmptyFilter) {
    FixtureSpec spec;
    spec.Control = [](UacDescriptorWriter& w) { w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07); };
    // Writes no streaming interfaces, so the clock is the only thing this spec adds.
    spec.Streams = [](UacDescriptorWriter&) {};
    AttachSpec(spec);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    ASSERT_EQ(Build(), STATUS_SUCCESS);
    EXPECT_EQ(Filter.PinCount, 0u);
    EXPECT_EQ(Filter.Pins, nullptr);
    EXPECT_EQ(Filter.NodeCount, 0u);
    EXPECT_EQ(Filter.ConnectionCount, 0u);
    // Build passes a filter table, but with no pins the descriptor is left wholly empty and the
    // build still succeeds.
    EXPECT_EQ(Filter.AutomationTable, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Units fed by units

struct ChainCase {
    const char* Name;
    std::function<void(UacDescriptorWriter&)> Units;   // between input terminal 1 and output terminal 3
    // Source id of the speaker terminal, the unit the output is taken from.
    uint8_t OutputSource;
    std::vector<NodeExpect> Nodes;
    // Empty means that the links are not compared; CheckStructure still runs on them.
    std::vector<ConnectionExpect> Connections;
};

const uint32_t MuteVolume = Readable({0, 1});

const std::vector<ChainCase>& ChainCases() {
    static const std::vector<ChainCase> cases = {
        // Unit 4 follows unit 2 in the descriptor: its nodes go after the node of unit 2 with
        // the highest id, the first of unit 2 in the chain.
        {"unit fed by an earlier unit",
         [](UacDescriptorWriter& w) {
             // Nodes are DAC 0, unit 2 with mute 1 and volume 2, unit 4 with mute 3 and volume 4.
             // Inserting unit 4 behind node 2 gives pin 0, nodes 2, 4, 3, 1, 0 and pin 1.
             w.FeatureUnit(2, 1, {MuteVolume});
             w.FeatureUnit(4, 2, {MuteVolume});
         },
         4,
         {{&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}, {&KSNODETYPE_MUTE, 4},
          {&KSNODETYPE_VOLUME, 4}},
         {{PinEnd, 0, 2, 1}, {2, 0, 4, 1}, {4, 0, 3, 1}, {3, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, PinEnd, 1}}},
        // Unit 4 comes first and is fed by unit 2, not placed yet when unit 4's nodes are:
        // they stay out of the chains.
        {"unit fed by a later unit",
         [](UacDescriptorWriter& w) {
             // Here unit 4 owns nodes 1 and 2 and unit 2 owns nodes 3 and 4. The chain is pin 0,
             // nodes 4, 3, 0 and pin 1, and nodes 1 and 2 exist without any link.
             w.FeatureUnit(4, 2, {MuteVolume});
             w.FeatureUnit(2, 1, {MuteVolume});
         },
         4,
         {{&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 4}, {&KSNODETYPE_VOLUME, 4}, {&KSNODETYPE_MUTE, 2},
          {&KSNODETYPE_VOLUME, 2}},
         {{PinEnd, 0, 4, 1}, {4, 0, 3, 1}, {3, 0, 0, 1}, {0, 0, PinEnd, 1}}},
        // A unit that names itself has no place in a chain.
        {"unit fed by itself",
         [](UacDescriptorWriter& w) { w.FeatureUnit(2, 2, {Readable({0, 1, 2, 5, 6})}); },
         2,
         {{&KSNODETYPE_DAC, -1}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}, {&KSNODETYPE_TONE, 2},
          {&KSNODETYPE_EQUALIZER, 2}, {&KSNODETYPE_AGC, 2}},
         {{PinEnd, 0, 0, 1}, {0, 0, PinEnd, 1}}},
        // Two units feeding each other, with rings of several nodes each.
        {"units fed by each other",
         [](UacDescriptorWriter& w) {
             // Each unit has five groups, which gives nodes 1 to 5 and 6 to 10 after the DAC. The
             // case is about the build coming to an end and leaving no cycle.
             w.FeatureUnit(2, 4, {Readable({0, 1, 2, 5, 6})});
             w.FeatureUnit(4, 2, {Readable({0, 1, 2, 5, 6})});
         },
         4,
         {{&KSNODETYPE_DAC, -1},
          {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}, {&KSNODETYPE_TONE, 2}, {&KSNODETYPE_EQUALIZER, 2},
          {&KSNODETYPE_AGC, 2},
          {&KSNODETYPE_MUTE, 4}, {&KSNODETYPE_VOLUME, 4}, {&KSNODETYPE_TONE, 4}, {&KSNODETYPE_EQUALIZER, 4},
          {&KSNODETYPE_AGC, 4}},
         {}},
    };
    return cases;
}

// Descriptor order decides whether a unit finds its source already placed. Whatever the wiring,
// nodes are made for the unit, the build succeeds and the links form lists that end.
TEST_F(TopologyTest, ChainedSelfFedAndCyclicUnitsEndWithWellFormedChains) {
    for (const ChainCase& c : ChainCases()) {
        SCOPED_TRACE(c.Name);
        FixtureSpec spec;
        spec.Control = [&c](UacDescriptorWriter& w) {
            w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
            w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
            c.Units(w);
            w.OutputTerminal(3, UAC_TT_SPEAKER, c.OutputSource, 5);
        };
        AttachSpec(spec);
        StartAndBuild();
        EXPECT_EQ(NodesOf(Filter), c.Nodes);
        if (!c.Connections.empty()) {
            EXPECT_EQ(ConnectionsOf(Filter), c.Connections);
        }
        Audio->FreeFilterDescriptor(&Filter);
    }
}

// A UAC 1.0 processing unit has no source to follow: its node exists and stays unconnected.
TEST_F(TopologyTest, ProcessingUnitGetsAnUnconnectedDeviceSpecificNode) {
    FixtureSpec spec;
    spec.Version = UacVersion::Uac1;
    spec.Control = [](UacDescriptorWriter& w) {
        w.InputTerminal(1, UAC_TT_USB_STREAMING, 0, 2, 0x3);
        // PROCESSING_UNIT 7 (up/down-mix) fed by terminal 1: bUnitID, wProcessType, bNrInPins,
        // baSourceID, bNrChannels, wChannelConfig, iChannelNames, bControlSize, bmControls,
        // iProcessing.
        w.Builder().AddDescriptor(UAC_CS_INTERFACE, {0x07, 7, 0x01, 0x00, 1, 1, 2, 0x03, 0x00, 0, 1, 0x00, 0});
        // Takes terminal 1 as its source and not unit 7, so the processing unit is off the path
        // from the start. Controls are UAC 1.0 bitmaps: 0x01 is mute on the master, 0x02 volume on
        // each channel.
        w.FeatureUnit(2, 1, {0x01, 0x02, 0x02});
        w.OutputTerminal(3, UAC_TT_SPEAKER, 2, 0);
    };
    AttachSpec(spec);
    StartAndBuild();
    const std::vector<NodeExpect> nodes = {
        {&KSNODETYPE_DAC, -1}, {&KSNODETYPE_DEV_SPECIFIC, 7}, {&KSNODETYPE_MUTE, 2}, {&KSNODETYPE_VOLUME, 2}};
    EXPECT_EQ(NodesOf(Filter), nodes);
    // Node 1, the processing unit's, appears in no record. CheckStructure accepts that, as its
    // walk and cycle checks skip elements with no link on either side.
    const std::vector<ConnectionExpect> connections = {
        {PinEnd, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 0, 1}, {0, 0, PinEnd, 1}};
    EXPECT_EQ(ConnectionsOf(Filter), connections);
}

// ---------------------------------------------------------------------------------------------
// Pool exhaustion

TEST_F(TopologyTest, PoolFailureAtEachAllocationFailsTheBuildAndLeavesNothing) {
    AttachBuiltIn("uac2-dac");
    // Started before any failure is armed, so only the allocations of the build itself are counted
    // and made to fail.
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    auto& pool = sim::PoolAccounting::Instance();
    const uint32_t tag = sim::PoolAccounting::TagFromName("USBA");

    const uint64_t before = pool.TotalAllocations(tag);
    // A successful build first, to learn how many allocations there are to fail. The difference of
    // the running totals counts them.
    ASSERT_EQ(Build(), STATUS_SUCCESS);
    const uint64_t allocations = pool.TotalAllocations(tag) - before;
    EXPECT_EQ(allocations, 3u);   // pins, nodes, connections
    Audio->FreeFilterDescriptor(&Filter);

    // Each round lets n - 1 allocations succeed. With n = 3 two arrays are already held when the
    // failure comes, and the build has to give both back.
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        const uint64_t blocks = UsbaBlocks();
        pool.FailAllocations(tag, n);
        EXPECT_EQ(Build(), STATUS_INSUFFICIENT_RESOURCES);
        // Disarmed before the checks so that the failure cannot reach a later round or the
        // teardown.
        pool.ClearFailures();
        // The live block count must return to its value from before the build, which shows that
        // the arrays already made were released.
        EXPECT_EQ(UsbaBlocks(), blocks) << pool.Report();
        EXPECT_EQ(Filter.Pins, nullptr);
        EXPECT_EQ(Filter.PinCount, 0u);
        EXPECT_EQ(Filter.Nodes, nullptr);
        EXPECT_EQ(Filter.NodeCount, 0u);
        EXPECT_EQ(Filter.Connections, nullptr);
        EXPECT_EQ(Filter.ConnectionCount, 0u);
    }
}

}  // namespace
}  // namespace topotest

namespace topotest {
namespace {

// Feature units wired at random (fed by the terminal, by each other or by themselves, with one
// to five control groups each): every build ends with a well-formed descriptor.
TEST_F(TopologyTest, RandomlyWiredUnitsAlwaysGiveWellFormedFilters) {
    // A fixed seed makes each run wire the same units, so a round number from a failure can be
    // reproduced.
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t n) {
        // A linear congruential step that wraps modulo 2^32. The upper half is used because the
        // low bits of such a generator repeat after short periods. The result lies in 0 to n - 1,
        // and n must not be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // Each set adds one group to the one before it, so a unit gets one to five nodes.
    const std::vector<uint32_t> groupSets = {Readable({0}), Readable({0, 1}), Readable({0, 1, 2}),
                                             Readable({0, 1, 2, 5}), Readable({0, 1, 2, 5, 6})};
    for (int round = 0; round < 150; ++round) {
        const uint32_t units = 1 + random(4);
        std::vector<std::pair<uint8_t, uint32_t>> wiring;   // source, controls of unit 20 + i
        for (uint32_t i = 0; i < units; ++i) {
            // One value more than there are units. With three units pick is 0 to 3: 0 to 2 choose
            // unit 20 to 22, possibly the unit itself or one that comes later, and 3 chooses input
            // terminal 1.
            const uint32_t pick = random(units + 1);
            const uint8_t source = pick == units ? 1 : uint8_t(20 + pick);
            wiring.push_back({source, groupSets[random(uint32_t(groupSets.size()))]});
        }
        SCOPED_TRACE(round);
        FixtureSpec spec;
        // The wiring is declared before the spec and so outlives the lambda that refers to it.
        spec.Control = [&wiring](UacDescriptorWriter& w) {
            w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
            w.InputTerminal(1, UAC_TT_USB_STREAMING, 5, 2, 0x3);
            for (size_t i = 0; i < wiring.size(); ++i) {
                w.FeatureUnit(uint8_t(20 + i), wiring[i].first, {wiring[i].second});
            }
            // The speaker hangs on unit 20 whatever its source is, so some rounds have no path
            // back to terminal 1.
            w.OutputTerminal(3, UAC_TT_SPEAKER, 20, 5);
        };
        AttachSpec(spec);
        // The check is the one inside this call: success of the build and CheckStructure. No
        // particular order of links is expected.
        StartAndBuild();
        Audio->FreeFilterDescriptor(&Filter);
    }
}

}  // namespace
}  // namespace topotest

namespace topotest {
namespace {

// The trace dump names the chains' elements and the descriptor's pins, nodes and connections.
TEST_F(TopologyTest, VerboseTraceDumpsTheChainsAndTheDescriptor) {
    AttachBuiltIn("uac2-dac");
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    const ULONG flags = DriverTraceFlags;
    DriverTraceFlags |= TRACE_FLAG_VERBOSE;
    // Drops what attaching and starting the device traced, so the matches below can come only from
    // the build.
    sim::TraceSink::Instance().Clear();
    const NTSTATUS status = Build();
    // Restored before the assertion, which returns from the test on failure and would otherwise
    // leave verbose tracing on for later tests.
    DriverTraceFlags = flags;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto& sink = sim::TraceSink::Instance();
    EXPECT_TRUE(sink.Contains("render chain:"));
    EXPECT_TRUE(sink.Contains("pin 0 USB streaming IT(1)"));
    // Two spaces, one from the name VOLUME itself and one separating it from the unit.
    EXPECT_TRUE(sink.Contains("node 3 VOLUME  Feature(2)"));
    EXPECT_TRUE(sink.Contains("pin 2 LINE_CONNECTOR IT(6)"));
    EXPECT_TRUE(sink.Contains("pin 1: out bridge SPEAKER"));
    // A converter has no unit, which the dump shows as a dash.
    EXPECT_TRUE(sink.Contains("node 0: ADC -"));
    // The render pin leading into the volume node, in the same form as the golden record {PinEnd,
    // 0, 3, 1}.
    EXPECT_TRUE(sink.Contains("connection {-1, 0, 3, 1}"));
}

}  // namespace
}  // namespace topotest
