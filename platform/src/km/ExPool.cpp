// Executive pool over the simulated computer's pool accounting.
#include <wdm.h>

#include "sim/kernel/PoolAccounting.h"

namespace {

// Flag bits a caller may or into the pool type; the block is accounted under the base type.
constexpr int kPoolTypeFlagBits = POOL_QUOTA_FAIL_INSTEAD_OF_RAISE | POOL_RAISE_IF_ALLOCATION_FAILURE |
                                  POOL_COLD_ALLOCATION;

}  // namespace

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return sim::PoolAccounting::Instance().Allocate((int)PoolType & ~kPoolTypeFlagBits, NumberOfBytes, Tag);
}

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, TessivoPoolTag("None"));
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { sim::PoolAccounting::Instance().Free(P, Tag, true); }

VOID NTAPI ExFreePool(PVOID P) { sim::PoolAccounting::Instance().Free(P, 0, false); }
