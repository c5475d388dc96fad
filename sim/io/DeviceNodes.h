// What the I/O manager knows of the device nodes the PnP manager made: per physical device
// object (PDO) its identity and properties, the device interfaces registered on it, and the
// power states its drivers recorded. The kernel routines IoOpenDeviceRegistryKey,
// IoGetDeviceProperty, IoRegisterDeviceInterface, IoSetDeviceInterfaceState and PoSetPowerState
// answer from here; the PnP manager (sim/pnp) fills it in; user-mode listings (SetupAPI) and
// tests read it.
//
// Platform-header free apart from GUID, so the user-mode half may include it.
#pragma once

#include <guiddef.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct _DEVICE_OBJECT;
struct _FILE_OBJECT;

namespace sim::io {

// ---- device nodes ----------------------------------------------------------------------
struct DeviceNodeInfo {
    std::wstring InstanceId;                  // L"USB\\VID_1209&PID_0001\\SN0001"
    std::vector<std::wstring> HardwareIds;    // most specific first
    std::vector<std::wstring> CompatibleIds;
    std::wstring ContainerId;                 // L"{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    std::wstring Service;                     // the function driver's service name
    std::wstring Description;
    std::wstring Manufacturer;
    std::wstring FriendlyName;                // empty: the device has none
    std::wstring LocationInformation;         // L"Port_#0001.Hub_#0001"
    std::wstring Enumerator;                  // L"USB"
    GUID ClassGuid{};                         // the setup class (MEDIA for audio devices)
    std::wstring ClassName;                   // L"MEDIA"
    std::wstring DriverKey;                   // L"{4d36e96c-...}\\0000" below Control\Class
    uint32_t Address = 0;                     // the hub port
    uint32_t UiNumber = 0xFFFFFFFFu;
};

// The registry key of a node: "\Registry\Machine\System\CurrentControlSet\Enum\<instance id>".
std::wstring EnumKeyPath(const std::wstring& instanceId);

void RegisterDeviceNode(_DEVICE_OBJECT* pdo, const DeviceNodeInfo& info);
// Forgets the node; its interfaces stay registered (they come back with the device) but lose
// their PDO, and any still enabled are disabled first.
void UnregisterDeviceNode(_DEVICE_OBJECT* pdo);
bool FindDeviceNode(_DEVICE_OBJECT* pdo, DeviceNodeInfo* info);
// The PDO of a node by instance id (case-insensitive), nullptr when no such node is present.
_DEVICE_OBJECT* FindPdoByInstanceId(const std::wstring& instanceId);

// ---- device interfaces -----------------------------------------------------------------
struct DeviceInterface {
    GUID ClassGuid{};
    std::wstring ReferenceString;   // empty for none
    // L"\\??\\USB#VID_1209&PID_0001#SN0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave"; a
    // user-mode path replaces the leading "\??\" with "\\?\".
    std::wstring SymbolicLink;
    std::wstring InstanceId;
    _DEVICE_OBJECT* Pdo = nullptr;  // nullptr while the device is not present
    bool Enabled = false;
};

enum class InterfaceChange { Arrival, Removal };
// Called after the change, on the thread that made it (PASSIVE_LEVEL, no I/O manager lock held).
using InterfaceListener = std::function<void(InterfaceChange change, const DeviceInterface& iface)>;
uint64_t AddInterfaceListener(InterfaceListener listener);
void RemoveInterfaceListener(uint64_t id);

// Registered interfaces, in registration order; classGuid nullptr for every class.
std::vector<DeviceInterface> ListInterfaces(const GUID* classGuid, bool enabledOnly);
bool FindInterface(const std::wstring& symbolicLink, DeviceInterface* iface);
// Disables every enabled interface of the PDO (removal notifications included).
void DisableInterfacesOf(_DEVICE_OBJECT* pdo);
// Forgets every registration (a fresh machine for the next test).
void ResetInterfacesForTest();

// The text form of a GUID, lower case with braces, as interface names and registry values use.
std::wstring GuidText(const GUID& guid);
bool ParseGuid(const std::wstring& text, GUID* guid);

// ---- power -----------------------------------------------------------------------------
// What the drivers of the PDO's stack told the power manager with PoSetPowerState
// (DEVICE_POWER_STATE values; 1 = D0); 0 when they never did. Cleared when the device node goes.
uint32_t RecordedDevicePowerState(_DEVICE_OBJECT* pdo);
uint64_t StartNextPowerIrpCalls();
// The recorded state of the device stack a file is open on (GetDevicePowerState).
uint32_t FileDevicePowerState(_FILE_OBJECT* file);

}  // namespace sim::io
