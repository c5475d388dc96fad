// Path helpers of the user-mode stand-in (shlwapi).
#pragma once

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

// pszPath is a buffer of MAX_PATH characters.
BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
LPCWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);

#ifdef __cplusplus
}
#endif
