// The registry entries that make the driver findable: the COM class under
// HKEY_CLASSES_ROOT\CLSID and the ASIO driver key under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO. Written
// in the registry view of the process that loads the module.
#pragma once

#include <windows.h>

// Results of the workers besides 0.
#define ASIO_REG_MODULE_NOT_FOUND (-101)
#define ASIO_REG_EMPTY_MODULE_PATH (-102)
#define ASIO_REG_CLSID_NOT_TEXT (-103)
#define ASIO_REG_CLSID_TOO_LONG (-104)
// A key or value of the entries could not be written or removed.
#define ASIO_REG_WRITE_FAILED (-105)

int RegisterAsioDriver(REFCLSID classId, LPCWSTR moduleFileName, LPCWSTR driverName, LPCWSTR description,
                       LPCWSTR threadingModel);
int UnregisterAsioDriver(REFCLSID classId, LPCWSTR moduleFileName, LPCWSTR driverName);

// 1 when root\path opens, 0 when not, -1 for a NULL path.
int RegKeyExists(LPCWSTR path, HKEY root);
// 0 when path\name exists or was created below the existing path, else -1.
int createRegPath(HKEY root, LPCWSTR path, LPCWSTR name);
// REG_SZ without the terminator in its stored length; name NULL for the default value.
int SetRegString(LPCWSTR path, HKEY root, LPCWSTR text, LPCWSTR valueName);
// The REG_SZ text, terminated within the buffer; -1 when missing, of another type or too long.
int GetRegString(LPCWSTR path, HKEY root, LPCWSTR valueName, LPWSTR buffer, DWORD bufferBytes);
// Deletes parent\name with every subkey, deepest first; 0 when deleted, else -1.
int DeleteRegTree(LPCWSTR parent, HKEY root, LPCWSTR name);
