// The simulated computer's PnP manager.
//
// Plugging a USB device model in makes a device node: a host controller port with the
// device's PDO, an instance id "USB\VID_vvvv&PID_pppp\<serial>" (or a port-based id when the
// device has no serial number), hardware and compatible ids, a container id, the function
// driver's service and a description, all written to the node's Enum key as Windows keeps them.
// The manager then loads the service's kernel driver module (once per service: the module's
// `DriverEntry` with the registry path
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>"), calls the driver's
// AddDevice, and sends IRP_MN_START_DEVICE and IRP_MN_QUERY_CAPABILITIES. Removal sends
// IRP_MN_QUERY_REMOVE_DEVICE and IRP_MN_REMOVE_DEVICE; unplugging sends IRP_MN_SURPRISE_REMOVAL at once and IRP_MN_REMOVE_DEVICE when the last file
// open on the device has been closed; a rebalance sends QUERY_STOP, STOP and START. Power:
// system suspend and resume (QUERY_POWER and SET_POWER with system states, then the device state
// the capabilities map them to unless the driver already set it), and device power IRPs for any
// D state. After the last device of a driver is removed, the manager calls the driver's unload
// routine, deletes its driver object and unloads the module.
//
// Every PnP and power request runs on the manager's own PASSIVE_LEVEL thread, one at a time,
// as on Windows; the public calls wait for theirs to finish. Plug and unplug may be called at
// any time from any thread (mid-stream included), but not from inside a driver's dispatch
// routine.
//
// Statuses: IRPs are sent with IoStatus.Status = STATUS_NOT_SUPPORTED; the bus driver (the host
// controller's PDO) completes what reaches it.
//
// One manager per machine at a time: it takes the I/O manager's file-closed hook. Device
// interfaces and nodes live in sim/io (DeviceNodes.h), where user-mode listings read them.
#pragma once

#include <wdm.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/io/DeviceNodes.h"
#include "sim/usb/DeviceModel.h"
#include "sim/usb/UsbHostController.h"

namespace sim::audio {
class EndpointStore;
}

namespace sim::pnp {

// Where a service's driver comes from: a kernel module file exporting DriverEntry (see
// tessivo_kernel_module in sim/pnp/CMakeLists.txt), or an entry point linked into the program.
struct ServiceImage {
    std::string ModulePath;
    PDRIVER_INITIALIZE Entry = nullptr;
    std::wstring DisplayName;
};

struct PlugOptions {
    std::wstring Service = L"Aurvik_Tessivo";
    std::wstring Description;    // empty: the product string, else "USB Audio Device"
    std::wstring Manufacturer;   // empty: the manufacturer string, else "(Standard USB Host Controller)"
    std::wstring Serial;         // empty: the device's serial number string, else a port-based id
    std::wstring ContainerId;    // empty: derived from the instance id
    uint32_t Port = 0;           // 0: the lowest free port
    usb::UsbHostController::Options Controller;   // Port and HasSerialNumber are filled in
};

enum class NodeState {
    NoDriver,         // the service has no image, DriverEntry or AddDevice failed
    Started,
    StartFailed,      // START failed; the stack was removed
    Stopped,          // between STOP and START of a rebalance
    SurpriseRemoved,  // unplugged; waiting for the last open file before REMOVE
    Removed,
};

class PnpManager;

class DeviceNode {
public:
    const std::wstring& InstanceId() const { return info_.InstanceId; }
    const io::DeviceNodeInfo& Info() const { return info_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    usb::UsbHostController& Controller() const { return *controller_; }
    std::shared_ptr<usb::DeviceModel> Model() const { return model_; }
    uint32_t Port() const { return port_; }

    NodeState State() const;
    // The status of the last START (or of AddDevice/DriverEntry when the node has no driver).
    NTSTATUS StartStatus() const;
    DEVICE_CAPABILITIES Capabilities() const;   // as the last QUERY_CAPABILITIES left them
    DEVICE_POWER_STATE DevicePower() const;     // the state of the last device SET_POWER that succeeded
    SYSTEM_POWER_STATE SystemPower() const;
    // The stack above the PDO was still attached after REMOVE (a driver that did not detach).
    bool StackLeftAttached() const;

private:
    friend class PnpManager;
    io::DeviceNodeInfo info_;
    std::shared_ptr<usb::DeviceModel> model_;
    std::unique_ptr<usb::UsbHostController> controller_;
    PDEVICE_OBJECT pdo_ = nullptr;
    uint32_t port_ = 0;
    struct Driver* driver_ = nullptr;   // the loaded driver serving the node (manager thread only)
    mutable std::mutex lock_;
    NodeState state_ = NodeState::NoDriver;
    NTSTATUS startStatus_ = STATUS_SUCCESS;
    DEVICE_CAPABILITIES caps_{};
    DEVICE_POWER_STATE devicePower_ = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemPower_ = PowerSystemWorking;
    bool leftAttached_ = false;
    std::condition_variable removed_;
};

using NodePtr = std::shared_ptr<DeviceNode>;

// Counts per service, for lifecycle checks.
struct ServiceStats {
    uint32_t Loads = 0;        // DriverEntry calls
    uint32_t Unloads = 0;      // unload routine calls (0 when the driver set none)
    uint32_t AddDevices = 0;
    bool Loaded = false;
    // The last unload found device objects of the driver still alive; the module stays loaded.
    bool LeakedDevices = false;
};

class PnpManager {
public:
    struct Options {
        bool EndpointStore = true;   // run the Windows audio endpoint store service
    };
    PnpManager() : PnpManager(Options{}) {}
    explicit PnpManager(const Options& options);
    // Removes every device still present (orderly removal; a vetoed query is overridden) and
    // unloads every driver.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Writes the service key (ImagePath, Type, Start, ErrorControl, DisplayName). A service that
    // was never registered here but whose key's ImagePath is an absolute host path ("/...") loads
    // the module named there (a machine whose registry was kept in a file).
    void RegisterService(const std::wstring& name, const ServiceImage& image);

    // A new device node for the model, enumerated and started.
    NodePtr Plug(std::shared_ptr<usb::DeviceModel> model, const PlugOptions& options = {});
    // Several devices arriving together: every node is made and gets its AddDevice before the
    // first START is sent (the order a hub's enumeration gives).
    std::vector<NodePtr> PlugTogether(const std::vector<std::shared_ptr<usb::DeviceModel>>& models,
                                      const std::vector<PlugOptions>& options = {});

    // Orderly ("safe") removal. A vetoed QUERY_REMOVE is cancelled (CANCEL_REMOVE) and its status
    // returned; the device stays. With files still open on the device the removal is refused with
    // STATUS_DEVICE_BUSY (after CANCEL_REMOVE); an unplugged device waiting for its last file
    // gives STATUS_DELETE_PENDING.
    NTSTATUS Remove(const NodePtr& node);
    // The device is pulled out: its bus requests fail from now on with `busStatus`
    // (STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE or STATUS_DELETE_PENDING),
    // SURPRISE_REMOVAL is sent, its interfaces are disabled; REMOVE follows when no file is open on
    // it any more.
    void Unplug(const NodePtr& node, NTSTATUS busStatus = STATUS_DEVICE_NOT_CONNECTED);
    // Waits (host time) until the node has been removed. False on timeout.
    bool WaitForRemoval(const NodePtr& node, unsigned timeoutMs = 30000);

    // Resource rebalance: QUERY_STOP, STOP, START. A vetoed QUERY_STOP is cancelled and its
    // status returned; a failed START removes the device as a failed start does.
    NTSTATUS Rebalance(const NodePtr& node);

    // System sleep (S1..S4) and wake for every started device. A vetoed QUERY_POWER returns its
    // status; the devices already queried get SET_POWER(S0) back.
    NTSTATUS Suspend(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS Resume();
    // QUERY_POWER (unless it is D0) and SET_POWER for a device state.
    NTSTATUS SetDevicePower(const NodePtr& node, DEVICE_POWER_STATE state);

    // Sends one PnP request to the top of the node's stack and returns its final status
    // (tests: requests the manager does not send on its own).
    NTSTATUS SendPnp(const NodePtr& node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});

    std::vector<NodePtr> Nodes() const;   // present ones (not yet removed)
    NodePtr FindNode(const std::wstring& instanceId) const;
    std::vector<io::DeviceInterface> Interfaces(const GUID* classGuid = nullptr, bool enabledOnly = true) const;
    ServiceStats Stats(const std::wstring& service) const;

    audio::EndpointStore* Endpoints() const { return endpoints_.get(); }

    struct Impl;

private:
    void RunOnManagerThread(std::function<void()> work);
    void Post(std::function<void()> work);
    void ThreadMain();
    void OnFileClosed(PDEVICE_OBJECT device);

    std::unique_ptr<Impl> impl_;
    std::unique_ptr<audio::EndpointStore> endpoints_;
};

}  // namespace sim::pnp
