// Win32 events, mutexes and semaphores over the simulated computer's dispatcher.
#include <windows.h>

#include "NamedObjectDirectory.h"
#include "UmHandles.h"
#include "sim/kernel/Dispatcher.h"

using um::FailBool;
using um::FailHandle;

namespace {

// Turns the Win32 event, mutex and semaphore calls into operations on dispatcher objects. Create
// calls check their arguments, then hand um::CreateSyncObject a description that includes a
// factory lambda, which builds the object through one of the New helpers here. Calls that change
// state first turn the handle into an ObjectRef of the expected kind, then pass its dispatcher
// header to the sim routine. The plain create calls are thin wrappers that ask for full access
// through their Ex forms.
um::SyncObject* NewEvent(bool manualReset, bool initialState) {
    auto* obj = new um::SyncObject(sim::ObjectKind::Event);
    sim::InitializeEvent(&obj->Header, manualReset, initialState);
    return obj;
}

// The object is allocated first because sim::InitializeMutant fills in the header embedded in it.
um::SyncObject* NewMutant(bool initialOwner) {
    auto* obj = new um::SyncObject(sim::ObjectKind::Mutant);
    sim::InitializeMutant(&obj->Header, initialOwner);
    return obj;
}

// Does not check the counts; CreateSemaphoreExW has already made sure that 0 <= initial <= maximum
// and maximum > 0.
um::SyncObject* NewSemaphore(LONG initial, LONG maximum) {
    auto* obj = new um::SyncObject(sim::ObjectKind::Semaphore);
    sim::InitializeSemaphore(&obj->Header, initial, maximum);
    return obj;
}

// Event routines need EVENT_MODIFY_STATE on the handle.
template <typename Op>
BOOL ChangeEvent(HANDLE hEvent, Op op) {
    // The reference stays in scope until the function returns, so it is held while op works on the
    // header.
    um::ObjectRef ref = um::ReferenceHandleAs(hEvent, sim::ObjectKind::Event, EVENT_MODIFY_STATE);
    if (!ref) return FALSE;
    op(ref->Waitable());
    return TRUE;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    // Unknown flag bits are refused before any object is created or looked up.
    if ((dwFlags & ~(CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET)) != 0)
        return FailHandle(ERROR_INVALID_PARAMETER);
    bool manual = (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0;
    bool initial = (dwFlags & CREATE_EVENT_INITIAL_SET) != 0;
    // The lambda captures the two booleans by value, so it does not depend on this function's
    // locals.
    return um::CreateSyncObject({sim::ObjectKind::Event, lpEventAttributes, lpName, dwDesiredAccess,
                                 [=] { return NewEvent(manual, initial); }});
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    // Any non-zero BOOL counts as true, so the values are turned into flag bits rather than
    // combined directly.
    DWORD flags = (bManualReset ? CREATE_EVENT_MANUAL_RESET : 0u) | (bInitialState ? CREATE_EVENT_INITIAL_SET : 0u);
    return CreateEventExW(lpEventAttributes, lpName, flags, EVENT_ALL_ACCESS);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return um::OpenSyncObject(sim::ObjectKind::Event, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    // SetEvent, ResetEvent and PulseEvent differ only in this operation; the handle, kind and
    // access checks are shared in ChangeEvent.
    return ChangeEvent(hEvent, [](DISPATCHER_HEADER* h) { sim::SetEvent(h); });
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return ChangeEvent(hEvent, [](DISPATCHER_HEADER* h) { sim::ResetEvent(h); });
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    return ChangeEvent(hEvent, [](DISPATCHER_HEADER* h) { sim::PulseEvent(h); });
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess) {
    if ((dwFlags & ~CREATE_MUTEX_INITIAL_OWNER) != 0) return FailHandle(ERROR_INVALID_PARAMETER);
    bool owned = (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0;
    // An existing mutex is opened as it is: the initial-owner flag applies to a new one only.
    return um::CreateSyncObject({sim::ObjectKind::Mutant, lpMutexAttributes, lpName, dwDesiredAccess,
                                 [=] { return NewMutant(owned); }});
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    return CreateMutexExW(lpMutexAttributes, lpName, bInitialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0u,
                          MUTEX_ALL_ACCESS);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return um::OpenSyncObject(sim::ObjectKind::Mutant, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    // The access mask is 0: unlike the event and semaphore calls, releasing a mutex asks for no
    // particular right on the handle.
    um::ObjectRef ref = um::ReferenceHandleAs(hMutex, sim::ObjectKind::Mutant, 0);
    if (!ref) return FALSE;
    // A refusal by the dispatcher is reported as the caller not owning the mutex.
    if (!sim::ReleaseMutant(ref->Waitable(), nullptr)) return FailBool(ERROR_NOT_OWNER);
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreExW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                 LONG lMaximumCount, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
    // The counts are checked even when lpName might refer to an existing semaphore. Initial 0 with
    // maximum 1 is accepted; initial 3 with maximum 2 is not.
    if (dwFlags != 0 || lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
        return FailHandle(ERROR_INVALID_PARAMETER);
    return um::CreateSyncObject({sim::ObjectKind::Semaphore, lpSemaphoreAttributes, lpName, dwDesiredAccess,
                                 [=] { return NewSemaphore(lInitialCount, lMaximumCount); }});
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCWSTR lpName) {
    return CreateSemaphoreExW(lpSemaphoreAttributes, lInitialCount, lMaximumCount, lpName, 0,
                              SEMAPHORE_ALL_ACCESS);
}

HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return um::OpenSyncObject(sim::ObjectKind::Semaphore, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    // Zero is refused as well as negative counts, so this call cannot be used just to read the
    // current count.
    if (lReleaseCount <= 0) return FailBool(ERROR_INVALID_PARAMETER);
    um::ObjectRef ref = um::ReferenceHandleAs(hSemaphore, sim::ObjectKind::Semaphore, SEMAPHORE_MODIFY_STATE);
    if (!ref) return FALSE;
    bool overLimit = false;
    long previous = sim::ReleaseSemaphore(ref->Waitable(), lReleaseCount, &overLimit);
    // Tested before the output is written, so *lpPreviousCount changes only on success. The caller
    // may pass null when the old count is not needed.
    if (overLimit) return FailBool(ERROR_TOO_MANY_POSTS);
    if (lpPreviousCount != nullptr) *lpPreviousCount = static_cast<LONG>(previous);
    return TRUE;
}

}  // extern "C"
