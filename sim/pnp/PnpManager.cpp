// The PnP manager (see PnpManager.h).
#include "PnpManager.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <set>

#include "sim/audio/EndpointStore.h"
#include "sim/io/IoInternal.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PowerBroadcast.h"
#include "sim/kernel/Trace.h"
#include "sim/process/ModuleImage.h"
#include "sim/registry/Registry.h"
#include "sim/registry/RegistryPath.h"

namespace sim::pnp {

// A loaded function driver: its module, its driver object and the nodes it serves.
struct Driver {
    // The name as the node's info spelled it; the maps are keyed by its folded form, which
    // UnloadDriver computes again from this field.
    std::wstring service;
    // Null when the service was registered with an entry function instead of a module path. While
    // set, it holds the code behind the driver object's routines, so it has to outlive `object`.
    std::unique_ptr<ModuleImage> image;
    PDRIVER_OBJECT object = nullptr;
    // Backs the buffer of registryPathString, as serviceName backs the ServiceKeyName of the
    // driver extension. Neither string may be changed while the driver object exists, or the
    // drivers would read through a stale pointer.
    std::wstring registryPath;
    std::wstring serviceName;
    UNICODE_STRING registryPathString{};
    // Raised by Enumerate once a stack is built and lowered by RemoveStack; at zero the driver is
    // unloaded. Only the manager thread touches it, so it has no lock.
    int nodes = 0;
};

namespace {

constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr const wchar_t* kServicesRoot = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr const wchar_t* kClassRoot = L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";

// Loader statuses of Windows.
constexpr NTSTATUS kStatusInvalidImageFormat = (NTSTATUS)0xC000007BL;
constexpr NTSTATUS kStatusProcedureNotFound = (NTSTATUS)0xC000007AL;

// One character in, one out: a character from 0x80 on becomes '?', so the trace stays plain ASCII.
void Trace(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? (char)c : '?');
    TraceSink::Instance().Write("PnP", narrow);
}

// `format` must take exactly one unsigned value. It need not be hexadecimal: port numbers and
// class key names pass "%04u". Results past 31 characters are cut.
std::wstring Hex(const char* format, unsigned value) {
    char narrow[32];
    snprintf(narrow, sizeof(narrow), format, value);
    std::wstring out;
    for (const char* p = narrow; *p != '\0'; ++p) out.push_back((wchar_t)*p);
    return out;
}

// Returns an empty string for index 0 (which in USB means "no string"), for an index the device
// does not have and for a descriptor too short for its two header bytes.
std::wstring StringDescriptor(const usb::DescriptorSet& set, uint8_t index) {
    if (index == 0) return L"";
    auto it = set.Strings.find(index);
    if (it == set.Strings.end() || it->second.size() < 2) return L"";
    const std::vector<uint8_t>& b = it->second;
    // The first byte is the descriptor's own length. The smaller of that and the bytes present
    // counts, so a descriptor that claims too much is not read past its end.
    size_t length = b[0] < b.size() ? b[0] : b.size();
    std::wstring out;
    // Units are little-endian 16-bit values after the length and type bytes: 06 03 41 00 42 00
    // gives "AB". An odd byte at the end is dropped.
    for (size_t i = 2; i + 1 < length; i += 2) out.push_back((wchar_t)(b[i] | (b[i + 1] << 8)));
    return out;
}

// A serial number Windows accepts for an instance id: printable, no separators or commas.
bool UsableSerial(const std::wstring& serial) {
    if (serial.empty()) return false;
    for (wchar_t c : serial) {
        if (c < 0x20 || c > 0x7F || c == L'\\' || c == L',' || c == L'/') return false;
    }
    return true;
}

// Xors in each character and then multiplies, letting the 64-bit value wrap. Characters are
// upper-cased first, so names that differ only in case hash alike. Instance and container ids are
// built from the result, so a change here renames devices already recorded in a kept registry.
uint64_t Fnv(const std::wstring& text) {
    uint64_t h = 1469598103934665603ULL;
    for (wchar_t c : text) {
        h ^= (uint64_t)(uint32_t)towupper(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// The buffer is one character longer than the text and starts zeroed, which supplies the
// terminator a REG_SZ value carries.
std::vector<uint8_t> TextValue(const std::wstring& text) {
    std::vector<uint8_t> out((text.size() + 1) * sizeof(wchar_t), 0);
    memcpy(out.data(), text.c_str(), text.size() * sizeof(wchar_t));
    return out;
}

// Each string ends with a null and one more null ends the list: {"A", "BC"} becomes A 0 B C 0 0,
// six characters. An empty string inside the list would read as its end.
std::vector<uint8_t> MultiTextValue(const std::vector<std::wstring>& list) {
    std::wstring joined;
    for (const std::wstring& s : list) {
        joined += s;
        joined.push_back(L'\0');
    }
    joined.push_back(L'\0');
    std::vector<uint8_t> out(joined.size() * sizeof(wchar_t));
    memcpy(out.data(), joined.data(), out.size());
    return out;
}

std::vector<uint8_t> DwordValue(uint32_t v) {
    std::vector<uint8_t> out(sizeof(v));
    memcpy(out.data(), &v, sizeof(v));
    return out;
}

// A missing value, a value of another type and an empty text all come back as an empty string;
// callers treat each of them as "not set".
std::wstring ReadText(const std::wstring& key, const std::wstring& name) {
    RegValue v;
    if (!Registry::Instance().ReadValue(key, name, &v).Ok() || (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
        return L"";
    std::wstring out(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

// A PnP or power IRP sent from the manager and waited for.
NTSTATUS SendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    // The IRP enters at the top of the stack so that filters see it before the function driver.
    // The top device's StackSize also decides how many stack locations are needed. With nothing
    // attached, the top is the PDO itself.
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // PnP and power IRPs start out as not supported: a driver that does not know the request
    // passes it on with the status untouched, and the sender can tell that nobody handled it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    if (setup) setup(sp);
    // Shared with the finish callback, because get() may return while set_value is still at work
    // on the completing thread; the callback's copy keeps the promise alive until then.
    auto done = std::make_shared<std::promise<NTSTATUS>>();
    std::future<NTSTATUS> result = done->get_future();
    // Installed before the IRP is sent, since the drivers may complete it inside IoCallDriver. The
    // status is read before the IRP is freed, and the waiter is released last.
    io::SetIrpFinish(irp, [done](PIRP finished) {
        NTSTATUS status = finished->IoStatus.Status;
        IoFreeIrp(finished);
        done->set_value(status);
    });
    // The return value is ignored because it may only say "pending"; the final status comes from
    // the finished IRP. `irp` must not be touched from here on, as the callback may have freed it.
    IoCallDriver(top, irp);
    // Blocks without a timeout. A driver that pends the IRP has to complete it from another
    // thread, because the manager thread sits here.
    return result.get();
}

const wchar_t* PnpName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE: return L"START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return L"QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return L"REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return L"CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE: return L"STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE: return L"QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return L"CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_CAPABILITIES: return L"QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL: return L"SURPRISE_REMOVAL";
    default: return L"PNP";
    }
}

}  // namespace

// The methods below run on the manager thread, which is what makes their multi-step changes
// consistent. `lock` only protects the fields against readers on other threads. It is released
// before any driver code is called, because a driver may close a file or call back into the
// manager, and the mutex is not recursive.
struct PnpManager::Impl {
    Options options;
    mutable std::mutex lock;   // everything below
    // Serves two waits: the constructor's for threadId and the manager thread's for work, hence
    // notify_all wherever it is signalled.
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
    // Written once by ThreadMain. The constructor does not return before it is set, so
    // RunOnManagerThread may compare it without the lock.
    std::thread::id threadId;
    std::map<std::wstring, ServiceImage> services;   // by folded name
    std::map<std::wstring, ServiceStats> stats;      // by folded name
    // By folded name, like the two maps above. Nodes keep raw Driver pointers, which stay valid
    // because the map holds each driver through a unique_ptr.
    std::map<std::wstring, std::unique_ptr<Driver>> drivers;
    std::vector<std::unique_ptr<Driver>> leaked;     // drivers whose devices outlived them
    std::vector<NodePtr> nodes;                      // present
    // Ports in use. A port is given back in Destroy, so a surprise-removed device with open files
    // still occupies its own.
    std::set<uint32_t> ports;
    // Nodes in state SurpriseRemoved that wait for their last file to close. It lets OnFileClosed
    // return at once in the usual case of none.
    int pendingRemovals = 0;

    // ---- manager-thread work ------------------------------------------------------------
    NodePtr MakeNode(std::shared_ptr<usb::DeviceModel> model, const PlugOptions& options);
    void Enumerate(const NodePtr& node);
    void Start(const NodePtr& node, bool queryCapabilities);
    void RemoveStack(const NodePtr& node);
    void Destroy(const NodePtr& node);
    void CheckPendingRemoval(const NodePtr& node);
    NTSTATUS RemoveOrderly(const NodePtr& node, bool force);
    Driver* EnsureDriver(const std::wstring& service, NTSTATUS* status);
    void UnloadDriver(Driver* driver);
    NTSTATUS Pnp(const NodePtr& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});
    NTSTATUS SystemPower(const NodePtr& node, UCHAR minor, SYSTEM_POWER_STATE state);
    NTSTATUS DevicePower(const NodePtr& node, UCHAR minor, DEVICE_POWER_STATE state);
    void SetState(const NodePtr& node, NodeState state);
    NodeState StateOf(const NodePtr& node);
};

// ---- DeviceNode -------------------------------------------------------------------------------

NodeState DeviceNode::State() const {
    // This getter and the ones after it copy the field under the node's lock, since other threads
    // may ask while the manager thread changes it.
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}
NTSTATUS DeviceNode::StartStatus() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startStatus_;
}
DEVICE_CAPABILITIES DeviceNode::Capabilities() const {
    std::lock_guard<std::mutex> guard(lock_);
    return caps_;
}
DEVICE_POWER_STATE DeviceNode::DevicePower() const {
    std::lock_guard<std::mutex> guard(lock_);
    return devicePower_;
}
SYSTEM_POWER_STATE DeviceNode::SystemPower() const {
    std::lock_guard<std::mutex> guard(lock_);
    return systemPower_;
}
bool DeviceNode::StackLeftAttached() const {
    std::lock_guard<std::mutex> guard(lock_);
    return leftAttached_;
}

// ---- Impl -------------------------------------------------------------------------------------

void PnpManager::Impl::SetState(const NodePtr& node, NodeState state) {
    // The same mutex WaitForRemoval sleeps on. Changing the state and notifying under it means a
    // waiter cannot miss the change between its test and its sleep.
    std::lock_guard<std::mutex> guard(node->lock_);
    node->state_ = state;
    if (state == NodeState::Removed) node->removed_.notify_all();
}

NodeState PnpManager::Impl::StateOf(const NodePtr& node) { return node->State(); }

// Needs a live pdo_, which a node has from MakeNode until Destroy. The trace line is written after
// the IRP has come back, so nested requests appear before the one that caused them.
NTSTATUS PnpManager::Impl::Pnp(const NodePtr& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    NTSTATUS status = SendIrp(node->pdo_, IRP_MJ_PNP, minor, setup);
    wchar_t code[16];
    swprintf(code, sizeof(code) / sizeof(code[0]), L"0x%08X", (unsigned)status);
    Trace(std::wstring(PnpName(minor)) + L" " + node->InstanceId() + L" -> " + code);
    return status;
}

// Records nothing in the node, unlike DevicePower; Suspend and Resume set systemPower_ themselves.
NTSTATUS PnpManager::Impl::SystemPower(const NodePtr& node, UCHAR minor, SYSTEM_POWER_STATE state) {
    return SendIrp(node->pdo_, IRP_MJ_POWER, minor, [state](PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.SystemContext = 0;
        sp->Parameters.Power.Type = SystemPowerState;
        sp->Parameters.Power.State.SystemState = state;
        // The states not named here, such as PowerSystemSleeping3, fall through to
        // PowerActionSleep.
        sp->Parameters.Power.ShutdownType = state == PowerSystemWorking     ? PowerActionNone
                                            : state == PowerSystemHibernate ? PowerActionHibernate
                                            : state == PowerSystemShutdown  ? PowerActionShutdown
                                                                            : PowerActionSleep;
    });
}

NTSTATUS PnpManager::Impl::DevicePower(const NodePtr& node, UCHAR minor, DEVICE_POWER_STATE state) {
    NTSTATUS status = SendIrp(node->pdo_, IRP_MJ_POWER, minor, [state](PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = state;
        sp->Parameters.Power.ShutdownType = PowerActionNone;
    });
    // A query changes nothing and a failed set leaves the device where it was, so only a
    // successful set is recorded.
    if (minor == IRP_MN_SET_POWER && NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->devicePower_ = state;
    }
    return status;
}

// Derives the device's identity from its descriptors, writes it to the registry and creates the
// controller with its PDO; the node is listed only when it is complete. The port choice, the
// duplicate check and the listing take the lock separately, so this relies on running on the
// manager thread, where no second arrival can come between them.
NodePtr PnpManager::Impl::MakeNode(std::shared_ptr<usb::DeviceModel> model, const PlugOptions& options) {
    auto node = std::make_shared<DeviceNode>();
    node->model_ = model;
    usb::DescriptorSet d = model->Descriptors();
    // Bytes past the end read as 0, so a short device descriptor yields zero ids and "no string"
    // indexes instead of an out-of-range read.
    auto byteAt = [&d](size_t i) -> unsigned { return i < d.Device.size() ? d.Device[i] : 0; };
    // Descriptor fields are little-endian: bytes 34 12 at offset 8 give the vendor id 0x1234.
    const unsigned vid = byteAt(8) | (byteAt(9) << 8);
    const unsigned pid = byteAt(10) | (byteAt(11) << 8);
    const unsigned rev = byteAt(12) | (byteAt(13) << 8);
    unsigned cls = byteAt(4), sub = byteAt(5), prot = byteAt(6);
    if (cls == 0) {
        // A device that names its class per interface: the first interface's.
        for (size_t i = 0; i + 1 < d.Configuration.size() && d.Configuration[i] != 0; i += d.Configuration[i]) {
            // The walk steps from descriptor to descriptor by their length byte and stops at a
            // length of 0, which would otherwise loop forever. After a 9-byte configuration
            // descriptor it stands at offset 9; if type 4 (interface) is found there, the class is
            // read from offset 14.
            if (d.Configuration[i + 1] == 4 && i + 7 < d.Configuration.size()) {
                cls = d.Configuration[i + 5];
                sub = d.Configuration[i + 6];
                prot = d.Configuration[i + 7];
                break;
            }
        }
    }

    {
        std::lock_guard<std::mutex> guard(lock);
        uint32_t port = options.Port;
        if (port == 0) {
            // Port 0 in the options means "pick one", and the lowest free number is taken: with 1
            // and 3 in use the device gets 2.
            port = 1;
            while (ports.count(port) != 0) ++port;
        }
        ports.insert(port);
        node->port_ = port;
    }

    const std::wstring deviceId = L"USB\\VID_" + Hex("%04X", vid) + L"&PID_" + Hex("%04X", pid);
    // A serial given in the options wins over the device's own, whose string index is byte 16 of
    // the device descriptor.
    std::wstring serial = options.Serial.empty() ? StringDescriptor(d, (uint8_t)byteAt(16)) : options.Serial;
    bool hasSerial = UsableSerial(serial);
    if (hasSerial) {
        // Two devices of one model with one serial number: the hub driver ignores the serial of
        // the second and names it by its port, so that no two present nodes share an instance id.
        const std::wstring wanted = deviceId + L"\\" + serial;
        std::lock_guard<std::mutex> guard(lock);
        // `nodes` already holds the earlier devices of the same PlugTogether call, so duplicates
        // within one call are found too. A surprise-removed node counts until Destroy takes it
        // out.
        for (const NodePtr& present : nodes) {
            if (regpath::EqualNames(present->InstanceId(), wanted)) {
                hasSerial = false;
                Trace(L"duplicate serial number " + wanted + L": named by its port");
                break;
            }
        }
    }
    // Without a usable serial the id depends only on vendor, product and port. The same model on
    // port 3 gets the same "5&<hash>&0&3" at each arrival and keeps its registry keys; on another
    // port it is a new instance.
    std::wstring instance = hasSerial ? serial
                                      : L"5&" + Hex("%08x", (unsigned)(Fnv(deviceId) & 0xFFFFFFFFu)) + L"&0&" +
                                            std::to_wstring(node->port_);
    io::DeviceNodeInfo& info = node->info_;
    info.InstanceId = deviceId + L"\\" + instance;
    // Ordered from the most specific id to the least; the last one is written below as
    // MatchingDeviceId, so the order matters.
    info.HardwareIds = {deviceId + L"&REV_" + Hex("%04X", rev), deviceId};
    info.CompatibleIds = {L"USB\\Class_" + Hex("%02X", cls) + L"&SubClass_" + Hex("%02X", sub) + L"&Prot_" +
                              Hex("%02X", prot),
                          L"USB\\Class_" + Hex("%02X", cls) + L"&SubClass_" + Hex("%02X", sub),
                          L"USB\\Class_" + Hex("%02X", cls)};
    if (!options.ContainerId.empty()) {
        info.ContainerId = options.ContainerId;
    } else {
        // Derived from the instance id, so the same instance gets the same container each time.
        // Fixed bits make it look like a version 4 GUID: if the low 12 bits of `h` are BCD, the
        // third group is 4BCD, and the fourth lies between 8000 and BFFF.
        const uint64_t h = Fnv(info.InstanceId);
        const uint64_t g = Fnv(info.InstanceId + L"#container");
        wchar_t buffer[40];
        swprintf(buffer, 40, L"{%08x-%04x-%04x-%04x-%012llx}", (unsigned)(h >> 32), (unsigned)((h >> 16) & 0xFFFF),
                 (unsigned)(0x4000 | (h & 0x0FFF)), (unsigned)(0x8000 | ((g >> 48) & 0x3FFF)),
                 (unsigned long long)(g & 0xFFFFFFFFFFFFULL));
        info.ContainerId = buffer;
    }
    info.Service = options.Service;
    info.Description = options.Description;
    // The option comes first, then the device's product string (index in byte 15), then a fixed
    // text. The manufacturer below follows the same order with byte 14.
    if (info.Description.empty()) info.Description = StringDescriptor(d, (uint8_t)byteAt(15));
    if (info.Description.empty()) info.Description = L"USB Audio Device";
    info.Manufacturer = options.Manufacturer;
    if (info.Manufacturer.empty()) info.Manufacturer = StringDescriptor(d, (uint8_t)byteAt(14));
    if (info.Manufacturer.empty()) info.Manufacturer = L"(Standard USB Host Controller)";
    // The port is printed in decimal: port 12 becomes Port_#0012.
    info.LocationInformation = L"Port_#" + Hex("%04u", node->port_) + L".Hub_#0001";
    info.Enumerator = L"USB";
    info.ClassGuid = kMediaClass;
    info.ClassName = L"MEDIA";
    info.Address = node->port_;

    Registry& registry = Registry::Instance();
    const std::wstring enumKey = io::EnumKeyPath(info.InstanceId);
    // The software key stays with the instance across arrivals.
    info.DriverKey = ReadText(enumKey, L"Driver");
    // Reached on the first arrival of an instance, before a Driver value has been written. The
    // search takes the lowest number without a class key: if 0000 and 0001 exist, the device gets
    // 0002.
    if (info.DriverKey.empty()) {
        const std::wstring classKey = kClassRoot + io::GuidText(kMediaClass);
        for (unsigned i = 0;; ++i) {
            std::wstring candidate = Hex("%04u", i);
            if (!registry.KeyExists(classKey + L"\\" + candidate)) {
                info.DriverKey = io::GuidText(kMediaClass) + L"\\" + candidate;
                break;
            }
        }
    }
    const std::wstring softwareKey = kClassRoot + info.DriverKey;
    // These values are written again at each arrival, so changed descriptors or options show up
    // even though the keys are kept.
    registry.WriteValue(softwareKey, L"DriverDesc", REG_SZ, TextValue(info.Description));
    registry.WriteValue(softwareKey, L"MatchingDeviceId", REG_SZ, TextValue(info.HardwareIds.back()));
    registry.WriteValue(enumKey, L"DeviceDesc", REG_SZ, TextValue(info.Description));
    registry.WriteValue(enumKey, L"HardwareID", REG_MULTI_SZ, MultiTextValue(info.HardwareIds));
    registry.WriteValue(enumKey, L"CompatibleIDs", REG_MULTI_SZ, MultiTextValue(info.CompatibleIds));
    registry.WriteValue(enumKey, L"ContainerID", REG_SZ, TextValue(info.ContainerId));
    registry.WriteValue(enumKey, L"Service", REG_SZ, TextValue(info.Service));
    registry.WriteValue(enumKey, L"Class", REG_SZ, TextValue(info.ClassName));
    registry.WriteValue(enumKey, L"ClassGUID", REG_SZ, TextValue(io::GuidText(info.ClassGuid)));
    // This is the value read back above on the next arrival, and so what ties the instance to its
    // software key.
    registry.WriteValue(enumKey, L"Driver", REG_SZ, TextValue(info.DriverKey));
    registry.WriteValue(enumKey, L"Mfg", REG_SZ, TextValue(info.Manufacturer));
    registry.WriteValue(enumKey, L"LocationInformation", REG_SZ, TextValue(info.LocationInformation));
    registry.WriteValue(enumKey, L"ConfigFlags", REG_DWORD, DwordValue(0));
    KeyRef parameters;
    Registry::CreateOptions create;
    registry.Create(nullptr, enumKey + L"\\Device Parameters", RegView::Native64, create, &parameters, nullptr);

    usb::UsbHostController::Options hc = options.Controller;
    // The controller is told the port and the serial decision made here, whatever the caller's
    // options said, so that it agrees with the instance id. A device whose serial was a duplicate
    // counts as having none.
    hc.Port = node->port_;
    hc.HasSerialNumber = hasSerial;
    node->controller_ = std::make_unique<usb::UsbHostController>(model, hc);
    node->pdo_ = node->controller_->Pdo();
    // Done before Enumerate hands the PDO to a driver, whose AddDevice may already ask for the
    // properties of the device.
    io::RegisterDeviceNode(node->pdo_, info);
    {
        std::lock_guard<std::mutex> guard(lock);
        nodes.push_back(node);
    }
    Trace(L"arrival " + info.InstanceId);
    return node;
}

// Returns the loaded driver or loads it; nullptr means failure, with the reason in `status`, which
// is set on every path. It does not count a node, so a caller that builds no stack has to unload a
// driver left with zero nodes, as Enumerate does.
Driver* PnpManager::Impl::EnsureDriver(const std::wstring& service, NTSTATUS* status) {
    const std::wstring key = regpath::Fold(service);
    ServiceImage image;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto loaded = drivers.find(key);
        // The pointer stays good after the lock is released, because drivers leave the map only in
        // UnloadDriver, on this same thread.
        if (loaded != drivers.end()) {
            *status = STATUS_SUCCESS;
            return loaded->second.get();
        }
        auto it = services.find(key);
        // Copied so that the lock need not be held while the module loads and its entry routine
        // runs.
        if (it != services.end()) image = it->second;
    }
    if (image.ModulePath.empty() && image.Entry == nullptr) {
        // A service installed in the registry alone (a machine kept in a file): its ImagePath
        // names the module on the host.
        std::wstring path = ReadText(kServicesRoot + service, L"ImagePath");
        // Only an absolute host path is accepted. The \SystemRoot\... text that RegisterService
        // writes for a service without a module starts with a backslash and is refused here.
        if (path.empty() || path[0] != L'/') {
            *status = STATUS_OBJECT_NAME_NOT_FOUND;
            return nullptr;
        }
        for (wchar_t c : path) image.ModulePath.push_back(c < 0x80 ? (char)c : '?');
    }
    auto driver = std::make_unique<Driver>();
    driver->service = service;
    PDRIVER_INITIALIZE entry = image.Entry;
    if (!image.ModulePath.empty()) {
        std::string error;
        bool notFound = false;
        driver->image = ModuleImage::Load(image.ModulePath, &error, &notFound);
        if (!driver->image) {
            TraceSink::Instance().Write("PnP", "driver load failed: " + error);
            *status = notFound ? STATUS_OBJECT_NAME_NOT_FOUND : kStatusInvalidImageFormat;
            return nullptr;
        }
        // Replaces image.Entry, so a module path wins when a service has both. A module without
        // DriverEntry gives null and is reported just below.
        entry = reinterpret_cast<PDRIVER_INITIALIZE>(driver->image->Symbol("DriverEntry"));
    }
    if (entry == nullptr) {
        *status = kStatusProcedureNotFound;
        return nullptr;
    }
    driver->object = io::CreateDriverObject(L"\\Driver\\" + service);
    driver->registryPath = kServicesRoot + service;
    driver->serviceName = service;
    // Buffers point into the Driver's own strings, which is why those are assigned first. The
    // Driver is on the heap, so moving its unique_ptr into a map later does not move the strings.
    // Lengths are in bytes, not characters.
    driver->object->DriverExtension->ServiceKeyName.Buffer = driver->serviceName.data();
    driver->object->DriverExtension->ServiceKeyName.Length = (USHORT)(service.size() * sizeof(WCHAR));
    driver->object->DriverExtension->ServiceKeyName.MaximumLength = (USHORT)(service.size() * sizeof(WCHAR));
    driver->object->DriverInit = entry;
    driver->registryPathString.Buffer = driver->registryPath.data();
    driver->registryPathString.Length = (USHORT)(driver->registryPath.size() * sizeof(WCHAR));
    driver->registryPathString.MaximumLength = (USHORT)((driver->registryPath.size() + 1) * sizeof(WCHAR));
    *status = entry(driver->object, &driver->registryPathString);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Counts calls of the entry routine, failed ones included; a module that could not be
        // loaded never gets this far.
        stats[key].Loads++;
    }
    Trace(L"DriverEntry " + service + L" -> " + Hex("0x%08X", (unsigned)*status));
    if (!NT_SUCCESS(*status)) {
        // A driver whose entry failed is not unloaded through its unload routine.
        if (driver->object->DeviceObject == NULL) {
            io::DeleteDriverObject(driver->object);
        } else {
            std::lock_guard<std::mutex> guard(lock);
            stats[key].LeakedDevices = true;
            // Device objects the failed entry left behind still refer to the driver object and its
            // code, so both are kept instead of being freed under them.
            leaked.push_back(std::move(driver));
        }
        return nullptr;
    }
    // Taken before the move below empties `driver`.
    Driver* raw = driver.get();
    std::lock_guard<std::mutex> guard(lock);
    stats[key].Loaded = true;
    drivers[key] = std::move(driver);
    return raw;
}

// Call it only when no node uses the driver. Unless the driver is kept as leaked, `driver` no
// longer points to anything valid on return.
void PnpManager::Impl::UnloadDriver(Driver* driver) {
    const std::wstring key = regpath::Fold(driver->service);
    std::unique_ptr<Driver> owned;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = drivers.find(key);
        // Comparing the pointer as well as the name ensures that only the very driver the caller
        // meant is taken out.
        if (it == drivers.end() || it->second.get() != driver) return;
        owned = std::move(it->second);
        drivers.erase(it);
        stats[key].Loaded = false;
    }
    if (owned->object->DeviceObject != NULL) {
        // Windows keeps a driver whose device objects are still alive.
        Trace(L"driver " + owned->service + L" not unloaded: device objects left");
        std::lock_guard<std::mutex> guard(lock);
        stats[key].LeakedDevices = true;
        leaked.push_back(std::move(owned));
        return;
    }
    if (owned->object->DriverUnload != NULL) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Counts real calls of DriverUnload; a driver without such a routine is dropped
            // further down without being counted.
            stats[key].Unloads++;
        }
        owned->object->DriverUnload(owned->object);
    }
    // Checked a second time because the unload routine has run since: if devices are still there,
    // the driver object and module must stay.
    if (owned->object->DeviceObject != NULL) {
        std::lock_guard<std::mutex> guard(lock);
        stats[key].LeakedDevices = true;
        leaked.push_back(std::move(owned));
        return;
    }
    // The driver object goes before the module, since its routine pointers lead into the module's
    // code.
    io::DeleteDriverObject(owned->object);
    owned->object = nullptr;
    owned->image.reset();
    Trace(L"unloaded " + key);
}

// Leaves the node either in NoDriver, with the reason in startStatus_, or in Stopped with driver_
// set and ready for Start.
void PnpManager::Impl::Enumerate(const NodePtr& node) {
    NTSTATUS status = STATUS_SUCCESS;
    Driver* driver = EnsureDriver(node->info_.Service, &status);
    if (driver == nullptr) {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->state_ = NodeState::NoDriver;
        node->startStatus_ = status;
        return;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->object->DriverExtension->AddDevice;
    status = addDevice != NULL ? addDevice(driver->object, node->pdo_) : STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> guard(lock);
        stats[regpath::Fold(driver->service)].AddDevices++;
    }
    Trace(L"AddDevice " + node->InstanceId() + L" -> " + Hex("0x%08X", (unsigned)status));
    // An AddDevice that succeeds without attaching a device counts as a failure too: the stack
    // would consist of the PDO alone, with no driver to start. As its status says success,
    // STATUS_UNSUCCESSFUL is stored instead.
    if (!NT_SUCCESS(status) || IoGetAttachedDevice(node->pdo_) == node->pdo_) {
        {
            std::lock_guard<std::mutex> guard(node->lock_);
            node->state_ = NodeState::NoDriver;
            node->startStatus_ = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        // Another node may be using the same driver, in which case it stays loaded.
        if (driver->nodes == 0) UnloadDriver(driver);
        return;
    }
    driver->nodes++;
    // A non-null driver_ is the mark of a built stack; Start, RemoveStack, RemoveOrderly and
    // Unplug decide by it.
    node->driver_ = driver;
    std::lock_guard<std::mutex> guard(node->lock_);
    node->state_ = NodeState::Stopped;   // added, not yet started
}

// Used for the first start and for the restart in Rebalance, which skips the capabilities and
// keeps those read the first time.
void PnpManager::Impl::Start(const NodePtr& node, bool queryCapabilities) {
    if (node->driver_ == nullptr) return;
    NTSTATUS status = Pnp(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION sp) {
        // A USB device has no hardware resources of its own.
        sp->Parameters.StartDevice.AllocatedResources = NULL;
        sp->Parameters.StartDevice.AllocatedResourcesTranslated = NULL;
    });
    {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->startStatus_ = status;
    }
    if (!NT_SUCCESS(status)) {
        // The state stays StartFailed after the stack is gone: the node remains listed without a
        // driver, and startStatus_ still tells why.
        SetState(node, NodeState::StartFailed);
        RemoveStack(node);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->state_ = NodeState::Started;
        node->devicePower_ = PowerDeviceD0;
        node->systemPower_ = PowerSystemWorking;
    }
    if (!queryCapabilities) return;
    DEVICE_CAPABILITIES caps{};
    // Size and version have to be filled in before the query. Address and UI number start at
    // 0xFFFFFFFF, the value for "unknown", which a driver that knows better overwrites.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFFu;
    caps.UINumber = 0xFFFFFFFFu;
    // The IRP may point at this local because Pnp returns only after the request has finished.
    status = Pnp(node, IRP_MN_QUERY_CAPABILITIES,
                 [&caps](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &caps; });
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->caps_ = caps;
    }
}

// Does nothing the second time, as driver_ is null by then. The node's state is left to the
// caller.
void PnpManager::Impl::RemoveStack(const NodePtr& node) {
    Driver* driver = node->driver_;
    if (driver == nullptr) return;
    // The status is not looked at: a remove request cannot be refused, and the teardown goes on
    // either way.
    Pnp(node, IRP_MN_REMOVE_DEVICE);
    // What the drivers left enabled goes with the device.
    io::DisableInterfacesOf(node->pdo_);
    // After the remove request the drivers should have detached and deleted their devices. If
    // something is still on top of the PDO, the flag makes Destroy keep the PDO alive.
    if (IoGetAttachedDevice(node->pdo_) != node->pdo_) {
        std::lock_guard<std::mutex> guard(node->lock_);
        node->leftAttached_ = true;
    }
    // Cleared before the count drops, because UnloadDriver may free the Driver it points to.
    node->driver_ = nullptr;
    if (--driver->nodes == 0) UnloadDriver(driver);
}

void PnpManager::Impl::Destroy(const NodePtr& node) {
    // Needs the PDO, so it comes before the controller that owns it is released.
    io::UnregisterDeviceNode(node->pdo_);
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (*it == node) {
                // `node` must not be a reference to this very element, or it would dangle from
                // here on; callers walk the copy returned by Nodes().
                nodes.erase(it);
                break;
            }
        }
        ports.erase(node->port_);
    }
    Trace(L"removed " + node->InstanceId());
    // A stack a driver left attached keeps pointing at the PDO; keep the controller (and the PDO)
    // then rather than free it under the driver.
    if (!node->StackLeftAttached()) node->controller_.reset();
    node->pdo_ = node->controller_ ? node->controller_->Pdo() : nullptr;
    // Set last, so that a thread woken in WaitForRemoval finds the node unlisted and its port
    // free.
    SetState(node, NodeState::Removed);
}

void PnpManager::Impl::CheckPendingRemoval(const NodePtr& node) {
    // Called for every listed node after a file closes, so nodes that are not waiting are passed
    // over here. Unplug calls it as well, and with no file open the removal then completes at
    // once.
    if (StateOf(node) != NodeState::SurpriseRemoved) return;
    if (io::DeviceReferenceCount(node->pdo_) != 0) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        --pendingRemovals;
    }
    RemoveStack(node);
    Destroy(node);
}

// With `force`, as the destructor uses it, the drivers are still asked but neither their refusal
// nor open files stop the removal. Without it the node is unchanged on failure.
NTSTATUS PnpManager::Impl::RemoveOrderly(const NodePtr& node, bool force) {
    NodeState state = StateOf(node);
    if (state == NodeState::Removed) return STATUS_SUCCESS;
    if (state == NodeState::SurpriseRemoved) {
        // The device is already gone and waits for its last file to close; an ordinary removal has
        // nothing to add.
        if (!force) return STATUS_DELETE_PENDING;
        {
            std::lock_guard<std::mutex> guard(lock);
            --pendingRemovals;
        }
        RemoveStack(node);
        Destroy(node);
        return STATUS_SUCCESS;
    }
    if (node->driver_ != nullptr) {
        NTSTATUS status = Pnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
        if (NT_SUCCESS(status) && !force && io::DeviceReferenceCount(node->pdo_) != 0) {
            // Files are still open on the device: the removal is refused as Windows refuses it.
            status = STATUS_DEVICE_BUSY;
        }
        if (!NT_SUCCESS(status) && !force) {
            // Also sent when a driver refused: those above it may have agreed already and have to
            // return to normal work.
            Pnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
            return status;
        }
        RemoveStack(node);
    }
    Destroy(node);
    return STATUS_SUCCESS;
}

// ---- PnpManager -------------------------------------------------------------------------------

PnpManager::PnpManager(const Options& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    // Started once impl_ and its options are in place, because ThreadMain uses them at once.
    impl_->thread = std::thread([this] { ThreadMain(); });
    {
        std::unique_lock<std::mutex> guard(impl_->lock);
        impl_->cv.wait(guard, [this] { return impl_->threadId != std::thread::id(); });
    }
    io::SetFileClosedHook([this](PDEVICE_OBJECT device) { OnFileClosed(device); });
    if (options.EndpointStore) endpoints_ = std::make_unique<audio::EndpointStore>();
}

PnpManager::~PnpManager() {
    // First of all, so that a file closed during the teardown no longer calls into this object.
    io::SetFileClosedHook(nullptr);
    RunOnManagerThread([this] {
        std::vector<NodePtr> present = Nodes();
        for (const NodePtr& node : present) impl_->RemoveOrderly(node, true);
    });
    endpoints_.reset();
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    // Work queued before the stop still runs, since the thread leaves only when the queue is
    // empty.
    impl_->thread.join();
}

void PnpManager::ThreadMain() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->threadId = std::this_thread::get_id();
        impl_->cv.notify_all();
    }
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> guard(impl_->lock);
            impl_->cv.wait(guard, [this] { return impl_->stopping || !impl_->queue.empty(); });
            // Woken by the stop with work still queued, the thread carries on and returns on a
            // later round.
            if (impl_->queue.empty()) return;
            work = std::move(impl_->queue.front());
            impl_->queue.pop_front();
        }
        // Run without the lock: the work takes it itself and may post more work.
        work();
    }
}

// Returns without waiting, so the work must own or outlive what it captures. Any thread may call
// it, the manager thread included.
void PnpManager::Post(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->queue.push_back(std::move(work));
    impl_->cv.notify_all();
}

void PnpManager::RunOnManagerThread(std::function<void()> work) {
    // Already on the manager thread, as when a driver calls back during a request: queuing and
    // waiting would be waiting for itself.
    if (std::this_thread::get_id() == impl_->threadId) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Post([work = std::move(work), done] {
        work();
        done->set_value();
    });
    // Returns only after the work is done, which is why callers may capture locals by reference.
    // The caller must not hold impl_->lock, which both Post and the work need.
    finished.get();
}

// Only posts the check, so the closing thread does not wait for the drivers' teardown;
// WaitForRemoval is the way to wait for it.
void PnpManager::OnFileClosed(PDEVICE_OBJECT device) {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (impl_->pendingRemovals == 0) return;
    }
    Post([this] {
        // Walks a copy, because a completed removal erases the node from the list.
        for (const NodePtr& node : Nodes()) impl_->CheckPendingRemoval(node);
    });
}

void PnpManager::RegisterService(const std::wstring& name, const ServiceImage& image) {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        // Registering a name again replaces the entry but does not affect a driver already loaded,
        // which EnsureDriver finds first.
        impl_->services[regpath::Fold(name)] = image;
    }
    Registry& registry = Registry::Instance();
    const std::wstring key = kServicesRoot + name;
    std::wstring imagePath;
    if (!image.ModulePath.empty()) {
        // The cast through unsigned char keeps bytes from 0x80 on positive: E9 becomes 0x00E9
        // instead of a sign-extended value.
        for (char c : image.ModulePath) imagePath.push_back((wchar_t)(unsigned char)c);
    } else {
        imagePath = L"\\SystemRoot\\System32\\drivers\\" + name + L".sys";
    }
    registry.WriteValue(key, L"ImagePath", REG_EXPAND_SZ, TextValue(imagePath));
    registry.WriteValue(key, L"Type", REG_DWORD, DwordValue(1));           // kernel driver
    registry.WriteValue(key, L"Start", REG_DWORD, DwordValue(3));          // on demand (PnP)
    registry.WriteValue(key, L"ErrorControl", REG_DWORD, DwordValue(1));
    registry.WriteValue(key, L"DisplayName", REG_SZ, TextValue(image.DisplayName.empty() ? name : image.DisplayName));
}

// The node is returned even when its driver did not load or start; its State and StartStatus tell
// how far it came.
NodePtr PnpManager::Plug(std::shared_ptr<usb::DeviceModel> model, const PlugOptions& options) {
    return PlugTogether({std::move(model)}, {options}).front();
}

// Works in three passes: all nodes exist before any driver is called, and all stacks are built
// before any device starts, so a driver that looks for its siblings at start finds them there.
// Models beyond the end of `options` get default options.
std::vector<NodePtr> PnpManager::PlugTogether(const std::vector<std::shared_ptr<usb::DeviceModel>>& models,
                                              const std::vector<PlugOptions>& options) {
    std::vector<NodePtr> made;
    RunOnManagerThread([&] {
        for (size_t i = 0; i < models.size(); ++i) {
            made.push_back(impl_->MakeNode(models[i], i < options.size() ? options[i] : PlugOptions{}));
        }
        for (const NodePtr& node : made) impl_->Enumerate(node);
        // Nodes whose Enumerate failed have no driver_, and Start passes over them.
        for (const NodePtr& node : made) impl_->Start(node, true);
    });
    // The audio service settles new endpoints on a format their filter takes, once it opens.
    if (endpoints_) endpoints_->SettleNewEndpoints();
    return made;
}

NTSTATUS PnpManager::Remove(const NodePtr& node) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnManagerThread([&] { status = impl_->RemoveOrderly(node, false); });
    return status;
}

void PnpManager::Unplug(const NodePtr& node, NTSTATUS busStatus) {
    RunOnManagerThread([&] {
        NodeState state = node->State();
        if (state == NodeState::Removed || state == NodeState::SurpriseRemoved) return;
        // The controller learns of the loss before the drivers do, so the device is already dead
        // when they handle the surprise removal.
        node->controller_->SurpriseRemove(busStatus);
        // A node without a driver, or whose start failed, has no stack to notify and can go at
        // once.
        if (node->driver_ == nullptr) {
            impl_->Destroy(node);
            return;
        }
        impl_->Pnp(node, IRP_MN_SURPRISE_REMOVAL);
        io::DisableInterfacesOf(node->pdo_);
        {
            std::lock_guard<std::mutex> guard(impl_->lock);
            // Raised before the check below, so that a file closed after that check finds the
            // counter nonzero and posts another one.
            ++impl_->pendingRemovals;
        }
        impl_->SetState(node, NodeState::SurpriseRemoved);
        impl_->CheckPendingRemoval(node);
    });
}

// Must not be called on the manager thread, which carries out the removal. Returns false if the
// node is still there when the time is up; a timeout of 0 merely tests.
bool PnpManager::WaitForRemoval(const NodePtr& node, unsigned timeoutMs) {
    std::unique_lock<std::mutex> guard(node->lock_);
    return node->removed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                   [&] { return node->state_ == NodeState::Removed; });
}

NTSTATUS PnpManager::Rebalance(const NodePtr& node) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnManagerThread([&] {
        if (node->State() != NodeState::Started) {
            status = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        status = impl_->Pnp(node, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            // A refused stop leaves the node Started; the cancel tells drivers that had already
            // agreed to go on.
            impl_->Pnp(node, IRP_MN_CANCEL_STOP_DEVICE);
            return;
        }
        status = impl_->Pnp(node, IRP_MN_STOP_DEVICE);
        impl_->SetState(node, NodeState::Stopped);
        impl_->Start(node, false);
        // The restart's status replaces that of the stop request. If the restart fails, Start has
        // removed the stack and the node ends in StartFailed.
        status = node->StartStatus();
    });
    return status;
}

// Asks all devices before changing any, so one refusal can stop the suspend while every device is
// still in its working state.
NTSTATUS PnpManager::Suspend(SYSTEM_POWER_STATE state) {
    NTSTATUS result = STATUS_SUCCESS;
    // Programs hear of the suspend first, while their devices still work (they stop streams).
    AnnounceSystemPower(SystemPowerEvent::Suspending);
    RunOnManagerThread([&] {
        std::vector<NodePtr> started;
        for (const NodePtr& n : Nodes()) {
            if (n->State() == NodeState::Started && n->SystemPower() == PowerSystemWorking) started.push_back(n);
        }
        std::vector<NodePtr> queried;
        for (const NodePtr& n : started) {
            NTSTATUS status = impl_->SystemPower(n, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) {
                // Undoes the query for those that agreed. With A, B and C started and B refusing,
                // A is set back to working, C was never asked and B's status is returned.
                for (const NodePtr& q : queried) impl_->SystemPower(q, IRP_MN_SET_POWER, PowerSystemWorking);
                result = status;
                return;
            }
            queried.push_back(n);
        }
        for (const NodePtr& n : started) {
            impl_->SystemPower(n, IRP_MN_SET_POWER, state);
            DEVICE_POWER_STATE target = n->Capabilities().DeviceState[state];
            // The capabilities may have no entry for this system state; D3, the off state, is then
            // assumed.
            if (target == PowerDeviceUnspecified) target = PowerDeviceD3;
            {
                std::lock_guard<std::mutex> guard(n->lock_);
                n->systemPower_ = state;
            }
            // The power policy owner maps the system state to a device state; when the driver
            // did not ask for that itself, the manager stands in for it.
            if (io::RecordedDevicePowerState(n->pdo_) != (uint32_t)target) {
                impl_->DevicePower(n, IRP_MN_SET_POWER, target);
            } else {
                std::lock_guard<std::mutex> guard(n->lock_);
                // The driver has already requested the target state itself, so only the node's
                // record needs updating; the other branch records through DevicePower.
                n->devicePower_ = target;
            }
        }
    });
    // A vetoed suspend never happened: the programs that stopped for it may go on.
    if (!NT_SUCCESS(result)) AnnounceSystemPower(SystemPowerEvent::Resumed);
    return result;
}

NTSTATUS PnpManager::Resume() {
    NTSTATUS result = STATUS_SUCCESS;
    RunOnManagerThread([&] {
        for (const NodePtr& n : Nodes()) {
            if (n->State() != NodeState::Started || n->SystemPower() == PowerSystemWorking) continue;
            NTSTATUS status = impl_->SystemPower(n, IRP_MN_SET_POWER, PowerSystemWorking);
            // A failure does not stop the loop: the remaining devices are still resumed, and the
            // last failure is returned.
            if (!NT_SUCCESS(status)) result = status;
            {
                std::lock_guard<std::mutex> guard(n->lock_);
                n->systemPower_ = PowerSystemWorking;
            }
            if (io::RecordedDevicePowerState(n->pdo_) != (uint32_t)PowerDeviceD0) {
                // Sent only when the driver did not bring its device to D0 itself in response to
                // the system request, mirroring Suspend.
                status = impl_->DevicePower(n, IRP_MN_SET_POWER, PowerDeviceD0);
                if (!NT_SUCCESS(status)) result = status;
            } else {
                std::lock_guard<std::mutex> guard(n->lock_);
                n->devicePower_ = PowerDeviceD0;
            }
        }
    });
    // Announced on the calling thread after the manager's work is finished, so programs that react
    // may use the manager again. It goes out even when a device failed to resume.
    AnnounceSystemPower(SystemPowerEvent::Resumed);
    return result;
}

NTSTATUS PnpManager::SetDevicePower(const NodePtr& node, DEVICE_POWER_STATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnManagerThread([&] {
        if (node->State() != NodeState::Started) {
            status = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        // Waking to D0 is not put to the drivers as a question; only a lower state can be refused.
        if (state != PowerDeviceD0) {
            status = impl_->DevicePower(node, IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status)) return;
        }
        status = impl_->DevicePower(node, IRP_MN_SET_POWER, state);
    });
    return status;
}

NTSTATUS PnpManager::SendPnp(const NodePtr& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnManagerThread([&] {
        // Tested on the manager thread, so the node cannot be removed between the test and the
        // request. The request goes out as it is and does not change the node's recorded state.
        if (node->pdo_ == nullptr || node->State() == NodeState::Removed) {
            status = STATUS_NO_SUCH_DEVICE;
            return;
        }
        status = impl_->Pnp(node, minor, setup);
    });
    return status;
}

std::vector<NodePtr> PnpManager::Nodes() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    // A copy, so callers can iterate while nodes come and go. The shared pointers keep a node
    // object alive after its device is gone, so check its state before using it.
    return impl_->nodes;
}

// Finds listed nodes, which includes a surprise-removed one until its last file closes.
NodePtr PnpManager::FindNode(const std::wstring& instanceId) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (const NodePtr& n : impl_->nodes) {
        if (regpath::EqualNames(n->InstanceId(), instanceId)) return n;
    }
    return nullptr;
}

std::vector<io::DeviceInterface> PnpManager::Interfaces(const GUID* classGuid, bool enabledOnly) const {
    return io::ListInterfaces(classGuid, enabledOnly);
}

ServiceStats PnpManager::Stats(const std::wstring& service) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->stats.find(regpath::Fold(service));
    // An unknown service gives default statistics. Entries are never erased, so the counters
    // survive an unload.
    return it == impl_->stats.end() ? ServiceStats{} : it->second;
}

}  // namespace sim::pnp
