#include "ComBase.h"

#include <new>

namespace {

// Module-wide: objects alive and outstanding LockServer(TRUE) calls. Several host threads may
// create, release and lock at once, so both are interlocked.
volatile LONG g_objectCount = 0;
volatile LONG g_lockCount = 0;

}  // namespace

CBaseObject::CBaseObject() { InterlockedIncrement(&g_objectCount); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&g_objectCount); }

LONG CBaseObject::ObjectsActive() { return InterlockedCompareExchange(&g_objectCount, 0, 0); }

CUnknown::CUnknown(IUnknown* owner) : m_side(this), m_owner(owner != NULL ? owner : &m_side), m_refCount(0) {}

CUnknown::~CUnknown() {}

HRESULT CUnknown::GetInterface(IUnknown* unknown, void** out)
{
    if (out == NULL) {
        return E_POINTER;
    }
    *out = unknown;
    unknown->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** out)
{
    if (out == NULL) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *out = static_cast<IUnknown*>(&m_side);
        NonDelegatingAddRef();
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    LONG count = InterlockedIncrement(&m_refCount);
    return count > 1 ? (ULONG)count : 1;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_refCount);
    if (count != 0) {
        return count > 1 ? (ULONG)count : 1;
    }
    // A reference taken and dropped during destruction must not destroy the object twice.
    m_refCount = 1;
    delete this;
    return 0;
}

CClassFactory::CClassFactory(const FactoryTemplate* row) : m_refCount(0), m_row(row) {}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** out)
{
    if (out == NULL) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return (ULONG)InterlockedIncrement(&m_refCount); }

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        delete this;
    }
    return (ULONG)count;
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out)
{
    if (out == NULL) {
        return E_POINTER;
    }
    *out = NULL;
    if (outer != NULL && !IsEqualGUID(riid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    HRESULT result = S_OK;
    CUnknown* object = m_row->createInstance(outer, &result);
    if (object == NULL) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(result)) {
        delete object;
        return result;
    }
    // A refused interface drops the only reference and so frees the object.
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(riid, out);
    object->NonDelegatingRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        InterlockedIncrement(&g_lockCount);
    } else {
        InterlockedDecrement(&g_lockCount);
    }
    return S_OK;
}

BOOL CClassFactory::IsServerLocked() { return InterlockedCompareExchange(&g_lockCount, 0, 0) > 0 ? TRUE : FALSE; }

BOOL IsEqualObject(IUnknown* first, IUnknown* second)
{
    if (first == second) {
        return TRUE;
    }
    IUnknown* a = NULL;
    IUnknown* b = NULL;
    if (FAILED(first->QueryInterface(IID_IUnknown, (void**)&a))) {
        return FALSE;
    }
    a->Release();
    if (FAILED(second->QueryInterface(IID_IUnknown, (void**)&b))) {
        return FALSE;
    }
    b->Release();
    return a == b ? TRUE : FALSE;
}

void DllInitClasses(BOOL loading)
{
    for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].initClass != NULL) {
            g_Templates[i].initClass(loading, g_Templates[i].classId);
        }
    }
}
