// PortCls filter description: automation tables, pin, node and connection descriptors and the
// filter descriptor a miniport hands to its port. Every record holds pointers, so the sizes
// follow the pointer width; the asserts pin the layouts of both widths.
#pragma once

#include "../shared/_tessivo_base.h"
#include "../shared/_ks_format.h"
#include "_portcls_property.h"

struct _PCMETHOD_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

#define PCMETHOD_ITEM_FLAG_NONE          KSMETHOD_TYPE_NONE
#define PCMETHOD_ITEM_FLAG_READ          KSMETHOD_TYPE_READ
#define PCMETHOD_ITEM_FLAG_WRITE         KSMETHOD_TYPE_WRITE
#define PCMETHOD_ITEM_FLAG_MODIFY        KSMETHOD_TYPE_MODIFY
#define PCMETHOD_ITEM_FLAG_SOURCE        KSMETHOD_TYPE_SOURCE
#define PCMETHOD_ITEM_FLAG_BASICSUPPORT  KSMETHOD_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

#define PCEVENT_ITEM_FLAG_ENABLE         KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT        KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT   KSEVENT_TYPE_BASICSUPPORT

// The property, method and event items of a filter, pin or node. The item sizes let a table
// carry larger items whose first part is the PortCls item.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

static_assert(offsetof(PCAUTOMATION_TABLE, Properties) == 8 &&
              offsetof(PCAUTOMATION_TABLE, Methods) == (sizeof(void*) == 8 ? 24 : 20) &&
              offsetof(PCAUTOMATION_TABLE, Events) == (sizeof(void*) == 8 ? 40 : 32) &&
              sizeof(PCAUTOMATION_TABLE) == (sizeof(void*) == 8 ? 56 : 40),
              "PCAUTOMATION_TABLE layout");

// An automation table of properties only.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable) \
    const PCAUTOMATION_TABLE AutomationTable = {                       \
        sizeof((PropertyTable)[0]),                                    \
        (ULONG)(sizeof(PropertyTable) / sizeof((PropertyTable)[0])),   \
        (const PCPROPERTY_ITEM*)(PropertyTable),                       \
        0, 0, NULL, 0, 0, NULL, 0}

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

static_assert(offsetof(PCPIN_DESCRIPTOR, AutomationTable) == (sizeof(void*) == 8 ? 16 : 12) &&
              offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == (sizeof(void*) == 8 ? 24 : 16) &&
              sizeof(PCPIN_DESCRIPTOR) == (sizeof(void*) == 8 ? 112 : 64),
              "PCPIN_DESCRIPTOR layout");

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

static_assert(offsetof(PCNODE_DESCRIPTOR, AutomationTable) == sizeof(void*) &&
              sizeof(PCNODE_DESCRIPTOR) == 4 * sizeof(void*),
              "PCNODE_DESCRIPTOR layout");

// A connection of the filter; KSFILTER_NODE as a node id names a pin of the filter.
typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
#define PCFILTER_NODE KSFILTER_NODE

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

static_assert(offsetof(PCFILTER_DESCRIPTOR, PinSize) == (sizeof(void*) == 8 ? 16 : 8) &&
              offsetof(PCFILTER_DESCRIPTOR, Pins) == (sizeof(void*) == 8 ? 24 : 16) &&
              offsetof(PCFILTER_DESCRIPTOR, NodeSize) == (sizeof(void*) == 8 ? 32 : 20) &&
              offsetof(PCFILTER_DESCRIPTOR, Nodes) == (sizeof(void*) == 8 ? 40 : 28) &&
              offsetof(PCFILTER_DESCRIPTOR, ConnectionCount) == (sizeof(void*) == 8 ? 48 : 32) &&
              offsetof(PCFILTER_DESCRIPTOR, Categories) == (sizeof(void*) == 8 ? 72 : 44) &&
              sizeof(PCFILTER_DESCRIPTOR) == (sizeof(void*) == 8 ? 80 : 48),
              "PCFILTER_DESCRIPTOR layout");
