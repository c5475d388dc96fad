// COM runtime routines of the user-mode stand-in (what a program gets from <combaseapi.h>):
// apartments, class activation through the registry, GUID text, task memory.
//
// CoCreateInstance with CLSCTX_INPROC_SERVER reads the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (the key names compare without case; a 32-bit
// caller reads through the 32-bit view), loads that module into the calling process (its own
// copy of the module's globals, see LoadLibraryW) and asks its DllGetClassObject export for the
// class factory. Modules stay loaded until CoUninitialize of the thread that loaded them ends the
// process's last apartment, or CoFreeUnusedLibraries finds DllCanUnloadNow answering S_OK.
#pragma once

#include "windows.h"
#include "unknwn.h"

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagCOINITBASE {
    COINITBASE_MULTITHREADED = 0x0,
} COINITBASE;

// The exports of an in-process server, as CoCreateInstance finds them.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)(void);

#ifdef __cplusplus
extern "C" {
#endif

// S_OK for the thread's first call, S_FALSE for a repeated call with the same model (each call,
// S_FALSE included, needs its CoUninitialize), RPC_E_CHANGED_MODE for another model.
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize(void);

// CO_E_NOTINITIALIZED when the thread has not initialised COM, REGDB_E_CLASSNOTREG when the
// class has no InprocServer32 entry (or only other contexts were asked for),
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module it names cannot be loaded,
// CO_E_ERRORINDLL when the module exports no DllGetClassObject; otherwise the result of the
// module's DllGetClassObject (CLASS_E_CLASSNOTAVAILABLE for a class it does not serve) and of
// the factory's CreateInstance.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
void WINAPI CoFreeUnusedLibraries(void);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, 38 characters plus terminator.
HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);   // free with CoTaskMemFree
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax); // characters with terminator, 0 when too small
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPGUID lpiid);

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

#ifdef __cplusplus
}
#endif
