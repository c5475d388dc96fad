// MDL allocation. MDLs come from pool under the tag "Mdl ", so leak checks and failure
// injection cover them like any other allocation.
#include <wdm.h>

#include "sim/kernel/Thread.h"

namespace {

constexpr ULONG kMdlTag = TessivoPoolTag("Mdl ");
constexpr SIZE_T kLargestMdl = 0x7FFF;   // MDL.Size is a CSHORT

}  // namespace

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (Length == 0) return NULL;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    if (size > kLargestMdl) return NULL;
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
    if (mdl == NULL) return NULL;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    mdl->MdlFlags |= MDL_ALLOCATED_FIXED_SIZE;
    if (Irp != NULL) {
        if (!SecondaryBuffer || Irp->MdlAddress == NULL) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != NULL) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    if (Mdl == NULL) sim::BugCheck("IoFreeMdl(NULL)");
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) sim::BugCheck("IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages first)");
    ExFreePoolWithTag(Mdl, kMdlTag);
}
