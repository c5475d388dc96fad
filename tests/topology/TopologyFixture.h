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

#include "UsbAudioTestFixture.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudio.h"

namespace topotest {

using namespace usbaudiotest;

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

// The shared fixture with a filter descriptor built from the device, freed before the class
// layer goes.
class TopologyFixture : public UsbAudioTestFixture {
protected:
    void Destroy() override {
        if (Audio) Audio->FreeFilterDescriptor(&Filter);
        UsbAudioTestFixture::Destroy();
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

    TestTables Tables;
    PCFILTER_DESCRIPTOR Filter{};
};

}  // namespace topotest
