// Trace output of the kernel driver's adapter and streaming engine. Trace calls carry no
// behaviour: whether a level is printed only changes what reaches the debugger output.
//
// Levels: errors, warnings, power transitions, function entry/exit, verbose detail. Errors,
// warnings and power are on by default; function and verbose traces are switched on through
// DriverTraceFlags (a test or a person debugging sets it).
#pragma once

#include <wdm.h>

#define TRACE_FLAG_ERROR     0x00000001
#define TRACE_FLAG_WARNING   0x00000002
#define TRACE_FLAG_POWER     0x00000004
#define TRACE_FLAG_FUNCTION  0x00000008
#define TRACE_FLAG_VERBOSE   0x00000010
#define TRACE_FLAGS_DEFAULT  (TRACE_FLAG_ERROR | TRACE_FLAG_WARNING | TRACE_FLAG_POWER)

extern ULONG DriverTraceFlags;

#define TRACE_AT(flag, level, prefix, fmt, ...)                                             \
    do {                                                                                    \
        if (DriverTraceFlags & (flag))                                                      \
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, (level), "UsbAudio: " prefix fmt "\n", ##__VA_ARGS__); \
    } while (0)

#define TRACE_ERROR(fmt, ...)   TRACE_AT(TRACE_FLAG_ERROR, DPFLTR_ERROR_LEVEL, "error: ", fmt, ##__VA_ARGS__)
#define TRACE_WARNING(fmt, ...) TRACE_AT(TRACE_FLAG_WARNING, DPFLTR_WARNING_LEVEL, "warning: ", fmt, ##__VA_ARGS__)
#define TRACE_POWER(fmt, ...)   TRACE_AT(TRACE_FLAG_POWER, DPFLTR_INFO_LEVEL, "power: ", fmt, ##__VA_ARGS__)
#define TRACE_VERBOSE(fmt, ...) TRACE_AT(TRACE_FLAG_VERBOSE, DPFLTR_TRACE_LEVEL, "", fmt, ##__VA_ARGS__)
#define TRACE_ENTER()           TRACE_AT(TRACE_FLAG_FUNCTION, DPFLTR_TRACE_LEVEL, "", "%s enter", __func__)
#define TRACE_EXIT()            TRACE_AT(TRACE_FLAG_FUNCTION, DPFLTR_TRACE_LEVEL, "", "%s exit", __func__)
#define TRACE_EXIT_STATUS(status) \
    TRACE_AT(TRACE_FLAG_FUNCTION, DPFLTR_TRACE_LEVEL, "", "%s exit 0x%08x", __func__, (ULONG)(status))
