/*
 * Chooses the memory settings from the running Windows version and supplies helpers for property
 * requests, bounded copies and hex traces. SelectAllocationSettings asks IsOsVersionAtLeast and
 * writes three globals together; until it runs they hold the executable-pool values set below, so
 * an allocation made earlier uses those. The two property functions answer through both the
 * returned status and request->ValueSize, so a caller must read the size back. The copy helpers
 * return no status: a refused copy shows only in the trace.
 */
#include "adapter/KernelHelpers.h"

#include "adapter/Trace.h"

POOL_TYPE DriverPoolType = NonPagedPool;
ULONG LookasideFlags = 0;
ULONG MdlMappingPriority = NormalPagePriority;
ULONG gDumpCapture = 0;
ULONG DriverTraceFlags = TRACE_FLAGS_DEFAULT;

namespace {

constexpr ULONG kNxMappingPriority = NormalPagePriority | MdlMappingNoExecute;   // 0x40000010

// `used` counts the characters written so far without the terminator, and the line is terminated
// again after each call. Text that does not fit is cut.
void AppendHex(char* line, ULONG* used, ULONG size, UCHAR value, const char* before, const char* after) {
    static const char kDigits[] = "0123456789abcdef";
    for (const char* p = before; *p != '\0' && *used + 1 < size; ++p) line[(*used)++] = *p;
    // The two digits go in as a pair or not at all, so a full line cannot end in half a byte
    // value.
    if (*used + 2 < size) {
        line[(*used)++] = kDigits[value >> 4];
        line[(*used)++] = kDigits[value & 0xF];
    }
    for (const char* p = after; *p != '\0' && *used + 1 < size; ++p) line[(*used)++] = *p;
    line[*used] = '\0';
}

}  // namespace

BOOLEAN IsOsVersionAtLeast(ULONG ntddi, ULONG major, ULONG minor) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"RtlIsNtDdiVersionAvailable");
    auto isAvailable = (PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)MmGetSystemRoutineAddress(&name);
    if (isAvailable != NULL) return isAvailable(ntddi);
    ULONG runningMajor = 0;
    ULONG runningMinor = 0;
    PsGetVersion(&runningMajor, &runningMinor, NULL, NULL);
    // A higher major version is enough whatever the minor: against 6.2, version 10.0 passes, and
    // 6.1 fails on the minor.
    return (runningMajor > major || (runningMajor == major && runningMinor >= minor)) ? TRUE : FALSE;
}

BOOLEAN SelectAllocationSettings(VOID) {
    if (IsOsVersionAtLeast(NTDDI_WIN8, 6, 2)) {
        LookasideFlags = POOL_NX_ALLOCATION;
        DriverPoolType = NonPagedPoolNx;
        MdlMappingPriority = kNxMappingPriority;
        TRACE_VERBOSE("Windows 8 or later: non-executable pool and mappings");
        return TRUE;
    }
    LookasideFlags = 0;
    DriverPoolType = NonPagedPool;
    MdlMappingPriority = NormalPagePriority;
    TRACE_VERBOSE("before Windows 8: executable pool and mappings");
    return FALSE;
}

NTSTATUS PropertyHandlerBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG propertyType) {
    if (request == NULL) return STATUS_INVALID_PARAMETER;
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->Value == NULL) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        // The value buffer need not be aligned: copy rather than store through a ULONG pointer.
        RtlCopyMemory(request->Value, &accessFlags, sizeof(ULONG));
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.AccessFlags = accessFlags;
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    // Without a type the set keeps the zeros written above, so the reply carries no type
    // information.
    if (propertyType != PROPERTY_TYPE_NONE) {
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = propertyType;
    }
    description.PropTypeSet.Flags = 0;
    description.MembersListCount = 0;
    description.Reserved = 0;
    RtlCopyMemory(request->Value, &description, sizeof(description));
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG minInstanceSize) {
    if (request == NULL) return STATUS_INVALID_PARAMETER;
    if (valueSize == 0) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // The size query is answered before the instance is looked at, so it works without one.
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    // An instance that is claimed but absent is as short as a missing one.
    bool instanceShort = request->InstanceSize < minInstanceSize || (minInstanceSize != 0 && request->Instance == NULL);
    if (request->ValueSize < valueSize || instanceShort) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A short value has returned by now, so what fails here is a value larger than valueSize or a
    // NULL value pointer.
    if (request->ValueSize == valueSize && request->Value != NULL) return STATUS_SUCCESS;
    request->ValueSize = 0;
    return STATUS_UNSUCCESSFUL;
}

VOID SafeCopyMemory(PVOID dst, ULONG dstLength, const VOID* src, ULONG srcLength) {
    // Refused as a whole, not cut to fit: dst keeps its old content.
    if (srcLength > dstLength) {
        TRACE_ERROR("SafeCopyMemory: %u bytes do not fit in %u", srcLength, dstLength);
        return;
    }
    // Tested before the pointers, so an empty copy with NULL buffers is no error.
    if (srcLength == 0) return;
    if (dst == NULL || src == NULL) {
        TRACE_ERROR("SafeCopyMemory: %u bytes with a NULL buffer", srcLength);
        return;
    }
    RtlCopyMemory(dst, src, srcLength);
}

VOID SafeMoveMemory(PVOID dst, ULONG dstLength, const VOID* src, ULONG srcLength) {
    if (srcLength > dstLength) {
        TRACE_ERROR("SafeMoveMemory: %u bytes do not fit in %u", srcLength, dstLength);
        return;
    }
    if (srcLength == 0) return;
    if (dst == NULL || src == NULL) {
        TRACE_ERROR("SafeMoveMemory: %u bytes with a NULL buffer", srcLength);
        return;
    }
    RtlMoveMemory(dst, src, srcLength);
}

VOID DumpAudioBytes(const UCHAR* data, ULONG length) {
    if (data == NULL || !(DriverTraceFlags & TRACE_FLAG_VERBOSE)) return;
    ULONG full = length / 16;
    for (ULONG line = 0; line < full; ++line) {
        const UCHAR* b = data + line * 16;
        TRACE_VERBOSE("%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", b[0], b[1],
                      b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
    // The remainder goes on one line of its own: 37 bytes give two full lines and 5 bytes starting
    // at offset 32.
    ULONG rest = length % 16;
    if (rest == 0) return;
    // At most 15 bytes remain, each taking five characters ("0x1f,"): 75 and the terminator fit in
    // 96.
    char text[96];
    ULONG used = 0;
    text[0] = '\0';
    for (ULONG i = 0; i < rest; ++i) AppendHex(text, &used, sizeof(text), data[full * 16 + i], "0x", ",");
    TRACE_VERBOSE("%s", text);
}
