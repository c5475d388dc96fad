// What every WDM function driver writes for itself, written once for the function drivers the
// stand-in and its tests carry (PortCls's adapter device, the tests' function drivers): the
// device object attached on top of the PDO's stack, an IRP completed, and an IRP sent down that
// stack with or without waiting for the lower drivers. Include after <wdm.h>.
#pragma once

#include <wdm.h>

// A device object of `extensionSize` zeroed bytes attached on top of pdo's stack, in *fdo, and
// the object it was attached to, in *lower. On a failure nothing is left: the status of
// IoCreateDevice, or STATUS_NO_SUCH_DEVICE when the stack is gone.
inline NTSTATUS TessivoCreateAttachedDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, ULONG extensionSize,
                                            DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* fdo,
                                            PDEVICE_OBJECT* lower)
{
    *fdo = NULL;
    *lower = NULL;
    PDEVICE_OBJECT created = NULL;
    NTSTATUS status = IoCreateDevice(driver, extensionSize, NULL, type, characteristics, FALSE, &created);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(created->DeviceExtension, extensionSize);
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(created, pdo);
    if (below == NULL) {
        IoDeleteDevice(created);
        return STATUS_NO_SUCH_DEVICE;
    }
    *fdo = created;
    *lower = below;
    return STATUS_SUCCESS;
}

// The device object ready for requests once its extension is set up: power requests at
// PASSIVE_LEVEL, `flags` added, initialisation over.
inline VOID TessivoFinishDeviceInitialization(PDEVICE_OBJECT fdo, ULONG flags)
{
    fdo->Flags |= DO_POWER_PAGABLE | flags;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Finishes the IRP with `status` and `information`; returns the status, for a dispatch routine.
inline NTSTATUS TessivoCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the IRP to the lower driver with this driver's stack location skipped.
inline NTSTATUS TessivoPassIrpDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS TessivoSignalIrpDone(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;   // the IRP is finished by the dispatch routine
}

// Sends the IRP down the stack and waits for the lower drivers to finish it; the IRP is still
// the caller's afterwards, to complete.
inline NTSTATUS TessivoForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, TessivoSignalIrpDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    return status;
}
