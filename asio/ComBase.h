// The COM server's base classes: the module-wide counters that decide when the module may be
// unloaded, the non-delegating IUnknown every object of the server is built on, the class table
// and the class factory that CoCreateInstance reaches through DllGetClassObject.
#pragma once

#include <windows.h>
#include <unknwn.h>

// IUnknown's slots without delegation: the object's own identity, used when it is aggregated.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Counts every live object of the module, so that DllCanUnloadNow can tell when none is left.
class CBaseObject {
public:
    CBaseObject();
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // owner: the outer object when aggregated, NULL for a plain object (which is its own owner).
    explicit CUnknown(IUnknown* owner);
    ~CUnknown() override;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    IUnknown* GetOwner() const { return m_owner; }

protected:
    // Hands out `unknown` AddRef'd.
    static HRESULT GetInterface(IUnknown* unknown, void** out);

private:
    // The non-delegating side as a real IUnknown: what an outer object holds, and the owner of
    // an object that is not aggregated.
    class NonDelegatingSide : public IUnknown {
    public:
        explicit NonDelegatingSide(CUnknown* object) : m_object(object) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
        {
            return m_object->NonDelegatingQueryInterface(riid, out);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_object->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_object->NonDelegatingRelease(); }

    private:
        CUnknown* m_object;
    };

    NonDelegatingSide m_side;
    IUnknown* m_owner;
    volatile LONG m_refCount;
};

typedef CUnknown* (*CreateInstanceFunction)(IUnknown* outer, HRESULT* result);
typedef void (*InitClassFunction)(BOOL loading, const CLSID* classId);

// One row of the class table.
struct FactoryTemplate {
    const WCHAR* name;
    const CLSID* classId;
    CreateInstanceFunction createInstance;
    InitClassFunction initClass;

    BOOL IsClassID(REFCLSID id) const { return IsEqualGUID(*classId, id) ? TRUE : FALSE; }
};

// Defined by the module: its classes.
extern const FactoryTemplate g_Templates[];
extern const int g_cTemplates;

class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const FactoryTemplate* row);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    static BOOL IsServerLocked();

private:
    volatile LONG m_refCount;
    const FactoryTemplate* m_row;
};

// COM identity of two interface pointers.
BOOL IsEqualObject(IUnknown* first, IUnknown* second);
void DllInitClasses(BOOL loading);
