// The registry's state and the helpers its source files share. Private to sim/registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "RegKeyNode.h"
#include "Registry.h"

namespace sim {

struct Registry::State {
    // Guards everything below and every node's mutable fields. Never held while an event is set
    // or a RegistryKey is released (its destructor takes the lock).
    mutable std::mutex lock;
    std::shared_ptr<RegKeyNode> root;  // "\Registry"
    std::wstring userSid;

    struct Fault {
        uint64_t id;
        std::wstring foldedPath;
        RegStatus error;
        uint32_t passFirst;
        int32_t remaining;  // -1: without end
    };
    std::vector<Fault> faults;
    uint64_t nextFaultId = 1;

    std::set<uint32_t> wow32Processes;  // process ids
    KeyRef roots[4];                    // cached keys of the predefined handles, by RegRoot

    // ---- Helpers; the caller holds `lock` ----------------------------------------------------
    // The injected failure for a write at `node path` (folded), or Success.
    RegStatus CheckWrite(const std::wstring& foldedPath);
    // Fires (and drops) the watches that a change of kind `filter` at `node` satisfies: those on
    // the node itself and those watching the subtree on its ancestors. Their events go to `fired`.
    static void Changed(RegKeyNode& node, uint32_t filter, std::vector<Object*>* fired);
    // Drops every watch on `node` (and with `recursive` below it), handing over their events.
    static void TakeWatches(RegKeyNode& node, bool recursive, std::vector<Object*>* fired);
    // Marks a whole detached tree deleted.
    static void Retire(RegKeyNode& node);
    static std::shared_ptr<RegKeyNode> AddChild(RegKeyNode& parent, const std::wstring& name, bool isVolatile);
    static std::shared_ptr<RegKeyNode> FindChild(const RegKeyNode& parent, const std::wstring& name);
    // A tree holding only the keys every machine has.
    static std::shared_ptr<RegKeyNode> NewMachineTree(const std::wstring& userSid);
    // Finds or adds a fixed key along an absolute path.
    static std::shared_ptr<RegKeyNode> EnsureFixedPath(RegKeyNode& root, const std::wstring& path);
    // The node at an absolute native path, or nullptr.
    std::shared_ptr<RegKeyNode> FindPath(const std::wstring& path) const;
};

// Sets each event and drops the reference to it. Called without the registry lock.
void SignalAndRelease(std::vector<Object*>& events);

uint64_t RegistryNow();

}  // namespace sim
