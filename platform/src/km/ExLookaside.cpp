// Lookaside lists. Blocks come from the list's allocate routine (pool under the list's tag by
// default) and up to Depth freed blocks are kept for reuse. A list initialized with depth 0 is the
// system's to size, as on Windows: it starts at 4 and grows, up to 256, whenever a freed block
// finds it full, so a steady working set settles without going back to the pool. Kept blocks
// are poisoned for the address sanitizer, so a use after ExFreeToNPagedLookasideList is caught
// as after ExFreePool.
#include <wdm.h>

#include <sanitizer/asan_interface.h>

#include <mutex>
#include <unordered_set>
#include <vector>

#include "sim/kernel/Thread.h"

namespace {

constexpr USHORT kDefaultDepth = 4;
constexpr USHORT kMaximumSystemDepth = 256;

// A block obtained through the list is in `handedOut` while a caller holds it and in `kept` while
// it waits for reuse, never in both. `lock` guards both containers along with the list's counters
// and its Depth.
struct LookasideState {
    std::mutex lock;
    std::vector<PVOID> kept;
    std::unordered_set<PVOID> handedOut;
};

std::mutex g_listsLock;
std::unordered_set<LookasideState*>& LiveLists() {
    // Allocated once and never destroyed, so lists can still be used or deleted while static
    // objects are being torn down at exit.
    static auto* lists = new std::unordered_set<LookasideState*>;
    return *lists;
}

PVOID NTAPI DefaultAllocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
}

VOID NTAPI DefaultFree(PVOID Buffer) { ExFreePool(Buffer); }

// Turns the list's Reserved pointer into its state. The pointer is looked up in the live set
// before it is dereferenced, so a stale one is not followed. The lock is released before
// returning, so a list must not be deleted while another call is using it.
LookasideState* StateOf(PVOID reserved, const char* what) {
    auto* state = static_cast<LookasideState*>(reserved);
    bool live;
    {
        std::lock_guard<std::mutex> guard(g_listsLock);
        live = state != nullptr && LiveLists().count(state) != 0;
    }
    if (!live) {
        std::string reason = std::string(what) + " on a lookaside list that is not initialized or was deleted";
        sim::BugCheck(reason.c_str());
    }
    return state;
}

void Initialize(PGENERAL_LOOKASIDE list, PVOID* reserved, POOL_TYPE type, PALLOCATE_FUNCTION allocate,
                PFREE_FUNCTION free, SIZE_T size, ULONG tag, USHORT depth) {
    RtlZeroMemory(list, sizeof(*list));
    list->Type = type;
    list->Tag = tag;
    list->Size = (ULONG)size;
    list->Allocate = allocate != nullptr ? allocate : DefaultAllocate;
    list->Free = free != nullptr ? free : DefaultFree;
    list->Depth = depth != 0 ? depth : kDefaultDepth;
    // A fixed depth sets both fields to the same number, which rules out growth in FreeTo. Depth 0
    // gives 4 with a ceiling of 256.
    list->MaximumDepth = depth != 0 ? depth : kMaximumSystemDepth;
    InitializeListHead(&list->ListEntry);
    auto* state = new LookasideState;
    // Room for the maximum is reserved up front, so keeping a freed block does not reallocate the
    // vector.
    state->kept.reserve(list->MaximumDepth);
    {
        std::lock_guard<std::mutex> guard(g_listsLock);
        LiveLists().insert(state);
    }
    *reserved = state;
}

PVOID AllocateFrom(PGENERAL_LOOKASIDE list, PVOID reserved) {
    LookasideState* state = StateOf(reserved, "allocation");
    PVOID block = nullptr;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        list->TotalAllocates++;
        if (!state->kept.empty()) {
            // The block freed last is reused first. Its poison must be lifted before the caller
            // gets it, or the first access would be reported.
            block = state->kept.back();
            state->kept.pop_back();
            ASAN_UNPOISON_MEMORY_REGION(block, list->Size);
            state->handedOut.insert(block);
            return block;
        }
        // Allocations served from `kept` equal TotalAllocates minus AllocateMisses. A miss is
        // counted even if the routine then returns null.
        list->AllocateMisses++;
    }
    // The allocate routine runs without the state lock, so one that uses this same list does not
    // deadlock on the non-recursive mutex.
    block = list->Allocate(list->Type, list->Size, list->Tag);
    if (block != nullptr) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->handedOut.insert(block);
    }
    return block;
}

void FreeTo(PGENERAL_LOOKASIDE list, PVOID reserved, PVOID entry) {
    LookasideState* state = StateOf(reserved, "free");
    {
        std::unique_lock<std::mutex> guard(state->lock);
        // A block that is waiting in `kept` is no longer in `handedOut`, so a second free is
        // caught by the same test as a foreign pointer. Null is not recorded either, so freeing it
        // stops here too.
        if (state->handedOut.erase(entry) == 0) {
            guard.unlock();
            sim::BugCheck("block freed to a lookaside list it did not come from, or freed twice");
        }
        list->TotalFrees++;
        // With Depth 4 and four blocks kept, Depth becomes 5 and this block is kept as the fifth.
        // At 256 with 256 kept, nothing grows and the block goes to the free routine.
        if (state->kept.size() >= list->Depth && list->Depth < list->MaximumDepth) list->Depth++;
        if (state->kept.size() < list->Depth) {
            state->kept.push_back(entry);
            ASAN_POISON_MEMORY_REGION(entry, list->Size);
            return;
        }
        list->FreeMisses++;
    }
    // Runs after the lock is released, for the same reason as the allocate routine.
    list->Free(entry);
}

void Delete(PGENERAL_LOOKASIDE list, PVOID* reserved) {
    LookasideState* state = StateOf(*reserved, "delete");
    {
        std::lock_guard<std::mutex> guard(g_listsLock);
        // Taking the state out of the live set comes first, so a later call on this list stops in
        // StateOf before it can reach the state freed below.
        LiveLists().erase(state);
    }
    *reserved = nullptr;
    for (PVOID block : state->kept) {
        // The free routine may touch the block, so the poison has to go before it is called.
        ASAN_UNPOISON_MEMORY_REGION(block, list->Size);
        list->Free(block);
    }
    // Blocks still handed out stay allocated (and accounted under the tag); a driver that
    // frees them later must use the pool, not this list.
    delete state;
}

}  // namespace

VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                           USHORT Depth) {
    // POOL_NX_ALLOCATION selects non-executable pool; the other flag bits have no effect here.
    POOL_TYPE type = (Flags & POOL_NX_ALLOCATION) ? NonPagedPoolNx : NonPagedPool;
    Initialize(&Lookaside->L, &Lookaside->Reserved, type, Allocate, Free, Size, Tag, Depth);
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    Delete(&Lookaside->L, &Lookaside->Reserved);
}

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return AllocateFrom(&Lookaside->L, Lookaside->Reserved);
}

VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeTo(&Lookaside->L, Lookaside->Reserved, Entry);
}

VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                          PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                          USHORT Depth) {
    // Paged lists always draw on PagedPool, so the flags have nothing to choose.
    UNREFERENCED_PARAMETER(Flags);
    Initialize(&Lookaside->L, &Lookaside->Reserved, PagedPool, Allocate, Free, Size, Tag, Depth);
}

VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    Delete(&Lookaside->L, &Lookaside->Reserved);
}

PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return AllocateFrom(&Lookaside->L, Lookaside->Reserved);
}

VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    FreeTo(&Lookaside->L, Lookaside->Reserved, Entry);
}
