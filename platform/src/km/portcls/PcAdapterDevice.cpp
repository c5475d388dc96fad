// The adapter driver and its devices as PortCls runs them: driver initialisation with
// PortCls's dispatch and unload, the functional device object, PnP (start through the
// adapter's start routine, removal withdrawing every subdevice) and device power (through the
// adapter's IAdapterPowerManagement and the miniports' IPowerNotify).
#include "PcInternal.h"

#include <_tessivo_device_stack.h>

#include <map>

namespace portcls {

namespace {

// What PortCls keeps per adapter driver, from PcInitializeAdapterDriver to its unload.
struct DriverContext {
    PDRIVER_ADD_DEVICE addDevice = NULL;
};

std::mutex& DriversLock()
{
    static std::mutex lock;
    return lock;
}

std::map<PDRIVER_OBJECT, DriverContext*>& Drivers()
{
    static auto* drivers = new std::map<PDRIVER_OBJECT, DriverContext*>;
    return *drivers;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(DeviceContext* context, PIRP irp)
{
    return TessivoPassIrpDown(context->lower, irp);
}

// The IRP is still this driver's afterwards.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp)
{
    return TessivoForwardIrpAndWait(context->lower, irp);
}

// The miniports that want power notifications, each with a reference.
std::vector<PPOWERNOTIFY> PowerNotifySinks(DeviceContext* context)
{
    std::vector<PPOWERNOTIFY> sinks;
    std::lock_guard<std::mutex> guard(context->lock);
    for (Subdevice* subdevice : context->subdevices) {
        if (!subdevice->ready || !subdevice->port->AcquireUser()) {
            continue;
        }
        PPOWERNOTIFY sink = subdevice->port->PowerNotifyInterface();
        if (sink != NULL) {
            sink->AddRef();
            sinks.push_back(sink);
        }
        subdevice->port->ReleaseUser();
    }
    return sinks;
}

PADAPTERPOWERMANAGEMENT ReferencePower(DeviceContext* context)
{
    std::lock_guard<std::mutex> guard(context->lock);
    if (context->power != NULL) {
        context->power->AddRef();
    }
    return context->power;
}

void SetDevicePower(DeviceContext* context, DEVICE_POWER_STATE state)
{
    POWER_STATE power;
    power.DeviceState = state;
    PADAPTERPOWERMANAGEMENT adapter = ReferencePower(context);
    std::vector<PPOWERNOTIFY> sinks = PowerNotifySinks(context);
    bool down = state > context->devicePower;
    // Powering down, the miniports hear it while the adapter still runs; powering up, the
    // adapter is back before the miniports are told.
    if (down) {
        for (PPOWERNOTIFY sink : sinks) sink->PowerChangeNotify(power);
    }
    if (adapter != NULL) {
        adapter->PowerChangeState(power);
    }
    if (!down) {
        for (PPOWERNOTIFY sink : sinks) sink->PowerChangeNotify(power);
    }
    for (PPOWERNOTIFY sink : sinks) sink->Release();
    if (adapter != NULL) {
        adapter->Release();
    }
    context->devicePower = state;
    PoSetPowerState(context->fdo, DevicePowerState, power);
}

NTSTATUS DispatchPower(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool deviceState = stack->Parameters.Power.Type == DevicePowerState;
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    PoStartNextPowerIrp(irp);
    if (deviceState && stack->MinorFunction == IRP_MN_QUERY_POWER) {
        PADAPTERPOWERMANAGEMENT adapter = ReferencePower(context);
        NTSTATUS status = STATUS_SUCCESS;
        if (adapter != NULL) {
            status = adapter->QueryPowerChangeState(stack->Parameters.Power.State);
            adapter->Release();
        }
        if (!NT_SUCCESS(status)) {
            return CompleteIrp(irp, status);   // the adapter vetoes the change
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    if (deviceState && stack->MinorFunction == IRP_MN_SET_POWER) {
        if (state < PowerDeviceD0 || state > PowerDeviceD3) {
            return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        if (state == context->devicePower) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(context, irp);
        }
        if (state < context->devicePower) {
            // Up: the lower drivers power the bus first.
            NTSTATUS status = ForwardAndWait(context, irp);
            if (NT_SUCCESS(status)) {
                SetDevicePower(context, state);
            }
            return CompleteIrp(irp, status, irp->IoStatus.Information);
        }
        SetDevicePower(context, state);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    // System power and the rest travel down unchanged.
    return PassDown(context, irp);
}

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(context, irp);
        if (NT_SUCCESS(status) && context->startDevice != NULL) {
            // The adapter's resources: a USB device has none to hand over.
            status = context->startDevice(context->fdo, irp, NULL);
        }
        if (NT_SUCCESS(status)) {
            context->started = true;
            context->devicePower = PowerDeviceD0;
        }
        return CompleteIrp(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(context, irp);
        PADAPTERPOWERMANAGEMENT adapter = ReferencePower(context);
        if (NT_SUCCESS(status) && adapter != NULL) {
            status = adapter->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        }
        if (adapter != NULL) {
            adapter->Release();
        }
        return CompleteIrp(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // The adapter has not opted in to resource rebalance: the query is vetoed.
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    case IRP_MN_STOP_DEVICE: {
        // A stop sent anyway: the filters and the adapter's power registration go, so that the
        // next start installs them anew. Handles opened before stay valid until they are closed.
        UnregisterSubdevices(context, NULL);
        PADAPTERPOWERMANAGEMENT power = NULL;
        {
            std::lock_guard<std::mutex> guard(context->lock);
            power = std::exchange(context->power, nullptr);
            context->started = false;
        }
        if (power != NULL) {
            power->Release();
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // The device is gone: its filters disappear; open handles stay until closed. A filter
        // registered from now on (an adapter replacing one it had just withdrawn) would
        // outlive the device in every listing.
        {
            std::lock_guard<std::mutex> guard(context->lock);
            context->surpriseRemoved = true;
        }
        UnregisterSubdevices(context, NULL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_REMOVE_DEVICE: {
        {
            std::lock_guard<std::mutex> guard(context->lock);
            context->removed = true;
        }
        UnregisterSubdevices(context, NULL);
        PADAPTERPOWERMANAGEMENT power = NULL;
        {
            std::lock_guard<std::mutex> guard(context->lock);
            power = std::exchange(context->power, nullptr);
        }
        if (power != NULL) {
            power->Release();
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(context, irp);
        // Filter handles still open keep the device object until they are closed: their
        // requests and closes keep reaching PortCls.
        FinishRemovalIfIdle(context);
        return status;
    }
    default:
        return PassDown(context, irp);
    }
}

NTSTATUS PortClsDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A filter handle needs only its own record, even after the device is gone.
    if (stack->MajorFunction == IRP_MJ_CLOSE) {
        return FilterClose(irp);
    }
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        return FilterDeviceControl(irp);
    }
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    DeviceContext* context = ContextOf(deviceObject);
    if (context == NULL) {
        return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    }
    if (context->removed) {
        return CompleteIrp(irp, STATUS_DELETE_PENDING);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return FilterCreate(context, irp);
    case IRP_MJ_PNP:
        return DispatchPnp(context, irp);
    case IRP_MJ_POWER:
        return DispatchPower(context, irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(context, irp);
    default:
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID PortClsUnload(PDRIVER_OBJECT driverObject)
{
    DriverContext* driver = NULL;
    {
        std::lock_guard<std::mutex> guard(DriversLock());
        auto it = Drivers().find(driverObject);
        if (it != Drivers().end()) {
            driver = it->second;
            Drivers().erase(it);
        }
    }
    PoolDelete(driver);
}

NTSTATUS PortClsAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PDRIVER_ADD_DEVICE addDevice = NULL;
    {
        std::lock_guard<std::mutex> guard(DriversLock());
        auto it = Drivers().find(driverObject);
        if (it != Drivers().end()) {
            addDevice = it->second->addDevice;
        }
    }
    return addDevice != NULL ? addDevice(driverObject, physicalDeviceObject) : STATUS_UNSUCCESSFUL;
}

}  // namespace

void FinishRemovalIfIdle(DeviceContext* context)
{
    PDEVICE_OBJECT fdo = NULL;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        if (!context->removed || context->openHandles != 0 || context->fdo == NULL) {
            return;
        }
        fdo = std::exchange(context->fdo, nullptr);   // only one caller finishes
    }
    static_cast<DeviceExtensionHeader*>(fdo->DeviceExtension)->context = NULL;
    IoDetachDevice(context->lower);
    PoolDelete(context);
    IoDeleteDevice(fdo);
}

DeviceContext* ContextOf(PDEVICE_OBJECT deviceObject)
{
    if (deviceObject == NULL || deviceObject->DeviceExtension == NULL || deviceObject->DriverObject == NULL ||
        deviceObject->DriverObject->MajorFunction[IRP_MJ_PNP] != PortClsDispatch) {
        return NULL;
    }
    return static_cast<DeviceExtensionHeader*>(deviceObject->DeviceExtension)->context;
}

}  // namespace portcls

using namespace portcls;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    if (DriverObject == NULL || AddDevice == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    DriverContext* driver = PoolNew<DriverContext>();
    if (driver == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->addDevice = AddDevice;
    {
        std::lock_guard<std::mutex> guard(DriversLock());
        auto inserted = Drivers().emplace(DriverObject, driver);
        if (!inserted.second) {
            // A second initialisation of one driver only changes its AddDevice.
            inserted.first->second->addDevice = AddDevice;
            PoolDelete(driver);
        }
    }
    DriverObject->DriverExtension->AddDevice = PortClsAddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_PNP] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_POWER] = PortClsDispatch;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PortClsDispatch;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    if (DriverObject == NULL || PhysicalDeviceObject == NULL || StartDevice == NULL || MaxObjects == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceExtensionSize != 0 && DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG extensionSize = DeviceExtensionSize != 0 ? DeviceExtensionSize : (ULONG)PORT_CLASS_DEVICE_EXTENSION_SIZE;

    DeviceContext* context = PoolNew<DeviceContext>();
    if (context == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT lower = NULL;
    NTSTATUS status = TessivoCreateAttachedDevice(DriverObject, PhysicalDeviceObject, extensionSize, FILE_DEVICE_KS,
                                                  FILE_DEVICE_SECURE_OPEN, &fdo, &lower);
    if (!NT_SUCCESS(status)) {
        PoolDelete(context);
        return status;
    }
    context->fdo = fdo;
    context->pdo = PhysicalDeviceObject;
    context->lower = lower;
    context->startDevice = StartDevice;
    context->maxObjects = MaxObjects;
    static_cast<DeviceExtensionHeader*>(fdo->DeviceExtension)->context = context;
    fdo->StackSize = (CCHAR)(lower->StackSize + 1);
    TessivoFinishDeviceInitialization(fdo, DO_DIRECT_IO);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    DeviceContext* context = ContextOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (context == NULL || Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PVOID face = NULL;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &face);
    if (!NT_SUCCESS(status) || face == NULL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    PADAPTERPOWERMANAGEMENT previous = NULL;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        previous = std::exchange(context->power, static_cast<PADAPTERPOWERMANAGEMENT>(face));
    }
    if (previous != NULL) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext* context = ContextOf(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT previous = NULL;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        previous = std::exchange(context->power, nullptr);
    }
    if (previous != NULL) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return PortClsDispatch(DeviceObject, Irp);
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ntStatus)
{
    return CompleteIrp(Irp, ntStatus, Irp->IoStatus.Information);
}
