/*
 * Resolves an HKEY to a registry key with the rights it carries, and enters opened keys in the
 * current process's handle table. ReferenceKey tries the predefined roots first and then the
 * table, while InsertKey goes the other way. GrantedAccess and ViewOf each take their own part of
 * one samDesired value: the rights to store with the handle, and the registry view to open in.
 */
#include "RegHandle.h"

#include "sim/kernel/Process.h"

namespace regapi {

namespace {

bool PredefinedRoot(HKEY hKey, sim::RegRoot* root) {
    if (hKey == HKEY_LOCAL_MACHINE) {
        *root = sim::RegRoot::Machine;
    } else if (hKey == HKEY_CURRENT_USER) {
        *root = sim::RegRoot::CurrentUser;
    } else if (hKey == HKEY_CLASSES_ROOT) {
        *root = sim::RegRoot::ClassesRoot;
    } else if (hKey == HKEY_USERS) {
        *root = sim::RegRoot::Users;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool IsPredefined(HKEY hKey) {
    sim::RegRoot root;
    return PredefinedRoot(hKey, &root);
}

LSTATUS ReferenceKey(HKEY hKey, OpenedKey* out) {
    sim::RegRoot root;
    if (PredefinedRoot(hKey, &root)) {
        out->key = sim::Registry::Instance().Root(root);
        out->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hKey);
    // Table handles are 32 bits wide. Without the range check the cast below would cut a larger
    // value down, and it could then match some other handle.
    if (value == 0 || value > 0xFFFFFFFFu) return ERROR_INVALID_HANDLE;
    uint32_t access = 0;
    sim::Object* object = sim::Process::Current().Handles().Reference(static_cast<uint32_t>(value), &access);
    if (object == nullptr) return ERROR_INVALID_HANDLE;
    // The table also holds objects that are not keys, such as events, so the type is checked
    // before use.
    auto* key = dynamic_cast<sim::RegistryKey*>(object);
    if (key == nullptr) {
        // The lookup's reference must be given back here, because no KeyRef is made on this path.
        object->Release();
        return ERROR_INVALID_HANDLE;
    }
    out->key = sim::KeyRef(key);
    out->access = access;
    return ERROR_SUCCESS;
}

DWORD GrantedAccess(REGSAM samDesired) {
    // Start from the specific rights alone. KEY_WOW64_64KEY | GENERIC_READ leaves 0 here and ends
    // as KEY_READ.
    DWORD access = samDesired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                  MAXIMUM_ALLOWED);
    if (samDesired & GENERIC_READ) access |= KEY_READ;
    if (samDesired & GENERIC_WRITE) access |= KEY_WRITE;
    if (samDesired & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (samDesired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

bool ViewOf(REGSAM samDesired, sim::RegView* view) {
    // The mask covers both view flags, so having both set matches no case and falls to the
    // default.
    switch (samDesired & KEY_WOW64_RES) {
    case 0: *view = sim::RegView::Default; return true;
    case KEY_WOW64_64KEY: *view = sim::RegView::Native64; return true;
    case KEY_WOW64_32KEY: *view = sim::RegView::Wow32; return true;
    default: return false;
    }
}

LSTATUS InsertKey(const sim::KeyRef& key, DWORD access, bool inheritable, PHKEY phkResult) {
    uint32_t handle = sim::Process::Current().Handles().Insert(key.get(), access, inheritable);
    // A handle of 0 means the insertion failed; *phkResult is then not written.
    if (handle == 0) return ERROR_NO_SYSTEM_RESOURCES;
    *phkResult = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(handle));
    return ERROR_SUCCESS;
}

}  // namespace regapi
