// Registry routines of the user-mode stand-in (what advapi32 gives a program).
// Sizes are in bytes and name lengths in characters, as on Windows; the functions return a
// Win32 error code and leave GetLastError alone.
#pragma once

#include "../shared/_tessivo_base.h"
#include "winerror.h"
#include "_win_base.h"

// Declares the registry interface: handle types, root keys, access masks, value types and the
// routines that work on them. A caller starts from a predefined root, opens or creates a subkey
// with the rights it needs, reads, writes or enumerates through the returned handle, and ends with
// RegCloseKey. Results come back as the return value, so callers test it against ERROR_SUCCESS.
typedef struct HKEY__* HKEY;  // as in the base header
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

// ---- Predefined keys -------------------------------------------------------------------------
#define HKEY_CLASSES_ROOT          ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The LONG step makes the value negative, so widening to ULONG_PTR sign-extends it: on a 64-bit
// build this root is 0xFFFFFFFF80000001. Compare against the macro, not the 32-bit number.
#define HKEY_CURRENT_USER          ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE         ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS                 ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// ---- Access rights -------------------------------------------------------------------------
#define KEY_QUERY_VALUE            0x0001u
#define KEY_SET_VALUE              0x0002u
#define KEY_CREATE_SUB_KEY         0x0004u
#define KEY_ENUMERATE_SUB_KEYS     0x0008u
#define KEY_NOTIFY                 0x0010u
#define KEY_CREATE_LINK            0x0020u
#define KEY_WOW64_64KEY            0x0100u
#define KEY_WOW64_32KEY            0x0200u
// Mask of both view bits, 0x0100 | 0x0200.
#define KEY_WOW64_RES              0x0300u
// (STANDARD_RIGHTS_READ | QUERY_VALUE | ENUMERATE_SUB_KEYS | NOTIFY) & ~SYNCHRONIZE
#define KEY_READ                   0x00020019u
#define KEY_EXECUTE                KEY_READ
// (STANDARD_RIGHTS_WRITE | SET_VALUE | CREATE_SUB_KEY) & ~SYNCHRONIZE
#define KEY_WRITE                  0x00020006u
// (STANDARD_RIGHTS_ALL | every key right above up to CREATE_LINK) & ~SYNCHRONIZE
#define KEY_ALL_ACCESS             0x000F003Fu

// ---- Value types -------------------------------------------------------------------------------
#define REG_NONE                   0u
// Sizes of string data are in bytes and include the terminator: L"ab" with 2-byte characters is 6.
#define REG_SZ                     1u
#define REG_EXPAND_SZ              2u
#define REG_BINARY                 3u
#define REG_DWORD                  4u
#define REG_DWORD_LITTLE_ENDIAN    4u
#define REG_DWORD_BIG_ENDIAN       5u
#define REG_LINK                   6u
// A sequence of terminated strings closed by one more terminator.
#define REG_MULTI_SZ               7u
#define REG_RESOURCE_LIST          8u
#define REG_QWORD                  11u
#define REG_QWORD_LITTLE_ENDIAN    11u

// ---- Key options and dispositions ------------------------------------------------------------
#define REG_OPTION_RESERVED        0x00000000u
// Has the value 0, so it cannot be tested as a bit; a key is non-volatile when REG_OPTION_VOLATILE
// is clear.
#define REG_OPTION_NON_VOLATILE    0x00000000u
#define REG_OPTION_VOLATILE        0x00000001u
#define REG_OPTION_CREATE_LINK     0x00000002u
#define REG_OPTION_BACKUP_RESTORE  0x00000004u
#define REG_OPTION_OPEN_LINK       0x00000008u

// Stored through lpdwDisposition, this tells a caller of RegCreateKeyExW whether the key still
// needs its initial values.
#define REG_CREATED_NEW_KEY        0x00000001u
#define REG_OPENED_EXISTING_KEY    0x00000002u

// ---- Change notification ---------------------------------------------------------------------
#define REG_NOTIFY_CHANGE_NAME        0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES  0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET    0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY    0x00000008u
#define REG_NOTIFY_THREAD_AGNOSTIC    0x10000000u
// The four change filters (0xF) together with REG_NOTIFY_THREAD_AGNOSTIC.
#define REG_LEGAL_CHANGE_FILTER       0x1000000Fu

// ---- Routines ----------------------------------------------------------------------------------
LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
LSTATUS WINAPI RegFlushKey(HKEY hKey);
// Removes a key by name and does not close handles. A key that still has subkeys is not deleted.
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// lpcbData holds the buffer size on entry and the data size on return. With a NULL lpData only the
// size is reported; a buffer that is too small gives ERROR_MORE_DATA. String data may have been
// stored without a terminator, so check before using it as text.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData);
// Sets the default value of lpSubKey (created when missing) to the REG_SZ text lpData.
LSTATUS WINAPI RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD cbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
// Call with dwIndex 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. lpcchName includes the terminator
// on entry but not on return, so it must be reset before each call. Deleting keys during the walk
// shifts the indexes.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// Mixes units: lpcchValueName counts characters while lpcbData counts bytes.
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Reports a single change; call it again to keep watching. With fAsynchronous TRUE it returns at
// once and hEvent is signaled later.
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous);
