/*
 * Each kind of creation has an atomic counter of failures still owed: tests store a count, and the
 * Take functions consume one per call until it reaches zero.
 */
#include "FaultInjection.h"

#include <atomic>

namespace sim {

namespace {
std::atomic<uint32_t> g_threadFaults{0};
std::atomic<uint32_t> g_workItemFaults{0};
std::atomic<uint32_t> g_userMappingFaults{0};

bool Take(std::atomic<uint32_t>& counter) {
    uint32_t n = counter.load();
    while (n != 0) {
        // A failed exchange reloads n, so zero is tested again and racing callers cannot wrap the
        // counter below it.
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
}  // namespace

void FailNextThreadCreations(uint32_t count) { g_threadFaults.store(count); }
void FailNextWorkItemAllocations(uint32_t count) { g_workItemFaults.store(count); }
void FailNextUserMappings(uint32_t count) { g_userMappingFaults.store(count); }

void ResetCreationFaults() {
    g_threadFaults.store(0);
    g_workItemFaults.store(0);
    g_userMappingFaults.store(0);
}

bool TakeThreadCreationFault() { return Take(g_threadFaults); }
bool TakeWorkItemAllocationFault() { return Take(g_workItemFaults); }
bool TakeUserMappingFault() { return Take(g_userMappingFaults); }

}  // namespace sim
