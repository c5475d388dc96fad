// The part of non-paged pool a driver may map into a user process. Non-paged blocks of a page or
// more come from here instead of the host heap: one memory object (memfd) mapped shared, handed
// out in whole pages, so that the pages of a block can be mapped a second time elsewhere (the
// user view of MmMapLockedPagesSpecifyCache(..., UserMode, ...)) and both views see the same
// bytes. PoolAccounting decides which blocks come from here and keeps accounting them per tag
// as any other block; this file only manages the pages.
//
// Every block starts on a page boundary and is followed by a guard page that is never handed
// out. Under AddressSanitizer the slack after the block, the guard page and freed blocks are
// poisoned, and live blocks are registered as LeakSanitizer root regions (pointers stored in
// them keep heap objects alive, as pointers in heap blocks do).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::PoolArena {

constexpr size_t kPageSize = 4096;

// A page-aligned block of `bytes` bytes (> 0), or nullptr when the arena is unavailable on this
// host or full; the caller then takes the memory from the heap.
void* Allocate(size_t bytes);
// Releases a block returned by Allocate (its pages go back to the host and read as zero). False, and nothing
// happens, when `block` is not the start of a live arena block.
bool Free(void* block);
// Whether `address` lies inside the arena's address range (live block or not).
bool Contains(const void* address);
// The memory object and the page-aligned offset behind the pages spanned by
// [address, address + bytes), when that range lies inside one live block. The descriptor stays
// owned by the arena (valid for the life of the host process).
bool Locate(const void* address, size_t bytes, int* fd, uint64_t* pageOffset);

// The pool's free calls CheckFree(block) before it changes anything; for a live arena block
// it calls the installed check with the block and its size (outside every lock of the arena
// and the pool): the user-mapping service stops the machine when a live user view still shows
// the block. nullptr removes the check.
using FreeCheck = void (*)(const void* block, size_t bytes);
void CheckFree(void* block);
void SetFreeCheck(FreeCheck check);

}  // namespace sim::PoolArena
