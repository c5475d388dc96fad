#include "StdReg.h"

#include <wchar.h>

namespace {

enum class KeyCreation { Failed, Created, Existed };

void DebugText(const WCHAR* format, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
    WCHAR text[160];
    swprintf(text, ARRAYSIZE(text), format, a, b, c);
    OutputDebugStringW(text);
}

LONG SetDefault(HKEY key, LONG id, const void* data, ULONG bytes)
{
    const StdRegRow* row = FindStdRegRow(id);
    if (row == NULL) {
        return ERROR_SUCCESS;  // a default without a row is skipped
    }
    return RegSetValueExW(key, row->name, 0, row->type, (const BYTE*)data, bytes);
}

// Creates the key and writes the defaults; a key that already exists is left exactly as it is.
KeyCreation CreateKeyWithDefaults()
{
    HKEY key = NULL;
    DWORD disposition = 0;
    LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, NULL, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, &disposition);
    if (result != ERROR_SUCCESS) {
        return KeyCreation::Failed;
    }
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return KeyCreation::Existed;
    }
    for (const StdRegTextDefault& def : StdRegTextDefaults) {
        if (SetDefault(key, def.id, def.text, sizeof(def.text)) != ERROR_SUCCESS) {
            RegCloseKey(key);
            return KeyCreation::Failed;
        }
    }
    for (const StdRegDwordDefault& def : StdRegDwordDefaults) {
        const StdRegRow* row = FindStdRegRow(def.id);
        ULONG bytes = row != NULL && row->size < sizeof(def.value) ? row->size : sizeof(def.value);
        if (SetDefault(key, def.id, &def.value, bytes) != ERROR_SUCCESS) {
            RegCloseKey(key);
            return KeyCreation::Failed;
        }
    }
    for (const StdRegByteDefault& def : StdRegByteDefaults) {
        if (SetDefault(key, def.id, &def.value, sizeof(def.value)) != ERROR_SUCCESS) {
            RegCloseKey(key);
            return KeyCreation::Failed;
        }
    }
    RegCloseKey(key);
    return KeyCreation::Created;
}

}  // namespace

const StdRegRow* FindStdRegRow(LONG id)
{
    // The all-zero row ends the table (row 0 itself is a text row, so it is never mistaken).
    for (const StdRegRow* row = StdRegTable; row->type != 0 || row->size != 0; ++row) {
        if (row->id == id) {
            return row;
        }
    }
    return NULL;
}

int ReadStdRegValue(LONG id, void* buffer, ULONG length)
{
    if (buffer == NULL) {
        OutputDebugStringW(L"  parameter error\n");
        return -1;
    }
    if (id < 0 || length == 0) {
        return -1;
    }

    HKEY key = NULL;
    LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (result == ERROR_FILE_NOT_FOUND) {
        // Another process may create the key between our open and our create; then the key is
        // simply there and the read goes on.
        if (CreateKeyWithDefaults() == KeyCreation::Failed) {
            return -3;
        }
        result = RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    }
    if (result != ERROR_SUCCESS) {
        DebugText(L"  RegOpenKeyEx failed. (%#lx)\n", (unsigned long)result);
        return -2;
    }

    const StdRegRow* row = FindStdRegRow(id);
    if (row == NULL) {
        RegCloseKey(key);
        return 0;
    }
    if (length < row->size) {
        DebugText(L"  tmpsize=%lu, StdRegTable[i].size=%lu\n", (unsigned long)length, (unsigned long)row->size);
        RegCloseKey(key);
        return -1;
    }

    // Text rows are read with the caller's whole buffer: a device instance id is longer than the
    // row's nominal size. Fixed-size rows must be stored with exactly their size; anything else
    // would leave the caller's bytes partly stale.
    bool text = row->type == REG_SZ;
    DWORD type = 0;
    DWORD bytes = text ? length : row->size;
    result = RegQueryValueExW(key, row->name, NULL, &type, (BYTE*)buffer, &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != row->type || (!text && bytes != row->size)) {
        DebugText(L"  result=%#lx, type=%#lx, StdRegTable[i].type=%#lx\n", (unsigned long)result,
                  (unsigned long)type, (unsigned long)row->type);
        return -4;
    }
    return 0;
}

int WriteStdRegValue(LONG id, const void* data, ULONG count)
{
    if (data == NULL) {
        OutputDebugStringW(L"  parameter error\n");
        return -1;
    }
    if (id < 0 || count == 0) {
        return -1;
    }
    HKEY key = NULL;
    LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_WRITE | KEY_WOW64_64KEY, &key);
    if (result != ERROR_SUCCESS) {
        DebugText(L"  RegOpenKeyEx failed. (%#lx)\n", (unsigned long)result);
        return -2;
    }
    const StdRegRow* row = FindStdRegRow(id);
    if (row == NULL) {
        RegCloseKey(key);
        return 0;
    }
    result = RegSetValueExW(key, row->name, 0, row->type, (const BYTE*)data, count);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? 0 : -5;
}

BOOL CreateStdRegKey()
{
    return CreateKeyWithDefaults() == KeyCreation::Created ? TRUE : FALSE;
}
