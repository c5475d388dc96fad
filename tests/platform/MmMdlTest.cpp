/*
 * Tests how MDLs describe a buffer page by page, chain on an IRP, and are locked, mapped and
 * freed. In this simulation the system mapping of a buffer is the buffer's own address, and the
 * checks compare the two directly. User-mode mappings go through a mapper installed globally,
 * which one test replaces with a fake that records its arguments.
 */
#include <gtest/gtest.h>

#include <wdm.h>

#include "sim/io/MdlUserMapping.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Thread.h"

namespace {

TEST(MmMdlTest, MdlDescribesItsBufferByPages) {
    sim::PoolLeakCheck pool;
    // A pool block of a page or more starts on a page boundary, so each case's offset is also its
    // byte offset in the first page.
    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, TessivoPoolTag("MdlT")));
    struct Case {
        const char* name;
        ULONG offset;
        ULONG length;
    };
    const Case cases[] = {
        {"one byte", 5, 1},
        {"page aligned, one page", 0, PAGE_SIZE},
        {"crossing one boundary", 100, PAGE_SIZE},
        {"almost three pages", 1, 3 * PAGE_SIZE - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PUCHAR va = buffer + c.offset;
        PMDL mdl = IoAllocateMdl(va, c.length, FALSE, FALSE, NULL);
        ASSERT_NE(mdl, nullptr);
        ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, c.length);
        // With 4 KB pages, offset 100 and length 4096 give (100 + 4096 + 4095) / 4096 = 2 pages.
        EXPECT_EQ(pages, (BYTE_OFFSET(va) + c.length + PAGE_SIZE - 1) / PAGE_SIZE);
        // The page frame numbers lie directly behind the MDL header, one for each page.
        EXPECT_EQ((SIZE_T)mdl->Size, sizeof(MDL) + pages * sizeof(PFN_NUMBER));
        EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
        EXPECT_EQ(MmGetMdlByteOffset(mdl), BYTE_OFFSET(va));
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), (PVOID)va);
        MmBuildMdlForNonPagedPool(mdl);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), (PVOID)va);
        // Here the frame number is simply the virtual address divided by the page size.
        EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], (ULONG_PTR)va >> PAGE_SHIFT);
        IoFreeMdl(mdl);
    }
    ExFreePoolWithTag(buffer, TessivoPoolTag("MdlT"));
    EXPECT_TRUE(pool.Clean()) << pool.Report();
}

TEST(MmMdlTest, MdlsChainOnTheIrp) {
    UCHAR a[16], b[16];
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The third argument says whether the MDL is secondary. FALSE makes it the IRP's first MDL,
    // TRUE below adds it to the end of the chain.
    PMDL first = IoAllocateMdl(a, sizeof(a), FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, sizeof(b), TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    // Freeing an IRP does not free its MDLs, so each one is freed by hand.
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
    EXPECT_EQ(IoAllocateMdl(a, 0, FALSE, FALSE, NULL), nullptr);
    // 1 GB is 262,144 pages of 4 KB.
    EXPECT_EQ(IoAllocateMdl(a, 0x40000000u, FALSE, FALSE, NULL), nullptr);   // too many pages for one MDL
}

TEST(MmMdlTest, LockedPagesMapToTheBufferAndMustBeUnlockedBeforeFree) {
    UCHAR data[100];
    PMDL mdl = IoAllocateMdl(data, sizeof(data), FALSE, FALSE, NULL);
    sim::ScopedBugCheckThrow throwing;
    // Pages must be locked, or described as nonpaged pool, before the MDL can be mapped.
    EXPECT_THROW(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), sim::BugCheckError);   // not locked
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), (PVOID)data);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // The refused free leaves the MDL intact, so it can still be unlocked and then freed properly.
    EXPECT_THROW(IoFreeMdl(mdl), sim::BugCheckError);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(TessivoPoolTag("Mdl ")), 0u);
}

// Keeps the arguments of the last Map call and counts successful unmaps.
class FakeMapper : public sim::io::MdlUserMapper {
public:
    void* Map(void* systemAddress, size_t bytes, uint32_t priority, int cacheType) override {
        mapped = systemAddress;
        this->bytes = bytes;
        this->priority = priority;
        this->cacheType = cacheType;
        return userAddress;
    }
    bool Unmap(void* address) override {
        // An address that Map did not hand out is refused and not counted.
        if (address != userAddress) return false;
        ++unmaps;
        return true;
    }
    // Only compared, never read through, so no memory has to exist there.
    void* userAddress = reinterpret_cast<void*>(0x10000);
    void* mapped = nullptr;
    size_t bytes = 0;
    uint32_t priority = 0;
    int cacheType = -1;
    int unmaps = 0;
};

TEST(MmMdlTest, UserModeMappingGoesThroughTheMapper) {
    auto block = ExAllocatePoolWithTag(NonPagedPoolNx, 256, TessivoPoolTag("MdlU"));
    PMDL mdl = IoAllocateMdl(block, 256, FALSE, FALSE, NULL);
    MmBuildMdlForNonPagedPool(mdl);
    // The mapper is shared by the whole process, so the installed one is kept and put back at the
    // end.
    sim::io::MdlUserMapper* installed = sim::io::GetMdlUserMapper();
    // With no mapper installed, a user-mode mapping must fail with null.
    sim::io::SetMdlUserMapper(nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, NormalPagePriority), nullptr);

    FakeMapper mapper;
    sim::io::SetMdlUserMapper(&mapper);
    // The priority value has to reach the mapper unchanged.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, 0x40000010);
    EXPECT_EQ(user, mapper.userAddress);
    EXPECT_EQ(mapper.mapped, block);
    EXPECT_EQ(mapper.bytes, 256u);
    EXPECT_EQ(mapper.priority, 0x40000010u);
    EXPECT_EQ(mapper.cacheType, (int)MmCached);
    MmUnmapLockedPages(user, mdl);
    EXPECT_EQ(mapper.unmaps, 1);
    // Must happen before `mapper` goes out of scope, or the global pointer would refer to a dead
    // object.
    sim::io::SetMdlUserMapper(installed);

    IoFreeMdl(mdl);
    ExFreePoolWithTag(block, TessivoPoolTag("MdlU"));
}

}  // namespace
