// The PnP kernel-streaming test driver (see KsPnpDriver.h). Kernel-mode code.
#include <wdm.h>
#include <ks.h>
#include <ksmedia.h>
#include <_tessivo_device_stack.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "KsPnpDriver.h"
#include "sim/io/DeviceNodes.h"
#include "sim/registry/RegistryPath.h"

namespace kspnp {

namespace {

// Plays a kernel-streaming driver whose answers come from tables the tests fill by instance id.
// SetReference and SetProperty come before the plug; AddDevice then attaches to the node, the
// start request registers and enables the interfaces, and later creates, closes and property
// requests read or count in the same table. The tables sit in one shared State under one lock,
// because test calls and requests may run on different threads. These two marker values, kept in a
// file's FsContext, tell a pin from a filter.
void* const kPinContext = reinterpret_cast<void*>(static_cast<uintptr_t>(0x50494E));
void* const kFilterContext = reinterpret_cast<void*>(static_cast<uintptr_t>(0x46494C));

struct Key {
    GUID set;
    ULONG id;
    ULONG pin;
    bool operator<(const Key& o) const
    {
        // Comparing the raw bytes gives no meaningful order, only a consistent one, which is all
        // the map needs. A GUID has no padding that could upset it.
        int c = std::memcmp(&set, &o.set, sizeof(GUID));
        if (c != 0) return c < 0;
        return std::tie(id, pin) < std::tie(o.id, o.pin);
    }
};

// Made with these defaults the first time an id is looked up. filterOpens and pinCreates only
// grow, while openFiles goes down again on close.
struct DeviceTable {
    std::wstring reference = L"Wave";
    std::map<Key, std::vector<uint8_t>> properties;
    uint32_t filterOpens = 0;
    uint32_t pinCreates = 0;
    uint32_t openFiles = 0;
};

struct State {
    std::mutex lock;
    std::map<std::wstring, DeviceTable> devices;   // folded instance id
};

State& S()
{
    // Never deleted, so a request that arrives while the process shuts down still finds the state
    // and its lock.
    static State* s = new State;
    return *s;
}

// Lies in the device object's raw memory, where no constructor runs. The string is therefore a
// pointer made in AddDevice and deleted on removal, and Links counts on that memory starting as
// zeros.
struct Extension {
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    std::wstring* InstanceId;
    UNICODE_STRING Links[2];
};

// The caller must hold the lock, and may use the reference only while holding it. Folding the id
// lets spellings that differ in case reach the same table.
DeviceTable& TableLocked(const std::wstring& instanceId)
{
    return S().devices[sim::regpath::Fold(instanceId)];
}

void EnableInterfaces(Extension* ext)
{
    std::wstring reference;
    {
        // Copied under the lock and then released, so that a create arriving while an interface is
        // being enabled can take the lock.
        std::lock_guard<std::mutex> guard(S().lock);
        reference = TableLocked(*ext->InstanceId).reference;
    }
    const GUID* classes[2] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER};
    for (int i = 0; i < 2; ++i) {
        // Registered on the first start only; a later start finds the link name and just enables
        // it again.
        if (ext->Links[i].Buffer == NULL) {
            UNICODE_STRING ref;
            ref.Buffer = reference.data();
            ref.Length = (USHORT)(reference.size() * sizeof(WCHAR));
            ref.MaximumLength = ref.Length;
            // A failed registration skips this category and leaves Buffer null, which
            // DisableInterfaces also tests.
            if (!NT_SUCCESS(IoRegisterDeviceInterface(ext->Pdo, classes[i], &ref, &ext->Links[i]))) continue;
        }
        IoSetDeviceInterfaceState(&ext->Links[i], TRUE);
    }
}

void DisableInterfaces(Extension* ext)
{
    for (int i = 0; i < 2; ++i) {
        if (ext->Links[i].Buffer != NULL) IoSetDeviceInterfaceState(&ext->Links[i], FALSE);
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = (Extension*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower drivers must have started before the interfaces appear, since programs may
        // open the device as soon as they do.
        status = TessivoForwardIrpAndWait(ext->Lower, irp);
        if (NT_SUCCESS(status)) EnableInterfaces(ext);
        return TessivoCompleteIrp(irp, status);
    case IRP_MN_QUERY_CAPABILITIES:
        status = TessivoForwardIrpAndWait(ext->Lower, irp);
        return TessivoCompleteIrp(irp, status);
    case IRP_MN_SURPRISE_REMOVAL:
        DisableInterfaces(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    case IRP_MN_REMOVE_DEVICE:
        // Repeats what a surprise removal has already done, because an orderly removal arrives
        // here without one.
        DisableInterfaces(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The request goes down before the detach, while Lower is still attached. The extension is
        // part of the device object, so everything it holds is released before IoDeleteDevice.
        status = TessivoPassIrpDown(ext->Lower, irp);
        for (int i = 0; i < 2; ++i) RtlFreeUnicodeString(&ext->Links[i]);
        delete ext->InstanceId;
        IoDetachDevice(ext->Lower);
        IoDeleteDevice(device);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return TessivoPassIrpDown(ext->Lower, irp);
    default:
        // The status is left as it came, since this driver has not handled the request.
        return TessivoPassIrpDown(ext->Lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = (Extension*)device->DeviceExtension;
    // Must come before the stack location is skipped, while the current location is still this
    // driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->Lower, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = (Extension*)device->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard<std::mutex> guard(S().lock);
    DeviceTable& table = TableLocked(*ext->InstanceId);
    // A pin is opened relative to its filter's handle, so a related file object marks a pin
    // create; a plain open is the filter.
    if (file->RelatedFileObject != NULL) {
        const void* parameters = NULL;
        ULONG bytes = 0;
        // The connect structure must be there in full. A refused create returns before any counter
        // changes, so only successful opens are counted.
        if (!TessivoKsSplitCreateName(file->FileName.Buffer, file->FileName.Length, KSSTRING_Pin, &parameters, &bytes) ||
            bytes < sizeof(KSPIN_CONNECT)) {
            return TessivoCompleteIrp(irp, STATUS_INVALID_PARAMETER);
        }
        file->FsContext = kPinContext;
        table.pinCreates++;
    } else {
        file->FsContext = kFilterContext;
        table.filterOpens++;
    }
    table.openFiles++;
    return TessivoCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = (Extension*)device->DeviceExtension;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        DeviceTable& table = TableLocked(*ext->InstanceId);
        // ClearDevices may have dropped the table while a file was open. The new table starts at
        // 0, and an unsigned count would wrap instead of going below it.
        if (table.openFiles > 0) table.openFiles--;
    }
    return TessivoCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    return TessivoCompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS Answer(PIRP irp, const std::vector<uint8_t>& value, ULONG flags, PUCHAR output, ULONG outputLength)
{
    const ULONG size = (ULONG)value.size();
    if (flags & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (outputLength < sizeof(ULONG) || output == NULL) return TessivoCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG));
        ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
        std::memcpy(output, &access, sizeof(access));
        return TessivoCompleteIrp(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    // A set is accepted but not stored, so a later get still returns what the test put in the
    // table.
    if (flags & KSPROPERTY_TYPE_SET) {
        return TessivoCompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    // An empty output buffer asks for the size. For a value of 24 bytes the caller gets an
    // overflow status with 24, and a buffer of 10 gets too small, also with 24.
    if (outputLength == 0) return TessivoCompleteIrp(irp, STATUS_BUFFER_OVERFLOW, size);
    if (outputLength < size || output == NULL) return TessivoCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, size);
    std::memcpy(output, value.data(), size);
    return TessivoCompleteIrp(irp, STATUS_SUCCESS, size);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* ext = (Extension*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    // This control code passes the caller's own pointers: input in Type3InputBuffer, output in
    // UserBuffer.
    const UCHAR* input = (const UCHAR*)sp->Parameters.DeviceIoControl.Type3InputBuffer;
    PUCHAR output = (PUCHAR)irp->UserBuffer;
    if (code != IOCTL_KS_PROPERTY || input == NULL || inputLength < sizeof(KSPROPERTY)) {
        return TessivoCompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof(property));
    // Pin instances take their state and format and answer nothing else.
    if (sp->FileObject->FsContext == kPinContext) {
        if (IsEqualGUID(property.Set, KSPROPSETID_Connection)) return TessivoCompleteIrp(irp, STATUS_SUCCESS, 0);
        return TessivoCompleteIrp(irp, STATUS_NOT_FOUND);
    }
    // All ones stands for no pin, and properties outside the pin set are looked up under it.
    ULONG pin = ~0u;
    if (IsEqualGUID(property.Set, KSPROPSETID_Pin) && inputLength >= sizeof(KSP_PIN)) {
        KSP_PIN request;
        std::memcpy(&request, input, sizeof(request));
        pin = request.PinId;
    }
    std::vector<uint8_t> value;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        DeviceTable& table = TableLocked(*ext->InstanceId);
        auto it = table.properties.find(Key{property.Set, property.Id, pin});
        // The pin count belongs to the whole filter, but its request may carry a pin number. Asked
        // with pin 0, it misses the key for 0 and is found under the value for no pin.
        if (it == table.properties.end() && pin != ~0u) {
            it = table.properties.find(Key{property.Set, property.Id, ~0u});   // the pin count
        }
        if (it == table.properties.end()) return TessivoCompleteIrp(irp, STATUS_NOT_FOUND);
        // Copied so that the answer is written after the lock is released.
        value = it->second;
    }
    return Answer(irp, value, property.Flags, output, outputLength);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    sim::io::DeviceNodeInfo node;
    // Checked before a device object exists, so a failure here leaves nothing to undo.
    if (!sim::io::FindDeviceNode(pdo, &node)) return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT fdo = NULL;
    PDEVICE_OBJECT lower = NULL;
    NTSTATUS status = TessivoCreateAttachedDevice(driver, pdo, sizeof(Extension), FILE_DEVICE_KS, 0, &fdo, &lower);
    if (!NT_SUCCESS(status)) return status;
    Extension* ext = (Extension*)fdo->DeviceExtension;
    ext->Pdo = pdo;
    ext->Lower = lower;
    ext->InstanceId = new std::wstring(node.InstanceId);
    // Comes last because the dispatch routines use Lower and InstanceId without checking them.
    TessivoFinishDeviceInitialization(fdo, 0);
    return STATUS_SUCCESS;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}

}  // namespace

void* DriverEntryAddress()
{
    // Entry is in an unnamed namespace, so other files can reach it only through this address.
    return reinterpret_cast<void*>(&Entry);
}

void SetReference(const std::wstring& instanceId, const std::wstring& reference)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Has no effect on a device whose interfaces are already registered, as their link names are
    // kept.
    TableLocked(instanceId).reference = reference;
}

void SetProperty(const std::wstring& instanceId, const GUID& set, uint32_t id, uint32_t pinId,
                 const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> guard(S().lock);
    TableLocked(instanceId).properties[Key{set, id, pinId}] = value;
}

void ClearDevices()
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Drops properties, references and counters together, so devices must be described again
    // afterwards.
    S().devices.clear();
}

uint32_t FilterOpens(const std::wstring& instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Looking up an unknown id creates an empty table, so the answer is 0 rather than an error.
    return TableLocked(instanceId).filterOpens;
}

uint32_t PinCreates(const std::wstring& instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return TableLocked(instanceId).pinCreates;
}

uint32_t OpenFiles(const std::wstring& instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    return TableLocked(instanceId).openFiles;
}

}  // namespace kspnp
