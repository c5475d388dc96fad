// User views of non-paged pool made the way a driver makes them (pool block, IoAllocateMdl,
// MmBuildMdlForNonPagedPool, MmMapLockedPagesSpecifyCache(UserMode)), inside simulated client
// processes.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <set>

#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Handles.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"
#include "sim/process/UserMappings.h"
#include "UsermapTestSupport.h"

namespace {

using usermaptest::AtDispatchLevel;
using Client = usermaptest::ClientProcess;

constexpr ULONG kTag = TessivoPoolTag("UmTs");
constexpr uintptr_t kFourGigabytes = uintptr_t{1} << 32;

// A non-paged block described by an MDL, as a driver prepares a block it shares.
struct SharedBlock {
    // A failed pool allocation leaves both pointers NULL, and a failed IoAllocateMdl leaves only
    // mdl NULL, so the destructor can release whatever was obtained. The cast is there because an
    // MDL's length is a ULONG.
    explicit SharedBlock(SIZE_T size) : bytes(size) {
        kernel = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        if (kernel == NULL) return;
        RtlZeroMemory(kernel, size);
        mdl = IoAllocateMdl(kernel, (ULONG)size, FALSE, FALSE, NULL);
        if (mdl != NULL) MmBuildMdlForNonPagedPool(mdl);
    }
    // The MDL goes before the pool it describes. Each view must be unmapped before the block
    // leaves scope, because freeing pool that a live view still shows is a bug check.
    ~SharedBlock() {
        if (mdl != NULL) IoFreeMdl(mdl);
        if (kernel != NULL) ExFreePoolWithTag(kernel, kTag);
    }
    // The view lands in whichever process the calling thread is in at that moment, so call this
    // inside Client::Run or while attached. The NULL base address leaves the placement to the
    // mapper.
    UCHAR* Map(ULONG priority = NormalPagePriority | MdlMappingNoExecute) {
        return static_cast<UCHAR*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, priority));
    }
    // Map inside the client's process.
    UCHAR* MapIn(Client& client, ULONG priority = NormalPagePriority | MdlMappingNoExecute) {
        // Stays NULL when the mapping fails, which the callers check for.
        UCHAR* user = NULL;
        client.Run([&] { user = Map(priority); });
        return user;
    }
    SIZE_T bytes;
    UCHAR* kernel = NULL;
    PMDL mdl = NULL;
};

class UserMappingTest : public ::testing::Test {
protected:
    // The view records and the armed creation faults are reached through static calls and outlive
    // a test, so both are reset before the body runs; otherwise the LiveViews and
    // RemovedAtProcessEnd counts would include earlier tests.
    void SetUp() override {
        sim::UserMappings::ResetForTest();
        sim::ResetCreationFaults();
    }
    // Runs after the test body has returned, so its SharedBlock locals are already destroyed and
    // the count for kTag must be back at zero. Allocation failures left armed are cleared so that
    // they don't hit the next test.
    void TearDown() override {
        sim::UserMappings::ResetForTest();
        sim::ResetCreationFaults();
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kTag), 0u);
    }
    // As a fixture member it is constructed before SetUp and destroyed after TearDown, so its
    // lifetime encloses the whole test.
    sim::PoolLeakCheck pool_;
};

TEST_F(UserMappingTest, ViewAliasesTheKernelBlockBothWaysBelowFourGigabytes) {
    Client client(L"host.exe");
    // 8292 bytes: two full pages and 100 bytes of a third, so the check of the last byte also
    // covers a partly used page.
    SharedBlock block(2 * PAGE_SIZE + 100);
    ASSERT_NE(block.mdl, nullptr);
    UCHAR* user = block.MapIn(client);
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, block.kernel);
    // The size is added so that the end of the view, not only its start, lies within 32-bit
    // addresses.
    EXPECT_LT(reinterpret_cast<uintptr_t>(user) + block.bytes, kFourGigabytes);
    // 0x10000 is the 64 KB allocation granularity of Windows. A pool block of a page or more
    // starts on a page boundary, so no byte offset is added to the view's address here.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 0x10000, 0u);

    block.kernel[0] = 0x5A;
    block.kernel[block.bytes - 1] = 0xA5;
    EXPECT_EQ(user[0], 0x5A);
    EXPECT_EQ(user[block.bytes - 1], 0xA5);
    // This time the write goes through the user address and the read through the kernel one, on
    // the second page; offset 15 is the last of the 16 bytes set.
    std::memset(user + PAGE_SIZE, 0x77, 16);
    EXPECT_EQ(block.kernel[PAGE_SIZE + 15], 0x77);

    EXPECT_EQ(sim::UserMappings::LiveViews(client.Process()), 1u);
    EXPECT_EQ(sim::UserMappings::LiveViews(sim::Process::System()), 0u);
    EXPECT_TRUE(sim::UserMappings::IsLiveView(client.Process(), user, block.bytes));
    // The limit is the exact byte count: 8293 bytes are refused although the third page runs on to
    // 12288.
    EXPECT_FALSE(sim::UserMappings::IsLiveView(user, block.bytes + 1));
    EXPECT_FALSE(sim::UserMappings::IsLiveView(block.kernel));
    auto views = sim::UserMappings::Views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].ProcessId, client.Process().Id());
    EXPECT_EQ(views[0].KernelAddress, block.kernel);
    EXPECT_EQ(views[0].Bytes, block.bytes);
    EXPECT_TRUE(views[0].Writable);

    // The unmap has to run inside the client, since the view belongs to that process.
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
    EXPECT_FALSE(sim::UserMappings::IsLiveView(user));
    // An explicit unmap does not count as a view removed by process end.
    EXPECT_EQ(sim::UserMappings::RemovedAtProcessEnd(), 0u);
}

TEST_F(UserMappingTest, EveryViewGetsItsOwnAddressAndAnMdlOffsetIsKept) {
    Client a(L"a.exe"), b(L"b.exe");
    SharedBlock first(PAGE_SIZE), second(3 * PAGE_SIZE);
    // An MDL over the second block's middle starts inside a page.
    PMDL middle = IoAllocateMdl(second.kernel + PAGE_SIZE + 40, PAGE_SIZE, FALSE, FALSE, NULL);
    // No SharedBlock owns this MDL, so the test frees it itself, after its view is gone and before
    // the second block releases the pool under it.
    ASSERT_NE(middle, nullptr);
    MmBuildMdlForNonPagedPool(middle);
    UCHAR *inA = NULL, *inB = NULL, *part = NULL;
    a.Run([&] {
        inA = first.Map();
        part = static_cast<UCHAR*>(MmMapLockedPagesSpecifyCache(middle, UserMode, MmCached, NULL, FALSE,
                                                                NormalPagePriority));
    });
    b.Run([&] { inB = first.Map(); });
    ASSERT_TRUE(inA && inB && part);
    // The test body reads user addresses without entering a client, so simulated processes share
    // one address space. The same block mapped in two clients therefore needs two different
    // addresses; three distinct pointers make a set of size 3.
    EXPECT_EQ(std::set<UCHAR*>({inA, inB, part}).size(), 3u);
    // The MDL starts at 4096 + 40, and the view keeps that byte offset of 40. So part[0] is the
    // byte at second.kernel[4096 + 40], not the start of the page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(part) % PAGE_SIZE, 40u);
    inA[7] = 1;
    EXPECT_EQ(inB[7], 1);
    second.kernel[PAGE_SIZE + 40] = 9;
    EXPECT_EQ(part[0], 9);
    // Process a holds one view of each block and b holds one of the first: two for a, three in
    // total.
    EXPECT_EQ(sim::UserMappings::LiveViews(a.Process()), 2u);
    EXPECT_EQ(sim::UserMappings::LiveViews(), 3u);

    a.Run([&] {
        MmUnmapLockedPages(part, middle);
        MmUnmapLockedPages(inA, first.mdl);
    });
    b.Run([&] { MmUnmapLockedPages(inB, first.mdl); });
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
    IoFreeMdl(middle);
}

TEST_F(UserMappingTest, MemoryThatIsNotMappableNonPagedPoolGivesNoView) {
    Client client(L"host.exe");
    SharedBlock small(256);  // below a page: heap-backed pool
    UCHAR local[PAGE_SIZE * 2];
    PMDL stack = IoAllocateMdl(local, sizeof(local), FALSE, FALSE, NULL);
    // Locks the stack pages so that this MDL is fully prepared. The refusal below is then due to
    // the kind of memory and not to an unlocked MDL.
    MmProbeAndLockPages(stack, KernelMode, IoWriteAccess);
    client.Run([&] {
        EXPECT_EQ(small.Map(), nullptr);
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(stack, UserMode, MmCached, NULL, FALSE, NormalPagePriority), nullptr);
    });
    // Pages have to be unlocked while the MDL still describes them, so this comes before
    // IoFreeMdl.
    MmUnlockPages(stack);
    IoFreeMdl(stack);
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

TEST_F(UserMappingTest, ClientTouchingAnUnmappedViewFaults) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    UCHAR* user = block.MapIn(client);
    ASSERT_NE(user, nullptr);
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
    // In this style the child process runs the test again from its start up to the death
    // statement, so the steps above are repeated there and the address it touches is its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The volatile access keeps the compiler from dropping a store whose result is never read.
    EXPECT_DEATH({ *reinterpret_cast<volatile UCHAR*>(user) = 1; }, "");
}

TEST_F(UserMappingTest, ReadOnlyViewRefusesWrites) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    // This argument replaces the default priority flags instead of adding to them, so
    // MdlMappingNoExecute is not passed here.
    UCHAR* user = block.MapIn(client, NormalPagePriority | MdlMappingNoWrite);
    ASSERT_NE(user, nullptr);
    // The kernel address stays writable; the restriction applies to the user view only.
    block.kernel[3] = 3;
    EXPECT_EQ(user[3], 3);
    ASSERT_EQ(sim::UserMappings::Views().size(), 1u);
    EXPECT_FALSE(sim::UserMappings::Views()[0].Writable);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ *reinterpret_cast<volatile UCHAR*>(user) = 1; }, "");
    // The faulting write happened in the child process. In this one the view is still live and
    // must go before the block is freed.
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
}

TEST_F(UserMappingTest, UnmapOutsideTheOwnerStopsTheMachineUnlessAttached) {
    Client owner(L"host.exe"), other(L"other.exe");
    SharedBlock block(PAGE_SIZE);
    UCHAR* user = block.MapIn(owner);
    ASSERT_NE(user, nullptr);
    {
        // Within this scope a bug check arrives as a C++ exception that the test can catch.
        sim::ScopedBugCheckThrow throwing;
        other.Run([&] { EXPECT_THROW(MmUnmapLockedPages(user, block.mdl), sim::BugCheckError); });
        EXPECT_THROW(MmUnmapLockedPages(user, block.mdl), sim::BugCheckError);  // the system process
    }
    // The two refused unmaps left the view in place, so the attached unmap below has something to
    // remove.
    EXPECT_TRUE(sim::UserMappings::IsLiveView(user));

    // What a driver does when the pin is closed elsewhere: attach to the recorded owner.
    PRKPROCESS ownerPointer = owner.Pointer();
    // The reference keeps the process object valid while another process's thread uses the
    // pointer; it is given back only after the detach.
    ObReferenceObject(ownerPointer);
    other.Run([&] {
        KAPC_STATE state;
        // Attaching changes the current process of this thread to the owner, which is what the
        // unmap checks. The detach then returns to the other client, not to the system process.
        KeStackAttachProcess(ownerPointer, &state);
        EXPECT_EQ(reinterpret_cast<PRKPROCESS>(PsGetCurrentProcess()), ownerPointer);
        MmUnmapLockedPages(user, block.mdl);
        KeUnstackDetachProcess(&state);
        EXPECT_EQ(sim::Process::Current().Id(), other.Process().Id());
    });
    ObDereferenceObject(ownerPointer);
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

TEST_F(UserMappingTest, AttachmentsNestAndMustBeUndoneInOrder) {
    Client a(L"a.exe"), b(L"b.exe");
    PRKPROCESS pa = a.Pointer(), pb = b.Pointer();
    KAPC_STATE first, second;
    KeStackAttachProcess(pa, &first);
    EXPECT_EQ(sim::Process::Current().Id(), a.Process().Id());
    KeStackAttachProcess(pb, &second);
    EXPECT_EQ(sim::Process::Current().Id(), b.Process().Id());
    {
        sim::ScopedBugCheckThrow throwing;
        // With b attached inside a, only the inner state may be undone. The refusal changes
        // nothing, so the detaches that follow in the right order still work.
        EXPECT_THROW(KeUnstackDetachProcess(&first), sim::BugCheckError);
    }
    KeUnstackDetachProcess(&second);
    EXPECT_EQ(sim::Process::Current().Id(), a.Process().Id());
    KeUnstackDetachProcess(&first);
    EXPECT_EQ(&sim::Process::Current(), &sim::Process::System());
    {
        sim::ScopedBugCheckThrow throwing;
        EXPECT_THROW(KeUnstackDetachProcess(&first), sim::BugCheckError);  // not attached any more
        // The throw is caught inside the lambda because AtDispatchLevel lowers the IRQL only after
        // fn returns; an exception escaping it would leave the thread at DISPATCH_LEVEL.
        AtDispatchLevel([&] { EXPECT_THROW(KeStackAttachProcess(pa, &first), sim::BugCheckError); });
    }
}

TEST_F(UserMappingTest, ProcessEndRemovesViewsLeftBehindAndCountsThem) {
    // Declared outside the client's scope so that pool and MDLs outlive the process and can be
    // used for the late unmaps.
    SharedBlock one(PAGE_SIZE), two(2 * PAGE_SIZE);
    UCHAR *u1 = NULL, *u2 = NULL;
    PRKPROCESS pointer = NULL;
    {
        Client client(L"host.exe");
        client.Run([&] {
            u1 = one.Map();
            u2 = two.Map();
        });
        ASSERT_TRUE(u1 && u2);
        pointer = client.Pointer();
        ObReferenceObject(pointer);  // as a driver keeps the owner of its view
        client.Process().Terminate(0);
        EXPECT_EQ(sim::UserMappings::LiveViews(client.Process()), 0u);
        EXPECT_FALSE(sim::UserMappings::IsLiveView(u1));
        EXPECT_EQ(sim::UserMappings::RemovedAtProcessEnd(), 2u);
        // An ended process gets no new view.
        client.Run([&] { EXPECT_EQ(one.Map(), nullptr); });
    }
    // The driver's late unmap in the owner's context is accepted once.
    KAPC_STATE state;
    // The ClientProcess object is gone by now, and the reference taken above is what keeps this
    // pointer usable for the attach.
    KeStackAttachProcess(pointer, &state);
    MmUnmapLockedPages(u1, one.mdl);
    MmUnmapLockedPages(u2, two.mdl);
    {
        sim::ScopedBugCheckThrow throwing;
        // Each view removed at process end allows one late unmap; a second one for the same
        // address is a bug check again.
        EXPECT_THROW(MmUnmapLockedPages(u1, one.mdl), sim::BugCheckError);
    }
    KeUnstackDetachProcess(&state);
    ObDereferenceObject(pointer);
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

// A file-like object that notes the context its last handle is closed in.
class ContextProbe : public sim::Object {
public:
    ContextProbe() : sim::Object(sim::ObjectKind::Other) {}
    // Records the current process at the moment of closing, which a check after Terminate could no
    // longer find out.
    void OnLastHandleClosed() override { closedIn = sim::Process::Current().Id(); }
    uint32_t closedIn = 0;
};

TEST_F(UserMappingTest, HandlesOfAnEndingProcessCloseInItsContextWhoeverEndsIt) {
    // The test holds its own reference until the Release at the end, so closedIn can still be read
    // after the last handle has closed.
    auto* probe = new ContextProbe;
    Client client(L"host.exe");
    client.Run([&] { ASSERT_NE(sim::InsertProcessHandle(probe, 0, false), nullptr); });
    client.Process().Terminate(0);  // from the test's thread, in the system process
    EXPECT_EQ(probe->closedIn, client.Process().Id());
    EXPECT_EQ(&sim::Process::Current(), &sim::Process::System());
    probe->Release();
}

TEST_F(UserMappingTest, FreeingPoolThatAViewStillShowsStopsTheMachine) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    UCHAR* user = block.MapIn(client);
    ASSERT_NE(user, nullptr);
    {
        sim::ScopedBugCheckThrow throwing;
        // The refused free leaves the block allocated, so the destructor can free it normally once
        // the view is unmapped.
        EXPECT_THROW(ExFreePoolWithTag(block.kernel, kTag), sim::BugCheckError);
    }
    EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kTag), 1u);  // refused: nothing changed
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
}

TEST_F(UserMappingTest, HighPlacementOptionPutsViewsAboveFourGigabytes) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    // The setting is global and is applied when a view is made, so it must be set before mapping;
    // after it is switched off, the next view is low again.
    sim::UserMappings::SetPlaceViewsHigh(true);
    UCHAR* user = block.MapIn(client);
    ASSERT_NE(user, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(user), kFourGigabytes);
    block.kernel[10] = 10;
    EXPECT_EQ(user[10], 10);
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
    sim::UserMappings::SetPlaceViewsHigh(false);
    user = block.MapIn(client);
    EXPECT_LT(reinterpret_cast<uintptr_t>(user), kFourGigabytes);
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });
}

TEST_F(UserMappingTest, InjectedFailuresOfTheMappingAndOfTheMdl) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    // One failure is armed: the first Map uses it up and returns NULL, and the second succeeds
    // with nothing reset in between.
    sim::FailNextUserMappings(1);
    UCHAR* user = NULL;
    client.Run([&] {
        EXPECT_EQ(block.Map(), nullptr);
        user = block.Map();
    });
    EXPECT_NE(user, nullptr);
    client.Run([&] { MmUnmapLockedPages(user, block.mdl); });

    // Pool tags have four characters, hence the trailing space. The block's own MDL was allocated
    // before the failure was armed and is not affected.
    sim::PoolAccounting::Instance().FailAllocations(sim::PoolAccounting::TagFromName("Mdl "), 1);
    EXPECT_EQ(IoAllocateMdl(block.kernel, PAGE_SIZE, FALSE, FALSE, NULL), nullptr);
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

TEST_F(UserMappingTest, MappingAboveApcLevelStopsTheMachine) {
    Client client(L"host.exe");
    SharedBlock block(PAGE_SIZE);
    client.Run([&] {
        sim::ScopedBugCheckThrow throwing;
        // The client is entered first and the IRQL raised inside it, so only the mapping call runs
        // at DISPATCH_LEVEL. The exception is caught before the IRQL is lowered again.
        AtDispatchLevel([&] { EXPECT_THROW(block.Map(), sim::BugCheckError); });
    });
    EXPECT_EQ(sim::UserMappings::LiveViews(), 0u);
}

}  // namespace
