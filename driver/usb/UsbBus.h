// CUSBCL: the kernel driver's bus layer, the one place that talks to the USB bus driver below
// the device. It reads the standard descriptors at start, holds the bus interface, configures
// the device and selects alternates (keeping private copies of the interface information),
// and sends every other request as a URB, synchronously or asynchronously through a pool of
// reusable IRPs and lookaside lists of request contexts and isochronous URB blocks.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>

#include "common/PoolTag.h"

class CUSBCL;

// Every pool block and lookaside list of the USB class layer carries this tag.
constexpr ULONG UsbPoolTag = POOL_TAG("USBA");
// The bounce buffer a transfer sends in place of the caller's (UsbRequestContext::Bounce).
constexpr ULONG UsbBouncePoolTag = POOL_TAG("BPMT");
// URBs that SubmitUrbsSync sends together at most.
constexpr ULONG UsbMaxSyncUrbs = 4;

// Isochronous URB blocks hold at most this many packet descriptors.
constexpr ULONG UsbIsoUrbMaxPackets = 64;
constexpr ULONG UsbIsoUrbBlockSize =
    (ULONG)(sizeof(struct _URB_ISOCH_TRANSFER) + UsbIsoUrbMaxPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
static_assert(UsbIsoUrbBlockSize >= GET_ISO_URB_SIZE(UsbIsoUrbMaxPackets), "room for every packet");

// The caller's completion routine of an asynchronous transfer: the transfer's final status,
// the bytes moved, the caller's context and the 1 ms frames the transfer spanned. Called once
// per successful submission, after the URB has been freed; never after a failed submission.
typedef VOID (*TransferCallback)(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames);

// One asynchronous transfer, from submission until its completion routine has run.
struct UsbRequestContext {
    PURB Urb;
    PUSBD_PIPE_INFORMATION Pipe;
    TransferCallback Callback;
    PVOID CallbackContext;
    CUSBCL* Bus;
    PVOID Bounce;        // pool buffer sent in place of the caller's (AllocateBounce), freed at completion
    ULONG BounceLength;
};

class CUSBCL {
public:
    CUSBCL();
    // Does not wait for transfers in flight: the owner stops them first.
    virtual ~CUSBCL();

    // Called for every completed asynchronous transfer, before its URB is freed and before the
    // caller's callback. Runs at DISPATCH_LEVEL or below.
    virtual VOID TransferCompleted(NTSTATUS status, PURB urb, UsbRequestContext* context) = 0;

    // Start-up: IRP pool (0 means 10), bus interface, speed, device, configuration and
    // language descriptors. PASSIVE_LEVEL.
    NTSTATUS Initialize(PDEVICE_OBJECT lowerDevice, ULONG irpCount);

    // Bus interface.
    NTSTATUS GetBusInterface();
    NTSTATUS QueryHighSpeed();
    NTSTATUS GetCurrentFrame(PULONG frame);   // any IRQL up to DISPATCH_LEVEL

    // Configuration and interfaces (PASSIVE_LEVEL).
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(PULONG count);
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count);
    NTSTATUS SetInterfaceInfo(ULONG index, PUSBD_INTERFACE_INFORMATION info);
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate);
    // The pointer stays valid until the interface's next alternate selection.
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress);
    ULONG GetPipeInterval(PUSBD_PIPE_INFORMATION pipe);
    BOOLEAN IsEndpointUsable(const USB_ENDPOINT_DESCRIPTOR* endpoint);

    // Requests (PASSIVE_LEVEL).
    NTSTATUS SubmitUrbSync(PURB urb);
    // Sends up to UsbMaxSyncUrbs URBs before waiting for any, then waits for all of them; the
    // result is the first failure in order, else success.
    NTSTATUS SubmitUrbsSync(PURB* urbs, ULONG count);
    // Class or vendor request on the default pipe. An IN buffer is zeroed first; bytesReturned
    // (optional) receives the bytes the device actually sent (0 on failure).
    NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                            USHORT wLength, PVOID buffer, PULONG bytesReturned = NULL);
    NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS AbortPipe(PUSBD_PIPE_INFORMATION pipe);
    // Aborts several pipes at once: every abort is sent before any is awaited.
    NTSTATUS AbortPipes(PUSBD_PIPE_INFORMATION* pipes, ULONG count);
    NTSTATUS CyclePort();

    // Asynchronous submission (up to DISPATCH_LEVEL).
    UsbRequestContext* AllocateRequestContext();
    VOID FreeRequestContext(UsbRequestContext* context);
    // A zeroed isochronous URB block of UsbIsoUrbBlockSize bytes, or NULL.
    PURB AllocateUrb();
    // Isochronous blocks go back to their lookaside list, other URBs to pool.
    VOID FreeUrb(PURB urb);
    // An isochronous URB block for `packets` packets on the pipe, header, flags, start frame
    // and buffer filled in; packet i starts at i x MaximumPacketSize (never past `length`) and,
    // for a transfer without flags, is as long as the bytes left allow. A caller that cuts its
    // packets differently rewrites them. NULL when no block is left or packets exceeds a block.
    PURB BuildIsoUrb(PUSBD_PIPE_INFORMATION pipe, ULONG packets, ULONG flags, ULONG startFrame, PVOID buffer,
                     PMDL mdl, ULONG length);
    // The context's bounce buffer (tag UsbBouncePoolTag), owned by the context from here on.
    PVOID AllocateBounce(UsbRequestContext* context, ULONG length);
    VOID FreeBounce(UsbRequestContext* context);
    // Gives back what a transfer that was never sent holds: the URB, the bounce buffer, the context.
    VOID FreeUnsentTransfer(PURB urb, UsbRequestContext* context);
    // On success the outcome, also an immediate failure, arrives through TransferComplete and
    // the context's callback; on failure nothing was sent and nothing will call back.
    NTSTATUS SubmitUrbAsync(PURB urb, UsbRequestContext* context);
    // The same with another completion routine, which then owns the IRP, URB and context and
    // must give them back (PutIrp, FreeUrb, FreeRequestContext, ReleaseRequest).
    NTSTATUS SubmitUrbAsync(PURB urb, UsbRequestContext* context, PIO_COMPLETION_ROUTINE completion);
    // One asynchronous transfer of `length` bytes on the pipe: isochronous pipes get one packet
    // per MaximumPacketSize bytes (whole milliseconds on high speed), other pipes a bulk or
    // interrupt URB. A failure returns its status and never calls back.
    NTSTATUS SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, UCHAR flags,
                            TransferCallback callback, PVOID context, ULONG startFrame);
    // An isochronous IN transfer scheduled as soon as possible.
    NTSTATUS SubmitIsoIn(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, TransferCallback callback,
                         PVOID context, ULONG startFrame);
    NTSTATUS CallLowerDriver(PIRP irp);
    PIRP GetIrp();
    VOID PutIrp(PIRP irp);
    VOID AllocateIrpPool(ULONG n);
    VOID FreeIrpPool();
    VOID AcquireRequest();
    LONG ReleaseRequest();   // the count after the decrement
    VOID WaitForNoRequest(); // returns once no request is in progress
    ULONG GetTransferDuration(ULONG packets, PUSBD_PIPE_INFORMATION pipe);

    static IO_COMPLETION_ROUTINE TransferComplete;
    static IO_COMPLETION_ROUTINE SyncCompletion;

    // Fields. Interfaces, InterfaceCount and the copies are guarded by InterfaceMutex;
    // RequestCount by RequestLock; the IRP pool list by its own lock.
    BOOLEAN HighSpeed;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;   // wTotalLength bytes
    PDEVICE_OBJECT LowerDevice;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    LONG InterfaceCount;
    PUSBD_INTERFACE_INFORMATION* Interfaces;   // InterfaceCount slots, each a copy or empty
    KMUTEX InterfaceMutex;
    PUSB_STRING_DESCRIPTOR LanguageIds;        // string descriptor 0, or NULL without languages
    USB_BUS_INTERFACE_USBDI_V1 BusInterface;
    KSPIN_LOCK RequestLock;
    LONG RequestCount;
    KEVENT OneRequestEvent;
    KEVENT NoRequestEvent;
    NPAGED_LOOKASIDE_LIST ContextLookaside;
    NPAGED_LOOKASIDE_LIST UrbLookaside;
    struct {
        KSPIN_LOCK Lock;
        LIST_ENTRY List;   // free IRPs, linked through Tail.Overlay.ListEntry
    } IrpPool;

private:
    NTSTATUS QueryBusInterface(PUSB_BUS_INTERFACE_USBDI_V1 target);
    NTSTATUS ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, PVOID buffer,
                            ULONG length, PULONG returned);
    NTSTATUS ReadConfigurationDescriptor();
    NTSTATUS ReadLanguageIds();
    NTSTATUS PipeRequests(PUSBD_PIPE_INFORMATION* pipes, ULONG count, USHORT function);
    VOID FreeInterfaces();   // caller holds InterfaceMutex
    ULONG CompactIsoIn(PURB urb);

    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;
};
