// The standard unknown base of PortCls-style objects.
#include <wdm.h>
#include <stdunk.h>

// Supplies reference counting, the IUnknown query and pool allocation to derived objects. Without
// an outer unknown, the object's own m_selfUnknown takes that place, so m_pUnknownOuter is never
// NULL after construction. The count starts at zero: a creator must take the first reference, and
// the release that returns it to zero deletes the object.
CUnknown::CUnknown(PUNKNOWN OuterUnknown)
    : m_lRefCount(0), m_pUnknownOuter(OuterUnknown), m_selfUnknown(this)
{
    if (m_pUnknownOuter == NULL) {
        m_pUnknownOuter = &m_selfUnknown;
    }
}

CUnknown::~CUnknown() = default;

ULONG CUnknown::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&m_lRefCount);
}

ULONG CUnknown::NonDelegatingRelease()
{
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // A destructor that takes and drops a reference of its own must not delete twice.
        m_lRefCount = 1;
        delete this;
        return 0;
    }
    return (ULONG)count;
}

// Answers for IID_IUnknown alone; a derived class overrides this to offer its own interfaces.
NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Object = static_cast<PUNKNOWN>(&m_selfUnknown);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Being noexcept, a NULL return makes the new expression skip the constructor and yield NULL.
void* CUnknown::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void* block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

void* CUnknown::operator new(size_t Size, POOL_TYPE PoolType) noexcept
{
    return operator new(Size, PoolType, STD_CREATE_POOL_TAG);
}

void CUnknown::operator delete(void* Block) noexcept
{
    if (Block != NULL) {
        ExFreePool(Block);
    }
}

// Matches the tagged operator new; the language calls it if a constructor throws.
void CUnknown::operator delete(void* Block, POOL_TYPE, ULONG) noexcept
{
    operator delete(Block);
}

void CUnknown::operator delete(void* Block, POOL_TYPE) noexcept
{
    operator delete(Block);
}
