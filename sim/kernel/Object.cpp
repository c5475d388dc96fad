/*
 * Keeps handles in an array of slots, where a null obj marks a free slot and a filled one holds
 * both a reference and a handle count on its object. Both counts are taken under the table lock,
 * and closing empties the slot first and gives them back after unlocking. Handle values come from
 * the slot index, so the value of a closed handle can be given out again.
 */
#include "Object.h"

namespace sim {

namespace {
// Far more than any simulated process needs, and the handle value stays well inside 32 bits.
constexpr size_t kMaxHandles = 1u << 20;
}

// Takes the lowest free slot: with handles 4 and 12 open, index 1 is free and the result is 8.
uint32_t HandleTable::Insert(Object* obj, uint32_t grantedAccess, bool inheritable) {
    if (obj == nullptr) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    size_t index = 0;
    while (index < entries_.size() && entries_[index].obj != nullptr) ++index;
    if (index == entries_.size()) {
        if (entries_.size() >= kMaxHandles) return 0;
        entries_.emplace_back();
    }
    obj->AddRef();
    obj->AddHandle();
    entries_[index] = Entry{obj, grantedAccess, inheritable};
    return static_cast<uint32_t>((index + 1) * 4);
}

bool HandleTable::InsertAt(uint32_t handle, Object* obj, uint32_t grantedAccess, bool inheritable) {
    if (obj == nullptr || handle == 0 || handle % 4 != 0) return false;
    // Zero was refused above because it would wrap to a huge index here; handle 12 gives index 2.
    size_t index = handle / 4 - 1;
    if (index >= kMaxHandles) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (index < entries_.size() && entries_[index].obj != nullptr) return false;
    // The slots skipped over stay free for Insert: placing handle 12 in an empty table makes three
    // entries, with 4 and 8 unused.
    if (index >= entries_.size()) entries_.resize(index + 1);
    obj->AddRef();
    obj->AddHandle();
    entries_[index] = Entry{obj, grantedAccess, inheritable};
    return true;
}

std::vector<HandleTable::HandleEntry> HandleTable::Inheritable() const {
    std::vector<HandleEntry> found;
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.obj == nullptr || !e.inherit) continue;
        // Only a reference is added, not a handle count, so holding this list does not delay
        // OnLastHandleClosed.
        e.obj->AddRef();
        found.push_back(HandleEntry{static_cast<uint32_t>((i + 1) * 4), e.obj, e.access});
    }
    return found;
}

Object* HandleTable::Reference(uint32_t handle, uint32_t* grantedAccess) const {
    if (handle == 0 || handle % 4 != 0) return nullptr;
    size_t index = handle / 4 - 1;
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= entries_.size() || entries_[index].obj == nullptr) return nullptr;
    Object* obj = entries_[index].obj;
    // Must happen under the lock, or a concurrent Close could delete the object before the caller
    // holds it.
    obj->AddRef();
    if (grantedAccess != nullptr) *grantedAccess = entries_[index].access;
    return obj;
}

bool HandleTable::Close(uint32_t handle) {
    if (handle == 0 || handle % 4 != 0) return false;
    size_t index = handle / 4 - 1;
    Object* obj = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= entries_.size() || entries_[index].obj == nullptr) return false;
        obj = entries_[index].obj;
        entries_[index] = Entry{};
    }
    // Outside the table lock: closing a file may call back into the simulated computer.
    obj->DropHandle();
    // Must follow DropHandle, whose OnLastHandleClosed call needs the object alive; this call may
    // delete it.
    obj->Release();
    return true;
}

void HandleTable::CloseAll() {
    std::vector<Entry> closing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Empties the table in one step, so the close callbacks below run without the lock and
        // find no old entries.
        closing.swap(entries_);
    }
    for (auto& e : closing) {
        if (e.obj == nullptr) continue;
        e.obj->DropHandle();
        e.obj->Release();
    }
}

size_t HandleTable::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& e : entries_)
        if (e.obj != nullptr) ++n;
    return n;
}

HandleTable::~HandleTable() { CloseAll(); }

}  // namespace sim
