// System queries of the user-mode stand-in: the version (sysinfoapi.h) and a device's power
// state (winbase.h).
#pragma once

#include "_win_base.h"

#define VER_PLATFORM_WIN32s        0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT      2

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

#ifdef __cplusplus
extern "C" {
#endif

// As for a program without a compatibility manifest: from Windows 8.1 on it reports 6.2.
// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOW).
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// *pfOn = TRUE while the device behind the file handle is in D0 (working), FALSE in a
// low-power state. FALSE with ERROR_INVALID_HANDLE for a handle that is not an open device.
BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn);

#ifdef __cplusplus
}
#endif
