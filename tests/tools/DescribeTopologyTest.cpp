// tessivo-sim describe shows the data ranges of every streaming interface and the filter the
// driver builds: the same pins, nodes, connections and ranges the driver's own descriptor holds.
#include "TopologyFixture.h"

#include "Describe.h"
#include "DeviceDescription.h"
#include "ToolRunner.h"

namespace topotest {
namespace {

// Checks that describe reports the data ranges and filter topology the driver really builds. Two
// tests run the command and search its text or JSON for known fragments. The third skips the
// command line: it starts each built-in device on the simulated bus, takes a DescribeDevice result
// from the live Audio object, then builds the filter descriptor itself and compares the two
// element by element. Array sizes are asserted before elements are indexed, so a mismatch ends the
// test instead of reading past an end.
class DescribeTopologyTest : public TopologyFixture {
protected:
    // What tessivo-sim describe `args` prints.
    std::string Run(const std::vector<std::string>& args) {
        std::vector<std::string> words{"describe"};
        words.insert(words.end(), args.begin(), args.end());
        const tooltest::ToolResult r = tooltest::RunTool(words);
        // An expectation, not an assertion, because the fatal gtest macros return without a value
        // and cannot be used in a function that returns a string.
        EXPECT_EQ(r.Status, tessivo_sim::kExitOk) << r.Err;
        return r.Out;
    }
};

TEST_F(DescribeTopologyTest, TextShowsTheWorkedExampleFilter) {
    const std::string out = Run({"uac2-dac-render"});
    // The signal runs pin 0, volume, mute, DAC, pin 1, so node numbers count down along the path:
    // 2, 1, 0. Three nodes in one chain between two pins need four connections. Feature(2)
    // accounts for two of the nodes, while the DAC node names no entity.
    for (const char* line : {
             "    data range: 2 ch, 16 bits, 44100..768000 Hz, pcm\n",
             "    data range: 2 ch, 32 bits, 44100..768000 Hz, pcm, modes raw\n",
             "Filter: 2 pins, 3 nodes, 4 connections\n",
             "  pin 0: in, sink, KSCATEGORY_AUDIO, IT(1), 3 ranges\n",
             "  pin 1: out, bridge, KSNODETYPE_SPEAKER, OT(3), analog range\n",
             "  node 0: KSNODETYPE_DAC\n",
             "  node 1: KSNODETYPE_MUTE, Feature(2)\n",
             "  node 2: KSNODETYPE_VOLUME, Feature(2)\n",
             "  connection pin 0 -> node 2\n",
             "  connection node 2 -> node 1\n",
             "  connection node 1 -> node 0\n",
             "  connection node 0 -> pin 1\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "---\n" << out;
    }
}

TEST_F(DescribeTopologyTest, JsonCarriesRangesPinsNodesAndConnections) {
    const std::string out = Run({"uac1-fs", "--json"});
    // The null values are meaningful: from_node is null where a connection starts at a filter pin,
    // entity is null for a node that names no entity, and filter_error is null because the filter
    // could be built.
    for (const char* fragment : {
             "\"data_ranges\": [",
             "\"subformat\": \"pcm\"",
             "\"min_rate_hz\": 44100",
             "\"max_rate_hz\": 96000",
             "\"signal_processing_modes\": [\n",
             "\"filter\": {",
             "\"category\": \"KSNODETYPE_MICROPHONE\"",
             "\"type\": \"KSNODETYPE_ADC\"",
             "\"entity\": null",
             "\"subformat\": \"analog\"",
             "\"from_node\": null",
             "\"filter_error\": null",
         }) {
        EXPECT_NE(out.find(fragment), std::string::npos) << fragment;
    }
}

// The description is read from the driver's own records: for every built-in device it lists each
// stream's ranges and the filter's elements exactly as the driver holds them.
TEST_F(DescribeTopologyTest, EveryBuiltInDeviceIsDescribedAsTheDriverBuiltIt) {
    for (const auto& entry : sim::usb::audio::AudioDeviceCatalog()) {
        SCOPED_TRACE(std::string(entry.Name));
        AttachBuiltIn(std::string(entry.Name));
        Start();
        // Taken before Build fills the fixture's Filter, so the description cannot have been
        // copied from the descriptor it is compared with below.
        const tessivo_sim::DeviceDescription d = tessivo_sim::DescribeDevice(*Audio);
        ASSERT_TRUE(d.Filter.has_value()) << d.FilterError;
        ASSERT_EQ(Build(), STATUS_SUCCESS);
        ASSERT_TRUE(CheckStructure(Filter));
        ASSERT_EQ(d.Filter->Pins.size(), Filter.PinCount);
        ASSERT_EQ(d.Filter->Nodes.size(), Filter.NodeCount);
        const std::vector<ConnectionExpect> connections = ConnectionsOf(Filter);
        ASSERT_EQ(d.Filter->Connections.size(), connections.size());
        for (size_t i = 0; i < connections.size(); ++i) {
            const auto& c = d.Filter->Connections[i];
            // The driver marks an end that sits on a filter pin with node -1, while the
            // description leaves the node out. A link from pin 0 to node 2 therefore compares as
            // FromNode -1, FromPin 0, ToNode 2.
            EXPECT_EQ(c.FromNode ? LONG(*c.FromNode) : -1, connections[i].FromNode);
            EXPECT_EQ(c.FromPin, connections[i].FromPin);
            EXPECT_EQ(c.ToNode ? LONG(*c.ToNode) : -1, connections[i].ToNode);
            EXPECT_EQ(c.ToPin, connections[i].ToPin);
        }
        for (ULONG i = 0; i < Filter.PinCount; ++i) {
            const FilterPinEntry* pin = GetFilterPinEntry(&Filter, i);
            EXPECT_EQ(d.Filter->Pins[i].TerminalId.value_or(0), pin->Terminal->GetId());
            // The attribute entry is no range of its own.
            ULONG ranges = 0;
            const KSPIN_DESCRIPTOR& ks = pin->Descriptor.KsPinDescriptor;
            for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
                ++ranges;
                // A range with this flag is followed by its attribute list in the next slot, which
                // has to be skipped. With four entries and the flag on the third, r jumps from 2
                // to 3, the loop ends, and ranges is 3.
                if (ks.DataRanges[r]->Flags & KSDATARANGE_ATTRIBUTES) ++r;
            }
            EXPECT_EQ(d.Filter->Pins[i].Ranges.size(), ranges);
        }
        size_t stream = 0;
        for (StreamInterfaceInfo* r = Audio->Streams; r != nullptr; r = r->Next, ++stream) {
            ASSERT_LT(stream, d.Streams.size());
            const auto& described = d.Streams[stream].DataRanges;
            // A stream with ranges holds one more entry than is described, its attribute list; a
            // stream without ranges holds none. Three described ranges thus mean a DataRangeCount
            // of 4.
            ASSERT_EQ(described.size() + (described.empty() ? 0 : 1), r->DataRangeCount);
            for (size_t i = 0; i < described.size(); ++i) {
                // Using the same index on both sides works only because the attribute list comes
                // after all the ranges; an entry in between would shift the ones behind it.
                const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(r->DataRanges[i]);
                EXPECT_EQ(described[i].MaxChannels, range->MaximumChannels);
                EXPECT_EQ(described[i].MaxBits, range->MaximumBitsPerSample);
                EXPECT_EQ(described[i].MinRate, range->MinimumSampleFrequency);
                EXPECT_EQ(described[i].MaxRate, range->MaximumSampleFrequency);
                // Only the last range carries a signal processing mode, the one that appears as
                // "modes raw" in the text form.
                EXPECT_EQ(described[i].SignalProcessingModes.size(), i + 1 == described.size() ? 1u : 0u);
            }
        }
        // The descriptor is handed back to the Audio object that is still attached. The next round
        // replaces Audio and builds into the same Filter, so freeing it later would go through the
        // wrong object.
        Audio->FreeFilterDescriptor(&Filter);
    }
}

}  // namespace
}  // namespace topotest
