/*
 * Writes and removes two linked registry entries: a class key whose InprocServer32 subkey holds
 * the module's path, and a driver key whose CLSID value names that class. Both entry points build
 * every name first and return an error code before touching the registry if that fails. The
 * helpers below open and close their own handles, so no handle passes between steps. An entry is
 * replaced by deleting its whole tree and building it again from the parent down, and once a step
 * has failed the driver key is not written.
 */
#include "Registration.h"

#include <objbase.h>
#include <string.h>
#include <wchar.h>

#include <new>

#include "AsioTrace.h"

namespace {

const DWORD kPathChars = 360;
const DWORD kClassIdChars = 100;
const WCHAR kAsioKeyPath[] = L"SOFTWARE\\ASIO";

// Joins a and "\" and b into out; FALSE when it does not fit.
BOOL JoinPath(LPWSTR out, size_t capacity, LPCWSTR a, LPCWSTR b)
{
    // The count leaves out the terminator and is negative when the text does not fit. "CLSID" and
    // a 38-character class id give 5 + 1 + 38 = 44.
    int n = swprintf(out, capacity, L"%ls\\%ls", a, b);
    return n > 0 && (size_t)n < capacity ? TRUE : FALSE;
}

// What both workers name: the own module's lower-cased path, the class id text, the class key
// below HKEY_CLASSES_ROOT and the driver key below HKEY_LOCAL_MACHINE.
struct RegistrationNames {
    WCHAR path[kPathChars];
    WCHAR classText[kClassIdChars];
    WCHAR classKey[kPathChars];
    WCHAR asioKey[kPathChars];
};

// The module must already be loaded in this process. GetModuleHandleW adds no reference, so there
// is nothing to release on any return.
int GetRegistrationNames(REFCLSID classId, LPCWSTR moduleFileName, LPCWSTR driverName, RegistrationNames* names)
{
    memset(names, 0, sizeof(*names));
    HMODULE module = GetModuleHandleW(moduleFileName);
    if (module == NULL) {
        return ASIO_REG_MODULE_NOT_FOUND;
    }
    DWORD n = GetModuleFileNameW(module, names->path, kPathChars);
    if (n == 0 || names->path[0] == L'\0') {
        return ASIO_REG_EMPTY_MODULE_PATH;
    }
    names->path[kPathChars - 1] = L'\0';
    // Lower-cased because RegisterAsioDriver compares this path with the stored one by wcscmp,
    // which is case-sensitive.
    CharLowerW(names->path);
    LPOLESTR text = NULL;
    if (FAILED(StringFromCLSID(classId, &text)) || text == NULL) {
        return ASIO_REG_CLSID_NOT_TEXT;
    }
    size_t length = wcslen(text);
    // 99 characters still fit with their terminator, 100 do not. The text is COM memory, so both
    // this return and the normal path free it.
    if (length >= kClassIdChars) {
        CoTaskMemFree(text);
        return ASIO_REG_CLSID_TOO_LONG;
    }
    wmemcpy(names->classText, text, length + 1);
    CoTaskMemFree(text);
    // The fixed part SOFTWARE\ASIO and its separator take 14 characters, which leaves at most 345
    // for the driver name in a buffer of 360.
    if (!JoinPath(names->classKey, kPathChars, L"CLSID", names->classText) ||
        !JoinPath(names->asioKey, kPathChars, kAsioKeyPath, driverName)) {
        return ASIO_REG_WRITE_FAILED;
    }
    return 0;
}

// The list owns key and closes it in the deletion pass. parent is borrowed, either from an earlier
// node or from DeleteRegTree's own parentKey, and name is relative to it, as RegDeleteKeyW
// expects.
struct KeyNode {
    HKEY parent;
    HKEY key;
    WCHAR name[kPathChars];
};

}  // namespace

int RegKeyExists(LPCWSTR path, HKEY root)
{
    if (path == NULL) {
        return -1;
    }
    HKEY key = NULL;
    // A key that exists but may not be opened also gives 0. Callers compare with 1, so that -1 is
    // not taken for a key that exists.
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) {
        return 0;
    }
    RegCloseKey(key);
    return 1;
}

int createRegPath(HKEY root, LPCWSTR path, LPCWSTR name)
{
    HKEY parent = NULL;
    // Opening the parent first makes a missing parent an error; RegCreateKeyW on the full path
    // would create the levels in between.
    if (RegOpenKeyW(root, path, &parent) != ERROR_SUCCESS) {
        return -1;
    }
    HKEY key = NULL;
    LSTATUS status = RegCreateKeyW(parent, name, &key);
    RegCloseKey(parent);
    if (status != ERROR_SUCCESS) {
        return -1;
    }
    RegCloseKey(key);
    return 0;
}

int SetRegString(LPCWSTR path, HKEY root, LPCWSTR text, LPCWSTR valueName)
{
    HKEY key = NULL;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) {
        return -1;
    }
    // A text of 4 characters is stored as 8 bytes, so a reader has to add the terminator, as
    // GetRegString does.
    DWORD bytes = (DWORD)(wcslen(text) * sizeof(WCHAR));
    LSTATUS status = RegSetValueExW(key, valueName, 0, REG_SZ, (const BYTE*)text, bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : -1;
}

int GetRegString(LPCWSTR path, HKEY root, LPCWSTR valueName, LPWSTR buffer, DWORD bufferBytes)
{
    if (buffer == NULL || bufferBytes < sizeof(WCHAR)) {
        return -1;
    }
    HKEY key = NULL;
    if (RegOpenKeyW(root, path, &key) != ERROR_SUCCESS) {
        return -1;
    }
    // One character is kept back for the terminator: stored texts need not carry one.
    DWORD capacity = bufferBytes / sizeof(WCHAR);
    // A buffer of 720 bytes gives a capacity of 360 and a limit of 718 bytes, so the terminator
    // lands at index 359 at the latest.
    DWORD bytes = (capacity - 1) * sizeof(WCHAR);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, valueName, NULL, &type, (LPBYTE)buffer, &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        // The query may already have filled the buffer with data of another type, so it is emptied
        // before the failure is reported.
        buffer[0] = L'\0';
        return -1;
    }
    buffer[bytes / sizeof(WCHAR)] = L'\0';
    return 0;
}

int DeleteRegTree(LPCWSTR parent, HKEY root, LPCWSTR name)
{
    HKEY parentKey = NULL;
    if (RegOpenKeyW(root, parent, &parentKey) != ERROR_SUCCESS) {
        return -1;
    }
    // Every key found is listed after its parent, so deleting the list backwards removes each
    // key after all of its subkeys.
    KeyNode* nodes = NULL;
    size_t count = 0;
    size_t capacity = 0;
    int result = -1;
    HKEY top = NULL;
    if (RegOpenKeyExW(parentKey, name, 0, KEY_ALL_ACCESS, &top) == ERROR_SUCCESS) {
        capacity = 16;
        nodes = new (std::nothrow) KeyNode[capacity];
        if (nodes == NULL) {
            RegCloseKey(top);
        } else {
            nodes[0].parent = parentKey;
            nodes[0].key = top;
            wcsncpy(nodes[0].name, name, kPathChars - 1);
            nodes[0].name[kPathChars - 1] = L'\0';
            count = 1;
            // count grows while the loop runs, which makes this a breadth-first walk without
            // recursion. A key K with subkeys A and B, where A holds A1, is listed as K, A, B, A1
            // and deleted as A1, B, A, K.
            for (size_t i = 0; i < count; ++i) {
                WCHAR child[kPathChars];
                // Nothing is deleted during the walk, so the enumeration indexes stay valid.
                for (DWORD index = 0; RegEnumKeyW(nodes[i].key, index, child, kPathChars) == ERROR_SUCCESS; ++index) {
                    HKEY sub = NULL;
                    if (RegOpenKeyExW(nodes[i].key, child, 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) {
                        // A subkey that cannot be opened stays off the list and so is not deleted.
                        // Its parent then still has a subkey, RegDeleteKeyW refuses it, and the
                        // result becomes -1.
                        continue;
                    }
                    if (count == capacity) {
                        KeyNode* grown = new (std::nothrow) KeyNode[capacity * 2];
                        if (grown == NULL) {
                            RegCloseKey(sub);
                            break;
                        }
                        // The open handles move with the bytes, so the old array is freed without
                        // closing them. Nodes are reached by index, never by a kept pointer,
                        // because this step moves them.
                        memcpy(grown, nodes, count * sizeof(KeyNode));
                        delete[] nodes;
                        nodes = grown;
                        capacity *= 2;
                    }
                    nodes[count].parent = nodes[i].key;
                    nodes[count].key = sub;
                    wcscpy(nodes[count].name, child);
                    ++count;
                }
            }
            // Each key's parent handle has a lower index, so it is still open when the key goes.
            result = 0;
            // The test comes before the decrement, so the unsigned index runs from count - 1 down
            // to 0 and stops without wrapping. A failed deletion does not end the loop, since the
            // remaining handles must still be closed.
            for (size_t i = count; i-- > 0;) {
                RegCloseKey(nodes[i].key);
                if (RegDeleteKeyW(nodes[i].parent, nodes[i].name) != ERROR_SUCCESS) {
                    result = -1;
                }
            }
            delete[] nodes;
        }
    }
    // The top node borrows this handle as its parent, so it is closed only after the deletion
    // pass.
    RegCloseKey(parentKey);
    return result;
}

int RegisterAsioDriver(REFCLSID classId, LPCWSTR moduleFileName, LPCWSTR driverName, LPCWSTR description,
                       LPCWSTR threadingModel)
{
    RegistrationNames names;
    int code = GetRegistrationNames(classId, moduleFileName, driverName, &names);
    if (code != 0) {
        return code;
    }
    BOOL failed = FALSE;
    const LPCWSTR path = names.path;
    const LPCWSTR classText = names.classText;
    const LPCWSTR classKey = names.classKey;
    const LPCWSTR asioKey = names.asioKey;
    WCHAR serverKey[kPathChars];
    JoinPath(serverKey, kPathChars, classKey, L"InprocServer32");

    BOOL registered = FALSE;
    if (RegKeyExists(classKey, HKEY_CLASSES_ROOT) == 1) {
        WCHAR stored[kPathChars] = {};
        if (GetRegString(serverKey, HKEY_CLASSES_ROOT, NULL, stored, sizeof(stored)) == 0) {
            CharLowerW(stored);
            // With an equal path the class entry is left as it is, including its ThreadingModel
            // value. A missing or unreadable path counts as different and leads to a full rebuild.
            registered = wcscmp(stored, path) == 0 ? TRUE : FALSE;
        }
        if (!registered && DeleteRegTree(L"CLSID", HKEY_CLASSES_ROOT, classText) != 0) {
            AsioTrace("the old class entry could not be removed\n");
            failed = TRUE;
        }
    }
    if (!registered && !failed) {
        // The order matters: SetRegString and createRegPath need their key or parent to exist, and
        // the chain stops at the first failure.
        if (createRegPath(HKEY_CLASSES_ROOT, L"CLSID", classText) != 0 ||
            SetRegString(classKey, HKEY_CLASSES_ROOT, driverName, NULL) != 0 ||
            createRegPath(HKEY_CLASSES_ROOT, classKey, L"InprocServer32") != 0 ||
            SetRegString(serverKey, HKEY_CLASSES_ROOT, path, NULL) != 0 ||
            SetRegString(serverKey, HKEY_CLASSES_ROOT, threadingModel, L"ThreadingModel") != 0) {
            AsioTrace("the class entry could not be written\n");
            failed = TRUE;
        }
    }

    if (RegKeyExists(kAsioKeyPath, HKEY_LOCAL_MACHINE) == 1) {
        // Unlike the class entry, an existing driver key is removed on every registration, so no
        // old values remain in it.
        if (RegKeyExists(asioKey, HKEY_LOCAL_MACHINE) == 1 &&
            DeleteRegTree(kAsioKeyPath, HKEY_LOCAL_MACHINE, driverName) != 0) {
            AsioTrace("the old driver key could not be removed\n");
            failed = TRUE;
        }
    } else if (createRegPath(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"ASIO") != 0) {
        AsioTrace("the ASIO key could not be created\n");
        failed = TRUE;
    }
    // failed also carries over from the class part, so no new driver key is written to point at a
    // class entry that could not be set up.
    if (!failed && (createRegPath(HKEY_LOCAL_MACHINE, kAsioKeyPath, driverName) != 0 ||
                    SetRegString(asioKey, HKEY_LOCAL_MACHINE, classText, L"CLSID") != 0 ||
                    SetRegString(asioKey, HKEY_LOCAL_MACHINE, description, L"Description") != 0)) {
        AsioTrace("the driver key could not be written\n");
        failed = TRUE;
    }
    return failed ? ASIO_REG_WRITE_FAILED : 0;
}

int UnregisterAsioDriver(REFCLSID classId, LPCWSTR moduleFileName, LPCWSTR driverName)
{
    RegistrationNames names;
    int code = GetRegistrationNames(classId, moduleFileName, driverName, &names);
    if (code != 0) {
        return code;
    }
    BOOL failed = FALSE;
    // DeleteRegTree returns -1 for a key that is not there, so existence is checked first and an
    // absent entry counts as removed. The driver key below is attempted even when this deletion
    // fails.
    if (RegKeyExists(names.classKey, HKEY_CLASSES_ROOT) == 1 &&
        DeleteRegTree(L"CLSID", HKEY_CLASSES_ROOT, names.classText) != 0) {
        failed = TRUE;
    }
    if (RegKeyExists(kAsioKeyPath, HKEY_LOCAL_MACHINE) == 1 && RegKeyExists(names.asioKey, HKEY_LOCAL_MACHINE) == 1 &&
        DeleteRegTree(kAsioKeyPath, HKEY_LOCAL_MACHINE, driverName) != 0) {
        failed = TRUE;
    }
    return failed ? ASIO_REG_WRITE_FAILED : 0;
}
