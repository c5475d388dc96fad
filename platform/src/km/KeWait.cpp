// KeWaitForSingleObject, KeWaitForMultipleObjects, KeDelayExecutionThread.
#include <wdm.h>

#include <thread>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Dispatcher.h"
#include "sim/kernel/Thread.h"

namespace {

// A satisfied or abandoned wait carries the object's index in the status: index 2 gives
// STATUS_WAIT_0 + 2, or 0x82 when abandoned. A terminated wait leaves the switch and reports
// STATUS_USER_APC.
NTSTATUS ToStatus(sim::WaitResult r) {
    switch (r.status) {
    case sim::WaitStatus::Object:
        return STATUS_WAIT_0 + static_cast<NTSTATUS>(r.index);
    case sim::WaitStatus::Abandoned:
        return STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(r.index);
    case sim::WaitStatus::Timeout:
        return STATUS_TIMEOUT;
    case sim::WaitStatus::Terminated:
        break;
    }
    return STATUS_USER_APC;
}

// Only an alertable user-mode wait gives way when the thread's process ends; a kernel-mode
// wait runs to its end, as a driver expects.
// Absolute kernel timeouts are system times; the dispatcher counts machine time.
struct Timeout100ns {
    int64_t value;
    // Points at this object's own value, so a copy would still refer to the original. Keep the
    // object as a named local until the wait returns.
    const int64_t* pointer;
    // A null timeout must stay a null pointer, because a pointer to 0 means a poll and not a wait
    // without limit.
    explicit Timeout100ns(PLARGE_INTEGER timeout)
        : value(timeout != NULL ? sim::MachineTimeoutFromSystem(timeout->QuadPart) : 0),
          pointer(timeout != NULL ? &value : nullptr) {}
};

bool Terminable(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable) { return WaitMode == UserMode && Alertable; }

// At DISPATCH_LEVEL only a zero timeout passes, since it polls without blocking. The null test
// comes first so that QuadPart is read only through a real pointer.
void CheckIrql(PLARGE_INTEGER Timeout) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) sim::BugCheck("wait above DISPATCH_LEVEL");
    if (irql == DISPATCH_LEVEL && (Timeout == NULL || Timeout->QuadPart != 0))
        sim::BugCheck("blocking wait at DISPATCH_LEVEL (IRQL_NOT_LESS_OR_EQUAL)");
}

}  // namespace

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    CheckIrql(Timeout);
    if (Object == NULL) sim::BugCheck("KeWaitForSingleObject on a null object");
    DISPATCHER_HEADER* h = static_cast<DISPATCHER_HEADER*>(Object);
    Timeout100ns timeout(Timeout);
    return ToStatus(sim::WaitEx(&h, 1, false, timeout.pointer, Terminable(WaitMode, Alertable)));
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray) {
    CheckIrql(Timeout);
    if (Count == 0 || Object == NULL) sim::BugCheck("KeWaitForMultipleObjects without objects");
    if (Count > MAXIMUM_WAIT_OBJECTS) sim::BugCheck("KeWaitForMultipleObjects: MAXIMUM_WAIT_OBJECTS_EXCEEDED");
    // Three objects may come without a wait block array; a fourth makes it mandatory.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL)
        sim::BugCheck("KeWaitForMultipleObjects: more than THREAD_WAIT_OBJECTS objects without a wait block array");
    if (WaitType != WaitAll && WaitType != WaitAny) sim::BugCheck("KeWaitForMultipleObjects: bad wait type");
    // The array has a fixed size, so the MAXIMUM_WAIT_OBJECTS check above must stay ahead of the
    // copy loop.
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
    Timeout100ns timeout(Timeout);
    return ToStatus(
        sim::WaitEx(headers, Count, WaitType == WaitAll, timeout.pointer, Terminable(WaitMode, Alertable)));
}

// A delay is a wait on no objects, so running out of time is its normal end and becomes
// STATUS_SUCCESS instead of STATUS_TIMEOUT.
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    if (Interval == NULL) sim::BugCheck("KeDelayExecutionThread without an interval");
    // Stricter than CheckIrql: even a zero interval is refused at DISPATCH_LEVEL, because this
    // test precedes the yield.
    if (KeGetCurrentIrql() > APC_LEVEL) sim::BugCheck("KeDelayExecutionThread above APC_LEVEL");
    if (Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    Timeout100ns interval(Interval);
    if (interval.value == 0) return STATUS_SUCCESS;  // an absolute time already passed
    sim::WaitResult r = sim::WaitEx(nullptr, 0, false, interval.pointer, Terminable(WaitMode, Alertable));
    return r.status == sim::WaitStatus::Timeout ? STATUS_SUCCESS : ToStatus(r);
}
