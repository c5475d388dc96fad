// COM-style interfaces as kernel-mode code sees them: IUnknown with NTSTATUS results, the
// non-delegating unknown of aggregatable objects, and the method declaration macros.
#pragma once

#include "../shared/_tessivo_base.h"
#include "../shared/ntstatus.h"
#include "_wdm_ex.h"   // POOL_TYPE

#ifndef PURE
#define PURE = 0
#endif
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000L, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    // *Object receives the interface with a reference added; an id the object does not
    // answer gives STATUS_INVALID_PARAMETER (or another failure) and *Object = NULL.
    STDMETHOD(QueryInterface)(REFIID InterfaceId, PVOID* Object) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;   // objects go away through Release, never through an interface
};
typedef IUnknown* PUNKNOWN;

// The unknown of an object that may be aggregated: its own reference count and interfaces,
// reached by the outer object (or by the object's own IUnknown when it stands alone).
struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID InterfaceId, PVOID* Object) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

// A class factory as PortCls and drivers use it: creates an object of ClassId aggregated by
// OuterUnknown (may be NULL) from PoolType and returns its unknown with one reference.
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);
