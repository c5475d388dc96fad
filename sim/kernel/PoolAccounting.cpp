/*
 * Backs the simulated pool: Allocate applies the failure rules, obtains memory from PoolArena or
 * the heap and records it, and Free checks the record, removes it and releases the memory. The
 * class holds no data; one mutex-guarded PoolState behind State() serves its methods. Three tables
 * are kept in step there: blocks by address, outstanding usage per tag and type, and running
 * totals. Take copies the outstanding table, and Growth and Describe work on such copies without
 * the lock.
 */
#include "PoolAccounting.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "PoolArena.h"
#include "Thread.h"

namespace sim {

namespace {

// Pool types whose base type is odd are pageable (PagedPool, PagedPoolCacheAligned, and their
// session forms); such pool may not be touched above APC_LEVEL.
bool IsPaged(int poolType) { return (poolType & 1) != 0; }

// Refuse absurd sizes as a real pool would rather than exhausting the host.
constexpr size_t kLargestBlock = 256u * 1024 * 1024;

constexpr unsigned char kFreshFill = 0xA5;   // new blocks are not zeroed, as on Windows
constexpr unsigned char kFreedFill = 0xDD;

struct Block {
    uint32_t tag;
    int poolType;
    size_t bytes;
};

struct FailureRule {
    uint32_t tag;
    uint64_t first;   // attempt numbers, 1-based, counted per tag (or over all tags)
    uint64_t last;
};

struct PoolState {
    mutable std::mutex lock;
    // Keyed by start address, so a pointer into the middle of a block is not found.
    std::unordered_map<const void*, Block> blocks;
    // An entry exists only while its count is above zero; Free erases it at zero.
    std::map<PoolAccounting::Key, PoolAccounting::Usage> outstanding;
    std::map<PoolAccounting::Key, uint64_t> totals;
    std::unordered_map<uint32_t, uint64_t> attempts;   // per tag
    uint64_t attemptsAll = 0;
    std::vector<FailureRule> rules;
    std::vector<uint32_t> failAll;
    uint64_t injected = 0;
};

PoolState& State() {
    static PoolState* state = new PoolState;   // never destroyed: threads may free at exit
    return *state;
}

const char* PoolTypeName(int type) {
    switch (type) {
    case 0: return "NonPagedPool";
    case 1: return "PagedPool";
    case 4: return "NonPagedPoolCacheAligned";
    case 5: return "PagedPoolCacheAligned";
    case 32: return "NonPagedPoolSession";
    case 33: return "PagedPoolSession";
    case 512: return "NonPagedPoolNx";
    case 516: return "NonPagedPoolNxCacheAligned";
    case 544: return "NonPagedPoolSessionNx";
    default: return nullptr;
    }
}

// IRQL above DISPATCH_LEVEL is refused for any type; at DISPATCH_LEVEL only paged types are, so
// type 1 fails there and type 0 passes.
void CheckIrql(int poolType, const char* what) {
    uint8_t irql = Thread::Current().Irql;
    if (irql > kDispatchLevel) {
        std::string reason = std::string(what) + " above DISPATCH_LEVEL";
        BugCheck(reason.c_str());
    }
    if (IsPaged(poolType) && irql > kApcLevel) {
        std::string reason = std::string(what) + " of paged pool at DISPATCH_LEVEL";
        BugCheck(reason.c_str());
    }
}

// Counts every attempt, refused ones included. Both counters advance before any return, because
// rules are stated in attempt numbers and a skipped increment would shift them.
bool ShouldFail(PoolState& s, uint32_t tag) {
    uint64_t nTag = ++s.attempts[tag];
    uint64_t nAll = ++s.attemptsAll;
    for (uint32_t t : s.failAll)
        if (t == tag || t == PoolAccounting::kAnyTag) return true;
    for (const auto& r : s.rules) {
        // Real attempt numbers start at 1, so 0 marks a rule meant for another tag.
        uint64_t n = r.tag == PoolAccounting::kAnyTag ? nAll : (r.tag == tag ? nTag : 0);
        if (n != 0 && n >= r.first && n <= r.last) return true;
    }
    return false;
}

}  // namespace

PoolAccounting& PoolAccounting::Instance() {
    static PoolAccounting accounting;
    return accounting;
}

// Reads the low byte first: 0x41425355 gives 0x55, 0x53, 0x42, 0x41, which is "USBA".
std::string PoolAccounting::TagName(uint32_t tag) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
        unsigned char c = (unsigned char)(tag >> (8 * i));
        name[i] = (c >= 0x20 && c < 0x7F) ? (char)c : '.';
    }
    return name;
}

// A short name leaves the high bytes zero: "Mdl" gives 0x006C644D, a different tag from "Mdl " at
// 0x206C644D. The unsigned char cast keeps a character above 0x7F from sign-extending over the
// other bytes.
uint32_t PoolAccounting::TagFromName(const char* fourChars) {
    uint32_t tag = 0;
    for (int i = 0; i < 4 && fourChars[i] != '\0'; ++i) tag |= (uint32_t)(unsigned char)fourChars[i] << (8 * i);
    return tag;
}

// Returns nullptr for an injected failure, an oversized request or exhausted memory, and only a
// block that was obtained reaches the tables. The injection test comes first, so an oversized
// request still uses up an attempt number.
void* PoolAccounting::Allocate(int poolType, size_t bytes, uint32_t tag) {
    CheckIrql(poolType, "pool allocation");
    auto& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (ShouldFail(s, tag)) {
            ++s.injected;
            return nullptr;
        }
    }
    if (bytes > kLargestBlock) return nullptr;
    // Blocks a driver may map into a user process come from the mappable arena.
    void* block = !IsPaged(poolType) && bytes >= PoolArena::kPageSize ? PoolArena::Allocate(bytes) : nullptr;
    // Serves paged and smaller blocks, and larger non-paged ones when the arena refuses. A
    // zero-byte request still gets a block, recorded with 0 bytes.
    if (block == nullptr) block = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(16), std::nothrow);
    if (block == nullptr) return nullptr;
    std::memset(block, kFreshFill, bytes);
    std::lock_guard<std::mutex> guard(s.lock);
    s.blocks[block] = Block{tag, poolType, bytes};
    auto& u = s.outstanding[{tag, poolType}];
    u.tag = tag;
    u.poolType = poolType;
    u.count += 1;
    u.bytes += bytes;
    s.totals[{tag, poolType}] += 1;
    return block;
}

void PoolAccounting::Free(void* block, uint32_t tag, bool checkTag) {
    if (block == nullptr) BugCheck("freeing a NULL pool block");
    // Runs while a valid block is still recorded and the pool lock is not held, so the check sees
    // it as outstanding and may call Lookup.
    PoolArena::CheckFree(block);
    auto& s = State();
    Block b;
    {
        std::unique_lock<std::mutex> guard(s.lock);
        auto it = s.blocks.find(block);
        if (it == s.blocks.end()) {
            guard.unlock();
            BugCheck("freeing pool that is not allocated (freed twice, or not a pool block)");
        }
        b = it->second;
        if (checkTag && b.tag != tag) {
            guard.unlock();
            std::string reason = "pool block of tag \"" + TagName(b.tag) + "\" freed with tag \"" +
                                 TagName(tag) + "\"";
            BugCheck(reason.c_str());
        }
        // The record goes before the memory does. Released first, the address could be handed to
        // another thread, whose new record would then be the one erased here.
        s.blocks.erase(it);
        auto u = s.outstanding.find({b.tag, b.poolType});
        if (u != s.outstanding.end()) {
            u->second.count -= 1;
            u->second.bytes -= b.bytes;
            if (u->second.count == 0) s.outstanding.erase(u);
        }
    }
    // Needs the pool type from the record, so it cannot run at the top as in Allocate.
    CheckIrql(b.poolType, "pool free");
    // Must precede the fill: true means the arena has taken the pages back and may already have
    // given them to another caller. False means the block came from operator new.
    if (PoolArena::Free(block)) return;
    std::memset(block, kFreedFill, b.bytes);
    ::operator delete(block, std::align_val_t(16));
}

bool PoolAccounting::Lookup(const void* block, uint32_t* tag, int* poolType, size_t* bytes) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) return false;
    if (tag) *tag = it->second.tag;
    if (poolType) *poolType = it->second.poolType;
    if (bytes) *bytes = it->second.bytes;
    return true;
}

uint64_t PoolAccounting::OutstandingCount(uint32_t tag) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    uint64_t n = 0;
    // Sums the tag over its pool types: 2 blocks of type 0 and 3 of type 512 give 5. The tag is
    // compared literally, so kAnyTag does not sum over all tags here.
    for (const auto& [key, u] : s.outstanding)
        if (key.first == tag) n += u.count;
    return n;
}

uint64_t PoolAccounting::OutstandingBytes(uint32_t tag) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    uint64_t n = 0;
    for (const auto& [key, u] : s.outstanding)
        if (key.first == tag) n += u.bytes;
    return n;
}

uint64_t PoolAccounting::OutstandingCount(uint32_t tag, int poolType) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.outstanding.find({tag, poolType});
    return it == s.outstanding.end() ? 0 : it->second.count;
}

uint64_t PoolAccounting::TotalAllocations(uint32_t tag) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    uint64_t n = 0;
    for (const auto& [key, count] : s.totals)
        if (key.first == tag) n += count;
    return n;
}

uint64_t PoolAccounting::TotalAllocations(uint32_t tag, int poolType) const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.totals.find({tag, poolType});
    return it == s.totals.end() ? 0 : it->second;
}

PoolAccounting::Snapshot PoolAccounting::Take() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.outstanding;
}

// Compares net counts per key, not addresses: 3 blocks before and 5 after give 2, a key absent
// before counts from 0, and equal counts give no entry.
std::vector<PoolAccounting::Usage> PoolAccounting::Growth(const Snapshot& before, const Snapshot& after) {
    std::vector<Usage> grown;
    for (const auto& [key, u] : after) {
        auto it = before.find(key);
        uint64_t count = it == before.end() ? 0 : it->second.count;
        uint64_t bytes = it == before.end() ? 0 : it->second.bytes;
        if (u.count > count) grown.push_back(Usage{key.first, key.second, u.count - count, u.bytes - bytes});
    }
    return grown;
}

std::string PoolAccounting::Describe(const std::vector<Usage>& usage) {
    std::string text;
    for (const auto& u : usage) {
        char line[160];
        const char* type = PoolTypeName(u.poolType);
        char typeBuffer[32];
        if (type == nullptr) {
            std::snprintf(typeBuffer, sizeof typeBuffer, "PoolType %d", u.poolType);
            type = typeBuffer;
        }
        std::snprintf(line, sizeof line, "%s %s: %llu blocks, %llu bytes\n", TagName(u.tag).c_str(), type,
                      (unsigned long long)u.count, (unsigned long long)u.bytes);
        text += line;
    }
    return text;
}

std::string PoolAccounting::Report() const {
    Snapshot now = Take();
    std::vector<Usage> all;
    for (const auto& [key, u] : now) all.push_back(u);
    return Describe(all);
}

void PoolAccounting::FailAllocations(uint32_t tag, uint64_t nth, uint64_t count) {
    if (nth == 0 || count == 0) return;
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Numbering is relative to the attempts already made: after 5 attempts, nth 2 and count 3
    // store 7 to 9, so the next allocation passes and the three after it fail.
    uint64_t done = tag == kAnyTag ? s.attemptsAll : s.attempts[tag];
    s.rules.push_back(FailureRule{tag, done + nth, done + nth + count - 1});
}

void PoolAccounting::FailAllAllocations(uint32_t tag) {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failAll.push_back(tag);
}

void PoolAccounting::ClearFailures() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.clear();
    s.failAll.clear();
}

uint64_t PoolAccounting::InjectedFailures() const {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.injected;
}

// The attempt counters keep running too, as FailAllocations measures new rules from their current
// value.
void PoolAccounting::ResetForTest() {
    auto& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.rules.clear();
    s.failAll.clear();
    s.totals.clear();
    s.injected = 0;
}

}  // namespace sim
