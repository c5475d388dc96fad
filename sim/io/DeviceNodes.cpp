// Device nodes, device interfaces and recorded power states (see DeviceNodes.h).
#include "DeviceNodes.h"

#include <wdm.h>

#include <cstdio>
#include <cwctype>
#include <map>
#include <mutex>

#include "IoInternal.h"
#include "ObjectNamespace.h"
#include "sim/registry/RegistryPath.h"

namespace sim::io {

namespace {

// Holds the device nodes, interface registrations, listeners and power records in one process-wide
// state behind one mutex. A node has to be registered before interfaces can be registered on its
// PDO, and an interface starts disabled until SetInterfaceState enables it. Enabling and disabling
// go through ChangeLocked, which keeps the namespace links in step; listeners are then told after
// the mutex is released. When a node goes, its interface records stay without a PDO and are joined
// to the new PDO when the same instance id returns.
struct InterfaceRecord {
    DeviceInterface iface;
    std::wstring baseLink;   // the link object: the symbolic link without the reference string
};

// The mutex is not recursive: helpers named with "Locked" expect the caller to hold it, and the
// functions that lock it themselves must not be called while it is held.
struct State {
    std::mutex lock;
    std::map<_DEVICE_OBJECT*, DeviceNodeInfo> nodes;
    std::vector<InterfaceRecord> interfaces;
    std::map<std::wstring, int> baseLinkUsers;   // folded base link -> enabled interfaces on it
    std::map<uint64_t, InterfaceListener> listeners;
    uint64_t nextListener = 1;
    std::map<_DEVICE_OBJECT*, ULONG> power;
    uint64_t startNextPowerIrp = 0;
};

State& S() {
    static State* s = new State;   // never destroyed: driver threads may outlive static teardown
    return *s;
}

void Notify(InterfaceChange change, const DeviceInterface& iface) {
    std::vector<InterfaceListener> listeners;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Ids only grow and the map is ordered by them, so listeners are called in the order they
        // were added.
        for (auto& [id, l] : S().listeners) listeners.push_back(l);
    }
    // Works on copies with the mutex released, because a listener may call back into this module;
    // the endpoint store looks up the PDO and its node from its callback and would otherwise
    // deadlock.
    for (auto& l : listeners) l(change, iface);
}

// The pointer leads into the vector, so it is valid only while the lock is held and until a record
// is added or the list is cleared.
InterfaceRecord* FindLocked(const std::wstring& link) {
    const std::wstring folded = regpath::Fold(link);
    for (InterfaceRecord& r : S().interfaces) {
        if (regpath::Fold(r.iface.SymbolicLink) == folded) return &r;
    }
    return nullptr;
}

// Enables or disables under the lock; the namespace has its own lock and never calls back.
NTSTATUS ChangeLocked(InterfaceRecord& r, bool enable) {
    State& s = S();
    const std::wstring key = regpath::Fold(r.baseLink);
    if (enable) {
        if (r.iface.Enabled) return STATUS_OBJECT_NAME_EXISTS;
        // The record outlives its device, and without a PDO there is nothing for the link to point
        // to.
        if (r.iface.Pdo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        // Interfaces of one device and class that differ only in reference string share a base
        // link. Enabling "Wave" creates it (count 1) and enabling a second one only raises the
        // count to 2; disabling "Wave" then leaves 1 and the link in place, and the last disable
        // deletes it.
        if (s.baseLinkUsers[key] == 0) {
            const std::wstring target = DeviceNameOf(r.iface.Pdo);
            if (target.empty()) return STATUS_INVALID_DEVICE_REQUEST;
            ObjectNamespace::Instance().DeleteLink(r.baseLink);   // a stale one from an earlier device
            if (!ObjectNamespace::Instance().CreateLink(r.baseLink, target)) return STATUS_OBJECT_NAME_COLLISION;
        }
        // Counted only once the link exists, so a failed enable leaves the interface disabled and
        // uncounted.
        s.baseLinkUsers[key]++;
        r.iface.Enabled = true;
        return STATUS_SUCCESS;
    }
    if (!r.iface.Enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    r.iface.Enabled = false;
    if (--s.baseLinkUsers[key] <= 0) {
        s.baseLinkUsers.erase(key);
        ObjectNamespace::Instance().DeleteLink(r.baseLink);
    }
    return STATUS_SUCCESS;
}

}  // namespace

std::wstring EnumKeyPath(const std::wstring& instanceId) {
    return L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instanceId;
}

std::wstring GuidText(const GUID& g) {
    wchar_t buffer[40];
    // Writes 38 characters and a null into the buffer of 40. Data4 is printed byte by byte, with
    // the dash after its second byte.
    swprintf(buffer, 40, L"{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned long)g.Data1,
             (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

bool ParseGuid(const std::wstring& text, GUID* guid) {
    // A braced GUID is exactly 38 characters. The closing brace is checked here because swscanf's
    // count says nothing about text after the last field.
    if (text.size() != 38 || text[0] != L'{' || text[37] != L'}') return false;
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    int n = swscanf(text.c_str(), L"{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7]);
    // Three leading fields and eight bytes make 11; with fewer, *guid is left untouched.
    if (n != 11) return false;
    guid->Data1 = (uint32_t)d1;
    guid->Data2 = (uint16_t)d2;
    guid->Data3 = (uint16_t)d3;
    for (int i = 0; i < 8; ++i) guid->Data4[i] = (uint8_t)b[i];
    return true;
}

void RegisterDeviceNode(_DEVICE_OBJECT* pdo, const DeviceNodeInfo& info) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().nodes[pdo] = info;
    // Interfaces registered by an earlier arrival of the same device belong to this PDO now.
    const std::wstring folded = regpath::Fold(info.InstanceId);
    // Matched by instance id, since a returning device has a new PDO. The interfaces stay disabled
    // until they are enabled again.
    for (InterfaceRecord& r : S().interfaces) {
        if (regpath::Fold(r.iface.InstanceId) == folded) r.iface.Pdo = pdo;
    }
}

void UnregisterDeviceNode(_DEVICE_OBJECT* pdo) {
    // Comes before the lock, which it takes itself, and before the erase, so that listeners told
    // of the removal can still look the node up.
    DisableInterfacesOf(pdo);
    std::lock_guard<std::mutex> guard(S().lock);
    S().nodes.erase(pdo);
    S().power.erase(pdo);
    for (InterfaceRecord& r : S().interfaces) {
        // With the PDO cleared, ChangeLocked refuses to enable the interface until the device
        // returns.
        if (r.iface.Pdo == pdo) r.iface.Pdo = nullptr;
    }
}

bool FindDeviceNode(_DEVICE_OBJECT* pdo, DeviceNodeInfo* info) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().nodes.find(pdo);
    if (it == S().nodes.end()) return false;
    if (info != nullptr) *info = it->second;
    return true;
}

_DEVICE_OBJECT* FindPdoByInstanceId(const std::wstring& instanceId) {
    std::lock_guard<std::mutex> guard(S().lock);
    for (auto& [pdo, info] : S().nodes) {
        if (regpath::EqualNames(info.InstanceId, instanceId)) return pdo;
    }
    return nullptr;
}

uint64_t AddInterfaceListener(InterfaceListener listener) {
    std::lock_guard<std::mutex> guard(S().lock);
    uint64_t id = S().nextListener++;
    S().listeners[id] = std::move(listener);
    return id;
}

void RemoveInterfaceListener(uint64_t id) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().listeners.erase(id);
}

std::vector<DeviceInterface> ListInterfaces(const GUID* classGuid, bool enabledOnly) {
    std::lock_guard<std::mutex> guard(S().lock);
    std::vector<DeviceInterface> out;
    for (const InterfaceRecord& r : S().interfaces) {
        if (classGuid != nullptr && !IsEqualGUID(*classGuid, r.iface.ClassGuid)) continue;
        if (enabledOnly && !r.iface.Enabled) continue;
        // Copies go out, so the caller's list does not follow later changes.
        out.push_back(r.iface);
    }
    return out;
}

bool FindInterface(const std::wstring& symbolicLink, DeviceInterface* iface) {
    std::lock_guard<std::mutex> guard(S().lock);
    InterfaceRecord* r = FindLocked(symbolicLink);
    if (r == nullptr) return false;
    if (iface != nullptr) *iface = r->iface;
    return true;
}

void DisableInterfacesOf(_DEVICE_OBJECT* pdo) {
    std::vector<DeviceInterface> disabled;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        for (InterfaceRecord& r : S().interfaces) {
            // The disable runs before the copy is made, so listeners receive the interface with
            // Enabled already false.
            if (r.iface.Pdo == pdo && r.iface.Enabled && NT_SUCCESS(ChangeLocked(r, false)))
                disabled.push_back(r.iface);
        }
    }
    for (const DeviceInterface& i : disabled) Notify(InterfaceChange::Removal, i);
}

// Sends no removal notifications and leaves nodes, listeners and power records as they are.
void ResetInterfacesForTest() {
    std::lock_guard<std::mutex> guard(S().lock);
    for (InterfaceRecord& r : S().interfaces) {
        if (r.iface.Enabled) ObjectNamespace::Instance().DeleteLink(r.baseLink);
    }
    S().interfaces.clear();
    S().baseLinkUsers.clear();
}

NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& classGuid, const std::wstring& referenceString,
                           std::wstring* symbolicLink) {
    // The reference string follows a backslash in the link, so a separator inside it would blur
    // where the base link ends.
    if (referenceString.find_first_of(L"\\/") != std::wstring::npos) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(S().lock);
    auto node = S().nodes.find(pdo);
    if (node == S().nodes.end()) return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring mangled = node->second.InstanceId;
    // The instance id has to be a single path component: USB\VID_1209&PID_0001\SN0001 becomes
    // USB#VID_1209&PID_0001#SN0001.
    for (wchar_t& c : mangled) {
        if (c == L'\\') c = L'#';
    }
    const std::wstring base = L"\\??\\" + mangled + L"#" + GuidText(classGuid);
    const std::wstring link = referenceString.empty() ? base : base + L"\\" + referenceString;
    // Registering again is not an error: the caller gets the link as first spelled, and the
    // enabled state stays as it was.
    if (InterfaceRecord* existing = FindLocked(link)) {
        existing->iface.Pdo = pdo;
        *symbolicLink = existing->iface.SymbolicLink;
        return STATUS_SUCCESS;
    }
    InterfaceRecord r;
    r.iface.ClassGuid = classGuid;
    r.iface.ReferenceString = referenceString;
    r.iface.SymbolicLink = link;
    r.iface.InstanceId = node->second.InstanceId;
    r.iface.Pdo = pdo;
    r.baseLink = base;
    S().interfaces.push_back(r);
    *symbolicLink = link;
    return STATUS_SUCCESS;
}

NTSTATUS SetInterfaceState(const std::wstring& symbolicLink, bool enable) {
    DeviceInterface changed;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        InterfaceRecord* r = FindLocked(symbolicLink);
        if (r == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        status = ChangeLocked(*r, enable);
        // Copied under the lock, as the record pointer must not be used once the lock is released.
        changed = r->iface;
    }
    // Compared with STATUS_SUCCESS rather than through NT_SUCCESS: enabling an enabled interface
    // returns STATUS_OBJECT_NAME_EXISTS, which NT_SUCCESS accepts, and would announce a second
    // arrival.
    if (status == STATUS_SUCCESS) Notify(enable ? InterfaceChange::Arrival : InterfaceChange::Removal, changed);
    return status;
}

// An alias has the same device and reference string but another class. Disabled interfaces count
// too, and asking for the interface's own class can return its own link.
NTSTATUS InterfaceAlias(const std::wstring& symbolicLink, const GUID& aliasClass, std::wstring* alias) {
    std::lock_guard<std::mutex> guard(S().lock);
    InterfaceRecord* r = FindLocked(symbolicLink);
    if (r == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (const InterfaceRecord& other : S().interfaces) {
        if (IsEqualGUID(other.iface.ClassGuid, aliasClass) &&
            regpath::EqualNames(other.iface.InstanceId, r->iface.InstanceId) &&
            regpath::EqualNames(other.iface.ReferenceString, r->iface.ReferenceString)) {
            *alias = other.iface.SymbolicLink;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

ULONG RecordDevicePowerState(PDEVICE_OBJECT device, ULONG state) {
    std::lock_guard<std::mutex> guard(S().lock);
    // The first access creates the entry as 0, so the first report for a device returns 0 as its
    // previous state.
    ULONG& slot = S().power[device];
    ULONG previous = slot;
    slot = state;
    return previous;
}

void CountStartNextPowerIrp() {
    std::lock_guard<std::mutex> guard(S().lock);
    S().startNextPowerIrp++;
}

uint32_t RecordedDevicePowerState(_DEVICE_OBJECT* device) {
    std::lock_guard<std::mutex> guard(S().lock);
    // Uses find rather than the index operator, so asking about a device adds no entry for it.
    auto it = S().power.find(device);
    return it == S().power.end() ? 0 : it->second;
}

uint32_t FileDevicePowerState(_FILE_OBJECT* file) {
    if (file == nullptr || file->DeviceObject == nullptr) return 0;
    // A file may be open on a device higher in the stack, while the state is looked up under the
    // lowest one.
    return RecordedDevicePowerState(LowestDevice(file->DeviceObject));
}

uint64_t StartNextPowerIrpCalls() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().startNextPowerIrp;
}

}  // namespace sim::io
