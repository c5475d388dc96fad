/*
 * Picks pool and mapping attributes to suit the running system, and supplies bounded copies and a
 * hex dump of audio bytes. SelectAllocationSettings fills three globals that allocating code reads
 * afterwards; until it has run they hold the executable, pre-Windows 8 values. The copies and the
 * dump return nothing and report only through traces, so a caller cannot tell from the call that a
 * copy was refused.
 */
#include "common/KernelHelpers.h"

#include "common/Trace.h"

POOL_TYPE DriverPoolType = NonPagedPool;
ULONG LookasideFlags = 0;
ULONG MdlMappingPriority = NormalPagePriority;
ULONG gDumpCapture = 0;
ULONG DriverTraceFlags = TRACE_FLAGS_DEFAULT;

namespace {

constexpr ULONG kNxMappingPriority = NormalPagePriority | MdlMappingNoExecute;   // 0x40000010

// Text that no longer fits is cut, the two digits go in together or not at all, and the line stays
// terminated because one byte is kept free for the zero.
void AppendHex(char* line, ULONG* used, ULONG size, UCHAR value, const char* before, const char* after) {
    static const char kDigits[] = "0123456789abcdef";
    for (const char* p = before; *p != '\0' && *used + 1 < size; ++p) line[(*used)++] = *p;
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
    // Looked up at run time because a static import would keep the driver from loading on a kernel
    // without this export.
    auto isAvailable = (PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)MmGetSystemRoutineAddress(&name);
    if (isAvailable != NULL) return isAvailable(ntddi);
    ULONG runningMajor = 0;
    ULONG runningMinor = 0;
    PsGetVersion(&runningMajor, &runningMinor, NULL, NULL);
    // The minor number counts only when the majors are equal: against 6.2, version 6.1 fails while
    // 10.0 passes.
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

VOID SafeCopyMemory(PVOID dst, ULONG dstLength, const VOID* src, ULONG srcLength) {
    if (srcLength > dstLength) {
        TRACE_ERROR("SafeCopyMemory: %u bytes do not fit in %u", srcLength, dstLength);
        return;
    }
    // Tested before the pointers, so an empty copy with NULL buffers passes without an error
    // trace.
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
    ULONG rest = length % 16;
    if (rest == 0) return;
    // At most 15 bytes are left over, each taking five characters such as "0x1f,", so 75
    // characters and the terminator fit.
    char text[96];
    ULONG used = 0;
    text[0] = '\0';
    for (ULONG i = 0; i < rest; ++i) AppendHex(text, &used, sizeof(text), data[full * 16 + i], "0x", ",");
    TRACE_VERBOSE("%s", text);
}
