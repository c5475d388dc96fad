// What the kernel's I/O routines and the I/O manager's own side share. Kernel-mode only.
#pragma once

#include <wdm.h>

#include <functional>
#include <string>

namespace sim::io {

// ---- IRP tracking ----------------------------------------------------------------------
// IRPs from IoAllocateIrp are tracked until IoFreeIrp. A threaded IRP (one the I/O manager
// built for a caller) has a finish routine: when IoCompleteRequest has walked every completion
// routine, the finish routine runs instead of the completion ending there; it takes over the IRP
// (copies results back, signals the caller, frees the IRP).
using IrpFinish = std::function<void(PIRP irp)>;

void TrackIrp(PIRP irp);
bool UntrackIrp(PIRP irp);   // false when the IRP is not tracked
void SetIrpFinish(PIRP irp, IrpFinish finish);
IrpFinish TakeIrpFinish(PIRP irp);   // empty when none

// Builds a threaded device-control IRP for the top of `device`'s stack, with the buffers handled
// by the code's transfer method. At completion the results are copied back, the IRP freed, and
// then `done` runs with the final status block. NULL when memory runs out.
PIRP BuildDeviceControlIrp(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID input, ULONG inputLength,
                           PVOID output, ULONG outputLength, BOOLEAN internal,
                           std::function<void(const IO_STATUS_BLOCK& status)> done);

// ---- devices ---------------------------------------------------------------------------
// Reference counting behind open files (DEVICE_OBJECT.ReferenceCount). A deleted device stays
// allocated until its last reference goes.
void ReferenceDeviceObject(PDEVICE_OBJECT device);
void DereferenceDeviceObject(PDEVICE_OBJECT device);
size_t LiveDeviceCount();


// ---- device names, for the PnP side ----------------------------------------------------
// The device's name (L"\\Device\\00000003"), empty for an unnamed device.
std::wstring DeviceNameOf(PDEVICE_OBJECT device);
// The bottom of the stack the device is attached to (the PDO), the device itself when alone.
PDEVICE_OBJECT LowestDevice(PDEVICE_OBJECT device);
// Open files and other references on the device (DEVICE_OBJECT.ReferenceCount), read under the
// device lock.
LONG DeviceReferenceCount(PDEVICE_OBJECT device);
// Called after a file on `device` was closed and its reference dropped (the PnP manager waits
// for the last one before it sends the remove request of a surprise-removed device). One hook;
// nullptr removes it. Runs on the closing thread.
void SetFileClosedHook(std::function<void(PDEVICE_OBJECT device)> hook);

// ---- device interfaces and power, for the kernel routines ------------------------------
NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& classGuid, const std::wstring& referenceString,
                           std::wstring* symbolicLink);
NTSTATUS SetInterfaceState(const std::wstring& symbolicLink, bool enable);
NTSTATUS InterfaceAlias(const std::wstring& symbolicLink, const GUID& aliasClass, std::wstring* alias);
// Recorded per device stack (under its PDO). Returns the previous state (0 when none).
ULONG RecordDevicePowerState(PDEVICE_OBJECT device, ULONG state);
void CountStartNextPowerIrp();

}  // namespace sim::io
