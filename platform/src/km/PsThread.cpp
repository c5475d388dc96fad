// System threads and current-thread / current-process queries.
#include <wdm.h>

#include "sim/kernel/FaultInjection.h"
#include "sim/kernel/Handles.h"
#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace {

struct SystemThreadStart {
    PKSTART_ROUTINE routine;
    PVOID context;
};

// Thrown by PsTerminateSystemThread and caught only by the thread's own trampoline. It unwinds
// through driver frames built without exceptions: those carry unwind tables (the default on
// this platform) but no handlers, so nothing in them runs, as on Windows where the thread simply
// stops.
struct SystemThreadExit {
    NTSTATUS status;
};

thread_local bool t_systemThread = false;

void SystemThreadTrampoline(void* p) {
    SystemThreadStart start = *static_cast<SystemThreadStart*>(p);
    delete static_cast<SystemThreadStart*>(p);
    t_systemThread = true;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    try {
        start.routine(start.context);
    } catch (const SystemThreadExit& exit) {
        exitStatus = exit.status;
    }
    t_systemThread = false;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::BugCheck("system thread ended above PASSIVE_LEVEL");
    sim::Thread::Current().Exit(static_cast<uint32_t>(exitStatus));
}

sim::Process* ProcessForNewThread(HANDLE ProcessHandle, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (ProcessHandle == NULL) return &sim::Process::System();
    sim::Object* obj = sim::ReferenceHandle(ProcessHandle, false, nullptr);
    if (obj == nullptr) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (obj->Kind() != sim::ObjectKind::Process) {
        obj->Release();
        *status = STATUS_OBJECT_TYPE_MISMATCH;
        return nullptr;
    }
    // The process outlives the call: the caller's handle keeps it.
    obj->Release();
    return static_cast<sim::Process*>(obj);
}

}  // namespace

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext) {
    if (ThreadHandle == NULL || StartRoutine == NULL) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::BugCheck("PsCreateSystemThread above PASSIVE_LEVEL");
    *ThreadHandle = NULL;
    if (sim::TakeThreadCreationFault()) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    sim::Process* process = ProcessForNewThread(ProcessHandle, &status);
    if (process == nullptr) return status;

    auto* start = new SystemThreadStart{StartRoutine, StartContext};
    sim::Thread* thread = sim::StartThread("system thread", process, SystemThreadTrampoline, start);
    void* handle = sim::InsertKernelHandle(thread, DesiredAccess);
    if (ClientId != NULL) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->Id()));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->Id));
    }
    thread->Release();  // the handle holds it now
    // The thread is already running, so a failure can no longer be reported to the caller.
    if (handle == nullptr) sim::BugCheck("system handle table full");
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (!t_systemThread) return STATUS_INVALID_PARAMETER;
    throw SystemThreadExit{ExitStatus};
}

PETHREAD NTAPI PsGetCurrentThread(VOID) { return reinterpret_cast<PETHREAD>(&sim::Thread::Current().Header); }

PEPROCESS NTAPI PsGetCurrentProcess(VOID) { return reinterpret_cast<PEPROCESS>(&sim::Process::Current().Header); }

HANDLE NTAPI PsGetCurrentThreadId(VOID) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::Thread::Current().Id));
}

HANDLE NTAPI PsGetCurrentProcessId(VOID) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::Process::Current().Id()));
}

BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread) {
    sim::Thread* t = sim::Thread::FromHeader(reinterpret_cast<DISPATCHER_HEADER*>(Thread));
    return t != nullptr && t->OwningProcess == nullptr ? TRUE : FALSE;
}
