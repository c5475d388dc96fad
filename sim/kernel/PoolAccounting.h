// Pool accounting of the simulated computer: every block allocated from pool (ExAllocatePool*,
// lookaside lists, IRPs "Irp ", MDLs "Mdl ") is recorded under its tag and pool type until it is
// freed, so a test can prove that nothing of a tag is left, and can make chosen allocations fail.
//
// Tags are the ULONG that driver code passes; its bytes in memory order are the four
// characters Windows tools show: 'ABSU' in driver code (or POOL_TAG("USBA"), TessivoPoolTag("USBA") in the stand-in) is "USBA" here.
// TagName / TagFromName convert between the two forms.
//
// Freeing a block that is not allocated (a double free) or freeing it with another tag is a
// bug check (sim::BugCheck), as on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class PoolAccounting {
public:
    static PoolAccounting& Instance();

    // Any tag, for failure injection.
    static constexpr uint32_t kAnyTag = 0;

    static std::string TagName(uint32_t tag);           // "USBA"; unprintable bytes as '.'
    static uint32_t TagFromName(const char* fourChars); // "USBA" -> the tag driver code uses

    // ---- the pool itself (used by the platform's Ex routines) -----------------------------
    // Returns nullptr when an injected failure applies. The block is 16-byte aligned; non-paged
    // blocks of a page or more are page-aligned and come from PoolArena (mappable into a user
    // process).
    void* Allocate(int poolType, size_t bytes, uint32_t tag);
    // checkTag false: ExFreePool (any tag).
    void Free(void* block, uint32_t tag, bool checkTag);
    // Whether `block` is the start of an outstanding block; its tag, type and size if so.
    bool Lookup(const void* block, uint32_t* tag, int* poolType, size_t* bytes) const;

    // ---- what tests read ------------------------------------------------------------------
    struct Usage {
        uint32_t tag = 0;
        int poolType = 0;
        uint64_t count = 0;   // blocks
        uint64_t bytes = 0;
    };
    using Key = std::pair<uint32_t, int>;   // (tag, pool type)
    using Snapshot = std::map<Key, Usage>;  // outstanding blocks only

    uint64_t OutstandingCount(uint32_t tag) const;
    uint64_t OutstandingBytes(uint32_t tag) const;
    uint64_t OutstandingCount(uint32_t tag, int poolType) const;
    // Every successful allocation of the tag (and type) since the last ResetForTest.
    uint64_t TotalAllocations(uint32_t tag) const;
    uint64_t TotalAllocations(uint32_t tag, int poolType) const;
    Snapshot Take() const;
    // What `after` holds beyond `before`, per (tag, type): blocks allocated in between and not
    // freed. Entries that shrank are not reported.
    static std::vector<Usage> Growth(const Snapshot& before, const Snapshot& after);
    // One line per entry: "USBA NonPagedPoolNx: 3 blocks, 480 bytes". Empty when none.
    static std::string Describe(const std::vector<Usage>& usage);
    // Outstanding blocks now, described as above.
    std::string Report() const;

    // ---- failure injection ----------------------------------------------------------------
    // From now on, the allocations number nth .. nth + count - 1 (1 = the next one) of `tag`
    // (kAnyTag: counting every tag) fail. Several rules may be active; each counts on its own.
    void FailAllocations(uint32_t tag, uint64_t nth, uint64_t count = 1);
    // Every allocation of `tag` fails until ClearFailures.
    void FailAllAllocations(uint32_t tag);
    void ClearFailures();
    // Allocations refused by injection since the last ResetForTest.
    uint64_t InjectedFailures() const;

    // Forgets failure rules and the totals; outstanding blocks stay accounted (a test that
    // wants a clean slate compares snapshots).
    void ResetForTest();
};

// Test helper: remembers the pool at construction; Leaks() tells what was allocated since
// and is still outstanding.
class PoolLeakCheck {
public:
    PoolLeakCheck() : before_(PoolAccounting::Instance().Take()) {}
    std::vector<PoolAccounting::Usage> Leaks() const {
        return PoolAccounting::Growth(before_, PoolAccounting::Instance().Take());
    }
    std::string Report() const { return PoolAccounting::Describe(Leaks()); }
    bool Clean() const { return Leaks().empty(); }

private:
    PoolAccounting::Snapshot before_;
};

}  // namespace sim
