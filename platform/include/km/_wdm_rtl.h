// Time, OS version queries, routine lookup by name, debugger output and assertions.
#pragma once

#include "../shared/_tessivo_base.h"
#include "_wdm_ntdef.h"

// Performance counter: counts at the returned frequency (10 MHz) and follows the machine clock.
NTKERNELAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// System time in 100 ns units since 1601-01-01 (machine time added to a fixed boot date).
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Clock tick: 156250 (15.625 ms) in 100 ns units.
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER CurrentCount);

// NTDDI version values: major, minor, service pack (or Windows 10 release) in one ULONG.
#define NTDDI_WIN2K          0x05000000
#define NTDDI_WINXP          0x05010000
#define NTDDI_WINXPSP1       0x05010100
#define NTDDI_WINXPSP2       0x05010200
#define NTDDI_WINXPSP3       0x05010300
#define NTDDI_WS03           0x05020000
#define NTDDI_VISTA          0x06000000
#define NTDDI_VISTASP1       0x06000100
#define NTDDI_WIN7           0x06010000
#define NTDDI_WIN8           0x06020000
#define NTDDI_WINBLUE        0x06030000
#define NTDDI_WINTHRESHOLD   0x0A000000
#define NTDDI_WIN10          0x0A000000
#define NTDDI_WIN10_TH2      0x0A000001
#define NTDDI_WIN10_RS1      0x0A000002
#define NTDDI_WIN10_RS2      0x0A000003
#define NTDDI_WIN10_RS3      0x0A000004
#define NTDDI_WIN10_RS4      0x0A000005
#define NTDDI_WIN10_RS5      0x0A000006
#define NTDDI_WIN10_19H1     0x0A000007

#define _WIN32_WINNT_WIN2K    0x0500
#define _WIN32_WINNT_WINXP    0x0501
#define _WIN32_WINNT_WS03     0x0502
#define _WIN32_WINNT_VISTA    0x0600
#define _WIN32_WINNT_WIN7     0x0601
#define _WIN32_WINNT_WIN8     0x0602
#define _WIN32_WINNT_WINBLUE  0x0603
#define _WIN32_WINNT_WIN10    0x0A00

// The stand-in is built like a driver for the newest target; what the running system offers
// is asked at run time (RtlIsNtDdiVersionAvailable, MmGetSystemRoutineAddress).
#ifndef NTDDI_VERSION
#define NTDDI_VERSION NTDDI_WIN10
#endif

// TRUE when the running system's version is at least Version. Not exported on Windows XP:
// code that must run there looks it up with MmGetSystemRoutineAddress.
NTKERNELAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);
typedef BOOLEAN (NTAPI *PFN_RTL_IS_NTDDI_VERSION_AVAILABLE)(ULONG Version);

// Any argument may be NULL. Returns whether the system is a checked build (never here).
NTKERNELAPI BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                       PUNICODE_STRING CSDVersion);

typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2

// dwOSVersionInfoSize must be sizeof(RTL_OSVERSIONINFOW), else STATUS_INVALID_PARAMETER.
NTSYSAPI NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

// The address of an exported kernel routine by name, NULL when the running system lacks it.
NTKERNELAPI PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// Debugger output. Every line reaches the machine's trace sink under the source "DbgPrint".
#define DPFLTR_ERROR_LEVEL      0
#define DPFLTR_WARNING_LEVEL    1
#define DPFLTR_TRACE_LEVEL      2
#define DPFLTR_INFO_LEVEL       3
#define DPFLTR_MASK             0x80000000

#define DPFLTR_IHVDRIVER_ID     77
#define DPFLTR_IHVVIDEO_ID      78
#define DPFLTR_IHVAUDIO_ID      79
#define DPFLTR_IHVNETWORK_ID    80
#define DPFLTR_IHVSTREAMING_ID  81
#define DPFLTR_IHVBUS_ID        82
#define DPFLTR_DEFAULT_ID       101

NTSYSAPI ULONG __cdecl DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
NTSYSAPI ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
    __attribute__((format(printf, 3, 4)));
// A breakpoint in driver code stops the machine like an assertion failure.
NTSYSAPI VOID NTAPI DbgBreakPoint(VOID);

#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#define KdBreakPoint() DbgBreakPoint()

// Assertions are on, as in a checked build: a failure stops the machine with the expression.
NTSYSAPI VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message);
#ifndef ASSERT
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#endif
#ifndef ASSERTMSG
#define ASSERTMSG(msg, exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#endif
#ifndef NT_ASSERT
#define NT_ASSERT(exp) ASSERT(exp)
#endif
