// The simulated USB host controller with one device attached, seen by the driver as the
// device's physical device object (PDO). The driver reaches it only as it would reach the real
// bus driver: IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB (URB in
// Argument1) or IOCTL_INTERNAL_USB_CYCLE_PORT, and IRP_MJ_PNP / IRP_MN_QUERY_INTERFACE for the
// USBDI bus interface (version 0 or 1).
//
// Time is the machine clock's: 1 ms frames of eight 125 us microframes. An isochronous transfer
// completes once the clock has passed its last (micro)frame; in stepped mode a test advances
// the clock and then calls WaitForIdle(). Every completion is delivered later on one of the
// controller's completion threads at DISPATCH_LEVEL (several threads; completions of one pipe
// stay in order), never inside IofCallDriver, unless synchronous completion is switched on;
// even then isochronous and interrupt transfers complete when their time has come. A planned
// refusal (FaultPlan::RefuseSubmission) is the one failure returned from inside the call.
//
// Statuses: a stalled request or endpoint gives USBD_STATUS_STALL_PID with STATUS_UNSUCCESSFUL;
// an old pipe handle USBD_STATUS_INVALID_PIPE_HANDLE with STATUS_INVALID_PARAMETER; an aborted
// transfer USBD_STATUS_CANCELED with STATUS_CANCELLED; after surprise removal every request
// gets USBD_STATUS_DEVICE_GONE with the chosen removal status.
#pragma once

#include <wdm.h>
#include <usb.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "DeviceModel.h"
#include "FrameCounter.h"

namespace sim::usb {

class HostControllerCore;

class UsbHostController {
public:
    struct Options {
        uint32_t InitialFrame = 0;       // frame number at power-on (e.g. 0xFFFFFFF0 for wrap tests)
        unsigned CompletionThreads = 2;
        bool SynchronousCompletion = false;
        uint32_t Port = 1;               // the hub port: the Address and UINumber of the capabilities
        bool HasSerialNumber = false;    // the capabilities' UniqueID
    };

    enum class BusInterfaceMode {
        Normal,               // USBDI version 0 or 1, everything filled in
        NoIsDeviceHighSpeed,  // version 1 with IsDeviceHighSpeed left NULL
        Fail,                 // the query fails with the chosen status
    };

    explicit UsbHostController(std::shared_ptr<DeviceModel> device) : UsbHostController(std::move(device), Options{}) {}
    UsbHostController(std::shared_ptr<DeviceModel> device, const Options& options);
    // Requests still pending fail as on removal; the PDO is deleted.
    ~UsbHostController();
    UsbHostController(const UsbHostController&) = delete;
    UsbHostController& operator=(const UsbHostController&) = delete;

    // The device's physical device object: the driver's LowerDevice.
    PDEVICE_OBJECT Pdo() const;
    DeviceModel& Device() const;
    bool IsHighSpeed() const;

    // --- bus time ---
    const FrameCounter& Counter() const;
    uint32_t CurrentFrame() const;        // what QueryBusTime reports
    uint64_t CurrentMicroframe() const;   // absolute, since power-on

    // --- completion delivery ---
    void SetSynchronousCompletion(bool on);
    // While held, completions pile up undelivered (their transfers stay queued on the pipe).
    void HoldCompletions(bool hold);
    // Waits (host time, up to timeoutMs) until every transfer due at the current machine time
    // has been processed and every completion delivered. False on timeout. The default bound is
    // generous so that a loaded host (sanitizers, parallel test runs) never reaches it.
    bool WaitForIdle(unsigned timeoutMs = 30000);
    uint64_t CompletionsDelivered() const;

    // --- removal and re-enumeration ---
    // Pending and later requests fail with `status` (STATUS_NO_SUCH_DEVICE,
    // STATUS_DEVICE_NOT_CONNECTED or STATUS_DELETE_PENDING) and USBD_STATUS_DEVICE_GONE.
    void SurpriseRemove(NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED);
    bool IsRemoved() const;
    // Times the device was enumerated again (IOCTL_INTERNAL_USB_CYCLE_PORT).
    uint32_t ReenumerationCount() const;
    // Called (on the submitting thread) each time the device is enumerated again.
    void SetReenumerationHook(std::function<void()> hook);

    // --- the USBDI bus interface ---
    void SetBusInterfaceMode(BusInterfaceMode mode, NTSTATUS failure = STATUS_NOT_SUPPORTED);
    uint32_t BusInterfaceQueries() const;
    // References taken (each successful query returns the interface referenced) minus those
    // dropped; 0 when the driver balanced them.
    long BusInterfaceReferences() const;

    // --- what tests look at ---
    bool IsConfigured() const;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const;
    size_t OpenPipeCount() const;
    bool IsPipeHandleValid(USBD_PIPE_HANDLE handle) const;
    // Transfers submitted on the endpoint's current pipe and not yet completed to the driver.
    size_t PendingTransfers(uint8_t endpointAddress) const;

private:
    std::shared_ptr<HostControllerCore> core_;
};

}  // namespace sim::usb
