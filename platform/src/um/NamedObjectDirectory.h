// Events, mutexes and semaphores made through Win32, and the directory of their names.
//
// Names follow the session namespaces: "Global\X" is X in the global namespace, "Local\X" and a
// plain "X" are X in the namespace of the caller's session. Session 0 (the system process and
// services) has no namespace of its own: its local names are the global ones. Names compare
// case-sensitively, may not contain a backslash after the prefix, and hold at most MAX_PATH
// characters. A name lives while some handle to its object is open.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ObjectSecurity.h"
#include "sim/kernel/Object.h"

namespace um {

// The object behind an event, mutex or semaphore handle: the simulated computer's dispatcher
// object, so that a driver referencing the handle gets the same KEVENT.
class SyncObject : public sim::DispatcherObject {
public:
    explicit SyncObject(sim::ObjectKind kind) : sim::DispatcherObject(kind) {}
    void OnLastHandleClosed() override;
    ~SyncObject() override;

    std::wstring DirectoryKey;   // empty for unnamed objects
    ObjectSecurity Security;
};

const GenericMapping& MappingFor(sim::ObjectKind kind);

// What Create* and Open* need from a request.
struct CreateRequest {
    sim::ObjectKind Kind;
    LPSECURITY_ATTRIBUTES Attributes;
    LPCWSTR Name;
    DWORD DesiredAccess;
    // Makes and initialises a new object (called under the directory lock, so it must not wait).
    std::function<SyncObject*()> Make;
};

// Creates the object, or opens the existing one of that name (ERROR_ALREADY_EXISTS). Sets the
// last error in every case (ERROR_SUCCESS for a new object).
HANDLE CreateSyncObject(const CreateRequest& request);
// Opens an existing named object (ERROR_FILE_NOT_FOUND when there is none).
HANDLE OpenSyncObject(sim::ObjectKind kind, DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// The directory key of `name` for a caller in `session`, or false with the Win32 error.
bool ResolveObjectName(const std::wstring& name, uint32_t session, std::wstring* key, DWORD* error);

}  // namespace um
