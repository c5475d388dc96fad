// Handles of the user-mode stand-in: the current process's sim::HandleTable behind HANDLE
// values, the two pseudo handles, and last-error helpers shared by the Win32 routines.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

#include "sim/kernel/Object.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace um {

inline constexpr uintptr_t kCurrentProcessPseudo = static_cast<uintptr_t>(-1);
inline constexpr uintptr_t kCurrentThreadPseudo = static_cast<uintptr_t>(-2);

// A counted reference to a handle's object with the access the handle grants.
class ObjectRef {
public:
    ObjectRef() = default;
    ObjectRef(sim::Object* obj, uint32_t access) : obj_(obj), access_(access) {}
    ObjectRef(ObjectRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)), access_(other.access_) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            Reset();
            obj_ = std::exchange(other.obj_, nullptr);
            access_ = other.access_;
        }
        return *this;
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() { Reset(); }

    sim::Object* Get() const { return obj_; }
    sim::Object* operator->() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    uint32_t Access() const { return access_; }
    bool Grants(uint32_t rights) const { return (access_ & rights) == rights; }
    void Reset() {
        if (obj_ != nullptr) obj_->Release();
        obj_ = nullptr;
    }

private:
    sim::Object* obj_ = nullptr;
    uint32_t access_ = 0;
};

// The handle value of `h` in the handle table, or 0 when it cannot be one.
uint32_t HandleValue(HANDLE h);
HANDLE ToHandle(uint32_t value);

// Resolves a handle of the current process (pseudo handles included). On failure returns an
// empty reference and sets ERROR_INVALID_HANDLE.
ObjectRef ReferenceHandle(HANDLE h);
// As ReferenceHandle, and also requires the object kind and `rights` on the handle
// (ERROR_INVALID_HANDLE for another kind, ERROR_ACCESS_DENIED for missing rights).
ObjectRef ReferenceHandleAs(HANDLE h, sim::ObjectKind kind, uint32_t rights);

// Adds a handle to the current process's table (which takes its own reference). Returns NULL
// with ERROR_NO_SYSTEM_RESOURCES when the table is full, ERROR_ACCESS_DENIED when the process
// has ended.
HANDLE InsertHandle(sim::Object* obj, uint32_t access, bool inheritable);

inline void SetError(DWORD error) { sim::Thread::Current().LastError = error; }

// The FALSE / NULL result of a failed routine, with its error.
inline BOOL FailBool(DWORD error) {
    SetError(error);
    return FALSE;
}
inline HANDLE FailHandle(DWORD error) {
    SetError(error);
    return nullptr;
}

}  // namespace um
