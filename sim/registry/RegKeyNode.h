// The registry tree's node. Private to sim/registry: every field except `name`, `path`,
// `foldedPath` (fixed at creation) and `deleted` is guarded by the registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Registry.h"

namespace sim {

// One armed change notification.
struct RegWatch {
    RegistryKey* owner = nullptr;  // the key it was armed through (no reference: the key removes
                                   // its watches before it goes away)
    Object* event = nullptr;       // one reference held
    bool subtree = false;
    uint32_t filter = 0;
};

struct RegKeyNode {
    std::wstring name;        // as created
    std::wstring path;        // native absolute path, as created
    std::wstring foldedPath;  // path, case-folded
    RegKeyNode* parent = nullptr;  // valid while the node is in the tree
    std::map<std::wstring, std::shared_ptr<RegKeyNode>> children;  // by folded name
    std::vector<RegValue> values;  // in the order first written
    std::vector<RegWatch> watches;
    uint64_t lastWriteTime = 0;
    bool isVolatile = false;
    bool fixed = false;  // part of every machine: never deleted
    std::atomic<bool> deleted{false};
};

}  // namespace sim
