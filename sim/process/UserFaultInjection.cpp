/*
 * Holds the armed faults that creations and waits use up one by one: an atomic counter for
 * creations, and a single name with two counters under a mutex for waits. Arming again overwrites
 * what was left.
 */
#include "UserFaultInjection.h"

#include <atomic>
#include <mutex>

namespace sim {

namespace {
std::atomic<uint32_t> g_objectFaults{0};

struct WaitFault {
    std::mutex lock;
    std::wstring name;   // empty: no wait fails
    uint32_t skip = 0;
    uint32_t count = 0;
};

WaitFault& Waits() {
    static WaitFault* w = new WaitFault;   // consulted by waits until the host process ends
    return *w;
}
}  // namespace

void FailNextUserObjectCreations(uint32_t count) { g_objectFaults.store(count); }

void FailUserWaitsOn(const std::wstring& objectName, uint32_t skip, uint32_t count) {
    WaitFault& w = Waits();
    std::lock_guard<std::mutex> guard(w.lock);
    w.name = objectName;
    w.skip = skip;
    w.count = count;
}

void ResetUserFaults() {
    g_objectFaults.store(0);
    FailUserWaitsOn(std::wstring(), 0, 0);
}

bool TakeUserWaitFault(const std::wstring& objectName) {
    if (objectName.empty()) return false;
    WaitFault& w = Waits();
    std::lock_guard<std::mutex> guard(w.lock);
    if (w.count == 0 || w.name != objectName) return false;
    // With skip 2 and count 1, two matching waits pass, the third fails and later ones pass.
    if (w.skip > 0) {
        --w.skip;
        return false;
    }
    --w.count;
    return true;
}

bool TakeUserObjectCreationFault() {
    uint32_t n = g_objectFaults.load();
    while (n != 0) {
        // A failed exchange reloads n, so racing creations never take the same count or go below
        // zero.
        if (g_objectFaults.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

}  // namespace sim
