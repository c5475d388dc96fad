// Kernel-streaming data formats, data ranges and their attributes, pin descriptors and the
// topology records of a filter, as kernel-mode and user-mode code both see them.
#pragma once

#include "_tessivo_base.h"
#include "_ks_core.h"
#include "_ks_pin.h"

// A data format and a data range share the header: sizes and flags, then major format,
// subformat and specifier. FormatSize counts the header and everything that follows it.
typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(offsetof(KSDATAFORMAT, Flags) == 4 && offsetof(KSDATAFORMAT, SampleSize) == 8 &&
              offsetof(KSDATAFORMAT, Reserved) == 12 && offsetof(KSDATAFORMAT, MajorFormat) == 16 &&
              offsetof(KSDATAFORMAT, SubFormat) == 32 && offsetof(KSDATAFORMAT, Specifier) == 48,
              "KSDATAFORMAT layout");
static_assert(alignof(KSDATAFORMAT) == 8, "KSDATAFORMAT is 8-byte aligned");

// KSDATAFORMAT.Flags.
#define KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION   0
#define KSDATAFORMAT_TEMPORAL_COMPRESSION       (1 << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION)
#define KSDATAFORMAT_BIT_ATTRIBUTES             1
#define KSDATAFORMAT_ATTRIBUTES                 (1 << KSDATAFORMAT_BIT_ATTRIBUTES)

// KSDATARANGE.Flags. A range with KSDATARANGE_ATTRIBUTES is followed, in the pin's range
// array, by an entry that points at its KSATTRIBUTE_LIST instead of a range.
#define KSDATARANGE_BIT_ATTRIBUTES              1
#define KSDATARANGE_ATTRIBUTES                  (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES     2
#define KSDATARANGE_REQUIRED_ATTRIBUTES         (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)

static_assert(KSDATARANGE_ATTRIBUTES == 2, "KSDATARANGE_ATTRIBUTES");

// Wildcards of a data range.
#define KSDATAFORMAT_TYPE_WILDCARD       GUID_NULL
#define KSDATAFORMAT_SUBTYPE_WILDCARD    GUID_NULL
#define KSDATAFORMAT_SPECIFIER_WILDCARD  GUID_NULL

// One attribute of a data format or range. Size counts the attribute's whole record; an
// attribute with data embeds this header at its start.
typedef struct {
    ULONG Size;
    ULONG Flags;
    GUID Attribute;
} KSATTRIBUTE, *PKSATTRIBUTE;

static_assert(sizeof(KSATTRIBUTE) == 24, "KSATTRIBUTE is 24 bytes");
static_assert(offsetof(KSATTRIBUTE, Flags) == 4 && offsetof(KSATTRIBUTE, Attribute) == 8,
              "KSATTRIBUTE layout");

#define KSATTRIBUTE_REQUIRED 0x00000001

// The attributes that follow a range flagged KSDATARANGE_ATTRIBUTES: Count pointers to
// attributes. Holds a pointer, so its size follows the pointer width.
typedef struct {
    ULONG Count;
    PKSATTRIBUTE* Attributes;
} KSATTRIBUTE_LIST, *PKSATTRIBUTE_LIST;

static_assert(offsetof(KSATTRIBUTE_LIST, Attributes) == sizeof(void*), "KSATTRIBUTE_LIST layout");

// What a filter declares about one pin factory. Holds pointers: its size follows the pointer
// width (48 bytes on 32-bit Windows, 88 with 64-bit pointers).
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;

static_assert(sizeof(KSPIN_DESCRIPTOR) == (sizeof(void*) == 8 ? 88 : 48), "KSPIN_DESCRIPTOR size");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == (sizeof(void*) == 8 ? 48 : 24),
              "KSPIN_DESCRIPTOR.DataFlow");

// The end of a topology connection that is a pin of the filter rather than a node.
#define KSFILTER_NODE ((ULONG)-1)
#define KSALL_NODES   ((ULONG)-1)

// One connection of a filter's topology: a node's (or, with KSFILTER_NODE, the filter's) pin
// to another. Node pins: 0 is a node's output, 1 its input.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16, "KSTOPOLOGY_CONNECTION is 16 bytes");
static_assert(offsetof(KSTOPOLOGY_CONNECTION, FromNodePin) == 4 && offsetof(KSTOPOLOGY_CONNECTION, ToNode) == 8 &&
              offsetof(KSTOPOLOGY_CONNECTION, ToNodePin) == 12,
              "KSTOPOLOGY_CONNECTION layout");

// A filter's whole topology. Holds pointers: its size follows the pointer width.
typedef struct {
    ULONG CategoriesCount;
    const GUID* Categories;
    ULONG TopologyNodesCount;
    const GUID* TopologyNodes;
    ULONG TopologyConnectionsCount;
    const KSTOPOLOGY_CONNECTION* TopologyConnections;
    const GUID* TopologyNodesNames;
    ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// Topology property set: categories, node types, connections and names of a filter.
// {720D4AC0-7533-11D0-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0L, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
typedef enum {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
    KSPROPERTY_TOPOLOGY_NODES = 1,
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
    KSPROPERTY_TOPOLOGY_NAME = 3,
} KSPROPERTY_TOPOLOGY;

// General property set: the component id of a filter.
// {1464EDA5-6A8F-11D1-9AA7-00A0C9223196}
DEFINE_GUID(KSPROPSETID_General, 0x1464EDA5L, 0x6A8F, 0x11D1, 0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
typedef enum {
    KSPROPERTY_GENERAL_COMPONENTID = 0,
} KSPROPERTY_GENERAL;

typedef struct {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;

static_assert(sizeof(KSCOMPONENTID) == 72, "KSCOMPONENTID is 72 bytes");
static_assert(offsetof(KSCOMPONENTID, Version) == 64 && offsetof(KSCOMPONENTID, Revision) == 68,
              "KSCOMPONENTID layout");
