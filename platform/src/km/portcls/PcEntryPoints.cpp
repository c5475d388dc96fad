// PortCls entry points not yet served by the stand-in: each refuses cleanly.
#include <portcls.h>

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT, PUNICODE_STRING, PDRIVER_ADD_DEVICE) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT, PDEVICE_OBJECT, PCPFNSTARTDEVICE, ULONG, ULONG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID) { if (OutPort) *OutPort = NULL; return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID) { if (OutMiniport) *OutMiniport = NULL; return STATUS_INVALID_PARAMETER; }
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT, PWSTR, PUNKNOWN) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN) { if (OutServiceGroup) *OutServiceGroup = NULL; return STATUS_NOT_IMPLEMENTED; }
ULONGLONG PcGetTimeInterval(ULONGLONG) { return 0; }
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT, PIRP Irp) { return PcCompleteIrp(NULL, Irp, STATUS_NOT_IMPLEMENTED); }
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP Irp, NTSTATUS ntStatus)
{
    Irp->IoStatus.Status = ntStatus;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return ntStatus;
}
