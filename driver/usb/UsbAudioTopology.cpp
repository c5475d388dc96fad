// CUSBAudioCL: the kernel-streaming filter derived from the descriptors. Pins come from the
// terminals, nodes from the converters and units, connections from two chains (capture and
// render) along which the pins and nodes are linked while the descriptor is built.
//
// The descriptor bytes behind the entities come from the device, so nothing here trusts that
// the entity graph is a tree: a unit may name itself or another unit that names it back, and
// every walk over a chain or a ring is bounded by the number of elements that exist.
#include "usb/UsbAudio.h"

#include <UsbAudioClass.h>

#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "usb/FilterDescriptor.h"
#include "usb/UsbAudioTopologyTables.h"

namespace {

const ULONG NameBytes = 32;

// Build state: the two chain heads live only while BuildFilter runs.
struct FilterBuild {
    LIST_ENTRY Capture;
    LIST_ENTRY Render;
    FilterPinEntry* Pins;
    ULONG PinCount;
    FilterNodeEntry* Nodes;
    ULONG NodeCount;
    ULONG MaxSteps;   // no walk visits more elements than exist
};

FilterChainLink* LinkOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, FilterChainLink, Link); }

CUSBAudioEntity* EntityOf(FilterChainLink* link) {
    if (link->IsPin) return CONTAINING_RECORD(link, FilterPinEntry, Chain)->Terminal;
    return CONTAINING_RECORD(link, FilterNodeEntry, Chain)->Unit;
}

BOOLEAN IsChainHead(const FilterBuild* build, PLIST_ENTRY entry) {
    return entry == &build->Capture || entry == &build->Render;
}

// Links `node` directly after `element`. Linking an entry after itself, or after the entry
// that already leads to it, would tie it into a loop of one; both leave everything as it is.
BOOLEAN LinkAfter(PLIST_ENTRY element, PLIST_ENTRY node) {
    if (element == node || element->Flink == node) return FALSE;
    InsertHeadList(element, node);
    return TRUE;
}

// The first element after `start` whose entity has the id `sourceId`. The element before the
// start is never examined (for a chain: its last element). A walk that began inside a ring and
// reaches a chain's head has followed a link of an entry that was moved into that chain since;
// the head is not an entry, so the walk ends there.
PLIST_ENTRY FindSource(const FilterBuild* build, PLIST_ENTRY start, LONG sourceId, PLIST_ENTRY node) {
    ULONG steps = 0;
    for (PLIST_ENTRY e = start->Flink; e != start && steps < build->MaxSteps; e = e->Flink, ++steps) {
        if (IsChainHead(build, e) || e->Flink == start) break;
        if (e == node) continue;
        CUSBAudioEntity* entity = EntityOf(LinkOf(e));
        if (entity != NULL && (LONG)entity->GetId() == sourceId) return e;
    }
    return NULL;
}

// The element of the chain whose forward link leads to `entry` (the head when it is the first).
PLIST_ENTRY FindPredecessor(const FilterBuild* build, PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY e = head;
    for (ULONG steps = 0; steps <= build->MaxSteps; ++steps) {
        if (e->Flink == entry) return e;
        e = e->Flink;
        if (e == head) break;
    }
    return NULL;
}

// Elements of a chain, from the front to the end, bounded.
ULONG ChainLength(const FilterBuild* build, PLIST_ENTRY head) {
    ULONG n = 0;
    for (PLIST_ENTRY e = head->Flink; e != head && n < build->MaxSteps; e = e->Flink) ++n;
    return n;
}

VOID WriteEnd(FilterChainLink* link, BOOLEAN source, ULONG* node, ULONG* pin) {
    if (link->IsPin) {
        *node = KSFILTER_NODE;
        *pin = link->Id;
    } else {
        *node = link->Id;
        *pin = source ? 0 : 1;   // a node's output is its pin 0, its input pin 1
    }
}

// One connection per pair of neighbours, from the front to the end.
ULONG WriteChainConnections(const FilterBuild* build, PLIST_ENTRY head, PPCCONNECTION_DESCRIPTOR out, ULONG room) {
    const ULONG length = ChainLength(build, head);
    ULONG written = 0;
    PLIST_ENTRY e = head->Flink;
    for (ULONG i = 0; i + 1 < length && written < room; ++i, e = e->Flink) {
        PCCONNECTION_DESCRIPTOR& c = out[written++];
        WriteEnd(LinkOf(e), TRUE, &c.FromNode, &c.FromNodePin);
        WriteEnd(LinkOf(e->Flink), FALSE, &c.ToNode, &c.ToNodePin);
    }
    return written;
}

PCSTR DataFlowName(KSPIN_DATAFLOW flow) { return flow == KSPIN_DATAFLOW_IN ? "in" : "out"; }

PCSTR CommunicationName(KSPIN_COMMUNICATION communication) {
    switch (communication) {
    case KSPIN_COMMUNICATION_NONE: return "none";
    case KSPIN_COMMUNICATION_SINK: return "sink";
    case KSPIN_COMMUNICATION_SOURCE: return "source";
    case KSPIN_COMMUNICATION_BOTH: return "both";
    case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
    default: return "unknown";
    }
}

VOID EntityName(CUSBAudioEntity* entity, PCHAR buffer, ULONG size) {
    if (entity != NULL) {
        entity->GetName(buffer, size);
    } else if (size > 0) {
        buffer[0] = '-';
        buffer[size > 1 ? 1 : 0] = '\0';
    }
}

BOOLEAN VerboseTracing() { return (DriverTraceFlags & TRACE_FLAG_VERBOSE) != 0; }

// Streaming terminals become the sink pins of the streaming interfaces, every other terminal a
// bridge pin for the physical connection. The capture chain runs from the input bridges (later
// terminals first) to the capture pins; the render chain from the render pins (later terminals
// first) to the output bridges.
VOID BuildPins(CUSBAudioCL* owner, FilterPinEntry* pins, ULONG count, const FilterAutomationTables* tables,
               PLIST_ENTRY capture, PLIST_ENTRY render) {
    TerminalIterator terminals(owner);
    for (ULONG id = 0; id < count; ++id) {
        CUSBAudioTerminal* terminal = static_cast<CUSBAudioTerminal*>(terminals.Next());
        if (terminal == NULL) break;   // the list cannot shrink, but the count was taken before
        FilterPinEntry* entry = &pins[id];
        PCPIN_DESCRIPTOR& pin = entry->Descriptor;
        KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        entry->Terminal = terminal;
        entry->Chain.Id = id;
        entry->Chain.IsPin = TRUE;
        ks.InterfacesCount = 1;
        ks.Interfaces = &FilterStreamingInterface;

        const BOOLEAN input = terminal->IsInput();
        const USHORT type = terminal->GetTerminalType();
        if (type == UAC_TT_USB_STREAMING) {
            StreamInterfaceInfo* record = input ? owner->RenderStream : owner->CaptureStream;
            pin.MaxGlobalInstanceCount = 1;
            pin.MaxFilterInstanceCount = 1;
            pin.MinFilterInstanceCount = 0;
            pin.AutomationTable = input ? tables->RenderPin : tables->CapturePin;
            ks.Communication = KSPIN_COMMUNICATION_SINK;
            ks.Category = &KSCATEGORY_AUDIO;
            ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
            if (record != NULL && record->DataRanges != NULL) {
                ks.DataRangesCount = record->DataRangeCount;
                ks.DataRanges = record->DataRanges;
            }
            if (input) {
                InsertHeadList(render, &entry->Chain.Link);
            } else {
                InsertTailList(capture, &entry->Chain.Link);
            }
        } else {
            ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
            ks.Category = CUSBAudioCL::TerminalTypeToNodeType(type);
            ks.DataRangesCount = RTL_NUMBER_OF(BridgePinDataRanges);
            ks.DataRanges = BridgePinDataRanges;
            ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
            if (input) {
                InsertHeadList(capture, &entry->Chain.Link);
            } else {
                InsertTailList(render, &entry->Chain.Link);
            }
        }
    }
}

// The control groups present on the unit (readable on some channel), counted; when `groups`
// is not 0, bit g is set for every present group g.
ULONG FeatureGroupsPresent(CUSBAudioFeatureUnit* unit, PULONG groups) {
    ULONG count = 0;
    if (groups != NULL) *groups = 0;
    for (ULONG g = 0; g < FeatureNodeGroupCount; ++g) {
        BOOLEAN present = FALSE;
        for (UCHAR control = 0; control < 32 && !present; ++control) {
            if ((FeatureNodeGroups[g].Controls & (1u << control)) != 0 && unit->HasControl(control)) present = TRUE;
        }
        if (!present) continue;
        ++count;
        if (groups != NULL) *groups |= 1u << g;
    }
    return count;
}

// One node per present control group of a feature unit; one for any other unit.
ULONG CountUnitNodes(CUSBAudioCL* owner) {
    ULONG count = 0;
    UnitIterator units(owner);
    for (CUSBAudioEntity* unit = units.Next(); unit != NULL; unit = units.Next()) {
        count += unit->IsFeatureUnit() ? FeatureGroupsPresent(static_cast<CUSBAudioFeatureUnit*>(unit), 0) : 1;
    }
    return count;
}

// Ids in creation order: the ADC, the DAC, then the nodes of every unit. A feature unit's nodes
// form a ring in reverse creation order until they are placed.
VOID BuildNodes(CUSBAudioCL* owner, FilterNodeEntry* nodes, ULONG count, const FilterAutomationTables* tables,
                BOOLEAN adc, BOOLEAN dac) {
    ULONG id = 0;
    for (ULONG i = 0; i < count; ++i) {
        nodes[i].Chain.Id = i;
        nodes[i].Chain.IsPin = FALSE;
        InitializeListHead(&nodes[i].Chain.Link);
    }
    if (adc && id < count) nodes[id++].Descriptor.Type = &KSNODETYPE_ADC;
    if (dac && id < count) nodes[id++].Descriptor.Type = &KSNODETYPE_DAC;

    UnitIterator units(owner);
    for (CUSBAudioEntity* unit = units.Next(); unit != NULL && id < count; unit = units.Next()) {
        if (!unit->IsFeatureUnit()) {
            nodes[id].Descriptor.Type = &KSNODETYPE_DEV_SPECIFIC;
            nodes[id++].Unit = unit;
            continue;
        }
        ULONG groups = 0;
        FeatureGroupsPresent(static_cast<CUSBAudioFeatureUnit*>(unit), &groups);
        FilterNodeEntry* newest = NULL;
        for (ULONG g = 0; g < FeatureNodeGroupCount && id < count; ++g) {
            if ((groups & (1u << g)) == 0) continue;
            FilterNodeEntry* node = &nodes[id++];
            node->Descriptor.Type = FeatureNodeGroups[g].NodeType;
            switch (FeatureNodeGroups[g].Automation) {
            case FeatureNodeMuteTable: node->Descriptor.AutomationTable = tables->MuteNode; break;
            case FeatureNodeVolumeTable: node->Descriptor.AutomationTable = tables->VolumeNode; break;
            default: break;
            }
            node->Unit = unit;
            if (newest != NULL) InsertTailList(&newest->Chain.Link, &node->Chain.Link);   // in front of it
            newest = node;
        }
    }
}

// Every node of a unit goes directly after the first element whose entity is the unit's source:
// searched in the capture chain, the render chain and the ring of the node with the next id.
VOID PlaceUnitNodes(FilterBuild* build) {
    for (ULONG id = 0; id < build->NodeCount; ++id) {
        FilterNodeEntry* node = &build->Nodes[id];
        if (node->Unit == NULL) continue;
        const LONG source = node->Unit->GetSourceId(0);
        if (source < 0) continue;   // a processing unit has no source to follow
        if (source == (LONG)node->Unit->GetId()) {
            TRACE_WARNING("unit %u names itself as its source; its nodes stay unconnected", (ULONG)source);
            continue;
        }
        PLIST_ENTRY self = &node->Chain.Link;
        PLIST_ENTRY found = FindSource(build, &build->Capture, source, self);
        if (found == NULL) found = FindSource(build, &build->Render, source, self);
        if (found == NULL && id + 1 < build->NodeCount) {
            found = FindSource(build, &build->Nodes[id + 1].Chain.Link, source, self);
        }
        if (found == NULL) {
            TRACE_WARNING("node %u: source %d of its unit is in no chain", id, source);
            continue;
        }
        LinkAfter(found, self);
    }
}

// The ADC follows the input bridge, the DAC precedes the output bridge. There is one converter
// of each kind, so only the first bridge of a direction (in pin order) gets it; linking it a
// second time would take it out of its first place and break the chain.
VOID PlaceConverterNodes(FilterBuild* build) {
    FilterNodeEntry* adc = NULL;
    FilterNodeEntry* dac = NULL;
    for (ULONG i = 0; i < build->NodeCount; ++i) {
        if (build->Nodes[i].Unit != NULL || build->Nodes[i].Descriptor.Type == NULL) continue;
        if (adc == NULL && IsEqualGUID(*build->Nodes[i].Descriptor.Type, KSNODETYPE_ADC)) adc = &build->Nodes[i];
        if (dac == NULL && IsEqualGUID(*build->Nodes[i].Descriptor.Type, KSNODETYPE_DAC)) dac = &build->Nodes[i];
    }
    BOOLEAN adcPlaced = FALSE;
    BOOLEAN dacPlaced = FALSE;
    for (ULONG id = 0; id < build->PinCount; ++id) {
        FilterPinEntry* pin = &build->Pins[id];
        const KSPIN_COMMUNICATION communication = pin->Descriptor.KsPinDescriptor.Communication;
        if (communication != KSPIN_COMMUNICATION_NONE && communication != KSPIN_COMMUNICATION_BRIDGE) continue;
        if (pin->Descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN) {
            if (adc == NULL) continue;
            if (adcPlaced) {
                TRACE_WARNING("input bridge pin %u: the ADC already follows another bridge", id);
                continue;
            }
            adcPlaced = LinkAfter(&pin->Chain.Link, &adc->Chain.Link);
        } else {
            if (dac == NULL) continue;
            if (dacPlaced) {
                TRACE_WARNING("output bridge pin %u: the DAC already precedes another bridge", id);
                continue;
            }
            PLIST_ENTRY before = FindPredecessor(build, &build->Render, &pin->Chain.Link);
            if (before != NULL) dacPlaced = LinkAfter(before, &dac->Chain.Link);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups

ULONG CUSBAudioCL::GetPinCount() {
    ULONG count = 0;
    TerminalIterator terminals(this);
    while (terminals.Next() != NULL) ++count;
    return count;
}

const GUID* CUSBAudioCL::TerminalTypeToNodeType(ULONG terminalType) {
    for (ULONG i = 0; i < TerminalTypeRunCount; ++i) {
        const TerminalTypeRun& run = TerminalTypeRuns[i];
        if (terminalType >= run.First && terminalType < run.First + run.Count) {
            return run.NodeTypes[terminalType - run.First];
        }
    }
    return NULL;
}

PCSTR CUSBAudioCL::GuidName(const GUID* guid) {
    if (guid != NULL) {
        for (ULONG i = 0; i < GuidNameCount; ++i) {
            if (IsEqualGUID(*guid, *GuidNames[i].Guid)) return GuidNames[i].Name;
        }
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// The filter descriptor

NTSTATUS CUSBAudioCL::BuildFilter(PPCFILTER_DESCRIPTOR descriptor, const FilterAutomationTables* tables) {
    TRACE_ENTER();
    if (descriptor == NULL) return STATUS_INVALID_PARAMETER;
    FilterAutomationTables none = {};
    if (tables == NULL) tables = &none;

    RtlZeroMemory(descriptor, sizeof(*descriptor));
    NTSTATUS status = STATUS_SUCCESS;
    FilterBuild build = {};
    InitializeListHead(&build.Capture);
    InitializeListHead(&build.Render);

    // Pins, one per terminal in descriptor order.
    const ULONG pinCount = GetPinCount();
    if (pinCount == 0) {
        TRACE_WARNING("no terminals: a filter without pins");
    } else {
        descriptor->AutomationTable = tables->Filter;
        descriptor->PinSize = sizeof(FilterPinEntry);
        build.Pins = (FilterPinEntry*)ExAllocatePoolWithTag(DriverPoolType, pinCount * sizeof(FilterPinEntry),
                                                            UsbPoolTag);
        if (build.Pins == NULL) {
            TRACE_ERROR("no memory for %u pins", pinCount);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(build.Pins, pinCount * sizeof(FilterPinEntry));
            build.PinCount = pinCount;
            descriptor->PinCount = pinCount;
            descriptor->Pins = &build.Pins[0].Descriptor;
            BuildPins(this, &build.Pins[0], pinCount, tables, &build.Capture, &build.Render);
        }
    }

    // Nodes: the converters for non-empty chains, then the units.
    if (build.Pins != NULL) {
        const BOOLEAN adc = !IsListEmpty(&build.Capture);
        const BOOLEAN dac = !IsListEmpty(&build.Render);
        const ULONG nodeCount = (adc ? 1 : 0) + (dac ? 1 : 0) + CountUnitNodes(this);
        if (nodeCount != 0) {
            descriptor->NodeSize = sizeof(FilterNodeEntry);
            build.Nodes = (FilterNodeEntry*)ExAllocatePoolWithTag(DriverPoolType,
                                                                  nodeCount * sizeof(FilterNodeEntry), UsbPoolTag);
            if (build.Nodes == NULL) {
                TRACE_ERROR("no memory for %u nodes", nodeCount);
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlZeroMemory(build.Nodes, nodeCount * sizeof(FilterNodeEntry));
                build.NodeCount = nodeCount;
                descriptor->NodeCount = nodeCount;
                descriptor->Nodes = &build.Nodes[0].Descriptor;
            }
        }
    }
    build.MaxSteps = build.PinCount + build.NodeCount + 1;
    if (build.Nodes != NULL) {
        BuildNodes(this, &build.Nodes[0], build.NodeCount, tables, !IsListEmpty(&build.Capture),
                   !IsListEmpty(&build.Render));
        PlaceUnitNodes(&build);
        PlaceConverterNodes(&build);
    }

    // Connections along both chains.
    const ULONG captureLength = ChainLength(&build, &build.Capture);
    const ULONG renderLength = ChainLength(&build, &build.Render);
    const ULONG connections = (captureLength > 1 ? captureLength - 1 : 0) + (renderLength > 1 ? renderLength - 1 : 0);
    if (connections != 0) {
        PPCCONNECTION_DESCRIPTOR records = (PPCCONNECTION_DESCRIPTOR)ExAllocatePoolWithTag(
            DriverPoolType, connections * sizeof(PCCONNECTION_DESCRIPTOR), UsbPoolTag);
        if (records == NULL) {
            TRACE_ERROR("no memory for %u connections", connections);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(records, connections * sizeof(PCCONNECTION_DESCRIPTOR));
            ULONG written = WriteChainConnections(&build, &build.Capture, records, connections);
            written += WriteChainConnections(&build, &build.Render, records + written, connections - written);
            descriptor->ConnectionCount = written;
            descriptor->Connections = records;
        }
    }

    TRACE_VERBOSE("capture chain:");
    DumpFilter(&build.Capture, build.MaxSteps);
    TRACE_VERBOSE("render chain:");
    DumpFilter(&build.Render, build.MaxSteps);
    DumpFilter(descriptor);

    // The links are of no use once the connections exist; none may keep pointing at the heads
    // on this stack.
    for (ULONG i = 0; i < build.PinCount; ++i) InitializeListHead(&build.Pins[i].Chain.Link);
    for (ULONG i = 0; i < build.NodeCount; ++i) InitializeListHead(&build.Nodes[i].Chain.Link);
    InitializeListHead(&build.Capture);
    InitializeListHead(&build.Render);

    if (!NT_SUCCESS(status)) FreeFilterDescriptor(descriptor);
    TRACE_EXIT_STATUS(status);
    return status;
}

VOID CUSBAudioCL::FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) {
    if (descriptor == NULL) return;
    if (descriptor->Pins != NULL) ExFreePoolWithTag((PVOID)descriptor->Pins, UsbPoolTag);
    if (descriptor->Nodes != NULL) ExFreePoolWithTag((PVOID)descriptor->Nodes, UsbPoolTag);
    if (descriptor->Connections != NULL) ExFreePoolWithTag((PVOID)descriptor->Connections, UsbPoolTag);
    descriptor->Pins = NULL;
    descriptor->PinCount = 0;
    descriptor->Nodes = NULL;
    descriptor->NodeCount = 0;
    descriptor->Connections = NULL;
    descriptor->ConnectionCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Trace dumps

VOID CUSBAudioCL::DumpFilter(PLIST_ENTRY chain, ULONG maxSteps) {
    if (chain == NULL || !VerboseTracing()) return;
    ULONG steps = 0;
    for (PLIST_ENTRY e = chain->Flink; e != chain && steps < maxSteps; e = e->Flink, ++steps) {
        FilterChainLink* link = LinkOf(e);
        CHAR name[NameBytes];
        EntityName(EntityOf(link), name, sizeof(name));
        if (link->IsPin) {
            FilterPinEntry* pin = CONTAINING_RECORD(link, FilterPinEntry, Chain);
            TRACE_VERBOSE("  pin %u %s %s", link->Id, GuidName(pin->Descriptor.KsPinDescriptor.Category), name);
        } else {
            FilterNodeEntry* node = CONTAINING_RECORD(link, FilterNodeEntry, Chain);
            TRACE_VERBOSE("  node %u %s %s", link->Id, GuidName(node->Descriptor.Type), name);
        }
    }
}

VOID CUSBAudioCL::DumpFilter(const PCFILTER_DESCRIPTOR* descriptor) {
    if (descriptor == NULL || !VerboseTracing()) return;
    TRACE_VERBOSE("filter: %u pins, %u nodes, %u connections", descriptor->PinCount, descriptor->NodeCount,
                  descriptor->ConnectionCount);
    for (ULONG i = 0; i < descriptor->PinCount; ++i) {
        const FilterPinEntry* pin = GetFilterPinEntry(descriptor, i);
        if (pin == NULL) break;
        const KSPIN_DESCRIPTOR& ks = pin->Descriptor.KsPinDescriptor;
        CHAR name[NameBytes];
        EntityName(pin->Terminal, name, sizeof(name));
        TRACE_VERBOSE("  pin %u: %s %s %s, %u ranges, %s", i, DataFlowName(ks.DataFlow),
                      CommunicationName(ks.Communication), GuidName(ks.Category), ks.DataRangesCount, name);
    }
    for (ULONG i = 0; i < descriptor->NodeCount; ++i) {
        const FilterNodeEntry* node = GetFilterNodeEntry(descriptor, i);
        if (node == NULL) break;
        CHAR name[NameBytes];
        EntityName(node->Unit, name, sizeof(name));
        TRACE_VERBOSE("  node %u: %s %s", i, GuidName(node->Descriptor.Type), name);
    }
    for (ULONG i = 0; i < descriptor->ConnectionCount && descriptor->Connections != NULL; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = descriptor->Connections[i];
        TRACE_VERBOSE("  connection {%d, %u, %d, %u}", (LONG)c.FromNode, c.FromNodePin, (LONG)c.ToNode, c.ToNodePin);
    }
}
