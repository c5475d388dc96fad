#include "adapter/DriverEntry.h"

#include "adapter/AdapterUsbAudio.h"
#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "wave/IMiniportUsbAudio.h"

PDRIVER_UNLOAD PortClsDriverUnload = NULL;
BOOLEAN DriverTracingActive = FALSE;

namespace {

VOID StartDriverTracing() {
    DriverTracingActive = TRUE;
    TRACE_VERBOSE("tracing started");
}

VOID StopDriverTracing() {
    TRACE_VERBOSE("tracing stopped");
    DriverTracingActive = FALSE;
}

// The device our driver placed on top of the PDO's stack.
PDEVICE_OBJECT FindOwnDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT found = NULL;
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != NULL; d = d->AttachedDevice) {
        if (d->DriverObject == driverObject) found = d;
    }
    return found;
}

VOID ReleaseUnknown(PUNKNOWN* unknown) {
    if (*unknown != NULL) {
        (*unknown)->Release();
        *unknown = NULL;
    }
}

}  // namespace

AdapterDeviceExtension* GetAdapterDeviceExtension(PDEVICE_OBJECT fdo) {
    if (fdo == NULL || fdo->DeviceExtension == NULL) return NULL;
    return (AdapterDeviceExtension*)((PUCHAR)fdo->DeviceExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DbgPrint("UsbAudio!DriverEntry\n");
    TRACE_ENTER();
    NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    PortClsDriverUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    // A failed entry never sees its unload, so tracing would never stop.
    if (NT_SUCCESS(status)) {
        StartDriverTracing();
    } else {
        TRACE_ERROR("PcInitializeAdapterDriver failed: 0x%08x", (ULONG)status);
    }
    TRACE_EXIT_STATUS(status);
    return status;
}

VOID DriverUnload(PDRIVER_OBJECT driverObject) {
    DbgPrint("UsbAudio!DriverUnload\n");
    TRACE_ENTER();
    StopDriverTracing();
    PDRIVER_UNLOAD portClsUnload = PortClsDriverUnload;
    PortClsDriverUnload = NULL;
    if (portClsUnload != NULL) portClsUnload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    TRACE_ENTER();
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterDeviceExtension));
    if (NT_SUCCESS(status)) {
        AdapterDeviceExtension* extension =
            GetAdapterDeviceExtension(FindOwnDevice(driverObject, physicalDeviceObject));
        if (extension != NULL) {
            extension->Pdo = physicalDeviceObject;
        } else {
            TRACE_ERROR("the new device object has no adapter extension");
        }
    }
    TRACE_EXIT_STATUS(status);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(resourceList);
    TRACE_ENTER();
    // Every allocation of this device follows the system's pool rules.
    SelectAllocationSettings();

    AdapterDeviceExtension* extension = GetAdapterDeviceExtension(deviceObject);
    PDEVICE_OBJECT pdo = extension != NULL ? extension->Pdo : NULL;
    PUNKNOWN unknown = NULL;
    IAdapterUsbAudio* adapter = NULL;
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    if (pdo == NULL) {
        TRACE_ERROR("no physical device object for this device");
    } else {
        status = NewAdapterUsbAudio(&unknown, IID_IAdapterUsbAudio, NULL, DriverPoolType);
        if (NT_SUCCESS(status) && unknown == NULL) status = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) TRACE_ERROR("adapter not created: 0x%08x", (ULONG)status);
    }
    if (NT_SUCCESS(status)) {
        status = unknown->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&adapter);
        if (!NT_SUCCESS(status)) TRACE_ERROR("adapter interface refused: 0x%08x", (ULONG)status);
    }
    if (NT_SUCCESS(status)) {
        status = adapter->Init(pdo, deviceObject);
        if (!NT_SUCCESS(status)) TRACE_ERROR("adapter Init failed: 0x%08x", (ULONG)status);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(PUNKNOWN(adapter), deviceObject);
        if (!NT_SUCCESS(status)) TRACE_ERROR("power management not registered: 0x%08x", (ULONG)status);
    }
    if (NT_SUCCESS(status)) {
        // The device starts also without its filter.
        InstallWaveSubdevice(deviceObject, PUNKNOWN(adapter));
    }
    if (adapter != NULL) adapter->Release();
    ReleaseUnknown(&unknown);
    if (NT_SUCCESS(status)) {
        TRACE_VERBOSE("StartDevice: Success");
    } else {
        TRACE_ERROR("StartDevice: Failure 0x%08x", (ULONG)status);
    }
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClassId,
                          PFNCREATEINSTANCE factory, PUNKNOWN unknownAdapter, PUNKNOWN* outPortUnknown,
                          PUNKNOWN* outMiniportUnknown) {
    TRACE_ENTER();
    if (outPortUnknown != NULL) *outPortUnknown = NULL;
    if (outMiniportUnknown != NULL) *outMiniportUnknown = NULL;
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (NT_SUCCESS(status) && port == NULL) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (port != NULL) port->Release();
        TRACE_ERROR("no port for %ls: 0x%08x", name, (ULONG)status);
        return status;
    }
    PUNKNOWN miniport = NULL;
    if (factory != NULL) {
        status = factory(&miniport, portClassId, NULL, DriverPoolType);
    } else {
        status = PcNewMiniport((PMINIPORT*)&miniport, portClassId);
    }
    // A factory that reports success without an object has installed nothing.
    if (NT_SUCCESS(status) && miniport == NULL) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (miniport != NULL) miniport->Release();
        port->Release();
        TRACE_ERROR("no miniport for %ls: 0x%08x", name, (ULONG)status);
        return status;
    }
    status = port->Init(deviceObject, irp, miniport, unknownAdapter, NULL);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(deviceObject, name, port);
        if (!NT_SUCCESS(status)) TRACE_ERROR("subdevice %ls not registered: 0x%08x", name, (ULONG)status);
    } else {
        TRACE_ERROR("port Init for %ls failed: 0x%08x", name, (ULONG)status);
    }
    if (NT_SUCCESS(status) && outPortUnknown != NULL) {
        status = port->QueryInterface(IID_IUnknown, (PVOID*)outPortUnknown);
    }
    if (NT_SUCCESS(status) && outMiniportUnknown != NULL) {
        status = miniport->QueryInterface(IID_IUnknown, (PVOID*)outMiniportUnknown);
    }
    miniport->Release();
    port->Release();
    TRACE_EXIT_STATUS(status);
    return status;
}

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN adapter) {
    IAdapterUsbAudio* adapterInterface = NULL;
    if (adapter == NULL || !NT_SUCCESS(adapter->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&adapterInterface))) {
        TRACE_ERROR("Wave: no adapter");
        return STATUS_INVALID_PARAMETER;
    }
    CAdapterUsbAudio* owner = static_cast<CAdapterUsbAudio*>(adapterInterface);
    IMiniportUsbAudio* before = owner->MiniportInterface;
    PUNKNOWN portUnknown = NULL;
    PUNKNOWN miniportUnknown = NULL;
    NTSTATUS status = InstallSubdevice(deviceObject, NULL, (PWSTR)L"Wave", CLSID_PortWaveCyclic,
                                       CreateMiniportWaveCyclicUsbAudio, adapter, &portUnknown, &miniportUnknown);
    if (!NT_SUCCESS(status)) {
        TRACE_ERROR("Wave not installed: 0x%08x", (ULONG)status);
        // A miniport that got as far as its Init handed the adapter its interface and is gone
        // now; the adapter must not keep calling it.
        IMiniportUsbAudio* now = owner->MiniportInterface;
        if (now != before) owner->ClearMiniport(now);
    }
    ReleaseUnknown(&portUnknown);
    ReleaseUnknown(&miniportUnknown);
    adapterInterface->Release();
    return status;
}
