// The kernel driver's outer shell: driver entry and unload, AddDevice, the start routine PortCls
// calls for each device, and the installation of the "Wave" subdevice.
#pragma once

#include <wdm.h>
#include <portcls.h>

extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_ADD_DEVICE AddDevice;
DRIVER_UNLOAD DriverUnload;
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// PortCls's own unload routine, called by DriverUnload.
extern PDRIVER_UNLOAD PortClsDriverUnload;
// TRUE between a successful driver entry and unload.
extern BOOLEAN DriverTracingActive;

// The adapter's part of PortCls's device extension: per device, so that devices whose
// AddDevice and start interleave, and a device started again, each use their own PDO.
struct AdapterDeviceExtension {
    PDEVICE_OBJECT Pdo;
};
AdapterDeviceExtension* GetAdapterDeviceExtension(PDEVICE_OBJECT fdo);

// Creates a port of portClassId and a miniport (from factory, or PortCls's own without one),
// binds them and registers the subdevice `name`. The out pointers (each optional) receive the
// port's and the miniport's IUnknown with a reference. No port or no miniport:
// STATUS_UNSUCCESSFUL.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClassId,
                          PFNCREATEINSTANCE factory, PUNKNOWN unknownAdapter, PUNKNOWN* outPortUnknown,
                          PUNKNOWN* outMiniportUnknown);
// Installs "Wave" with the WaveCyclic port and the driver's miniport.
NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN adapter);
