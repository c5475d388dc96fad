// The PnP routines a function driver calls: its device's registry keys and properties, device
// interfaces; and the power manager's routines.
#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

#include "CmInternal.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoInternal.h"
#include "sim/kernel/OsProfile.h"
#include "sim/kernel/Thread.h"

namespace {

// Strings handed to the caller, freed with RtlFreeUnicodeString ("IoIf" in memory order).
constexpr ULONG kInterfaceTag = (ULONG)'I' | ((ULONG)'o' << 8) | ((ULONG)'I' << 16) | ((ULONG)'f' << 24);

// GUID_BUS_TYPE_USB.
constexpr GUID kBusTypeUsb = {0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};
// Typed ULONG, like the constant below, so that PlainBytes gives the caller exactly four bytes.
constexpr ULONG kRemovalPolicyExpectSurpriseRemoval = 3;
constexpr ULONG kInstallStateInstalled = 0;

// Stops the simulation with the routine's name in the message when the caller runs at raised IRQL.
void RequirePassive(const char* routine) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) sim::BugCheck((std::string(routine) + " above PASSIVE_LEVEL").c_str());
}

// Returns the text with its terminator, which comes from the zero fill. "USB" gives 8 bytes and an
// empty string gives 2, so the result is never empty.
std::vector<UCHAR> TextBytes(const std::wstring& text) {
    std::vector<UCHAR> out((text.size() + 1) * sizeof(WCHAR), 0);
    memcpy(out.data(), text.c_str(), text.size() * sizeof(WCHAR));
    return out;
}

// Builds a REG_MULTI_SZ style list: "AB" and "C" become AB, 0, C, 0, 0, which is 6 characters or
// 12 bytes. An empty list gives just the final terminator, 2 bytes.
std::vector<UCHAR> MultiTextBytes(const std::vector<std::wstring>& list) {
    std::wstring joined;
    for (const std::wstring& s : list) {
        joined += s;
        joined.push_back(L'\0');
    }
    joined.push_back(L'\0');   // the list's own terminator
    std::vector<UCHAR> out(joined.size() * sizeof(WCHAR));
    memcpy(out.data(), joined.data(), out.size());
    return out;
}

// Copies the object's raw bytes, so T must be trivially copyable. The property's size follows from
// T, which is why callers cast to ULONG first.
template <class T> std::vector<UCHAR> PlainBytes(const T& v) {
    std::vector<UCHAR> out(sizeof(T));
    memcpy(out.data(), &v, sizeof(T));
    return out;
}

// A string for the caller in pool, as the I/O manager hands symbolic link names out.
NTSTATUS HandOut(const std::wstring& text, PUNICODE_STRING out) {
    const size_t bytes = text.size() * sizeof(WCHAR);
    // Both lengths in a UNICODE_STRING are USHORT byte counts. 32766 characters need 65534 bytes
    // and fit; 32767 need 65536 and are refused.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INSUFFICIENT_RESOURCES;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kInterfaceTag));
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The extra WCHAR copies the terminator, which MaximumLength counts and Length does not. The
    // output string is written only after everything has succeeded.
    memcpy(buffer, text.c_str(), bytes + sizeof(WCHAR));
    out->Buffer = buffer;
    out->Length = (USHORT)bytes;
    out->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // namespace

// Turns the key type into an absolute registry path for the device's node, opens that key and
// returns a kernel handle with the requested rights. A device object without a node gets
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                       PHANDLE DeviceRegKey) {
    RequirePassive("IoOpenDeviceRegistryKey");
    if (DeviceRegKey == NULL) return STATUS_INVALID_PARAMETER;
    sim::io::DeviceNodeInfo node;
    if (DeviceObject == NULL || !sim::io::FindDeviceNode(DeviceObject, &node)) return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring path;
    switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE:
        path = sim::io::EnumKeyPath(node.InstanceId) + L"\\Device Parameters";
        break;
    case PLUGPLAY_REGKEY_DRIVER:
        // Without this check an empty DriverKey would leave the path at the Class key itself,
        // which all drivers' keys share.
        if (node.DriverKey.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        path = L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + node.DriverKey;
        break;
    // The flag combined with a key type selects the matching branch under the current hardware
    // profile. Here the path ends at the instance id, with no Device Parameters subkey.
    case PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE:
        path = L"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
               L"CurrentControlSet\\Enum\\" +
               node.InstanceId;
        break;
    case PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE:
        if (node.DriverKey.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        path = L"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
               L"CurrentControlSet\\Control\\Class\\" +
               node.DriverKey;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    sim::KeyRef key;
    NTSTATUS status = cm::OpenAbsolute(path, true, &key);
    if (!NT_SUCCESS(status)) return status;
    // Generic rights map as ZwOpenKey maps them.
    ACCESS_MASK access = DesiredAccess;
    if (access & 0x80000000u) access |= KEY_READ;
    if (access & 0x40000000u) access |= KEY_WRITE;
    if (access & 0x20000000u) access |= KEY_EXECUTE;
    // Either of these two bits is enough to ask for full access.
    if (access & (0x10000000u | 0x02000000u)) access |= KEY_ALL_ACCESS;
    // The mask drops the top byte once the generic bits have been translated. A DesiredAccess of
    // 0x80000000 gains KEY_READ (0x20019) above and reaches InsertKey as 0x00020019.
    return cm::InsertKey(key, access & 0x00FFFFFFu, OBJ_KERNEL_HANDLE, DeviceRegKey);
}

// Builds the whole value in a vector first, then reports its size, then copies it. A caller can
// therefore ask with length 0 and a NULL buffer, read the size from ResultLength and call again.
// ResultLength is left untouched when the property is unknown or absent.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    RequirePassive("IoGetDeviceProperty");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    sim::io::DeviceNodeInfo node;
    if (DeviceObject == NULL || !sim::io::FindDeviceNode(DeviceObject, &node)) return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<UCHAR> data;
    // Kept apart from the data because a missing text still converts to a 2-byte terminator, so
    // the size cannot show that it is missing.
    bool present = true;
    switch (DeviceProperty) {
    // Properties that do not set present, like this one, are returned even when empty, as a bare
    // terminator.
    case DevicePropertyDeviceDescription: data = TextBytes(node.Description); break;
    case DevicePropertyHardwareID: data = MultiTextBytes(node.HardwareIds); break;
    case DevicePropertyCompatibleIDs:
        present = !node.CompatibleIds.empty();
        data = MultiTextBytes(node.CompatibleIds);
        break;
    case DevicePropertyClassName: data = TextBytes(node.ClassName); break;
    // Returned as text, whereas the bus type GUID below is returned as a 16-byte binary structure.
    case DevicePropertyClassGuid: data = TextBytes(sim::io::GuidText(node.ClassGuid)); break;
    case DevicePropertyDriverKeyName:
        present = !node.DriverKey.empty();
        data = TextBytes(node.DriverKey);
        break;
    case DevicePropertyManufacturer:
        present = !node.Manufacturer.empty();
        data = TextBytes(node.Manufacturer);
        break;
    case DevicePropertyFriendlyName:
        present = !node.FriendlyName.empty();
        data = TextBytes(node.FriendlyName);
        break;
    case DevicePropertyLocationInformation:
        present = !node.LocationInformation.empty();
        data = TextBytes(node.LocationInformation);
        break;
    case DevicePropertyPhysicalDeviceObjectName: data = TextBytes(sim::io::DeviceNameOf(DeviceObject)); break;
    // The bus type and bus number are the same for every device node.
    case DevicePropertyBusTypeGuid: data = PlainBytes(kBusTypeUsb); break;
    case DevicePropertyBusNumber: data = PlainBytes((ULONG)0); break;
    case DevicePropertyEnumeratorName: data = TextBytes(node.Enumerator); break;
    case DevicePropertyAddress: data = PlainBytes((ULONG)node.Address); break;
    // All ones in UiNumber means the node has no number; 0 is a valid one.
    case DevicePropertyUINumber:
        present = node.UiNumber != 0xFFFFFFFFu;
        data = PlainBytes((ULONG)node.UiNumber);
        break;
    case DevicePropertyInstallState: data = PlainBytes(kInstallStateInstalled); break;
    case DevicePropertyRemovalPolicy: data = PlainBytes(kRemovalPolicyExpectSurpriseRemoval); break;
    case DevicePropertyContainerID:
        // Container ids came with Windows 7; older systems do not know the property.
        if (sim::OsProfile::Current().version < sim::OsVersion::Win7) return STATUS_INVALID_PARAMETER_2;
        present = !node.ContainerId.empty();
        data = TextBytes(node.ContainerId);
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    // Comes before ResultLength is written, so an absent property reports no size.
    if (!present) return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = (ULONG)data.size();
    // For a value of "USB" and a 4-byte buffer, ResultLength becomes 8 and nothing is copied;
    // there are no partial results. The NULL check comes after this one so that a size query may
    // pass no buffer.
    if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
    if (PropertyBuffer == NULL) return STATUS_INVALID_PARAMETER;
    memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

// Registers the interface and returns its symbolic link name in a new pool buffer, which the
// caller owns on success. On failure SymbolicLinkName is not written.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    RequirePassive("IoRegisterDeviceInterface");
    if (PhysicalDeviceObject == NULL || InterfaceClassGuid == NULL || SymbolicLinkName == NULL)
        return STATUS_INVALID_PARAMETER;
    std::wstring reference;
    if (!cm::TextOf(ReferenceString, &reference)) return STATUS_INVALID_PARAMETER;
    std::wstring link;
    NTSTATUS status = sim::io::RegisterInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference, &link);
    if (!NT_SUCCESS(status)) return status;
    return HandOut(link, SymbolicLinkName);
}

NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    RequirePassive("IoSetDeviceInterfaceState");
    std::wstring link;
    // An empty name is refused here, before the interface lookup.
    if (SymbolicLinkName == NULL || !cm::TextOf(SymbolicLinkName, &link) || link.empty())
        return STATUS_INVALID_PARAMETER;
    // Any nonzero BOOLEAN counts as enable, not just TRUE.
    return sim::io::SetInterfaceState(link, Enable != FALSE);
}

// Looks up the link of the same interface under another class. As with registration, the returned
// name is a pool buffer the caller must free, and it is written only on success.
NTSTATUS NTAPI IoGetDeviceInterfaceAlias(PUNICODE_STRING SymbolicLinkName, const GUID* AliasInterfaceClassGuid,
                                         PUNICODE_STRING AliasSymbolicLinkName) {
    RequirePassive("IoGetDeviceInterfaceAlias");
    std::wstring link;
    if (SymbolicLinkName == NULL || AliasInterfaceClassGuid == NULL || AliasSymbolicLinkName == NULL ||
        !cm::TextOf(SymbolicLinkName, &link))
        return STATUS_INVALID_PARAMETER;
    std::wstring alias;
    NTSTATUS status = sim::io::InterfaceAlias(link, *AliasInterfaceClassGuid, &alias);
    if (!NT_SUCCESS(status)) return status;
    return HandOut(alias, AliasSymbolicLinkName);
}

// Only counts the call. No power IRP is held back waiting for it, so calling it releases nothing.
VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
    if (Irp == NULL) sim::BugCheck("PoStartNextPowerIrp without an IRP");
    sim::io::CountStartNextPowerIrp();
}

// Records a new device power state and returns the previous one. A NULL device or a system state
// changes nothing and returns PowerDeviceUnspecified.
POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceUnspecified;
    if (DeviceObject == NULL) return previous;
    // The system state is the power manager's own; only device states are recorded.
    if (Type != DevicePowerState) return previous;
    // The state is kept under the lowest device, so every device object in one stack shares a
    // single record.
    PDEVICE_OBJECT pdo = sim::io::LowestDevice(DeviceObject);
    previous.DeviceState = (DEVICE_POWER_STATE)sim::io::RecordDevicePowerState(pdo, (ULONG)State.DeviceState);
    // A device with no earlier state on record is taken to have been fully on.
    if (previous.DeviceState == PowerDeviceUnspecified) previous.DeviceState = PowerDeviceD0;
    return previous;
}

// Builds a device power IRP and sends it to the top of the stack, whichever device in the stack
// asked. The result reaches the caller through CompletionFunction, which can run before this
// routine returns if the drivers complete the IRP at once.
NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                 PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (DeviceObject == NULL) return STATUS_INVALID_PARAMETER_1;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    // Sized for the top device, since the IRP passes through each driver from there down.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Preset so that an IRP completed without any driver setting a status reports that it was not
    // supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_POWER;
    sp->MinorFunction = MinorFunction;
    sp->Parameters.Power.Type = DevicePowerState;
    sp->Parameters.Power.State = PowerState;
    // Takes over once the last completion routine is done. The status is copied before the IRP is
    // freed, and the callback gets the device that was passed in, not the top one. The status
    // block is a local, valid only during the callback.
    sim::io::SetIrpFinish(irp, [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
        IO_STATUS_BLOCK status = done->IoStatus;
        IoFreeIrp(done);
        if (CompletionFunction != NULL) CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
    });
    // Stored before the send because the IRP may be completed and freed inside PoCallDriver. For
    // the same reason the caller may use the pointer only while it knows the IRP is still
    // outstanding.
    if (Irp != NULL) *Irp = irp;
    PoCallDriver(top, irp);
    // Returned whatever the drivers answered, even if the IRP has already completed; the real
    // status goes to CompletionFunction.
    return STATUS_PENDING;
}
