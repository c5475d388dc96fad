#include "UserMappings.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "sim/io/MdlUserMapping.h"
#include "sim/kernel/PoolArena.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace sim {

namespace {

// Priority bits of MmMapLockedPagesSpecifyCache that change the view.
constexpr uint32_t kMappingNoWrite = 0x80000000u;

constexpr uintptr_t kFourGigabytes = uintptr_t{1} << 32;
// Views are placed from here up, at the granularity Windows uses for user allocations. The
// range stays below 2 GB: under AddressSanitizer the shadow memory begins just below it.
constexpr uintptr_t kLowStart = 0x20000000;
constexpr uintptr_t kLowEnd = 0x7FFF0000;
constexpr uintptr_t kGranularity = 0x10000;

uintptr_t RoundUp(uintptr_t value, uintptr_t unit) { return (value + unit - 1) & ~(unit - 1); }

struct ViewRecord {
    UserMappings::View view;
    char* base;          // page-aligned start of the host mapping
    size_t mappedBytes;  // whole pages
    bool removed;        // its process ended first: only the record is left for a late unmap
};

struct State {
    std::mutex lock;
    // By (UserAddress, ProcessId): a removed view's address may be given to another process
    // while its record waits for the owner's late unmap.
    std::map<std::pair<uintptr_t, uint32_t>, ViewRecord> views;
    std::set<uint32_t> hooked;              // processes whose end hook is registered
    uintptr_t cursor = kLowStart;
    size_t removedAtEnd = 0;
    std::atomic<bool> high{false};
};

State& Get() {
    static State* state = new State;  // never destroyed: views may be unmapped at exit
    return *state;
}

bool Inside(const ViewRecord& r, const void* address, size_t bytes) {
    auto p = reinterpret_cast<uintptr_t>(address);
    auto start = reinterpret_cast<uintptr_t>(r.view.UserAddress);
    return !r.removed && p >= start && bytes <= r.view.Bytes && p - start <= r.view.Bytes - bytes;
}

// Maps `bytes` of the memory object at `offset` at a free address below 4 GB (or, with the
// test option, wherever the host puts it, which is above 4 GB). Under the state lock.
void* Place(State& s, size_t bytes, int prot, int fd, uint64_t offset) {
    if (s.high.load()) {
        void* p = mmap(nullptr, bytes, prot, MAP_SHARED, fd, (off_t)offset);
        if (p == MAP_FAILED) return nullptr;
        if (reinterpret_cast<uintptr_t>(p) < kFourGigabytes) {
            munmap(p, bytes);
            return nullptr;
        }
        return p;
    }
    size_t span = RoundUp(bytes, kGranularity);
    if (span > kLowEnd - kLowStart) return nullptr;
    // One pass over the low range from where the last view went, skipping what is taken.
    uintptr_t at = s.cursor;
    for (uintptr_t walked = 0; walked <= kLowEnd - kLowStart; walked += kGranularity) {
        if (at + span > kLowEnd) at = kLowStart;
        void* want = reinterpret_cast<void*>(at);
        void* p = mmap(want, bytes, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, (off_t)offset);
        if (p == want) {
            s.cursor = at + span;
            return p;
        }
        // A host that takes the address only as a hint may put the view elsewhere.
        if (p != MAP_FAILED) munmap(p, bytes);
        else if (errno != EEXIST) return nullptr;
        at += kGranularity;
    }
    return nullptr;
}

// End hook of a process that had views: removes the ones nobody unmapped.
void RemoveViewsOf(uint32_t processId) {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [address, r] : s.views) {
        if (r.view.ProcessId != processId || r.removed) continue;
        munmap(r.base, r.mappedBytes);
        r.removed = true;
        ++s.removedAtEnd;
    }
    s.hooked.erase(processId);
}

// A pool block must not be freed while a user process can still see it.
void CheckPoolFree(const void* block, size_t bytes) {
    auto& s = Get();
    bool shown = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto start = static_cast<const char*>(block);
        for (const auto& [address, r] : s.views) {
            auto kernel = static_cast<const char*>(r.view.KernelAddress);
            if (!r.removed && kernel < start + bytes && start < kernel + r.view.Bytes) shown = true;
        }
    }
    if (shown) BugCheck("freeing pool that is still mapped into a user process (MmUnmapLockedPages first)");
}

class Mapper final : public io::MdlUserMapper {
public:
    void* Map(void* systemAddress, size_t bytes, uint32_t priority, int cacheType) override {
        (void)cacheType;  // every view is cached memory here
        Process& process = Process::Current();
        if (process.Ended()) return nullptr;
        int fd = -1;
        uint64_t offset = 0;
        if (!PoolArena::Locate(systemAddress, bytes, &fd, &offset)) return nullptr;
        size_t inPage = reinterpret_cast<uintptr_t>(systemAddress) & (PoolArena::kPageSize - 1);
        size_t mappedBytes = RoundUp(inPage + bytes, PoolArena::kPageSize);
        bool writable = (priority & kMappingNoWrite) == 0;
        int prot = PROT_READ | (writable ? PROT_WRITE : 0);

        auto& s = Get();
        bool hook = false;
        void* user = nullptr;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto base = static_cast<char*>(Place(s, mappedBytes, prot, fd, offset));
            if (base == nullptr) return nullptr;
            user = base + inPage;
            ViewRecord r{UserMappings::View{process.Id(), user, systemAddress, bytes, writable}, base, mappedBytes,
                         false};
            s.views[{reinterpret_cast<uintptr_t>(user), process.Id()}] = r;
            hook = s.hooked.insert(process.Id()).second;
        }
        if (hook) {
            uint32_t id = process.Id();
            process.AddEndHook([id] { RemoveViewsOf(id); });
        }
        return user;
    }

    bool Unmap(void* userAddress) override {
        auto& s = Get();
        auto address = reinterpret_cast<uintptr_t>(userAddress);
        uint32_t current = Process::Current().Id();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.views.find({address, current});
            if (it != s.views.end()) {
                if (!it->second.removed) munmap(it->second.base, it->second.mappedBytes);
                s.views.erase(it);
                return true;
            }
            bool elsewhere = false;
            for (auto other = s.views.lower_bound({address, 0}); other != s.views.end() && other->first.first == address;
                 ++other)
                elsewhere = true;
            if (!elsewhere) return false;
        }
        BugCheck("MmUnmapLockedPages of a user view outside the process it was mapped into "
                 "(attach to the owner with KeStackAttachProcess)");
    }
};

Mapper& TheMapper() {
    static Mapper* mapper = new Mapper;
    return *mapper;
}

// Linking this library into a program makes user mappings work there.
const bool g_installed = (UserMappings::Install(), true);

}  // namespace

void UserMappings::Install() {
    io::SetMdlUserMapper(&TheMapper());
    PoolArena::SetFreeCheck(&CheckPoolFree);
}

size_t UserMappings::LiveViews() {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    size_t n = 0;
    for (const auto& [address, r] : s.views) n += r.removed ? 0 : 1;
    return n;
}

size_t UserMappings::LiveViews(const Process& process) {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    size_t n = 0;
    for (const auto& [address, r] : s.views) n += !r.removed && r.view.ProcessId == process.Id() ? 1 : 0;
    return n;
}

std::vector<UserMappings::View> UserMappings::Views() {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<View> views;
    for (const auto& [address, r] : s.views)
        if (!r.removed) views.push_back(r.view);
    return views;
}

bool UserMappings::IsLiveView(const void* address, size_t bytes) {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& [start, r] : s.views)
        if (Inside(r, address, bytes)) return true;
    return false;
}

bool UserMappings::IsLiveView(const Process& process, const void* address, size_t bytes) {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& [start, r] : s.views)
        if (r.view.ProcessId == process.Id() && Inside(r, address, bytes)) return true;
    return false;
}

size_t UserMappings::RemovedAtProcessEnd() {
    auto& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.removedAtEnd;
}

void UserMappings::SetPlaceViewsHigh(bool high) { Get().high.store(high); }

bool UserMappings::PlaceViewsHigh() { return Get().high.load(); }

void UserMappings::ResetForTest() {
    auto& s = Get();
    s.high.store(false);
    std::lock_guard<std::mutex> guard(s.lock);
    s.removedAtEnd = 0;
}

}  // namespace sim

// Referenced by the library's link options, so that every program linking the library keeps
// this file and with it the installation above.
extern "C" const bool* tessivo_user_mappings_anchor() { return &sim::g_installed; }
