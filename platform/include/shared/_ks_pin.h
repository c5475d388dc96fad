// Kernel-streaming pins: connection requests, states, priorities and the pin and connection
// property sets, as kernel-mode and user-mode code both see them.
#pragma once

#include "_tessivo_base.h"
#include "_ks_core.h"

// Interfaces and mediums are identifiers {Set, Id, Flags}.
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// {1A8766A0-62CE-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
typedef enum {
    KSINTERFACE_STANDARD_STREAMING = 0,
    KSINTERFACE_STANDARD_LOOPED_STREAMING = 1,
    KSINTERFACE_STANDARD_CONTROL = 2,
} KSINTERFACE_STANDARD;

// {4747B320-62CE-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320L, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSMEDIUM_STANDARD_DEVIO KSMEDIUM_TYPE_ANYINSTANCE

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
static_assert(sizeof(KSPRIORITY) == 8, "KSPRIORITY is 8 bytes");

#define KSPRIORITY_LOW       0x00000001
#define KSPRIORITY_NORMAL    0x40000000
#define KSPRIORITY_HIGH      0x80000000
#define KSPRIORITY_EXCLUSIVE 0xFFFFFFFF

// The connection request of a pin create. The data format (KSDATAFORMAT and the format's own
// bytes) follows it directly in the same buffer.
typedef struct _KSPIN_CONNECT {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(offsetof(KSPIN_CONNECT, Interface) == 0, "KSPIN_CONNECT.Interface");
static_assert(offsetof(KSPIN_CONNECT, Medium) == 24, "KSPIN_CONNECT.Medium");
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48, "KSPIN_CONNECT.PinId");
static_assert(offsetof(KSPIN_CONNECT, PinToHandle) == (sizeof(void*) == 8 ? 56 : 52),
              "KSPIN_CONNECT.PinToHandle");
static_assert(offsetof(KSPIN_CONNECT, Priority) == (sizeof(void*) == 8 ? 64 : 56),
              "KSPIN_CONNECT.Priority");
static_assert(sizeof(KSPIN_CONNECT) == (sizeof(void*) == 8 ? 72 : 64), "KSPIN_CONNECT size");

typedef enum {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE, *PKSSTATE;
static_assert(sizeof(KSSTATE) == 4, "KSSTATE travels as 4 bytes");

typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;
static_assert(sizeof(KSPIN_CINSTANCES) == 8, "KSPIN_CINSTANCES is 8 bytes");

typedef enum {
    KSRESET_BEGIN = 0,
    KSRESET_END = 1,
} KSRESET;

// A pin property request: the property header, then the pin id.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");
static_assert(offsetof(KSP_PIN, PinId) == 24, "KSP_PIN.PinId");

// {8C134960-51AD-11CF-878A-94F801C10000}
DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960L, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
typedef enum {
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
} KSPROPERTY_PIN;

// {1D58C920-AC9B-11CF-A5D6-28DB04C10000}
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920L, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
typedef enum {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
    KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
    KSPROPERTY_CONNECTION_STARTAT = 7,
} KSPROPERTY_CONNECTION;

// The pin object class. A pin is created by opening, relative to the filter's file object, a
// file whose name is this string, one path separator, and then the raw bytes of the
// KSPIN_CONNECT with its data format (the name's byte length covers all of it).
// {146F1A80-4791-11D0-A5D6-28DB04C10000}
DEFINE_GUID(KSNAME_Pin, 0x146F1A80L, 0x4791, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
#define KSSTRING_Pin L"{146F1A80-4791-11D0-A5D6-28DB04C10000}"

// Locates the create parameters in such a name: true when `name` (nameBytes long) starts with
// `objectClass` and a separator, with *parameters / *parameterBytes set to what follows.
// Shared by KsCreatePin's side and the side that takes the create request apart. The parameters
// need not be aligned: copy them out before reading a KSPIN_CONNECT.
inline bool TessivoKsSplitCreateName(const WCHAR* name, ULONG nameBytes, const WCHAR* objectClass,
                                     const void** parameters, ULONG* parameterBytes)
{
    ULONG classChars = 0;
    while (objectClass != NULL && objectClass[classChars] != 0) {
        ++classChars;
    }
    if (name == NULL || objectClass == NULL) {
        return false;
    }
    // A leading separator is accepted too (a name given as "\{...}\<parameters>").
    ULONG start = 0;
    if (nameBytes >= sizeof(WCHAR) && name[0] == L'\\') {
        start = 1;
    }
    ULONG prefixBytes = (start + classChars + 1) * (ULONG)sizeof(WCHAR);
    if (nameBytes < prefixBytes) {
        return false;
    }
    for (ULONG i = 0; i < classChars; ++i) {
        WCHAR a = name[start + i];
        WCHAR b = objectClass[i];
        if (a >= L'a' && a <= L'z') a = (WCHAR)(a - L'a' + L'A');
        if (b >= L'a' && b <= L'z') b = (WCHAR)(b - L'a' + L'A');
        if (a != b) {
            return false;
        }
    }
    if (name[start + classChars] != L'\\') {
        return false;
    }
    *parameters = (const UCHAR*)name + prefixBytes;
    *parameterBytes = nameBytes - prefixBytes;
    return true;
}

static_assert(sizeof(KSSTREAM_HEADER) == (sizeof(void*) == 8 ? 56 : 48), "KSSTREAM_HEADER size");

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT     0x00000001
#define KSSTREAM_HEADER_OPTIONSF_PREROLL         0x00000002
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000008
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID       0x00000010
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID   0x00000100
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM     0x00000200
