// Listing the subkeys of a key.
#include <windows.h>

#include <cwchar>

#include "RegHandle.h"

using regapi::OpenedKey;
using regapi::ToWin32;

// A caller lists the subkeys by raising dwIndex until an error comes back. The output parameters
// are written only after every check has passed, so a failed call leaves them as they were.
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::wstring name;
    uint64_t lastWrite = 0;
    sim::RegStatus st = sim::Registry::Instance().EnumKey(*key.key, dwIndex, &name, &lastWrite);
    if (!st.Ok()) return ToWin32(st);
    // The buffer must hold the terminator too; the count returned leaves it out.
    if (name.size() >= *lpcchName) return ERROR_MORE_DATA;
    // A four-letter name needs *lpcchName to be at least 5; five characters are copied and 4 is
    // reported back.
    std::wmemcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    // Keys of the simulated registry have no class.
    if (lpcchClass != nullptr) {
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = L'\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) {
        // FILETIME holds the 64-bit time as two halves, low half first.
        lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(lastWrite);
        lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(lastWrite >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // RegEnumKeyExW writes the name length back through its pointer, so it gets a local copy; this
    // caller sees only the terminated text.
    DWORD count = cchName;
    return RegEnumKeyExW(hKey, dwIndex, lpName, &count, nullptr, nullptr, nullptr, nullptr);
}
