// How the Reg* routines turn an HKEY of the calling process into a registry key, and back.
// An HKEY is either one of the predefined values (HKEY_LOCAL_MACHINE...) or a handle in the
// calling simulated process's handle table whose object is a sim::RegistryKey.
#pragma once

#include <windows.h>

#include "sim/registry/Registry.h"

namespace regapi {

struct OpenedKey {
    sim::KeyRef key;
    DWORD access = 0;  // rights granted to the handle
};

// The predefined handles carry every right.
LSTATUS ReferenceKey(HKEY hKey, OpenedKey* out);
bool IsPredefined(HKEY hKey);

// The rights a handle opened with `samDesired` gets: generic rights mapped to key rights, the
// view flags removed.
DWORD GrantedAccess(REGSAM samDesired);
// The view a call asks for; both view flags at once is an error (false).
bool ViewOf(REGSAM samDesired, sim::RegView* view);

inline bool HasAccess(const OpenedKey& key, DWORD required) { return (key.access & required) == required; }

// Puts the key into the calling process's handle table.
LSTATUS InsertKey(const sim::KeyRef& key, DWORD access, bool inheritable, PHKEY phkResult);

inline LSTATUS ToWin32(sim::RegStatus status) { return static_cast<LSTATUS>(status.win32); }

}  // namespace regapi
