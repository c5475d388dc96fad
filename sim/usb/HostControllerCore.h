// The inside of UsbHostController (private to sim/usb): the PDO and its dispatch routines, the
// pipes and their queued transfers, the bus interface, removal and re-enumeration.
//
// Locking: lock_ (recursive, so a device model's hook may call back into the controller, e.g. to
// remove the device in the middle of a transfer) guards all state and is held while the device
// model runs. It is never held while an IRP is completed. Lock order: lock_, then the
// completion queue's and the machine clock's own locks.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbdi.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CompletionQueue.h"
#include "ConfigurationView.h"
#include "DeviceModel.h"
#include "FrameCounter.h"
#include "IsoScheduler.h"
#include "UsbHostController.h"

namespace sim::usb {

class HostControllerCore : public std::enable_shared_from_this<HostControllerCore> {
public:
    HostControllerCore(std::shared_ptr<DeviceModel> device, const UsbHostController::Options& options);
    ~HostControllerCore();
    NTSTATUS CreatePdo();
    void Shutdown();

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    DeviceModel& Device() const { return *device_; }
    bool IsHighSpeed() const { return highSpeed_; }
    const FrameCounter& Counter() const { return counter_; }
    uint64_t NowMicroframe() const;

    void SetSynchronousCompletion(bool on);
    void HoldCompletions(bool hold);
    bool WaitForIdle(unsigned timeoutMs);
    uint64_t CompletionsDelivered() const { return queue_.Completed(); }

    void SurpriseRemove(NTSTATUS status);
    bool IsRemoved() const;
    uint32_t ReenumerationCount() const;
    void SetReenumerationHook(std::function<void()> hook);

    void SetBusInterfaceMode(UsbHostController::BusInterfaceMode mode, NTSTATUS failure);
    uint32_t BusInterfaceQueries() const { return busQueries_.load(); }
    long BusInterfaceReferences() const { return busReferences_.load(); }

    bool IsConfigured() const;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const;
    size_t OpenPipeCount() const;
    bool IsPipeHandleValid(USBD_PIPE_HANDLE handle) const;
    size_t PendingTransfers(uint8_t endpointAddress) const;

private:
    struct Pipe;
    enum class TransferKind { Isochronous, Periodic };
    enum class TransferState { Queued, Completing };

    struct Transfer {
        PIRP Irp = nullptr;
        PURB Urb = nullptr;
        std::shared_ptr<Pipe> Owner;
        TransferKind Kind = TransferKind::Isochronous;
        TransferState State = TransferState::Queued;
        uint8_t* Buffer = nullptr;
        ULONG Length = 0;                 // TransferBufferLength as submitted
        IsoPlan Plan;                     // isochronous only
        std::vector<uint32_t> Sizes;      // per packet: OUT length, IN capacity
        uint32_t Delivered = 0;           // packets already handed to the device model
        bool Delivering = false;          // a delivery is running (a hook may re-enter)
        std::optional<TransferFault> Fault;
        NTSTATUS IrpStatus = STATUS_SUCCESS;
    };

    struct Pipe {
        uintptr_t Handle = 0;
        EndpointInfo Endpoint;
        uint8_t InterfaceNumber = 0;
        IsoPipeSchedule Schedule;
        std::list<std::shared_ptr<Transfer>> Pending;  // until the completion is delivered
        uint32_t PollSpacing = 8;         // bulk and interrupt: microframes between polls
        uint64_t NextPoll = 0;
        uint64_t PollTimerAt = 0;         // the poll timer that is set (0: none), so timers never pile up
    };

    struct InterfaceState {
        uintptr_t Handle = 0;
        uint8_t Alternate = 0;
    };

    // --- dispatch ---
    static HostControllerCore* FromDevice(PDEVICE_OBJECT device);
    static NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchUnsupported(PDEVICE_OBJECT device, PIRP irp);

    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS CyclePort(PIRP irp);
    NTSTATUS QueryInterface(PIRP irp);

    // Ends a request that needs no bus time: inside the call when synchronous completion is on
    // and nothing of `key` is still queued, else later on a completion thread. Called without
    // lock_ held when synchronous completion may happen.
    NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status, uint32_t key);
    NTSTATUS FinishUsbd(PIRP irp, PURB urb, USBD_STATUS usbd, uint32_t key);
    NTSTATUS StatusFor(USBD_STATUS usbd) const;

    // --- requests on the default pipe (HostControllerControl.cpp) ---
    NTSTATUS ControlRequest(PIRP irp, PURB urb, const SetupPacket& setup, PVOID buffer, PMDL mdl,
                            ULONG* transferLength);
    NTSTATUS GetDescriptor(PIRP irp, PURB urb, uint8_t recipient);
    NTSTATUS VendorOrClass(PIRP irp, PURB urb);
    NTSTATUS RawControlTransfer(PIRP irp, PURB urb);
    NTSTATUS GetStatus(PIRP irp, PURB urb, uint8_t recipient);
    NTSTATUS Feature(PIRP irp, PURB urb, uint8_t recipient, bool set);
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    // Fills `info` for `alt` with fresh pipe handles; the new pipes go to `pipes`.
    USBD_STATUS FillInterface(PUSBD_INTERFACE_INFORMATION info, const AlternateInfo& alt,
                              std::vector<std::shared_ptr<Pipe>>& pipes);
    // Device-side request of the stack itself (SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE).
    bool StandardOut(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex);

    // --- pipes and transfers (HostControllerStreaming.cpp) ---
    std::shared_ptr<Pipe> FindPipe(USBD_PIPE_HANDLE handle) const;
    NTSTATUS IsochTransfer(PIRP irp, PURB urb);
    NTSTATUS BulkOrInterruptTransfer(PIRP irp, PURB urb);
    NTSTATUS AbortPipe(PIRP irp, PURB urb);
    NTSTATUS ResetPipe(PIRP irp, PURB urb, bool resetHost, bool clearStall);
    // Every queued transfer of the pipe ends with the statuses; with deliverDue the packets whose
    // (micro)frame has passed reach the device first.
    void CancelPipe(Pipe& pipe, USBD_STATUS usbd, NTSTATUS status, bool deliverDue);
    void CancelAllPipes(USBD_STATUS usbd, NTSTATUS status, bool deliverDue);
    void InvalidatePipes(std::optional<uint8_t> interfaceNumber);
    void DeliverDuePackets(Transfer& t, uint64_t now);
    void FinishIsoch(Transfer& t, uint64_t now);
    void PollPeriodic(Pipe& pipe, uint64_t now);
    void CompleteTransfer(Transfer& t, USBD_STATUS usbd, NTSTATUS status);
    void Deliver(const std::shared_ptr<Transfer>& t);
    void ArmTimer(uint64_t microframe);
    void OnTimer(uint64_t serial);
    void ProcessDue(uint64_t now);
    uint8_t* ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, bool* ok) const;

    static uintptr_t NextHandle(uintptr_t kind);

    std::shared_ptr<DeviceModel> device_;
    const bool highSpeed_;
    const uint32_t port_;
    const bool uniqueId_;
    const FrameCounter counter_;
    DRIVER_OBJECT driver_{};
    PDEVICE_OBJECT pdo_ = nullptr;

    mutable std::recursive_mutex lock_;
    bool shutdown_ = false;
    bool synchronous_ = false;
    bool removed_ = false;
    std::atomic<NTSTATUS> removalStatus_{STATUS_DEVICE_NOT_CONNECTED};
    uint32_t reenumerations_ = 0;
    std::function<void()> reenumerationHook_;
    uintptr_t configurationHandle_ = 0;
    std::map<uint8_t, InterfaceState> interfaces_;
    std::map<uintptr_t, std::shared_ptr<Pipe>> pipes_;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> timers_;  // serial -> (deadline, clock id)
    uint64_t nextTimerSerial_ = 1;

    UsbHostController::BusInterfaceMode busMode_ = UsbHostController::BusInterfaceMode::Normal;
    NTSTATUS busFailure_ = STATUS_NOT_SUPPORTED;
    std::atomic<uint32_t> busQueries_{0};
    std::atomic<long> busReferences_{0};

    // Last, so it goes first: its destructor runs what is still queued while the rest lives.
    CompletionQueue queue_;

    // The USBDI routines handed out through the bus interface.
    static VOID BusReference(PVOID context);
    static VOID BusDereference(PVOID context);
    static VOID BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION info, PULONG capabilities);
    static NTSTATUS BusQueryBusTime(PVOID context, PULONG frame);
    static NTSTATUS BusSubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength,
                                           PULONG actualLength);
    static BOOLEAN BusIsDeviceHighSpeed(PVOID context);
};

}  // namespace sim::usb
