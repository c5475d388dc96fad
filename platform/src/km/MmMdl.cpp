// MDL pages and mappings. There is one address space for the kernel, so an MDL's system
// address is the buffer's own address; page numbers are host page numbers. User-mode mappings
// go through the simulated computer's user mapper.
#include <wdm.h>

#include "sim/io/MdlUserMapping.h"
#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Thread.h"

namespace {

// Writes one page number for each page the buffer touches, not for each full page of bytes: with 4
// KB pages, 0x20 bytes starting at page offset 0xFF0 take two entries. The entries go into the
// array behind the MDL header, so the MDL must have been allocated for this address and length.
void FillPages(PMDL mdl) {
    PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
    ULONG count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    // The buffer is contiguous in the one address space, so its page numbers simply count up from
    // the first.
    ULONG_PTR first = (ULONG_PTR)mdl->StartVa >> PAGE_SHIFT;
    for (ULONG i = 0; i < count; ++i) pages[i] = first + i;
}

}  // namespace

// Fills in the header only; the page array stays unset until the MDL is built or locked. StartVa
// and ByteOffset together give back the address: 0x12345 becomes 0x12000 and 0x345.
VOID NTAPI MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length) {
    MemoryDescriptorList->Next = NULL;
    MemoryDescriptorList->Size = (CSHORT)MmSizeOfMdl(BaseVa, Length);
    MemoryDescriptorList->MdlFlags = 0;
    MemoryDescriptorList->Process = NULL;
    MemoryDescriptorList->MappedSystemVa = NULL;
    MemoryDescriptorList->StartVa = PAGE_ALIGN(BaseVa);
    MemoryDescriptorList->ByteOffset = BYTE_OFFSET(BaseVa);
    MemoryDescriptorList->ByteCount = (ULONG)Length;
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    FillPages(MemoryDescriptorList);
    // Set once here, which is why mapping and unmapping leave this field alone for non-paged pool.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    UNREFERENCED_PARAMETER(AccessMode);
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) sim::BugCheck("MmProbeAndLockPages of an MDL already locked");
    FillPages(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // Both write and modify access count as a write operation.
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) sim::BugCheck("MmUnlockPages of an MDL that is not locked");
    // Unlocking also ends a system mapping, so a kernel caller need not unmap first.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    MemoryDescriptorList->MappedSystemVa = NULL;
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    UNREFERENCED_PARAMETER(RequestedAddress);
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        sim::BugCheck("mapping an MDL whose pages are neither locked nor non-paged pool");
    if (AccessMode == KernelMode) {
        if (!(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
            mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
            mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        }
        // Repeated kernel mappings return the same address and are not counted, so one unmap ends
        // them all.
        return mdl->MappedSystemVa;
    }
    if (KeGetCurrentIrql() > APC_LEVEL) sim::BugCheck("MmMapLockedPagesSpecifyCache(UserMode) above APC_LEVEL");
    sim::io::MdlUserMapper* mapper = sim::io::GetMdlUserMapper();
    // The injected fault is asked for only when a mapper exists. The user address is not stored in
    // the MDL, so the caller must keep it for the unmap.
    PVOID user = mapper != nullptr && !sim::TakeUserMappingFault()
                     ? mapper->Map(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, Priority, (int)CacheType)
                     : NULL;
    if (user == NULL && BugCheckOnFailure) sim::BugCheck("user-mode mapping of an MDL failed");
    return user;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    sim::io::MdlUserMapper* mapper = sim::io::GetMdlUserMapper();
    // Only user views carry the IRQL limit; the system address may be unmapped at DISPATCH_LEVEL.
    if (BaseAddress != MemoryDescriptorList->MappedSystemVa && KeGetCurrentIrql() > APC_LEVEL)
        sim::BugCheck("MmUnmapLockedPages of a user view above APC_LEVEL");
    // Removing a user view returns here, leaving the flags and any system mapping as they were.
    if (mapper != nullptr && mapper->Unmap(BaseAddress)) return;
    if (BaseAddress != MemoryDescriptorList->MappedSystemVa) sim::BugCheck("MmUnmapLockedPages of an address that is not mapped");
    if (!(MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        MemoryDescriptorList->MappedSystemVa = NULL;
    }
}

// Reuses an existing system address, otherwise maps one. An MDL that is neither locked nor
// non-paged pool ends in a bug check, not a NULL result.
PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}
