// Plug and Play and power management as a function driver sees them: device capabilities, the
// device's registry keys and properties, device interfaces, and the power manager's routines.
//
// The PnP manager of the simulated computer sends the PnP and power IRPs to the top of a
// device's stack from its own PASSIVE_LEVEL thread, one at a time per device, with
// IoStatus.Status = STATUS_NOT_SUPPORTED as Windows does; the bus driver's physical device
// object (PDO) completes what reaches it.
#pragma once

#include "../shared/_tessivo_base.h"
#include "_wdm_ntdef.h"
#include "_wdm_io.h"

// ---- device capabilities (IRP_MN_QUERY_CAPABILITIES) ---------------------------------------
#define POWER_SYSTEM_MAXIMUM 7

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;      // sizeof(DEVICE_CAPABILITIES), set by the sender
    USHORT Version;   // 1
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;    // 0xFFFFFFFF when unknown
    ULONG UINumber;   // 0xFFFFFFFF when unknown
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];   // indexed by SYSTEM_POWER_STATE
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;  // 100 us units
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---- the device's registry keys ------------------------------------------------------------
// PLUGPLAY_REGKEY_DEVICE: the device node's hardware key, "Device Parameters" under its
// instance key in ...\CurrentControlSet\Enum; PLUGPLAY_REGKEY_DRIVER: its software key under
// ...\CurrentControlSet\Control\Class\{class guid}\nnnn. Either is created on first open.
#define PLUGPLAY_REGKEY_DEVICE            1
#define PLUGPLAY_REGKEY_DRIVER            2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// DeviceObject must be a PDO the PnP manager knows (else STATUS_INVALID_DEVICE_REQUEST). The
// handle is a kernel handle; close it with ZwClose.
NTKERNELAPI NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                   ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
    DevicePropertyResourceRequirements = 20,
    DevicePropertyAllocatedResources = 21,
    DevicePropertyContainerID = 22,
} DEVICE_REGISTRY_PROPERTY;

// Strings come back terminated (REG_MULTI_SZ lists with the extra terminator), sizes in bytes.
// A buffer too small: STATUS_BUFFER_TOO_SMALL with *ResultLength the size needed (nothing
// written); a property the device does not have: STATUS_OBJECT_NAME_NOT_FOUND; a property the
// running system does not know (the container id before Windows 7): STATUS_INVALID_PARAMETER_2;
// DeviceObject not a PDO the PnP manager knows: STATUS_INVALID_DEVICE_REQUEST.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                               ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// ---- device interfaces ---------------------------------------------------------------------
// Registers (or finds, when it exists) the interface of class InterfaceClassGuid with the
// optional ReferenceString on the device node of PhysicalDeviceObject. SymbolicLinkName
// receives its name, "\??\USB#VID_xxxx&PID_xxxx#instance#{class guid}" followed by
// "\" and the reference string when there is one, in a paged-pool buffer the caller frees
// with RtlFreeUnicodeString. The interface starts disabled.
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                                     PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName);
// Enabling creates the symbolic link to the PDO's stack (an open through it reaches the top of
// the stack with FileName = "\" + reference string, or "" without one) and announces arrival;
// disabling removes the link and announces removal. Enabling an enabled interface or disabling
// a disabled one: STATUS_OBJECT_NAME_EXISTS / STATUS_OBJECT_NAME_NOT_FOUND, no change. An unknown
// name: STATUS_OBJECT_NAME_NOT_FOUND. The PnP manager disables what is left enabled when the
// device is removed.
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// The interface of class AliasInterfaceClassGuid on the same device with the same reference
// string; STATUS_OBJECT_NAME_NOT_FOUND when there is none. Freed with RtlFreeUnicodeString.
NTKERNELAPI NTSTATUS NTAPI IoGetDeviceInterfaceAlias(PUNICODE_STRING SymbolicLinkName,
                                                     const GUID* AliasInterfaceClassGuid,
                                                     PUNICODE_STRING AliasSymbolicLinkName);

// ---- power manager -------------------------------------------------------------------------
// Tells the power manager the driver is ready for the next power IRP (required before Windows
// Vista, harmless after; the simulated power manager counts the calls for tests).
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
// Records the device's new power state; returns the previous one.
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);

typedef VOID (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                        PVOID Context, PIO_STATUS_BLOCK IoStatus);
// Sends a device power IRP (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) to the top of the stack of
// the PDO DeviceObject from the power manager's thread; CompletionFunction runs when it
// completes. STATUS_PENDING when sent.
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                             PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
