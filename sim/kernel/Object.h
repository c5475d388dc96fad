// Objects reachable through handles, and the per-process handle table.
// Handles are small integers, multiples of 4 starting at 4, so that they fit the 4-byte handle
// fields of records that cross the user/kernel boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/include/shared/_tessivo_dispatcher.h"

namespace sim {

enum class ObjectKind { Event, Mutant, Semaphore, Timer, Thread, Process, File, Key, Section, Other };

// Base of every handle-reachable object. Reference counted; the last Release deletes it.
class Object {
public:
    explicit Object(ObjectKind kind) : kind_(kind) {}
    virtual ~Object() = default;
    ObjectKind Kind() const { return kind_; }
    // The waitable part, or nullptr for objects one cannot wait on.
    virtual DISPATCHER_HEADER* Waitable() { return nullptr; }
    // What ObReferenceObjectByHandle hands a driver: the dispatcher header of waitable objects
    // (so KeSetEvent / KeWaitForSingleObject work on it), else the object itself. Objects with a
    // platform body of their own (a FILE_OBJECT) override it.
    virtual void* Body() {
        DISPATCHER_HEADER* w = Waitable();
        return w != nullptr ? static_cast<void*>(w) : static_cast<void*>(this);
    }
    // Called when the last handle to the object in any process is closed (files: close request).
    virtual void OnLastHandleClosed() {}
    void AddRef() { refs_.fetch_add(1); }
    void Release() { if (refs_.fetch_sub(1) == 1) delete this; }
    void AddHandle() { handles_.fetch_add(1); }
    void DropHandle() { if (handles_.fetch_sub(1) == 1) OnLastHandleClosed(); }
    std::wstring Name;  // empty for unnamed objects

private:
    ObjectKind kind_;
    std::atomic<long> refs_{1};
    std::atomic<long> handles_{0};
};

// A plain waitable object (events, mutants, semaphores, timers created from user mode or by name).
class DispatcherObject : public Object {
public:
    explicit DispatcherObject(ObjectKind kind) : Object(kind) {}
    DISPATCHER_HEADER* Waitable() override { return &Header; }
    DISPATCHER_HEADER Header{};
};

class HandleTable {
public:
    // One open handle, as Inheritable() reports it.
    struct HandleEntry {
        uint32_t handle;
        Object* obj;  // carries a reference for the caller
        uint32_t access;
    };

    // Takes a new reference on obj. Returns the handle value (4, 8, 12, ...) or 0 when full.
    uint32_t Insert(Object* obj, uint32_t grantedAccess, bool inheritable);
    // As Insert, at the given handle value; false when the value is taken or no handle value.
    // A new process gets its inherited handles this way, under the values its parent uses.
    bool InsertAt(uint32_t handle, Object* obj, uint32_t grantedAccess, bool inheritable);
    // The inheritable handles in handle order, each with a new reference on its object (the
    // caller Releases every obj).
    std::vector<HandleEntry> Inheritable() const;
    // A new reference to the object (caller Releases) or nullptr for a bad handle.
    Object* Reference(uint32_t handle, uint32_t* grantedAccess = nullptr) const;
    bool Close(uint32_t handle);
    void CloseAll();
    size_t Count() const;
    ~HandleTable();

private:
    struct Entry { Object* obj = nullptr; uint32_t access = 0; bool inherit = false; };
    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // index i is handle (i + 1) * 4
};

}  // namespace sim
