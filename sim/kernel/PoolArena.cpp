/*
 * Hands out page runs from one 4 GiB shared memory object, so a block can be mapped a second time
 * with the descriptor and page offset that Locate returns. The first Allocate opens it. Allocate
 * records each block in live, and Free, CheckFree and Locate judge an address by that record, so
 * CheckFree has to run before Free removes it. One lock guards the bookkeeping; the base address
 * and the check callback are atomics that can be read without it.
 */
#include "PoolArena.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TESSIVO_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVO_ARENA_ASAN 1
#endif
#endif

#ifdef TESSIVO_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace sim::PoolArena {

namespace {

// Address space only: the memory object is sparse, pages exist once written.
constexpr size_t kArenaBytes = size_t{4} << 30;

size_t PagesFor(size_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

struct Arena {
    std::mutex lock;
    bool tried = false;
    int fd = -1;
    std::atomic<char*> base{nullptr};  // set once; read without the lock by Contains
    size_t next = 0;                          // bump offset: fresh pages first, so freed ones
                                              // stay poisoned as long as possible
    std::map<size_t, size_t> free;            // offset -> bytes, coalesced
    std::map<size_t, std::pair<size_t, size_t>> live;  // offset -> (bytes asked, bytes taken)
};

Arena& State() {
    static Arena* arena = new Arena;  // never destroyed: pool may be freed at exit
    return *arena;
}

std::atomic<FreeCheck> g_freeCheck{nullptr};

void Poison(void* p, size_t bytes) {
#ifdef TESSIVO_ARENA_ASAN
    ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

void Unpoison(void* p, size_t bytes) {
#ifdef TESSIVO_ARENA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

// Under the arena lock.
bool Open(Arena& a) {
    // Opening is tried once; after a failure each later Allocate gets nullptr without repeating
    // the system calls.
    if (a.tried) return a.base != nullptr;
    a.tried = true;
    int fd = memfd_create("tessivo-nonpaged-pool", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, (off_t)kArenaBytes) != 0) {
        close(fd);
        return false;
    }
    // MAP_SHARED makes writes visible through other mappings of fd; a private mapping would copy
    // pages on write and the two views would part.
    void* base = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return false;
    }
    a.fd = fd;
    a.base.store(static_cast<char*>(base));
    return true;
}

// A run of `taken` bytes: fresh pages while there are, then the first freed run that fits.
// Under the arena lock; returns kArenaBytes when full.
size_t Take(Arena& a, size_t taken) {
    if (kArenaBytes - a.next >= taken) {
        size_t offset = a.next;
        a.next += taken;
        return offset;
    }
    for (auto it = a.free.begin(); it != a.free.end(); ++it) {
        if (it->second < taken) continue;
        size_t offset = it->first;
        size_t left = it->second - taken;
        a.free.erase(it);
        if (left != 0) a.free[offset + taken] = left;
        return offset;
    }
    return kArenaBytes;
}

// Under the arena lock.
void Give(Arena& a, size_t offset, size_t bytes) {
    // Neighbouring runs are merged so that large requests can still be met: with 0..8191 and
    // 16384..20479 free, giving back 8192 bytes at 8192 first absorbs the later run, then joins
    // the earlier one, leaving 20480 bytes at 0.
    auto it = a.free.emplace(offset, bytes).first;
    auto after = std::next(it);
    if (after != a.free.end() && it->first + it->second == after->first) {
        it->second += after->second;
        a.free.erase(after);
    }
    if (it != a.free.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second == it->first) {
            before->second += it->second;
            a.free.erase(it);
        }
    }
}

}  // namespace

void* Allocate(size_t bytes) {
    if (bytes == 0) return nullptr;
    auto& a = State();
    std::lock_guard<std::mutex> guard(a.lock);
    if (!Open(a)) return nullptr;
    // With 4096-byte pages, 5000 bytes take two pages plus the guard, 12288 in all, and
    // AddressSanitizer builds poison the last 7288.
    size_t taken = (PagesFor(bytes) + 1) * kPageSize;  // one guard page behind every block
    size_t offset = Take(a, taken);
    if (offset == kArenaBytes) return nullptr;
    a.live[offset] = {bytes, taken};
    char* block = a.base.load() + offset;
    Unpoison(block, bytes);
    Poison(block + bytes, taken - bytes);
#ifdef TESSIVO_ARENA_ASAN
    // LeakSanitizer does not scan mapped memory by itself, so heap memory referenced only from
    // this block would be reported as leaked.
    __lsan_register_root_region(block, bytes);
#endif
    return block;
}

void CheckFree(void* block) {
    // Loaded once, so a concurrent SetFreeCheck cannot turn it null between the test and the call.
    FreeCheck check = g_freeCheck.load();
    if (check == nullptr || !Contains(block)) return;
    auto& a = State();
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> guard(a.lock);
        auto it = a.live.find(static_cast<size_t>(static_cast<char*>(block) - a.base.load()));
        if (it == a.live.end()) return;
        bytes = it->second.first;
    }
    // Called after the lock is released, so the callback may use Locate, which takes it.
    check(block, bytes);
}

bool Free(void* block) {
    if (!Contains(block)) return false;
    auto& a = State();
    // Held through hole punching and Give, so no other thread can receive the run while its pages
    // are being dropped.
    std::lock_guard<std::mutex> guard(a.lock);
    size_t offset = static_cast<size_t>(static_cast<char*>(block) - a.base.load());
    auto it = a.live.find(offset);
    if (it == a.live.end()) return false;
    auto [bytes, taken] = it->second;
    a.live.erase(it);
#ifdef TESSIVO_ARENA_ASAN
    __lsan_unregister_root_region(block, bytes);
#else
    (void)bytes;
#endif
    Poison(block, taken);
    // Give the pages back; the range reads as zero until it is handed out again.
    fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)offset, (off_t)taken);
    Give(a, offset, taken);
    return true;
}

// Tests the address range only, so it also holds for guard pages and freed runs.
bool Contains(const void* address) {
    auto& a = State();
    const char* base = a.base.load();
    auto p = static_cast<const char*>(address);
    return base != nullptr && p >= base && p < base + kArenaBytes;
}

bool Locate(const void* address, size_t bytes, int* fd, uint64_t* pageOffset) {
    if (bytes == 0 || !Contains(address)) return false;
    auto& a = State();
    std::lock_guard<std::mutex> guard(a.lock);
    size_t start = static_cast<size_t>(static_cast<const char*>(address) - a.base.load());
    // The block that could hold start is the last one beginning at or before it, one step back
    // from upper_bound.
    auto it = a.live.upper_bound(start);
    if (it == a.live.begin()) return false;
    --it;
    // Whole pages count, the guard page does not: 5000 bytes in 4096-byte pages reach 8192 bytes
    // from the block start. Addresses in a freed run lie past this end and are refused.
    size_t blockEnd = it->first + PagesFor(it->second.first) * kPageSize;
    if (start + bytes < start || start + bytes > blockEnd) return false;
    *fd = a.fd;
    *pageOffset = start & ~(uint64_t)(kPageSize - 1);
    return true;
}

void SetFreeCheck(FreeCheck check) { g_freeCheck.store(check); }

}  // namespace sim::PoolArena
