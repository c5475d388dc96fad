// The COM server's exports and its one class.
#include <windows.h>
#include <objbase.h>

#include "AsioDriver.h"
#include "AsioTrace.h"
#include "Registration.h"

#define ASIO_EXPORT extern "C" __attribute__((visibility("default")))

const FactoryTemplate g_Templates[] = {
    {L"QmtAsioDriver", &CLSID_QmtAsioDriver, CQmtAsioDriver::CreateInstance, NULL},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

CUnknown* volatile g_DriverObject = NULL;

CUnknown* CQmtAsioDriver::CreateInstance(IUnknown* outer, HRESULT* result)
{
    // The slot is claimed before the object exists, so two host threads cannot both get one.
    CUnknown* const claimed = reinterpret_cast<CUnknown*>(static_cast<ULONG_PTR>(1));
    if (InterlockedCompareExchangePointer((PVOID volatile*)&g_DriverObject, claimed, NULL) != NULL) {
        return NULL;
    }
    CQmtAsioDriver* driver = new (std::nothrow) CQmtAsioDriver(outer, result);
    if (driver == NULL) {
        InterlockedExchangePointer((PVOID volatile*)&g_DriverObject, NULL);
        return NULL;
    }
    CUnknown* unknown = static_cast<CUnknown*>(driver);
    InterlockedExchangePointer((PVOID volatile*)&g_DriverObject, unknown);
    return unknown;
}

HRESULT STDMETHODCALLTYPE CQmtAsioDriver::QueryInterface(REFIID riid, void** out)
{
    return GetOwner()->QueryInterface(riid, out);
}

ULONG STDMETHODCALLTYPE CQmtAsioDriver::AddRef() { return GetOwner()->AddRef(); }

ULONG STDMETHODCALLTYPE CQmtAsioDriver::Release() { return GetOwner()->Release(); }

HRESULT STDMETHODCALLTYPE CQmtAsioDriver::NonDelegatingQueryInterface(REFIID riid, void** out)
{
    if (IsEqualGUID(riid, CLSID_QmtAsioDriver)) {
        return GetInterface(static_cast<IASIO*>(this), out);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, out);
}

ASIO_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID riid, void** out)
{
    if (out == NULL) {
        return E_POINTER;
    }
    *out = NULL;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(classId)) {
            continue;
        }
        CClassFactory* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (factory == NULL) {
            return E_OUTOFMEMORY;
        }
        factory->AddRef();
        *out = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

ASIO_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow(void)
{
    return CClassFactory::IsServerLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

ASIO_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer(void)
{
    int code = RegisterAsioDriver(CLSID_QmtAsioDriver, kAsioModuleFileName, kAsioDriverName, kAsioDriverName,
                                  L"Apartment");
    if (code != 0) {
        AsioTrace("DllRegisterServer failed (%d)\n", code);
        return (HRESULT)-1;
    }
    return S_OK;
}

ASIO_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer(void)
{
    int code = UnregisterAsioDriver(CLSID_QmtAsioDriver, kAsioModuleFileName, kAsioDriverName);
    if (code != 0) {
        AsioTrace("DllUnregisterServer failed (%d)\n", code);
        return (HRESULT)-1;
    }
    return S_OK;
}
