// The standard unknown base of PortCls-style objects: CUnknown keeps the reference count and
// the outer unknown and answers the non-delegating unknown; a class derives from it and from
// its interfaces, declares DECLARE_STD_UNKNOWN() (its interfaces' IUnknown methods then
// forward to the outer unknown) and writes its own NonDelegatingQueryInterface.
//
// Interface ids are compared as 16-byte values (IsEqualGUIDAligned). The last
// NonDelegatingRelease deletes the object through its virtual destructor; objects live in pool
// memory, allocated with new(PoolType, Tag) and zeroed before construction.
#pragma once

#include <stddef.h>

#include "unknown.h"

// Interface ids in tables are aligned; comparing them as two 64-bit halves is the same as
// comparing the 16 bytes.
inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

class CUnknown : public INonDelegatingUnknown {
public:
    // OuterUnknown NULL: the object stands alone and its outer unknown is its own
    // non-delegating unknown. The count starts at 0; the creator adds the first reference.
    explicit CUnknown(PUNKNOWN OuterUnknown);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
    // The base answers IUnknown only, with the object's own (non-delegating) IUnknown.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override;

    // Objects come from pool: zeroed memory of PoolType with Tag. A failed allocation gives
    // NULL and the constructor does not run.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    // Without a tag: STD_CREATE_POOL_TAG.
    static void* operator new(size_t Size, POOL_TYPE PoolType) noexcept;
    static void operator delete(void* Block) noexcept;
    static void operator delete(void* Block, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void* Block, POOL_TYPE PoolType) noexcept;

private:
    // The object's own IUnknown when it stands alone (and its non-delegating identity when it
    // is aggregated): it calls the non-delegating methods.
    class CSelfUnknown final : public IUnknown {
    public:
        explicit CSelfUnknown(CUnknown* owner) : m_owner(owner) {}
        STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Object) override {
            return m_owner->NonDelegatingQueryInterface(InterfaceId, Object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_owner->NonDelegatingRelease(); }

    private:
        CUnknown* m_owner;
    };

    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
    CSelfUnknown m_selfUnknown;
};
typedef CUnknown* PCUNKNOWN;

// The IUnknown methods of a class's interfaces, all forwarding to the outer unknown, and the
// declaration of the class's own NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                              \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override; \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Object) override {   \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Object);                     \
    }                                                                                      \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }         \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN OuterUnknown) : CUnknown(OuterUnknown) {}

// Casts for NonDelegatingQueryInterface: the face of one interface, and the object's IUnknown
// reached through one of its interfaces.
#define QICAST(Type) PVOID((Type)(this))
#define QICASTUNKNOWN(Type) PVOID(PUNKNOWN((Type)(this)))

// The body of a factory: creates Class with new(PoolType, Tag), queries it for IUnknown
// through its non-delegating unknown (which adds the caller's reference) and returns it in
// *Unknown. STATUS_INSUFFICIENT_RESOURCES when the allocation fails (*Unknown untouched).
#define STD_CREATE_BODY_WITH_TAG_(Class, Unknown, OuterUnknown, PoolType, Tag, Base)                 \
    NTSTATUS ntStatus;                                                                             \
    Class* p = new (PoolType, Tag) Class(OuterUnknown);                                            \
    if (p) {                                                                                       \
        *(Unknown) = PUNKNOWN((Base)(p));                                                          \
        (*(Unknown))->AddRef();                                                                    \
        ntStatus = STATUS_SUCCESS;                                                                 \
    } else {                                                                                       \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                                                  \
    }                                                                                              \
    return ntStatus

#define STD_CREATE_BODY_WITH_TAG(Class, Unknown, OuterUnknown, PoolType, Tag) \
    STD_CREATE_BODY_WITH_TAG_(Class, Unknown, OuterUnknown, PoolType, Tag, PUNKNOWN)
// The tag of objects the standard factory body creates: "PcCr".
#define STD_CREATE_POOL_TAG 0x72436350UL
#define STD_CREATE_BODY(Class, Unknown, OuterUnknown, PoolType) \
    STD_CREATE_BODY_WITH_TAG(Class, Unknown, OuterUnknown, PoolType, STD_CREATE_POOL_TAG)
#define STD_CREATE_BODY_(Class, Unknown, OuterUnknown, PoolType, Base) \
    STD_CREATE_BODY_WITH_TAG_(Class, Unknown, OuterUnknown, PoolType, STD_CREATE_POOL_TAG, Base)
