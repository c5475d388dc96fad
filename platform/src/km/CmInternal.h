// What the kernel registry routines share: key handles over the machine's one registry and
// the Windows rule for filling a caller's information buffer.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include "sim/registry/Registry.h"

namespace cm {

// The counted string as text; false for a string whose byte length is odd or whose buffer is
// missing while the length is not zero.
bool TextOf(PCUNICODE_STRING s, std::wstring* out);

// The key behind a key handle, with the rights it was opened with. STATUS_INVALID_HANDLE for a
// bad handle, STATUS_OBJECT_TYPE_MISMATCH for a handle to something else, STATUS_ACCESS_DENIED
// when `needed` was not granted, STATUS_KEY_DELETED for a deleted key.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, sim::KeyRef* key);

// A handle for an opened key: a kernel handle with OBJ_KERNEL_HANDLE or in the system process,
// else one of the calling process.
NTSTATUS InsertKey(const sim::KeyRef& key, ACCESS_MASK access, ULONG attributes, PHANDLE handle);

// Opens (create == false) or creates an absolute path, for the Rtl routines and the PnP ones.
NTSTATUS OpenAbsolute(const std::wstring& path, bool create, sim::KeyRef* key);

// Copies a built record into the caller's buffer: shorter than `fixedBytes` gives
// STATUS_BUFFER_TOO_SMALL and nothing is written; shorter than the record gives
// STATUS_BUFFER_OVERFLOW with the first min(length, copyableBytes) bytes written. The record's
// size goes to *resultLength either way.
NTSTATUS FillBuffer(const std::vector<UCHAR>& record, size_t fixedBytes, size_t copyableBytes, PVOID buffer,
                    ULONG length, PULONG resultLength);

// The system time (100 ns since 1601) of a registry time stamp (machine time).
LONGLONG SystemTimeOf(uint64_t machineTime);

// The name ZwQueryKey gives for a key: its native path with the root components upper-cased
// ("\REGISTRY\MACHINE\SYSTEM\...").
std::wstring KernelName(const sim::RegistryKey& key);

}  // namespace cm
