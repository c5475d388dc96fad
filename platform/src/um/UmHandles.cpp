/*
 * Turns HANDLE values into counted object references and back, using the handle table of the
 * current process. Other Win32 routines come in through ReferenceHandleAs, which resolves the
 * handle with ReferenceHandle and then checks kind and rights; the ObjectRef they get keeps the
 * object alive until it goes out of scope. New handles go the other way, through InsertHandle.
 * Failures are reported in the current thread's LastError, the field that GetLastError reads.
 * DuplicateHandle is the one routine here that also works on the tables of other processes.
 */
#include "UmHandles.h"

#include "sim/process/UserProcessState.h"

namespace um {

uint32_t HandleValue(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    // Table values are non-zero multiples of 4 that fit in 32 bits: 0x1C passes and 0x1E gives 0.
    // The pseudo handles give 0 as well, being too large in a 64-bit build and not multiples of 4
    // in a 32-bit one.
    if (v == 0 || v > UINT32_MAX || v % 4 != 0) return 0;
    return static_cast<uint32_t>(v);
}

HANDLE ToHandle(uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

ObjectRef ReferenceHandle(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == kCurrentProcessPseudo) {
        sim::Process& p = sim::Process::Current();
        // ObjectRef releases its object when destroyed, so a count is taken first. The table's
        // Reference call below hands over an object on the same terms.
        p.AddRef();
        return ObjectRef(&p, PROCESS_ALL_ACCESS);
    }
    if (v == kCurrentThreadPseudo) {
        sim::Thread& t = sim::Thread::Current();
        t.AddRef();
        return ObjectRef(&t, THREAD_ALL_ACCESS);
    }
    uint32_t value = HandleValue(h);
    uint32_t access = 0;
    sim::Object* obj = value != 0 ? sim::Process::Current().Handles().Reference(value, &access) : nullptr;
    if (obj == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return ObjectRef();
    }
    return ObjectRef(obj, access);
}

ObjectRef ReferenceHandleAs(HANDLE h, sim::ObjectKind kind, uint32_t rights) {
    ObjectRef ref = ReferenceHandle(h);
    if (!ref) return ref;
    // Kind is checked before rights, so a handle to another kind of object reports
    // ERROR_INVALID_HANDLE whatever access it has. With `rights` 0 the second check always passes.
    // On both failures `ref` drops its count on return.
    if (ref->Kind() != kind) {
        SetError(ERROR_INVALID_HANDLE);
        return ObjectRef();
    }
    if (!ref.Grants(rights)) {
        SetError(ERROR_ACCESS_DENIED);
        return ObjectRef();
    }
    return ref;
}

HANDLE InsertHandle(sim::Object* obj, uint32_t access, bool inheritable) {
    sim::Process& p = sim::Process::Current();
    // A process that has ended takes no new handles (its table was emptied for good).
    if (p.Ended()) return FailHandle(ERROR_ACCESS_DENIED);
    uint32_t value = p.Handles().Insert(obj, access, inheritable);
    if (value == 0) return FailHandle(ERROR_NO_SYSTEM_RESOURCES);
    return ToHandle(value);
}

}  // namespace um

extern "C" {

DWORD WINAPI GetLastError(void) { return sim::Thread::Current().LastError; }

void WINAPI SetLastError(DWORD dwErrCode) { sim::Thread::Current().LastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
    auto v = reinterpret_cast<uintptr_t>(hObject);
    // Pseudo handles have no table entry, so closing one succeeds and changes nothing.
    if (v == um::kCurrentProcessPseudo || v == um::kCurrentThreadPseudo) return TRUE;
    uint32_t value = um::HandleValue(hObject);
    if (value == 0 || !sim::Process::Current().Handles().Close(value))
        return um::FailBool(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
    um::ObjectRef source = um::ReferenceHandleAs(hSourceProcessHandle, sim::ObjectKind::Process, PROCESS_DUP_HANDLE);
    if (!source) return FALSE;
    auto* sourceProcess = static_cast<sim::Process*>(source.Get());

    // The object, as the source process sees it (its pseudo handles mean itself).
    um::ObjectRef object;
    {
        bool same = sourceProcess == &sim::Process::Current();
        auto v = reinterpret_cast<uintptr_t>(hSourceHandle);
        // A pseudo handle of another process cannot go through ReferenceHandle, which would
        // resolve it to the caller. The process one is taken as the source process; the thread one
        // names no particular thread, so `object` stays empty and the call fails below.
        if (same || (v != um::kCurrentProcessPseudo && v != um::kCurrentThreadPseudo)) {
            if (same) {
                object = um::ReferenceHandle(hSourceHandle);
            } else {
                uint32_t access = 0;
                uint32_t value = um::HandleValue(hSourceHandle);
                sim::Object* obj = value != 0 ? sourceProcess->Handles().Reference(value, &access) : nullptr;
                if (obj != nullptr) object = um::ObjectRef(obj, access);
            }
        } else if (v == um::kCurrentProcessPseudo) {
            sourceProcess->AddRef();
            object = um::ObjectRef(sourceProcess, PROCESS_ALL_ACCESS);
        }
    }
    if (!object) return um::FailBool(ERROR_INVALID_HANDLE);

    // Without DUPLICATE_SAME_ACCESS the requested rights must be a subset of the source's: asking
    // for 0x5 from a handle with 0x3 leaves 0x4 over and is denied.
    uint32_t access = (dwOptions & DUPLICATE_SAME_ACCESS) != 0 ? object.Access() : dwDesiredAccess;
    // A duplicate never grants more than the handle it copies.
    if ((access & ~object.Access()) != 0) return um::FailBool(ERROR_ACCESS_DENIED);

    BOOL result = TRUE;
    // With neither a target process nor a place for the result, no duplicate is made, which lets a
    // caller use DUPLICATE_CLOSE_SOURCE just to close a handle in the source process.
    if (lpTargetHandle != nullptr || hTargetProcessHandle != nullptr) {
        um::ObjectRef target = um::ReferenceHandleAs(hTargetProcessHandle, sim::ObjectKind::Process, PROCESS_DUP_HANDLE);
        if (!target) return FALSE;
        auto* targetProcess = static_cast<sim::Process*>(target.Get());
        if (targetProcess->Ended()) return um::FailBool(ERROR_ACCESS_DENIED);
        uint32_t value = targetProcess->Handles().Insert(object.Get(), access, bInheritHandle != FALSE);
        if (value == 0) return um::FailBool(ERROR_NO_SYSTEM_RESOURCES);
        if (lpTargetHandle != nullptr) *lpTargetHandle = um::ToHandle(value);
    }
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) {
        uint32_t value = um::HandleValue(hSourceHandle);
        if (value != 0) sourceProcess->Handles().Close(value);
    }
    return result;
}

}  // extern "C"
