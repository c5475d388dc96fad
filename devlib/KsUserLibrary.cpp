#include "KsUserLibrary.h"

#include <shlwapi.h>

namespace {

typedef DWORD(WINAPI* KsCreatePinRoutine)(HANDLE, PKSPIN_CONNECT, ACCESS_MASK, PHANDLE);

// Set once and never reset while the process runs; a race on the first use binds the same
// values twice, so plain atomic stores suffice.
PVOID volatile g_ksUserModule = NULL;
PVOID volatile g_ksCreatePin = NULL;

PVOID ReadOnce(PVOID volatile* slot)
{
    return InterlockedCompareExchangePointer(slot, NULL, NULL);
}

}  // namespace

HMODULE LoadKsUserLibrary()
{
    WCHAR path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return NULL;
    }
    if (!PathAppendW(path, L"ksuser.dll")) {
        return NULL;
    }
    return LoadLibraryW(path);
}

DWORD DynKsCreatePin(HANDLE filter, PKSPIN_CONNECT connect, PHANDLE pin)
{
    KsCreatePinRoutine createPin = (KsCreatePinRoutine)ReadOnce(&g_ksCreatePin);
    if (createPin == NULL) {
        HMODULE module = (HMODULE)ReadOnce(&g_ksUserModule);
        if (module == NULL) {
            module = LoadKsUserLibrary();
            if (module == NULL) {
                return ERROR_FILE_NOT_FOUND;
            }
            InterlockedExchangePointer(&g_ksUserModule, (PVOID)module);
        }
        // A missing export leaves the module loaded; the next call looks again.
        createPin = (KsCreatePinRoutine)(void*)GetProcAddress(module, "KsCreatePin");
        if (createPin == NULL) {
            return ERROR_FILE_NOT_FOUND;
        }
        InterlockedExchangePointer(&g_ksCreatePin, (void*)createPin);
    }
    return createPin(filter, connect, GENERIC_READ | GENERIC_WRITE, pin);
}
