/*
 * Keeps an atomic count of failures still to deliver, shared by all threads.
 */
#include "UserFaultInjection.h"

#include <atomic>

namespace sim {

namespace {
std::atomic<uint32_t> g_objectFaults{0};
}

void FailNextUserObjectCreations(uint32_t count) { g_objectFaults.store(count); }
void ResetUserFaults() { g_objectFaults.store(0); }

bool TakeUserObjectCreationFault() {
    uint32_t n = g_objectFaults.load();
    while (n != 0) {
        // A failed exchange reloads n, so racing creations never take one count twice.
        if (g_objectFaults.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

}  // namespace sim
