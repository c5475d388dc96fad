// Run-time binding of KsCreatePin: ksuser.dll is loaded from the system directory on first use
// and the bound entry point is kept for the life of the process.
#pragma once

#include <windows.h>
#include <ks.h>

// The module handle of ksuser.dll from the system directory, or NULL. Never looks anywhere else.
HMODULE LoadKsUserLibrary();

// KsCreatePin(filter, connect, GENERIC_READ | GENERIC_WRITE, pin). A Win32 error code: 0 on
// success, ERROR_FILE_NOT_FOUND when ksuser.dll or its export cannot be had, else KsCreatePin's.
DWORD DynKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, PHANDLE pin);
