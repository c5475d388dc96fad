// Opening, creating, closing and deleting registry keys.
#include <windows.h>

#include "RegHandle.h"
#include "sim/kernel/Process.h"

using regapi::OpenedKey;
using regapi::ToWin32;

namespace {

// The options RegCreateKeyExW accepts; links are not part of the simulated registry.
constexpr DWORD kCreateOptions = REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;

}  // namespace

// Opens the subkey below hKey and returns a new, non-inheritable handle. Once phkResult is known
// to be valid it is cleared, so later failures leave a null handle there.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    sim::RegView view;
    if ((ulOptions & ~REG_OPTION_OPEN_LINK) != 0 || !regapi::ViewOf(samDesired, &view)) return ERROR_INVALID_PARAMETER;
    OpenedKey base;
    LSTATUS err = regapi::ReferenceKey(hKey, &base);
    if (err != ERROR_SUCCESS) return err;
    sim::KeyRef key;
    // A null subkey is passed on as an empty path, so the registry receives a valid string.
    const wchar_t* sub = lpSubKey != nullptr ? lpSubKey : L"";
    sim::RegStatus st = sim::Registry::Instance().Open(base.key.get(), sub, view, &key);
    if (!st.Ok()) return ToWin32(st);
    // The new handle's rights come from samDesired alone; those of hKey are not consulted when
    // opening.
    return regapi::InsertKey(key, regapi::GrantedAccess(samDesired), false, phkResult);
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    if (lpSubKey == nullptr || lpSubKey[0] == L'\0') {
        // Documented: the same handle comes back, not a new one.
        OpenedKey base;
        // The lookup only proves that hKey is a live registry key, so a stale handle gives an
        // error and is not echoed back. The reference is dropped when base goes out of scope.
        LSTATUS err = regapi::ReferenceKey(hKey, &base);
        if (err != ERROR_SUCCESS) return err;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    // GrantedAccess turns MAXIMUM_ALLOWED into KEY_ALL_ACCESS, so the handle carries full key
    // rights.
    return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

// Tries to open the key first and creates it only when it is not found. Both paths then share the
// same handle insertion, and the disposition tells the caller which one was taken.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    sim::RegView view;
    if ((dwOptions & ~kCreateOptions) != 0 || !regapi::ViewOf(samDesired, &view)) return ERROR_INVALID_PARAMETER;
    OpenedKey base;
    LSTATUS err = regapi::ReferenceKey(hKey, &base);
    if (err != ERROR_SUCCESS) return err;

    sim::Registry& registry = sim::Registry::Instance();
    sim::KeyRef key;
    // This start value stands when the open succeeds, since only Create is given the variable to
    // change.
    sim::RegDisposition disposition = sim::RegDisposition::OpenedExisting;
    // An existing key is returned as it is: REG_OPTION_VOLATILE is looked at only on the creation
    // path below.
    sim::RegStatus st = registry.Open(base.key.get(), lpSubKey, view, &key);
    // Other failures of Open do not lead to a creation; they reach the status check below and are
    // returned.
    if (st == sim::regstatus::NotFound) {
        // Only adding a key needs the parent's create right; opening an existing one does not.
        if (!regapi::HasAccess(base, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        sim::Registry::CreateOptions options;
        options.isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
        st = registry.Create(base.key.get(), lpSubKey, view, options, &key, &disposition);
    }
    if (!st.Ok()) return ToWin32(st);

    bool inherit = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
    err = regapi::InsertKey(key, regapi::GrantedAccess(samDesired), inherit, phkResult);
    if (err != ERROR_SUCCESS) return err;
    // The disposition is optional and is written only once the caller has a handle.
    if (lpdwDisposition != nullptr) {
        bool created = disposition == sim::RegDisposition::CreatedNew;
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

// Null or empty lpSubKey gives back hKey itself, after a check that it is valid. The caller then
// holds one handle under two names, so closing the result closes hKey too, unless it is
// predefined.
LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    if (lpSubKey == nullptr || lpSubKey[0] == L'\0') {
        OpenedKey base;
        LSTATUS err = regapi::ReferenceKey(hKey, &base);
        if (err != ERROR_SUCCESS) return err;
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr, phkResult,
                           nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    // The predefined keys stay usable: closing one does nothing.
    if (regapi::IsPredefined(hKey)) return ERROR_SUCCESS;
    OpenedKey key;
    // Looking the handle up as a key first keeps this routine from closing a handle of another
    // kind, such as an event, which gets ERROR_INVALID_HANDLE.
    LSTATUS err = regapi::ReferenceKey(hKey, &key);
    if (err != ERROR_SUCCESS) return err;
    // Drop the reference taken by the lookup, so this call does not keep the key alive while its
    // handle is being closed.
    key.key.Reset();
    // The cast loses nothing, as ReferenceKey has already refused values above 32 bits.
    uint32_t handle = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(hKey));
    return sim::Process::Current().Handles().Close(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Every write reaches the one in-memory tree at once; persistence is the tool's Save.
LSTATUS WINAPI RegFlushKey(HKEY hKey) {
    OpenedKey key;
    // Only the handle is checked: success means that hKey names a key.
    return regapi::ReferenceKey(hKey, &key);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    OpenedKey base;
    LSTATUS err = regapi::ReferenceKey(hKey, &base);
    if (err != ERROR_SUCCESS) return err;
    // The rights of hKey do not matter; the subkey is reached in the caller's own view.
    sim::KeyRef key;
    sim::RegStatus st = sim::Registry::Instance().Open(base.key.get(), lpSubKey, sim::RegView::Default, &key);
    // A failed open skips the deletion, and its status is what the caller receives.
    if (st.Ok()) st = sim::Registry::Instance().DeleteKey(*key);
    return ToWin32(st);
}
