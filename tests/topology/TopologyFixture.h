// The simulated computer with one USB audio device under the driver's USB audio class layer,
// small descriptor sets built in code, a filter descriptor built from the device, the structural
// check every built topology must pass, and readable forms of pins, nodes and connections for
// golden comparisons.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <UsbAudioClass.h>

#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamLayout.h"
#include "sim/usb/audio/UacDescriptorWriter.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudio.h"

namespace topotest {

using sim::usb::DescriptorBuilder;
using sim::usb::DescriptorSet;
using sim::usb::UsbSpeed;
using sim::usb::audio::AudioDeviceModel;
using sim::usb::audio::UacDescriptorWriter;
using sim::usb::audio::UacVersion;

inline uint64_t UsbaBlocks() { return sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag); }

// A small audio function described in code: the AudioControl entities and the streaming
// interfaces are lambdas over the descriptor writer, with a default for each.
struct FixtureSpec {
    UacVersion Version = UacVersion::Uac2;
    // The default is a render path on clock 5: IT 1 (USB streaming) -> FU 2 (master mute,
    // volume on both channels) -> OT 3 (speaker). UAC 1.0 leaves the clock out.
    std::function<void(UacDescriptorWriter&)> Control;
    // The default is render interface 1 with 16- and 24-bit alternates.
    std::function<void(UacDescriptorWriter&)> Streams;
};

inline void DefaultControl(UacDescriptorWriter& w) {
    const bool uac2 = w.Version() == UacVersion::Uac2;
    if (uac2) w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    w.InputTerminal(1, UAC_TT_USB_STREAMING, uac2 ? 5 : 0, 2, 0x3);
    w.FeatureUnit(2, 1, uac2 ? std::vector<uint32_t>{0x03, 0x0C, 0x0C} : std::vector<uint32_t>{0x01, 0x02, 0x02});
    w.OutputTerminal(3, UAC_TT_SPEAKER, 2, uac2 ? 5 : 0);
}

inline void DefaultStreams(UacDescriptorWriter& w) {
    sim::usb::audio::StreamLayout l;
    l.Number = 1;
    l.TerminalLink = 1;
    l.Formats = {{2, 16}, {3, 24}};
    l.DataEndpoint = 0x01;
    if (w.Version() == UacVersion::Uac2) {
        l.MaxRate = 192000;
        l.FeedbackEndpoint = 0x81;
    } else {
        l.Rates = {44100, 48000};
        l.HighSpeed = false;
        l.DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE;
    }
    WriteStreamInterface(w, l);
}

inline DescriptorSet BuildFixture(const FixtureSpec& spec) {
    DescriptorBuilder b;
    const bool uac2 = spec.Version == UacVersion::Uac2;
    b.SetDevice({.bcdUSB = static_cast<uint16_t>(uac2 ? 0x0200 : 0x0110), .idVendor = 0x1209, .idProduct = 0x7F10});
    UacDescriptorWriter w(b, spec.Version);
    w.BeginControl(0);
    (spec.Control ? spec.Control : DefaultControl)(w);
    w.EndControl();
    (spec.Streams ? spec.Streams : DefaultStreams)(w);
    return b.Build();
}

struct PinExpect {
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;   // NULL: none
    UCHAR TerminalId;
    bool operator==(const PinExpect& o) const {
        const bool sameCategory = (Category == nullptr || o.Category == nullptr) ? Category == o.Category
                                                                                : IsEqualGUID(*Category, *o.Category);
        return DataFlow == o.DataFlow && Communication == o.Communication && sameCategory &&
               TerminalId == o.TerminalId;
    }
};

struct NodeExpect {
    const GUID* Type;
    int UnitId;   // -1: no unit
    bool operator==(const NodeExpect& o) const {
        return IsEqualGUID(*Type, *o.Type) && UnitId == o.UnitId;
    }
};

struct ConnectionExpect {
    LONG FromNode;
    ULONG FromPin;
    LONG ToNode;
    ULONG ToPin;
    bool operator==(const ConnectionExpect&) const = default;
};

inline std::string GuidText(const GUID* g) { return g == nullptr ? "none" : CUSBAudioCL::GuidName(g); }
inline std::ostream& operator<<(std::ostream& os, const PinExpect& p) {
    return os << "{flow " << p.DataFlow << ", comm " << p.Communication << ", " << GuidText(p.Category)
              << ", terminal " << int(p.TerminalId) << "}";
}
inline std::ostream& operator<<(std::ostream& os, const NodeExpect& n) {
    return os << "{" << GuidText(n.Type) << ", unit " << n.UnitId << "}";
}
inline std::ostream& operator<<(std::ostream& os, const ConnectionExpect& c) {
    return os << "{" << c.FromNode << ", " << c.FromPin << ", " << c.ToNode << ", " << c.ToPin << "}";
}

inline std::vector<PinExpect> PinsOf(const PCFILTER_DESCRIPTOR& d) {
    std::vector<PinExpect> pins;
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const FilterPinEntry* e = GetFilterPinEntry(&d, i);
        const KSPIN_DESCRIPTOR& ks = e->Descriptor.KsPinDescriptor;
        pins.push_back({ks.DataFlow, ks.Communication, ks.Category,
                        static_cast<UCHAR>(e->Terminal != nullptr ? e->Terminal->GetId() : 0)});
    }
    return pins;
}

inline std::vector<NodeExpect> NodesOf(const PCFILTER_DESCRIPTOR& d) {
    std::vector<NodeExpect> nodes;
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const FilterNodeEntry* e = GetFilterNodeEntry(&d, i);
        nodes.push_back({e->Descriptor.Type, e->Unit != nullptr ? int(e->Unit->GetId()) : -1});
    }
    return nodes;
}

inline std::vector<ConnectionExpect> ConnectionsOf(const PCFILTER_DESCRIPTOR& d) {
    std::vector<ConnectionExpect> connections;
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        connections.push_back({LONG(c.FromNode), c.FromNodePin, LONG(c.ToNode), c.ToNodePin});
    }
    return connections;
}

// What every descriptor the builder makes must satisfy: entries of one size that know their
// ids; connection ends that name existing pins and nodes (a node's output is pin 0, its input
// pin 1); every element at most once as a source and once as a destination; and every walk along
// the connections, from an element nothing leads to, ends, with no element reached twice and
// none left on a cycle.
inline ::testing::AssertionResult CheckStructure(const PCFILTER_DESCRIPTOR& d) {
    if (d.PinCount != 0 && (d.Pins == nullptr || d.PinSize != sizeof(FilterPinEntry)))
        return ::testing::AssertionFailure() << "pins without their array or entry size";
    if (d.NodeCount != 0 && (d.Nodes == nullptr || d.NodeSize != sizeof(FilterNodeEntry)))
        return ::testing::AssertionFailure() << "nodes without their array or entry size";
    if (d.ConnectionCount != 0 && d.Connections == nullptr)
        return ::testing::AssertionFailure() << "connections without their array";
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const FilterPinEntry* e = GetFilterPinEntry(&d, i);
        if (e->Chain.Id != i || !e->Chain.IsPin) return ::testing::AssertionFailure() << "pin " << i << " id";
        if (e->Terminal == nullptr) return ::testing::AssertionFailure() << "pin " << i << " without terminal";
        const KSPIN_DESCRIPTOR& ks = e->Descriptor.KsPinDescriptor;
        if (ks.DataRangesCount != 0 && ks.DataRanges == nullptr)
            return ::testing::AssertionFailure() << "pin " << i << " ranges";
        if (ks.InterfacesCount != 1 || ks.Interfaces == nullptr)
            return ::testing::AssertionFailure() << "pin " << i << " interface";
    }
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const FilterNodeEntry* e = GetFilterNodeEntry(&d, i);
        if (e->Chain.Id != i || e->Chain.IsPin) return ::testing::AssertionFailure() << "node " << i << " id";
        if (e->Descriptor.Type == nullptr) return ::testing::AssertionFailure() << "node " << i << " type";
    }

    // Elements: pins 0 .. PinCount - 1, then nodes.
    const ULONG elements = d.PinCount + d.NodeCount;
    std::vector<int> next(elements, -1), previous(elements, -1);
    auto element = [&](ULONG node, ULONG pin, bool source, int* index) -> bool {
        if (node == KSFILTER_NODE) {
            if (pin >= d.PinCount) return false;
            *index = int(pin);
            return true;
        }
        if (node >= d.NodeCount || pin != (source ? 0u : 1u)) return false;
        *index = int(d.PinCount + node);
        return true;
    };
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        int from = -1, to = -1;
        if (!element(c.FromNode, c.FromNodePin, true, &from) || !element(c.ToNode, c.ToNodePin, false, &to))
            return ::testing::AssertionFailure() << "connection " << i << " names no element";
        if (from == to) return ::testing::AssertionFailure() << "connection " << i << " loops on itself";
        if (next[from] != -1) return ::testing::AssertionFailure() << "element " << from << " leads twice";
        if (previous[to] != -1) return ::testing::AssertionFailure() << "element " << to << " is reached twice";
        next[from] = to;
        previous[to] = from;
    }
    std::vector<bool> seen(elements, false);
    for (ULONG start = 0; start < elements; ++start) {
        if (previous[start] != -1 || next[start] == -1) continue;
        ULONG steps = 0;
        for (int e = int(start); e != -1; e = next[e]) {
            if (seen[e]) return ::testing::AssertionFailure() << "element " << e << " on two walks";
            seen[e] = true;
            if (++steps > elements) return ::testing::AssertionFailure() << "a walk does not end";
        }
    }
    for (ULONG e = 0; e < elements; ++e) {
        if ((next[e] != -1 || previous[e] != -1) && !seen[e])
            return ::testing::AssertionFailure() << "element " << e << " is on a cycle";
    }
    return ::testing::AssertionSuccess();
}

// Tables the builder hangs on pins and nodes; only their identity matters here.
struct TestTables {
    PCAUTOMATION_TABLE Filter{};
    PCAUTOMATION_TABLE RenderPin{};
    PCAUTOMATION_TABLE CapturePin{};
    PCAUTOMATION_TABLE MuteNode{};
    PCAUTOMATION_TABLE VolumeNode{};
    FilterAutomationTables Inputs() const {
        return {&Filter, &RenderPin, &CapturePin, &MuteNode, &VolumeNode};
    }
};

// The simulated computer with one audio device, the driver's USB audio class layer on it, and
// a filter descriptor; nothing of tag "USBA" may be left when a test ends.
class TopologyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        baseline_ = UsbaBlocks();
    }

    void TearDown() override {
        Destroy();
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(UsbaBlocks(), baseline_) << "USBA blocks left behind: " << sim::PoolAccounting::Instance().Report();
    }

    void Attach(std::shared_ptr<AudioDeviceModel> model) {
        Destroy();
        ASSERT_NE(model, nullptr);
        Model = std::move(model);
        Hc = std::make_unique<sim::usb::UsbHostController>(Model);
        Audio = std::make_unique<CUSBAudioCL>();
    }
    void AttachBuiltIn(const std::string& name) { Attach(sim::usb::audio::CreateAudioDevice(name)); }
    void AttachSet(DescriptorSet set, UsbSpeed speed) {
        sim::usb::audio::RawDeviceOptions options;
        options.Speed = speed;
        Attach(sim::usb::audio::CreateAudioDeviceFromDescriptors(std::move(set), options));
    }
    void AttachSpec(const FixtureSpec& spec) {
        AttachSet(BuildFixture(spec), spec.Version == UacVersion::Uac2 ? UsbSpeed::High : UsbSpeed::Full);
    }

    NTSTATUS Init() { return Audio->Init(Hc->Pdo(), 13); }
    // Device start: Init and SelectConfiguration, both expected to succeed.
    void Start() {
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Audio->SelectConfiguration(), STATUS_SUCCESS);
    }

    void Destroy() {
        if (Audio) Audio->FreeFilterDescriptor(&Filter);
        Audio.reset();
        Hc.reset();
        Model.reset();
    }

    NTSTATUS Build() {
        const FilterAutomationTables inputs = Tables.Inputs();
        return Audio->BuildFilter(&Filter, &inputs);
    }

    // Device start and the filter, both expected to succeed, and the structure checked.
    void StartAndBuild() {
        ASSERT_EQ(Init(), STATUS_SUCCESS);
        ASSERT_EQ(Build(), STATUS_SUCCESS);
        ASSERT_TRUE(CheckStructure(Filter));
    }

    std::shared_ptr<AudioDeviceModel> Model;
    std::unique_ptr<sim::usb::UsbHostController> Hc;
    std::unique_ptr<CUSBAudioCL> Audio;
    TestTables Tables;
    PCFILTER_DESCRIPTOR Filter{};

private:
    uint64_t baseline_ = 0;
};

}  // namespace topotest
