// Kernel-streaming core: identifiers of properties, methods and events, property descriptions
// and member lists, and the kernel-streaming I/O control codes.
#pragma once

#include "_tessivo_base.h"
#include "devioctl.h"

// Fixes the binary layouts, flag values and control codes through which a caller and a
// kernel-streaming object exchange requests. A property, method or event request starts with the
// 24-byte identifier declared here: Set and Id name the item, Flags selects the operation. A
// basic-support answer is a description that member lists may follow, each list opening with its
// own header. Stream data travels separately, in frame headers passed with the read and write
// codes. The static_asserts stop the build when an edit moves a checked field or changes a checked
// size.
typedef struct {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        // Raises the union's alignment to 8, since GUID and ULONG members alone need only 4.
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

// These are aliases of one type, so the compiler cannot tell the request kinds apart. Flags must
// be read by kind: 0x00000001 is GET for a property, READ for a method and ENABLE for an event.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER is 24 bytes");
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20,
              "KSIDENTIFIER layout");

// KSPROPERTY.Flags.
#define KSPROPERTY_TYPE_GET             0x00000001
#define KSPROPERTY_TYPE_SET             0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT      0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT    0x00000200
#define KSPROPERTY_TYPE_RELATIONS       0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET    0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET  0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW    0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW  0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE   0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES   0x00010000
// A modifier combined with an operation bit: a GET addressed to a node carries 0x10000001. Methods
// and events use the same bit.
#define KSPROPERTY_TYPE_TOPOLOGY        0x10000000
#define KSPROPERTY_TYPE_HIGHPRIORITY    0x08000000
#define KSPROPERTY_TYPE_FSFILTERSCOPE   0x40000000
#define KSPROPERTY_TYPE_COPYPAYLOAD     0x80000000

// KSMETHOD.Flags.
#define KSMETHOD_TYPE_NONE              0x00000000
#define KSMETHOD_TYPE_READ              0x00000001
#define KSMETHOD_TYPE_WRITE             0x00000002
// Equals READ | WRITE, so a test of the READ bit alone also matches MODIFY.
#define KSMETHOD_TYPE_MODIFY            0x00000003
#define KSMETHOD_TYPE_SOURCE            0x00000004
// Same value as KSMETHOD_TYPE_READ; the flags alone cannot distinguish the two.
#define KSMETHOD_TYPE_SEND              0x00000001
#define KSMETHOD_TYPE_SETSUPPORT        0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT      0x00000200
#define KSMETHOD_TYPE_TOPOLOGY          0x10000000

// KSEVENT.Flags.
#define KSEVENT_TYPE_ENABLE             0x00000001
#define KSEVENT_TYPE_ONESHOT            0x00000002
#define KSEVENT_TYPE_ENABLEBUFFERED     0x00000004
#define KSEVENT_TYPE_SETSUPPORT         0x00000100
#define KSEVENT_TYPE_BASICSUPPORT       0x00000200
#define KSEVENT_TYPE_QUERYBUFFER        0x00000400
#define KSEVENT_TYPE_TOPOLOGY           0x10000000

// A property addressed to a node of a filter's topology.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSP_NODE, *PKSP_NODE;

static_assert(sizeof(KSP_NODE) == 32, "KSP_NODE is 32 bytes");

// The answer to a basic-support request: access flags, then how the value is typed.
typedef struct {
    ULONG AccessFlags;
    // Counts this structure plus the member lists after it: one list holding a single
    // KSPROPERTY_STEPPING_LONG gives 40 + 16 + 16 = 72.
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    // Counts the lists, not the items inside them.
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8 &&
              offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32 &&
              offsetof(KSPROPERTY_DESCRIPTION, Reserved) == 36,
              "KSPROPERTY_DESCRIPTION layout");

// PropTypeSet.Set of a description whose PropTypeSet.Id is a VARTYPE.
#define STATIC_KSPROPTYPESETID_General \
    0x97E99BA0L, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00
// The extra macro level lets STATIC_KSPROPTYPESETID_General expand into its eleven values before
// DEFINE_GUID is invoked; passed directly, it would count as one argument.
#define TESSIVO_KS_DEFINE_GUID(name, ...) DEFINE_GUID(name, __VA_ARGS__)
TESSIVO_KS_DEFINE_GUID(KSPROPTYPESETID_General, STATIC_KSPROPTYPESETID_General);

// Member lists that may follow a description.
#define KSPROPERTY_MEMBER_RANGES        0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES        0x00000003

#define KSPROPERTY_MEMBER_FLAG_DEFAULT                      0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL    0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM         0x00000004

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER is 16 bytes");

// Both pairs overlay the same 8 bytes and nothing here records which applies; the property's value
// type decides. 0xFFFFFFFF reads as -1 or as 4294967295.
typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef union {
    struct {
        LONGLONG SignedMinimum;
        LONGLONG SignedMaximum;
    };
    struct {
        ULONGLONG UnsignedMinimum;
        ULONGLONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONGLONG, *PKSPROPERTY_BOUNDS_LONGLONG;

typedef struct {
    ULONG SteppingDelta;
    // Fills bytes 4 to 7, so Bounds starts at offset 8.
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

typedef struct {
    ULONGLONG SteppingDelta;
    KSPROPERTY_BOUNDS_LONGLONG Bounds;
} KSPROPERTY_STEPPING_LONGLONG, *PKSPROPERTY_STEPPING_LONGLONG;

static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG is 16 bytes");
static_assert(sizeof(KSPROPERTY_STEPPING_LONGLONG) == 24, "KSPROPERTY_STEPPING_LONGLONG is 24 bytes");

// Header of a variable list of items: Size counts the header and all items, in bytes.
typedef struct {
    // Three 24-byte identifiers give 8 + 72 = 80 with Count 3; an empty list has Size 8.
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM is 8 bytes");

// I/O control codes of kernel-streaming objects.
#define IOCTL_KS_PROPERTY      CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS)
// With METHOD_NEITHER the I/O manager passes the caller's buffer pointers through unchanged, so
// the handler itself must validate and capture them.
#define IOCTL_KS_ENABLE_EVENT  CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_DISABLE_EVENT CTL_CODE(FILE_DEVICE_KS, 0x002, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_METHOD        CTL_CODE(FILE_DEVICE_KS, 0x003, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_KS_WRITE_STREAM  CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_KS_READ_STREAM   CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_KS_RESET_STATE   CTL_CODE(FILE_DEVICE_KS, 0x006, METHOD_NEITHER, FILE_ANY_ACCESS)

static_assert(IOCTL_KS_PROPERTY == 0x002F0003, "IOCTL_KS_PROPERTY");
// Device type << 16, access << 14, function << 2 and method combine as 0x2F0000 + 0x8000 + 0x10 +
// 3.
static_assert(IOCTL_KS_WRITE_STREAM == 0x002F8013, "IOCTL_KS_WRITE_STREAM");
static_assert(IOCTL_KS_READ_STREAM == 0x002F4017, "IOCTL_KS_READ_STREAM");

// KSTIME: a time as Time × Numerator / Denominator seconds' units.
typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    // Must not be zero, as it divides. In 100 ns units, Time 480 with 10000000 / 48000 gives
    // 100000, or 10 ms.
    ULONG Denominator;
} KSTIME, *PKSTIME;
static_assert(sizeof(KSTIME) == 16, "KSTIME is 16 bytes");

// One frame of IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM: Data points at FrameExtent bytes of
// the caller's; DataUsed is what a write carries, or what a read filled.
typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;
    // Counts bytes within the buffer, so it must not exceed FrameExtent.
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
#if defined(_WIN64) || defined(__LP64__) || defined(_LP64)
    // Names the 4 bytes that would otherwise be tail padding after OptionsFlags at offset 48.
    ULONG Reserved;
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
// The size follows the pointer width, so 64-bit code cannot step through a 32-bit caller's header
// array with its own sizeof.
static_assert(sizeof(KSSTREAM_HEADER) == (sizeof(void*) == 8 ? 56 : 48), "KSSTREAM_HEADER size");
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40, "KSSTREAM_HEADER.Data");

