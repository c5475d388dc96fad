#include "PowerBroadcast.h"

#include <mutex>

namespace sim {

namespace {

struct Listener {
    std::mutex lock;
    std::function<void(SystemPowerEvent)> fn;
};

Listener& L() {
    static Listener* listener = new Listener;  // lives as long as the machine
    return *listener;
}

}  // namespace

void SetSystemPowerListener(std::function<void(SystemPowerEvent)> listener) {
    std::lock_guard<std::mutex> guard(L().lock);
    L().fn = std::move(listener);
}

void AnnounceSystemPower(SystemPowerEvent event) {
    std::function<void(SystemPowerEvent)> fn;
    {
        std::lock_guard<std::mutex> guard(L().lock);
        fn = L().fn;
    }
    if (fn) fn(event);  // outside the lock: window procedures may take their time
}

}  // namespace sim
