// Driver-wide allocation settings and the small helpers every part of the kernel driver uses:
// the OS-version check, bounded copies, the audio byte dump.
#pragma once

#include <wdm.h>

#include "common/PoolTag.h"

// Allocation settings: non-executable pool, lookaside lists and mappings from Windows 8 on.
// Chosen by SelectAllocationSettings at every device start, before anything is allocated.
extern POOL_TYPE DriverPoolType;    // NonPagedPool, or NonPagedPoolNx from Windows 8 on
extern ULONG LookasideFlags;        // 0, or POOL_NX_ALLOCATION from Windows 8 on
extern ULONG MdlMappingPriority;    // NormalPagePriority, with MdlMappingNoExecute from Windows 8 on

// Asks the running system whether it is Windows 8 or later and sets the three settings from it.
// Returns TRUE when the non-executable settings were chosen.
BOOLEAN SelectAllocationSettings(VOID);

// Whether the running system is at least the version `ntddi` (an NTDDI_ value) names, asked of
// RtlIsNtDdiVersionAvailable where the system exports it. Systems before Vista lack that
// routine; there `major`.`minor` (the same version's numbers) is compared with PsGetVersion's.
BOOLEAN IsOsVersionAtLeast(ULONG ntddi, ULONG major, ULONG minor);

// The trace dump switch (device value "gDumpCapture"; 0 after driver load).
extern ULONG gDumpCapture;
#define DUMP_CAPTURE_CLIENT_BYTES   0x00000001   // captured bytes copied into the cyclic buffer
#define DUMP_CAPTURE_TRANSFER_DATA  0x00000002   // data of each completed capture transfer
#define DUMP_RENDER_CLIENT_BYTES    0xFFFFFFFF   // render bytes taken from the cyclic buffer
#define DUMP_RENDER_TRANSFER_DATA   0xFFFFFFFE   // data of each render transfer before it is sent

// Copies srcLength bytes unless they do not fit in dstLength (then nothing, and an error trace).
VOID SafeCopyMemory(PVOID dst, ULONG dstLength, const VOID* src, ULONG srcLength);
// The same, for overlapping areas.
VOID SafeMoveMemory(PVOID dst, ULONG dstLength, const VOID* src, ULONG srcLength);

// Verbose trace of audio bytes, 16 per line.
VOID DumpAudioBytes(const UCHAR* data, ULONG length);
