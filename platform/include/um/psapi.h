// Process status routines of the stand-in (what a program gets from <psapi.h>).
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// The image file of the process in device form ("\Device\HarddiskVolume3\Program Files\...");
// the handle needs PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION. The length
// copied, without the terminator; 0 on failure (ERROR_INSUFFICIENT_BUFFER when it does not fit).
DWORD WINAPI GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize);

#ifdef __cplusplus
}
#endif
