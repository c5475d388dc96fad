// LocalAlloc, GlobalAlloc and the process heap. Every block is counted against the process that
// allocated it (sim::UserProcessState), so a test can see what a program leaked.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "UmHandles.h"
#include "sim/process/UserProcessState.h"

namespace {

// Puts a 32-byte header in front of every block and hands out the address just behind it. Allocate
// stamps this value into the header, and HeaderOf steps back from a caller's pointer and looks for
// it before a block is freed, sized or reallocated. The Local, Global and Heap functions are thin
// layers over the same helpers, so a block from one family can be released through another. They
// differ in the flags they accept and in how they report failure.
constexpr uint64_t kBlockMagic = 0x54455353484541ull;  // "TESSHEA"

// Precedes every block; 32 bytes keep the caller's memory 16-byte aligned.
struct alignas(16) BlockHeader {
    uint64_t Magic;
    // Kept per block so that Free subtracts from the process that was charged, even when another
    // process is current by then.
    sim::UserProcessState* Owner;
    size_t Size;
    uint64_t Reserved;
};
static_assert(sizeof(BlockHeader) == 32, "block header keeps 16-byte alignment");

// Returns nullptr for a null pointer or a missing stamp. It reads the 32 bytes in front of p, so
// those must be readable.
BlockHeader* HeaderOf(LPCVOID p) {
    if (p == nullptr) return nullptr;
    auto* h = reinterpret_cast<BlockHeader*>(const_cast<BYTE*>(static_cast<const BYTE*>(p)) - sizeof(BlockHeader));
    return h->Magic == kBlockMagic ? h : nullptr;
}

void* Allocate(size_t bytes, bool zero) {
    // Without this check the sum with the header size could wrap and yield a block far too small.
    // A request of 0 bytes passes and gets a real, non-null address.
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) {
        um::SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + bytes) : std::malloc(sizeof(BlockHeader) + bytes);
    if (raw == nullptr) {
        um::SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<BlockHeader*>(raw);
    h->Magic = kBlockMagic;
    h->Owner = &sim::UserStateOf(sim::Process::Current());
    h->Size = bytes;
    h->Reserved = 0;
    h->Owner->HeapAllocated(bytes);
    return h + 1;
}

bool Free(void* p) {
    BlockHeader* h = HeaderOf(p);
    if (h == nullptr) return false;
    h->Magic = 0;
    h->Owner->HeapFreed(h->Size);
    std::free(h);
    return true;
}

// Always moves: the result is a new block owned by the current process. If the allocation fails,
// the old block is left untouched and still belongs to the caller.
void* Reallocate(void* p, size_t bytes, bool zero) {
    BlockHeader* h = HeaderOf(p);
    if (h == nullptr) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* fresh = Allocate(bytes, zero);
    if (fresh == nullptr) return nullptr;
    // Copies the smaller of the two sizes: going from 100 to 40 bytes copies 40, going from 40 to
    // 100 also copies 40.
    std::memcpy(fresh, p, bytes < h->Size ? bytes : h->Size);
    Free(p);
    return fresh;
}

// The process heap's handle: the process's state, which lives as long as the host process.
HANDLE ProcessHeap() { return reinterpret_cast<HANDLE>(&sim::UserStateOf(sim::Process::Current())); }

// The handle is compared with the current process's own, so the heap handle of a different process
// is refused.
bool IsProcessHeap(HANDLE heap) {
    if (heap == ProcessHeap()) return true;
    um::SetError(ERROR_INVALID_HANDLE);
    return false;
}

}  // namespace

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if ((uFlags & ~(LMEM_MOVEABLE | LMEM_ZEROINIT)) != 0) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Movable memory never moves here: the handle is the block's address.
    return Allocate(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem == nullptr) return nullptr;
    // Success is reported as nullptr and failure as the unchanged handle, the reverse of most
    // pointer-returning calls.
    if (!Free(hMem)) {
        um::SetError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    return nullptr;
}

SIZE_T WINAPI LocalSize(HLOCAL hMem) {
    BlockHeader* h = HeaderOf(hMem);
    if (h == nullptr) {
        um::SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The size asked for, without the header. A block of 0 bytes also gives 0, the same value as
    // the failure above.
    return h->Size;
}

// The handle already is the address, so locking only checks the stamp and keeps no count.
LPVOID WINAPI LocalLock(HLOCAL hMem) { return HeaderOf(hMem) != nullptr ? hMem : nullptr; }
BOOL WINAPI LocalUnlock(HLOCAL hMem) { return FALSE; }  // fixed memory: nothing was locked

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if ((uFlags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Allocate(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
SIZE_T WINAPI GlobalSize(HGLOBAL hMem) { return LocalSize(hMem); }
LPVOID WINAPI GlobalLock(HGLOBAL hMem) { return LocalLock(hMem); }
BOOL WINAPI GlobalUnlock(HGLOBAL hMem) { return FALSE; }

HANDLE WINAPI GetProcessHeap(void) { return ProcessHeap(); }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap)) return nullptr;
    return Allocate(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap)) return nullptr;
    BlockHeader* h = HeaderOf(lpMem);
    // Must be read before Reallocate, which frees the old block and its header.
    size_t old = h != nullptr ? h->Size : 0;
    void* fresh = Reallocate(lpMem, dwBytes, false);
    // Only the added tail needs clearing: growing from 16 to 64 bytes zeroes bytes 16 to 63. The
    // first 16 were copied from the old block.
    if (fresh != nullptr && (dwFlags & HEAP_ZERO_MEMORY) != 0 && dwBytes > old)
        std::memset(static_cast<BYTE*>(fresh) + old, 0, dwBytes - old);
    return fresh;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    if (!IsProcessHeap(hHeap)) return FALSE;
    if (lpMem == nullptr) return TRUE;
    if (!Free(lpMem)) return um::FailBool(ERROR_INVALID_PARAMETER);
    return TRUE;
}

SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
    // Failure is the largest SIZE_T value, because 0 is a valid size here.
    if (!IsProcessHeap(hHeap)) return static_cast<SIZE_T>(-1);
    BlockHeader* h = HeaderOf(lpMem);
    if (h == nullptr) {
        um::SetError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return h->Size;
}

}  // extern "C"
