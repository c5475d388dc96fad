// Change notification: one-shot requests armed on a key, completed by a matching change, by the
// key's deletion or by closing the key they were armed through.
#include <algorithm>

#include "Registry.h"
#include "RegistryState.h"

namespace sim {

// The watch goes on the node, which several keys may share, so it records which key armed it. A
// filter without a known bit is refused because no change could match it.
RegStatus Registry::Notify(RegistryKey& key, bool watchSubtree, uint32_t filter, Object* event) {
    if (event == nullptr || event->Waitable() == nullptr || (filter & kRegNotifyAll) == 0) {
        return regstatus::InvalidParameter;
    }
    std::lock_guard<std::mutex> guard(state_->lock);
    RegKeyNode& node = *key.Node();
    if (node.deleted) return regstatus::KeyDeleted;
    // The watch owns this reference until it is cancelled or completed.
    event->AddRef();
    node.watches.push_back(RegWatch{&key, event, watchSubtree, filter & kRegNotifyAll});
    return regstatus::Success;
}

// Removes each watch armed through this key with this event, duplicates included, and leaves the
// event unset.
void Registry::CancelNotify(RegistryKey& key, Object* event) {
    std::vector<Object*> dropped;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        auto& w = key.Node()->watches;
        for (auto it = w.begin(); it != w.end();) {
            if (it->owner == &key && it->event == event) {
                dropped.push_back(it->event);
                it = w.erase(it);
            } else {
                ++it;
            }
        }
    }
    // References are dropped outside the lock, since a destructor may need it, as RegistryKey's
    // does.
    for (Object* e : dropped) e->Release();
}

// Runs both on the last handle close and from the key's destructor. Erasing what it collects lets
// a second call find nothing, and no watch keeps the address of a destroyed key.
void Registry::CompleteNotifications(RegistryKey& key) {
    std::vector<Object*> fired;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        auto& w = key.Node()->watches;
        for (auto it = w.begin(); it != w.end();) {
            if (it->owner == &key) {
                fired.push_back(it->event);
                it = w.erase(it);
            } else {
                ++it;
            }
        }
    }
    SignalAndRelease(fired);
}

size_t Registry::ArmedNotifications(RegistryKey& key) const {
    std::lock_guard<std::mutex> guard(state_->lock);
    const auto& w = key.Node()->watches;
    return static_cast<size_t>(std::count_if(w.begin(), w.end(), [&](const RegWatch& x) { return x.owner == &key; }));
}

}  // namespace sim
