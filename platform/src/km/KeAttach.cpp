// Attaching a thread to another process's context. The thread keeps belonging to its own
// process; only the context it works in changes (handle table, user address space).
#include <wdm.h>

#include "sim/kernel/Process.h"
#include "sim/kernel/Thread.h"

namespace {

sim::Process* ProcessOfPointer(PRKPROCESS process) {
    auto* h = reinterpret_cast<DISPATCHER_HEADER*>(process);
    if (h == nullptr || h->Type != TessivoProcess || h->Owner == nullptr) return nullptr;
    return static_cast<sim::Process*>(h->Owner);
}

PRKPROCESS PointerOfProcess(sim::Process& process) { return reinterpret_cast<PRKPROCESS>(&process.Header); }

}  // namespace

VOID NTAPI KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    if (KeGetCurrentIrql() > APC_LEVEL) sim::BugCheck("KeStackAttachProcess above APC_LEVEL");
    sim::Process* target = ProcessOfPointer(Process);
    if (target == nullptr || ApcState == NULL) sim::BugCheck("KeStackAttachProcess with a pointer that is not a process");
    sim::Thread& t = sim::Thread::Current();
    // The state remembers the context to return to; the target stays referenced while attached.
    ApcState->Process = PointerOfProcess(sim::Process::Current());
    ApcState->KernelApcInProgress = TRUE;
    ApcState->KernelApcPending = FALSE;
    ApcState->UserApcPending = FALSE;
    InitializeListHead(&ApcState->ApcListHead[0]);
    // The second list head points at the attached process, so the detach can check nesting.
    ApcState->ApcListHead[1].Flink = reinterpret_cast<PLIST_ENTRY>(Process);
    ApcState->ApcListHead[1].Blink = NULL;
    target->AddRef();
    t.OwningProcess = target == &sim::Process::System() ? nullptr : target;
}

VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    if (KeGetCurrentIrql() > APC_LEVEL) sim::BugCheck("KeUnstackDetachProcess above APC_LEVEL");
    if (ApcState == NULL || !ApcState->KernelApcInProgress)
        sim::BugCheck("KeUnstackDetachProcess with a state that is not attached");
    sim::Process* attached = ProcessOfPointer(reinterpret_cast<PRKPROCESS>(ApcState->ApcListHead[1].Flink));
    sim::Process* previous = ProcessOfPointer(ApcState->Process);
    if (attached == nullptr || previous == nullptr || attached != &sim::Process::Current())
        sim::BugCheck("KeUnstackDetachProcess out of order (not the innermost attachment)");
    sim::Thread::Current().OwningProcess = previous == &sim::Process::System() ? nullptr : previous;
    ApcState->KernelApcInProgress = FALSE;
    ApcState->ApcListHead[1].Flink = NULL;
    attached->Release();
}
