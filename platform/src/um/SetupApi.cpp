// setupapi.dll: device information sets over the PnP manager's records. A set is a snapshot of
// the device interfaces of one class (or of all) taken when it is made, as on Windows; the
// interfaces' devices are the set's members. Registry properties are read from the device's
// Enum key exactly as stored, so a text value without its terminator comes back without one.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/io/DeviceNodes.h"
#include "sim/registry/Registry.h"
#include "sim/registry/RegistryPath.h"

namespace {

struct SetInterface {
    GUID classGuid;
    std::wstring symbolicLink;   // the user-mode path, "\\?\..."
    std::wstring referenceString;
    DWORD flags;
    size_t device;               // index into InfoSet::devices
};

struct InfoSet {
    std::vector<std::wstring> devices;   // instance ids, first seen first
    std::vector<SetInterface> interfaces;
};

struct SetTable {
    std::mutex lock;
    std::set<InfoSet*> live;
};

SetTable& Sets()
{
    static SetTable* table = new SetTable;   // lives as long as the machine
    return *table;
}

// Sets stay alive while a call uses them: destroying one while another thread reads it is a
// program error on Windows too, so the table only guards against unknown handles.
InfoSet* Lookup(HDEVINFO handle)
{
    std::lock_guard<std::mutex> guard(Sets().lock);
    auto* set = static_cast<InfoSet*>(handle);
    if (Sets().live.count(set) == 0) {
        return nullptr;
    }
    return set;
}

std::wstring UserPath(const std::wstring& kernelLink)
{
    if (kernelLink.rfind(L"\\??\\", 0) == 0) {
        return L"\\\\?\\" + kernelLink.substr(4);
    }
    return kernelLink;
}

DWORD InterfaceFlags(const sim::io::DeviceInterface& iface)
{
    DWORD flags = iface.Enabled ? SPINT_ACTIVE : 0;
    if (iface.Pdo == nullptr) {
        flags |= SPINT_REMOVED;
    }
    return flags;
}

size_t AddDevice(InfoSet& set, const std::wstring& instanceId)
{
    for (size_t i = 0; i < set.devices.size(); ++i) {
        if (sim::regpath::EqualNames(set.devices[i], instanceId)) return i;
    }
    set.devices.push_back(instanceId);
    return set.devices.size() - 1;
}

bool MatchesEnumerator(const std::wstring& instanceId, PCWSTR enumerator)
{
    if (enumerator == nullptr || enumerator[0] == 0) {
        return true;
    }
    if (sim::regpath::EqualNames(instanceId, enumerator)) {
        return true;
    }
    const size_t slash = instanceId.find(L'\\');
    return slash != std::wstring::npos && sim::regpath::EqualNames(instanceId.substr(0, slash), enumerator);
}

void FillDeviceData(const InfoSet& set, size_t device, PSP_DEVINFO_DATA data)
{
    GUID classGuid = GUID_NULL;
    sim::RegValue value;
    if (sim::Registry::Instance().ReadValue(sim::io::EnumKeyPath(set.devices[device]), L"ClassGUID", &value).Ok()) {
        std::wstring text(reinterpret_cast<const wchar_t*>(value.data.data()), value.data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == 0) text.pop_back();
        sim::io::ParseGuid(text, &classGuid);
    }
    data->ClassGuid = classGuid;
    data->DevInst = static_cast<DWORD>(device + 1);
    data->Reserved = static_cast<ULONG_PTR>(device + 1);
}

// The member a SP_DEVINFO_DATA names, or -1 (last error set).
long DeviceOf(const InfoSet& set, PSP_DEVINFO_DATA data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (data->Reserved == 0 || data->Reserved > set.devices.size()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return -1;
    }
    return static_cast<long>(data->Reserved - 1);
}

// The interface a SP_DEVICE_INTERFACE_DATA names, or nullptr (last error set).
const SetInterface* InterfaceOf(const InfoSet& set, PSP_DEVICE_INTERFACE_DATA data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->Reserved == 0 || data->Reserved > set.interfaces.size()) {
        SetLastError(ERROR_NO_SUCH_INTERFACE_DEVICE);
        return nullptr;
    }
    return &set.interfaces[data->Reserved - 1];
}

void FillInterfaceData(const InfoSet& set, size_t index, PSP_DEVICE_INTERFACE_DATA data)
{
    data->InterfaceClassGuid = set.interfaces[index].classGuid;
    data->Flags = set.interfaces[index].flags;
    data->Reserved = static_cast<ULONG_PTR>(index + 1);
}

const wchar_t* PropertyValueName(DWORD property)
{
    switch (property) {
    case SPDRP_DEVICEDESC: return L"DeviceDesc";
    case SPDRP_HARDWAREID: return L"HardwareID";
    case SPDRP_COMPATIBLEIDS: return L"CompatibleIDs";
    case SPDRP_SERVICE: return L"Service";
    case SPDRP_CLASS: return L"Class";
    case SPDRP_CLASSGUID: return L"ClassGUID";
    case SPDRP_DRIVER: return L"Driver";
    case SPDRP_CONFIGFLAGS: return L"ConfigFlags";
    case SPDRP_MFG: return L"Mfg";
    case SPDRP_FRIENDLYNAME: return L"FriendlyName";
    case SPDRP_LOCATION_INFORMATION: return L"LocationInformation";
    default: return nullptr;
    }
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0) {
        // Sets of setup classes are not kept here; every caller asks for interfaces.
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (!allClasses && ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new InfoSet;
    const bool presentOnly = (Flags & DIGCF_PRESENT) != 0;
    for (const sim::io::DeviceInterface& iface : sim::io::ListInterfaces(allClasses ? nullptr : ClassGuid, false)) {
        if (presentOnly && (!iface.Enabled || iface.Pdo == nullptr)) continue;
        if (!MatchesEnumerator(iface.InstanceId, Enumerator)) continue;
        SetInterface entry;
        entry.classGuid = iface.ClassGuid;
        entry.symbolicLink = UserPath(iface.SymbolicLink);
        entry.referenceString = iface.ReferenceString;
        entry.flags = InterfaceFlags(iface);
        entry.device = AddDevice(*set, iface.InstanceId);
        set->interfaces.push_back(std::move(entry));
    }
    std::lock_guard<std::mutex> guard(Sets().lock);
    Sets().live.insert(set);
    return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    InfoSet* set = nullptr;
    {
        std::lock_guard<std::mutex> guard(Sets().lock);
        auto it = Sets().live.find(static_cast<InfoSet*>(DeviceInfoSet));
        if (it != Sets().live.end()) {
            set = *it;
            Sets().live.erase(it);
        }
    }
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete set;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    InfoSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long device = -1;
    if (DeviceInfoData != nullptr) {
        device = DeviceOf(*set, DeviceInfoData);
        if (device < 0) return FALSE;
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const SetInterface& entry = set->interfaces[i];
        if (!IsEqualGUID(entry.classGuid, *InterfaceClassGuid)) continue;
        if (device >= 0 && entry.device != static_cast<size_t>(device)) continue;
        if (seen++ == MemberIndex) {
            FillInterfaceData(*set, i, DeviceInterfaceData);
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    InfoSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const SetInterface* entry = InterfaceOf(*set, DeviceInterfaceData);
    if (entry == nullptr) {
        return FALSE;
    }
    // Without a detail buffer the size must be 0; with one, cbSize is the structure's own size.
    if (DeviceInterfaceDetailData == nullptr ? DeviceInterfaceDetailDataSize != 0
                                             : DeviceInterfaceDetailData->cbSize !=
                                                   sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const size_t required = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                            (entry->symbolicLink.size() + 1) * sizeof(WCHAR);
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(required);
    }
    if (DeviceInfoData != nullptr) {
        FillDeviceData(*set, entry->device, DeviceInfoData);
    }
    if (DeviceInterfaceDetailData == nullptr || DeviceInterfaceDetailDataSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, entry->symbolicLink.c_str(),
                (entry->symbolicLink.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    InfoSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    long device = DeviceOf(*set, DeviceInfoData);
    if (device < 0) {
        return FALSE;
    }
    const wchar_t* name = PropertyValueName(Property);
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_REG_PROPERTY);
        return FALSE;
    }
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    sim::RegValue value;
    if (!sim::Registry::Instance().ReadValue(sim::io::EnumKeyPath(set->devices[device]), name, &value).Ok()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = value.type;
    }
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(value.data.size());
    }
    if (PropertyBuffer == nullptr || PropertyBufferSize < value.data.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!value.data.empty()) {
        std::memcpy(PropertyBuffer, value.data.data(), value.data.size());
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    InfoSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    long device = DeviceOf(*set, DeviceInfoData);
    if (device < 0) {
        return FALSE;
    }
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    const std::wstring& id = set->devices[device];
    const DWORD required = static_cast<DWORD>(id.size() + 1);
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInstanceId, id.c_str(), required * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                           const GUID* AliasInterfaceClassGuid,
                                           PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData)
{
    InfoSet* set = Lookup(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const SetInterface* entry = InterfaceOf(*set, DeviceInterfaceData);
    if (entry == nullptr) {
        return FALSE;
    }
    if (AliasInterfaceClassGuid == nullptr || AliasDeviceInterfaceData == nullptr ||
        AliasDeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring instanceId = set->devices[entry->device];
    const std::wstring reference = entry->referenceString;
    // The alias as the PnP manager knows it now: same device, same reference string.
    for (const sim::io::DeviceInterface& iface : sim::io::ListInterfaces(AliasInterfaceClassGuid, false)) {
        if (!sim::regpath::EqualNames(iface.InstanceId, instanceId) ||
            !sim::regpath::EqualNames(iface.ReferenceString, reference)) {
            continue;
        }
        const std::wstring path = UserPath(iface.SymbolicLink);
        size_t index = set->interfaces.size();
        for (size_t i = 0; i < set->interfaces.size(); ++i) {
            if (sim::regpath::EqualNames(set->interfaces[i].symbolicLink, path)) index = i;
        }
        if (index == set->interfaces.size()) {
            SetInterface alias;
            alias.classGuid = iface.ClassGuid;
            alias.symbolicLink = path;
            alias.referenceString = iface.ReferenceString;
            alias.device = entry->device;
            set->interfaces.push_back(std::move(alias));
        }
        set->interfaces[index].flags = InterfaceFlags(iface);
        FillInterfaceData(*set, index, AliasDeviceInterfaceData);
        return TRUE;
    }
    SetLastError(ERROR_NO_SUCH_INTERFACE_DEVICE);
    return FALSE;
}
