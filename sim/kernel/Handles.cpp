/*
 * Translates between table slots and handle values, and picks the handle table from the value
 * alone. Values in the kernel range go to the system process's table, positive ones to the calling
 * process's table, and the two pseudo handles bypass both. Counting and locking are left to the
 * tables.
 */
#include "Handles.h"

#include "Process.h"
#include "Thread.h"

namespace sim {

namespace {
constexpr uint32_t kKernelBit = 0x80000000u;
constexpr intptr_t kCurrentProcess = -1;
constexpr intptr_t kCurrentThread = -2;

// The step through int32_t sign-extends: on a 64-bit host slot 4 with the kernel bit, 0x80000004,
// becomes 0xFFFFFFFF80000004, which lies in the range IsKernelHandle accepts.
void* Encode(uint32_t value) { return reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(value))); }

// The table slot of a handle value, or 0 for something that is no handle of ours.
uint32_t Slot(const void* handle) {
    auto raw = reinterpret_cast<intptr_t>(handle);
    if (IsKernelHandle(handle)) return static_cast<uint32_t>(raw) & ~kKernelBit;
    // Refuses null, the pseudo handles and anything wider than 31 bits, which the cast below would
    // otherwise cut down to some other slot.
    if (raw <= 0 || raw > 0x7FFFFFFF) return 0;
    return static_cast<uint32_t>(raw);
}
}  // namespace

void* InsertKernelHandle(Object* obj, uint32_t grantedAccess) {
    uint32_t h = Process::System().Handles().Insert(obj, grantedAccess, false);
    return h == 0 ? nullptr : Encode(h | kKernelBit);
}

void* InsertProcessHandle(Object* obj, uint32_t grantedAccess, bool inheritable) {
    uint32_t h = Process::Current().Handles().Insert(obj, grantedAccess, inheritable);
    return h == 0 ? nullptr : Encode(h);
}

bool IsKernelHandle(const void* handle) {
    auto raw = reinterpret_cast<intptr_t>(handle);
    // Sign-extended 32-bit values with the top bit set, other than the pseudo handles.
    return raw < kCurrentThread && raw >= static_cast<intptr_t>(INT32_MIN);
}

Object* ReferenceHandle(const void* handle, bool fromUserMode, uint32_t* grantedAccess) {
    auto raw = reinterpret_cast<intptr_t>(handle);
    if (raw == kCurrentProcess || raw == kCurrentThread) {
        Object* obj = raw == kCurrentProcess ? static_cast<Object*>(&Process::Current())
                                             : static_cast<Object*>(&Thread::Current());
        // Pseudo handles give a counted reference as well, so the caller releases every result in
        // the same way.
        obj->AddRef();
        if (grantedAccess != nullptr) *grantedAccess = 0x001FFFFF;  // all access
        return obj;
    }
    if (IsKernelHandle(handle)) {
        if (fromUserMode) return nullptr;
        return Process::System().Handles().Reference(Slot(handle), grantedAccess);
    }
    uint32_t slot = Slot(handle);
    if (slot == 0) return nullptr;
    return Process::Current().Handles().Reference(slot, grantedAccess);
}

bool CloseHandle(const void* handle) {
    uint32_t slot = Slot(handle);
    // The pseudo handles also give slot 0, so closing one returns false and changes nothing.
    if (slot == 0) return false;
    if (IsKernelHandle(handle)) return Process::System().Handles().Close(slot);
    return Process::Current().Handles().Close(slot);
}

}  // namespace sim
