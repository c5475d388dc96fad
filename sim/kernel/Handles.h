// Handle values as kernel code sees them. A kernel handle lives in the system process's table
// and carries the top bit of its 32-bit value (sign-extended, as Windows kernel handles are), so
// it resolves the same in every process context and user mode cannot name it. Other handles are
// looked up in the calling process's table. Every platform routine that hands kernel code a
// handle (PsCreateSystemThread, ZwOpenKey, ZwCreateFile...) goes through here, so ZwClose and
// ObReferenceObjectByHandle work on all of them.
#pragma once

#include <cstdint>

#include "Object.h"

namespace sim {

// Inserts `obj` (a new reference) and returns the handle value, nullptr when the table is full.
void* InsertKernelHandle(Object* obj, uint32_t grantedAccess);
void* InsertProcessHandle(Object* obj, uint32_t grantedAccess, bool inheritable);

bool IsKernelHandle(const void* handle);

// A new reference to the object behind `handle` (the caller Releases), or nullptr. From user
// mode a kernel handle is refused. The pseudo handles of the current process (-1) and thread (-2)
// resolve too.
Object* ReferenceHandle(const void* handle, bool fromUserMode, uint32_t* grantedAccess);

// Closes a kernel handle or a handle of the calling process.
bool CloseHandle(const void* handle);

}  // namespace sim
