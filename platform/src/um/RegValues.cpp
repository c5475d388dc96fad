// Reading, writing and deleting registry values. Data are kept exactly as written: a text is
// returned with whatever terminator (or none) its writer stored.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "RegHandle.h"

using regapi::OpenedKey;
using regapi::ToWin32;

namespace {

// Values are far below 4 GB; the clamp keeps a DWORD size honest if one ever is not.
DWORD SizeOf(const sim::RegValue& v) {
    return v.data.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(v.data.size());
}

// Hands out data with the documented size rules: a NULL buffer asks for the size; a short buffer
// gets ERROR_MORE_DATA and the size needed, and is left alone.
LSTATUS CopyData(const sim::RegValue& v, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    DWORD size = SizeOf(v);
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    sim::RegValue value;
    const wchar_t* name = lpValueName != nullptr ? lpValueName : L"";
    sim::RegStatus st = sim::Registry::Instance().QueryValue(*key.key, name, &value);
    if (!st.Ok()) return ToWin32(st);
    if (lpType != nullptr) *lpType = value.type;
    return CopyData(value, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return ToWin32(sim::Registry::Instance().SetValue(*key.key, lpValueName != nullptr ? lpValueName : L"", dwType,
                                                      lpData, cbData));
}

LSTATUS WINAPI RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD cbData) {
    // cbData is ignored, as documented: the text is measured and stored with its terminator.
    if (dwType != REG_SZ || lpData == nullptr) return ERROR_INVALID_PARAMETER;
    HKEY target = hKey;
    bool opened = false;
    if (lpSubKey != nullptr && lpSubKey[0] != L'\0') {
        LSTATUS err = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                      &target, nullptr);
        if (err != ERROR_SUCCESS) return err;
        opened = true;
    }
    DWORD size = static_cast<DWORD>((std::wcslen(lpData) + 1) * sizeof(WCHAR));
    LSTATUS err = RegSetValueExW(target, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData), size);
    if (opened) RegCloseKey(target);
    return err;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return ToWin32(sim::Registry::Instance().DeleteValue(*key.key, lpValueName != nullptr ? lpValueName : L""));
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenedKey key;
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    if (!regapi::HasAccess(key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    sim::RegValue value;
    sim::RegStatus st = sim::Registry::Instance().EnumValue(*key.key, dwIndex, &value);
    if (!st.Ok()) return ToWin32(st);
    // The name needs room for its terminator; the count returned leaves it out.
    if (value.name.size() >= *lpcchValueName) return ERROR_MORE_DATA;
    std::wmemcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    if (lpType != nullptr) *lpType = value.type;
    return CopyData(value, lpData, lpcbData);
}
