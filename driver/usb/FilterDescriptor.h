// The entries of the "Wave" filter descriptor that CUSBAudioCL builds from the descriptors.
// Pin and node entries share their tail (the entity behind the entry, its id, whether it is a
// pin, and the chain link used while the descriptor is built), so that one chain can hold both
// kinds; the node entry is padded to the size of a pin entry, and PinSize and NodeSize of the
// descriptor are that one size.
//
// After the build the adapter finds the terminal behind a bridge pin and the feature unit behind
// a volume or mute node through the lookups at the end of this file.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include "usb/Entities.h"

struct FilterChainLink {
    ULONG Id;            // pin id or node id
    BOOLEAN IsPin;
    LIST_ENTRY Link;     // chain or ring; meaningful only while the descriptor is built
};

struct FilterPinEntry {
    PCPIN_DESCRIPTOR Descriptor;
    CUSBAudioTerminal* Terminal;
    FilterChainLink Chain;
};

struct FilterNodeEntry {
    PCNODE_DESCRIPTOR Descriptor;
    UCHAR Reserved[sizeof(PCPIN_DESCRIPTOR) - sizeof(PCNODE_DESCRIPTOR)];
    CUSBAudioEntity* Unit;   // NULL for the converter nodes
    FilterChainLink Chain;
};

static_assert(sizeof(FilterPinEntry) == sizeof(FilterNodeEntry), "pin and node entries are one size");
static_assert(offsetof(FilterPinEntry, Terminal) == offsetof(FilterNodeEntry, Unit) &&
              offsetof(FilterPinEntry, Chain) == offsetof(FilterNodeEntry, Chain),
              "pin and node entries share their tail");
static_assert(offsetof(FilterPinEntry, Descriptor) == 0 && offsetof(FilterNodeEntry, Descriptor) == 0,
              "PortCls reads the descriptors at the start of each entry");

// The automation tables the pins and nodes carry; each may be NULL (no table). They belong to
// the miniport and the adapter, which own the handlers behind them.
struct FilterAutomationTables {
    const PCAUTOMATION_TABLE* Filter;
    const PCAUTOMATION_TABLE* RenderPin;
    const PCAUTOMATION_TABLE* CapturePin;
    const PCAUTOMATION_TABLE* MuteNode;
    const PCAUTOMATION_TABLE* VolumeNode;
};

// Constant parts of the descriptor (UsbAudioTopologyTables.cpp).
extern const KSPIN_INTERFACE FilterStreamingInterface;
extern const PKSDATARANGE BridgePinDataRanges[1];   // the analog range of every bridge pin
extern const KSATTRIBUTE_LIST SignalProcessingAttributeList;

// Which node a group of feature-unit controls (indexes = control selector - 1) becomes.
enum FeatureNodeAutomation { FeatureNodeNoTable, FeatureNodeMuteTable, FeatureNodeVolumeTable };

struct FeatureNodeGroup {
    ULONG Controls;              // bit n: control index n belongs to the group
    const GUID* NodeType;
    FeatureNodeAutomation Automation;
};

extern const FeatureNodeGroup FeatureNodeGroups[];
extern const ULONG FeatureNodeGroupCount;

// The entries of a built descriptor, bounded by its counts; NULL outside them.
inline FilterPinEntry* GetFilterPinEntry(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId) {
    if (descriptor == NULL || descriptor->Pins == NULL || pinId >= descriptor->PinCount ||
        descriptor->PinSize != sizeof(FilterPinEntry)) {
        return NULL;
    }
    return (FilterPinEntry*)descriptor->Pins + pinId;
}

inline FilterNodeEntry* GetFilterNodeEntry(const PCFILTER_DESCRIPTOR* descriptor, ULONG nodeId) {
    if (descriptor == NULL || descriptor->Nodes == NULL || nodeId >= descriptor->NodeCount ||
        descriptor->NodeSize != sizeof(FilterNodeEntry)) {
        return NULL;
    }
    return (FilterNodeEntry*)descriptor->Nodes + nodeId;
}

// The terminal behind a pin, or NULL.
inline CUSBAudioTerminal* GetFilterPinTerminal(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId) {
    FilterPinEntry* entry = GetFilterPinEntry(descriptor, pinId);
    return entry != NULL ? entry->Terminal : NULL;
}

// The feature unit behind a node, or NULL when the node has none (a converter, or another kind
// of unit).
inline CUSBAudioFeatureUnit* GetFilterNodeFeatureUnit(const PCFILTER_DESCRIPTOR* descriptor, ULONG nodeId) {
    FilterNodeEntry* entry = GetFilterNodeEntry(descriptor, nodeId);
    if (entry == NULL || entry->Unit == NULL || !entry->Unit->IsFeatureUnit()) return NULL;
    return static_cast<CUSBAudioFeatureUnit*>(entry->Unit);
}
