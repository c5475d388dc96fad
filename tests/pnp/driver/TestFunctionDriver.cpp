// A small WDM function driver for the PnP manager's tests, built as a kernel module of its own.
//
// It keeps one pool block (tag "TDrv") per device and a copy of its registry path, registers
// KSCATEGORY_AUDIO, KSCATEGORY_RENDER and KSCATEGORY_CAPTURE interfaces with the reference string
// "Wave" and KSCATEGORY_TOPOLOGY with "Topology" at start, and counts what it is asked to do in
// REG_DWORD values of its service key ("EntryCalls", "UnloadCalls", "AddDeviceCalls",
// "StartCalls", "StopCalls", "SurpriseCalls", "RemoveCalls"). Values of the device key steer it:
// "TestFailStart" (the status START fails with), "TestVetoQueryRemove", "TestVetoQueryStop",
// "TestVetoSleep" (refuse system QUERY_POWER). A create records its FileName in the device key
// as "LastCreateName"; device SET_POWER records "LastDevicePower".
#include <wdm.h>
#include <ksmedia.h>
#include <_tessivo_device_stack.h>

namespace {

// The first letter goes in the lowest byte, so the tag reads "TDrv" in little-endian memory; its
// value is 0x76724454. The fixture counts outstanding pool under that name.
constexpr ULONG kTag = (ULONG)'T' | ((ULONG)'D' << 8) | ((ULONG)'r' << 16) | ((ULONG)'v' << 24);
constexpr int kInterfaces = 4;

// Lives inside the device object and goes away with it. A NULL Buffer in Links means that the
// interface is not registered yet, so the extension has to start zeroed.
struct DeviceExtension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    PVOID Context;
    UNICODE_STRING Links[kInterfaces];
    ULONG FailStart;
    ULONG VetoQueryRemove;
    ULONG VetoQueryStop;
    ULONG VetoSleep;
};

// The driver's own terminated copy, allocated in DriverEntry and freed in Unload. Count depends on
// it and may run only between the two.
UNICODE_STRING g_registryPath;

// Adds one to a counter in the service key by reading, incrementing and writing back. A missing
// value or a failed read counts as 0, so the first call stores 1 and the next 2. The path is in
// paged pool and the registry routines need PASSIVE_LEVEL, so callers must run there.
VOID Count(PCWSTR name) {
    ULONG value = 0;
    ULONG zero = 0;
    // The second entry stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    // The high byte names the type the stored value must have, the low byte the type of the
    // default: 0x04000004 here. The check keeps a value of another type from being written over
    // the four bytes of the local variable.
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].DefaultData = &zero;
    table[0].DefaultLength = sizeof(zero);
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, g_registryPath.Buffer, table, NULL, NULL))) value = 0;
    ++value;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, g_registryPath.Buffer, name, REG_DWORD, &value, sizeof(value));
}

// Reads one setting from the device key. A missing key or value, another type or another size all
// give 0, which the callers take as "setting off".
ULONG ReadDeviceDword(PDEVICE_OBJECT pdo, PCWSTR name) {
    HANDLE key = NULL;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return 0;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // The structure already has room for the first data byte, so four more bytes hold any DWORD. A
    // longer value makes the query fail and reads as 0.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0;
    ULONG value = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        RtlCopyMemory(&value, info->Data, sizeof(value));
    ZwClose(key);
    return value;
}

// Failures are ignored on purpose of the signature: there is no result, so a caller's request goes
// on whether or not the value was stored. The size is in bytes.
VOID WriteDeviceValue(PDEVICE_OBJECT pdo, PCWSTR name, ULONG type, PVOID data, ULONG bytes) {
    HANDLE key = NULL;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key))) return;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, type, data, bytes);
    ZwClose(key);
}

VOID EnableInterfaces(DeviceExtension* ext) {
    const GUID* classes[kInterfaces] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE,
                                        &KSCATEGORY_TOPOLOGY};
    for (int i = 0; i < kInterfaces; ++i) {
        // Registration happens once per device. On the start that follows a rebalance the links
        // are still there and are only enabled again.
        if (ext->Links[i].Buffer == NULL) {
            UNICODE_STRING reference;
            RtlInitUnicodeString(&reference, i == 3 ? L"Topology" : L"Wave");
            // A failed registration skips just this interface; the others are still enabled and
            // the start succeeds.
            if (!NT_SUCCESS(IoRegisterDeviceInterface(ext->Pdo, classes[i], &reference, &ext->Links[i]))) continue;
        }
        IoSetDeviceInterfaceState(&ext->Links[i], TRUE);
    }
}

// Runs twice for an unplugged device, at surprise removal and again at remove, so the result of
// disabling is not examined.
VOID DisableInterfaces(DeviceExtension* ext) {
    for (int i = 0; i < kInterfaces; ++i) {
        if (ext->Links[i].Buffer != NULL) IoSetDeviceInterfaceState(&ext->Links[i], FALSE);
    }
}

// Finishes the IRP with what the lower driver or the dispatch routine left in Information.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    return TessivoCompleteIrp(irp, status, irp->IoStatus.Information);
}

// A refused query is completed here and never reaches the lower driver. The other requests this
// driver handles either go down with success already set, or go down first and are completed here
// when they come back.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // Counted before the outcome is known, so a start that fails is included.
        Count(L"StartCalls");
        // The lower drivers must have started before the interfaces are enabled, so the IRP is
        // sent down and waited for. A failure from below is kept; FailStart replaces only a
        // success.
        status = TessivoForwardIrpAndWait(ext->Lower, irp);
        if (NT_SUCCESS(status) && ext->FailStart != 0) status = (NTSTATUS)ext->FailStart;
        if (NT_SUCCESS(status)) EnableInterfaces(ext);
        return Complete(irp, status);
    case IRP_MN_QUERY_CAPABILITIES:
        status = TessivoForwardIrpAndWait(ext->Lower, irp);
        return Complete(irp, status);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (ext->VetoQueryRemove) return Complete(irp, STATUS_DEVICE_BUSY);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        if (ext->VetoQueryStop) return Complete(irp, STATUS_DEVICE_BUSY);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    // The links and the pool block are kept, since a new start may follow.
    case IRP_MN_STOP_DEVICE:
        Count(L"StopCalls");
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    // Only the interfaces go here. The extension and its pool block must survive, because open
    // files may still be closed and a remove request follows.
    case IRP_MN_SURPRISE_REMOVAL:
        Count(L"SurpriseCalls");
        DisableInterfaces(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        Count(L"RemoveCalls");
        DisableInterfaces(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down while the device is still attached, and its status is saved for
        // the return. The frees, the detach and the delete follow in that order because they all
        // read the extension, which is gone once the device object is deleted.
        status = TessivoPassIrpDown(ext->Lower, irp);
        for (int i = 0; i < kInterfaces; ++i) RtlFreeUnicodeString(&ext->Links[i]);
        ExFreePoolWithTag(ext->Context, kTag);
        IoDetachDevice(ext->Lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return TessivoPassIrpDown(ext->Lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Must come while the current stack location is still this driver's, so before the skip below
    // and before the IRP is completed.
    PoStartNextPowerIrp(irp);
    // Only the system sleep query can be refused; device power queries are passed down even with
    // the veto set.
    if (sp->MinorFunction == IRP_MN_QUERY_POWER && sp->Parameters.Power.Type == SystemPowerState &&
        ext->VetoSleep != 0) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(device, DevicePowerState, sp->Parameters.Power.State);
        ULONG state = (ULONG)sp->Parameters.Power.State.DeviceState;
        WriteDeviceValue(ext->Pdo, L"LastDevicePower", REG_DWORD, &state, sizeof(state));
    }
    // Nothing is left to do here when the IRP completes, so the lower driver reuses this stack
    // location.
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->Lower, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* ext = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PUNICODE_STRING name = &sp->FileObject->FileName;
    // Recorded before the completion, because the name is reached through the IRP, which must not
    // be touched afterwards.
    WriteDeviceValue(ext->Pdo, L"LastCreateName", REG_SZ, name->Buffer, name->Length);
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

// Serves both cleanup and close; a create keeps nothing per file, so there is nothing to release.
NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Count(L"AddDeviceCalls");
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT lower = NULL;
    NTSTATUS status =
        TessivoCreateAttachedDevice(driver, pdo, sizeof(DeviceExtension), FILE_DEVICE_UNKNOWN, 0, &fdo, &lower);
    if (!NT_SUCCESS(status)) return status;
    DeviceExtension* ext = (DeviceExtension*)fdo->DeviceExtension;
    ext->Self = fdo;
    ext->Pdo = pdo;
    ext->Lower = lower;
    ext->Context = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
    // Undoes the steps above in reverse, so a failed AddDevice leaves no device object behind.
    if (ext->Context == NULL) {
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The settings are read once per arrival. A value written later takes effect only when the
    // device is plugged in again.
    ext->FailStart = ReadDeviceDword(pdo, L"TestFailStart");
    ext->VetoQueryRemove = ReadDeviceDword(pdo, L"TestVetoQueryRemove");
    ext->VetoQueryStop = ReadDeviceDword(pdo, L"TestVetoQueryStop");
    ext->VetoSleep = ReadDeviceDword(pdo, L"TestVetoSleep");
    // Comes last, when the extension is completely filled in.
    TessivoFinishDeviceInitialization(fdo, 0);
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
    // Needs the registry path, so it has to run before the buffer is freed.
    Count(L"UnloadCalls");
    ExFreePoolWithTag(g_registryPath.Buffer, kTag);
    g_registryPath.Buffer = NULL;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // The path's buffer belongs to the system only for the length of this call.
    g_registryPath.MaximumLength = (USHORT)(registryPath->Length + sizeof(WCHAR));
    g_registryPath.Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, g_registryPath.MaximumLength, kTag);
    if (g_registryPath.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    g_registryPath.Length = 0;
    RtlCopyUnicodeString(&g_registryPath, registryPath);
    // Possible only now that the path has been copied. If the allocation failed, the load ends
    // uncounted, and Unload is not called for it.
    Count(L"EntryCalls");
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchClose;
    return STATUS_SUCCESS;
}
