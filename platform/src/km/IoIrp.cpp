// IRPs: allocation, passing down the stack, completion.
#include <wdm.h>

#include "sim/io/IoInternal.h"
#include "sim/kernel/Thread.h"

namespace {

constexpr ULONG kIrpTag = TessivoPoolTag("Irp ");
constexpr UCHAR kIrpAllocatedFixedSize = 0x04;   // AllocationFlags: from IoAllocateIrp

// What IoCompleteRequest leaves in a stack location it has walked past.
void ClearStackLocation(PIO_STACK_LOCATION sp) {
    // MajorFunction and DeviceObject keep their values.
    sp->MinorFunction = 0;
    sp->Flags = 0;
    sp->Control = 0;
    sp->Parameters.Others.Argument1 = NULL;
    sp->Parameters.Others.Argument2 = NULL;
    sp->Parameters.Others.Argument3 = NULL;
    sp->Parameters.Others.Argument4 = NULL;
    sp->FileObject = NULL;
    sp->CompletionRoutine = NULL;
    sp->Context = NULL;
}

// Decides whether a completion routine wants this outcome. The status is read afresh for each
// location, because a routine lower down may have changed it. Warnings fail NT_SUCCESS and so
// count as errors; a cancelled IRP also matches SL_INVOKE_ON_CANCEL, whatever its status.
bool ShouldInvoke(PIRP irp, UCHAR control) {
    NTSTATUS status = irp->IoStatus.Status;
    if (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) return true;
    if (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) return true;
    return irp->Cancel && (control & SL_INVOKE_ON_CANCEL);
}

// Stands in for a dispatch entry a driver left NULL. It returns the constant instead of reading
// the IRP, which may be freed once it is completed.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// Returns NULL for a stack size below 1 or when pool runs out. The IRP is tracked here so that
// IoFreeIrp can reject a foreign pointer or a second free.
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (StackSize < 1) return NULL;
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == NULL) return NULL;
    IoInitializeIrp(irp, size, StackSize);
    // Must follow IoInitializeIrp, which zeroes the packet.
    irp->AllocationFlags = kIrpAllocatedFixedSize;
    sim::io::TrackIrp(irp);
    return irp;
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    if (StackSize < 1 || PacketSize < IoSizeOfIrp(StackSize)) sim::BugCheck("IoInitializeIrp: packet too small for its stack");
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // The IRP starts one past its top location. With StackSize 3, CurrentLocation is 4 and the
    // pointer is at index 3; the first IofCallDriver moves them to 3 and index 2, the last element
    // of the array.
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    if (Irp->CancelRoutine != NULL) sim::BugCheck("IoReuseIrp of an IRP whose cancel routine is still set");
    // Saved across the memset in IoInitializeIrp. Size and StackCount need no saving because they
    // are passed by value.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->IoStatus.Status = Iostatus;
    Irp->AllocationFlags = allocationFlags;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    if (Irp == NULL || !sim::io::UntrackIrp(Irp))
        sim::BugCheck("IoFreeIrp of an IRP that IoAllocateIrp did not return, or freed twice");
    // Makes a stale pointer fail the IO_TYPE_IRP checks for as long as the memory is not reused.
    Irp->Type = 0;
    ExFreePoolWithTag(Irp, kIrpTag);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (Irp == NULL || Irp->Type != IO_TYPE_IRP) sim::BugCheck("IoCallDriver with something that is not an IRP");
    if (DeviceObject == NULL || DeviceObject->Type != IO_TYPE_DEVICE) sim::BugCheck("IoCallDriver to a non-device");
    // The count and the pointer must move together. With StackCount 2 the count goes 3, 2, 1, and
    // a third call reaches 0 and bugchecks before the pointer leaves the array.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) sim::BugCheck("NO_MORE_IRP_STACK_LOCATIONS: IRP passed below its last stack location");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    // Recorded so that IofCompleteRequest can pass this device to the routine its driver sets in
    // the location below, and IoCancelIrp can pass it to the cancel routine.
    sp->DeviceObject = DeviceObject;
    if (sp->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) sim::BugCheck("IoCallDriver with an invalid major function");
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject != NULL
                                    ? DeviceObject->DriverObject->MajorFunction[sp->MajorFunction]
                                    : NULL;
    if (dispatch == NULL) dispatch = InvalidDeviceRequest;
    return dispatch(DeviceObject, Irp);
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    if (Irp == NULL || Irp->Type != IO_TYPE_IRP) sim::BugCheck("IoCompleteRequest with something that is not an IRP");
    // StackCount + 1 is allowed: an IRP whose top routine returned STATUS_MORE_PROCESSING_REQUIRED
    // stands there, and completing it again goes straight to the finish step.
    if (Irp->CurrentLocation > Irp->StackCount + 1) sim::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS");
    if (Irp->IoStatus.Status == STATUS_PENDING) sim::BugCheck("IoCompleteRequest with STATUS_PENDING");
    if (Irp->CancelRoutine != NULL) sim::BugCheck("IoCompleteRequest of an IRP whose cancel routine is still set");

    // Walk up: each location holds the routine the driver above it set, called with that
    // driver's device (none above the top).
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
        // Moved up before the routine runs, so the routine sees its own driver's location as
        // current, and a later IoCompleteRequest resumes from there.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // Routine, context and control are used up before ClearStackLocation wipes them.
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        bool invoke = routine != NULL && ShouldInvoke(Irp, sp->Control);
        ClearStackLocation(sp);
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? NULL
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine has taken the IRP over and may already have freed it, so it is not
            // touched again.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine called, the pending mark is carried up here; a routine that is
            // called has to do this itself. Above the top there is no location to mark.
            IoMarkIrpPending(Irp);
        }
    }

    sim::io::IrpFinish finish = sim::io::TakeIrpFinish(Irp);
    if (!finish)
        sim::BugCheck("an IRP from IoAllocateIrp completed past its last completion routine "
                      "(that routine must return STATUS_MORE_PROCESSING_REQUIRED), or completed twice");
    // The finish steps set by BuildDeviceControlIrp and PoRequestPowerIrp free the IRP, so nothing
    // may use it after this call.
    finish(Irp);
}
