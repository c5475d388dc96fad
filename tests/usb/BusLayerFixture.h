// The driver's bus layer (CUSBCL) on top of the simulated host controller with one device
// attached, and the helpers the bus layer tests share: building asynchronous transfers, counting callbacks, stepping
// the machine clock.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/DeviceModel.h"
#include "sim/usb/GenericIsoDevice.h"
#include "sim/usb/UsbHostController.h"
#include "usb/UsbBus.h"

namespace usbtest {

// The abstract completion hook only counts.
class TestBus : public CUSBCL {
public:
    VOID TransferCompleted(NTSTATUS status, PURB urb, UsbRequestContext* context) override {
        Completed.fetch_add(1);
    }
    // Read under the lock, so a completion routine that released the count is past the lock.
    LONG Requests() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&RequestLock, &handle);
        const LONG count = RequestCount;
        KeReleaseInStackQueuedSpinLock(&handle);
        return count;
    }
    ULONG PooledIrps() {
        ULONG n = 0;
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&IrpPool.Lock, &handle);
        for (PLIST_ENTRY e = IrpPool.List.Flink; e != &IrpPool.List; e = e->Flink) ++n;
        KeReleaseInStackQueuedSpinLock(&handle);
        return n;
    }
    std::atomic<int> Completed{0};
};

// What a transfer's callback reported.
struct CallbackRecord {
    std::atomic<int> Calls{0};
    std::atomic<NTSTATUS> Status{0};
    std::atomic<ULONG> Bytes{0};
    std::atomic<ULONG> Frames{0};
};

inline VOID RecordCallback(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
    CallbackRecord* r = static_cast<CallbackRecord*>(context);
    r->Status = status;
    r->Bytes = bytes;
    r->Frames = frames;
    r->Calls.fetch_add(1);
}

// Sends a built URB with the recording callback. A refused submission gives the URB back
// (FreeUrb knows a lookaside block from a pool one) and never calls back.
inline NTSTATUS SubmitRecorded(CUSBCL& bus, UsbRequestContext* context, PURB urb, PUSBD_PIPE_INFORMATION pipe,
                               CallbackRecord* record) {
    context->Urb = urb;
    context->Pipe = pipe;
    context->Callback = RecordCallback;
    context->CallbackContext = record;
    const NTSTATUS status = bus.SubmitUrbAsync(urb, context);
    if (!NT_SUCCESS(status)) {
        bus.FreeUrb(urb);
        bus.FreeRequestContext(context);
    }
    return status;
}

// An isochronous transfer built the way the streaming code builds one: a URB block from the
// bus layer's lookaside list with one packet per MaximumPacketSize bytes.
inline NTSTATUS SubmitIso(CUSBCL& bus, PUSBD_PIPE_INFORMATION pipe, PUCHAR buffer, ULONG length,
                          CallbackRecord* record, BOOLEAN in) {
    UsbRequestContext* context = bus.AllocateRequestContext();
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = bus.AllocateUrb();
    if (urb == nullptr) {
        bus.FreeRequestContext(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG m = pipe->MaximumPacketSize;
    const ULONG packets = (length + m - 1) / m;
    urb->UrbHeader.Length = (USHORT)GET_ISO_URB_SIZE(packets);
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.PipeHandle = pipe->PipeHandle;
    urb->UrbIsochronousTransfer.TransferFlags =
        USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    urb->UrbIsochronousTransfer.TransferBuffer = buffer;
    urb->UrbIsochronousTransfer.TransferBufferLength = length;
    urb->UrbIsochronousTransfer.NumberOfPackets = packets;
    PUSBD_ISO_PACKET_DESCRIPTOR p = urb->UrbIsochronousTransfer.IsoPacket;
    for (ULONG i = 0; i < packets; ++i) {
        p[i].Offset = i * m;
        p[i].Length = in ? 0 : (length - i * m < m ? length - i * m : m);
    }
    return SubmitRecorded(bus, context, urb, pipe, record);
}

// A bulk or interrupt transfer from pool, as the bus layer frees non-isochronous URBs.
inline NTSTATUS SubmitInterruptIn(CUSBCL& bus, PUSBD_PIPE_INFORMATION pipe, PUCHAR buffer, ULONG length,
                                  CallbackRecord* record) {
    UsbRequestContext* context = bus.AllocateRequestContext();
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           UsbPoolTag);
    if (urb == nullptr) {
        bus.FreeRequestContext(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe->PipeHandle,
                                           buffer, NULL, length,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    return SubmitRecorded(bus, context, urb, pipe, record);
}

class BusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        UsbaAtStart = sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag);
    }

    // Whatever a test did, once the bus layer is gone nothing of its tag may be left.
    void TearDown() override {
        DestroyBus();
        Hc.reset();
        sim::PoolAccounting::Instance().ClearFailures();
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag), UsbaAtStart)
            << sim::PoolAccounting::Instance().Report();
    }

    // A device, its host controller and an uninitialised bus layer.
    void Attach(std::shared_ptr<sim::usb::DeviceModel> device,
                const sim::usb::UsbHostController::Options& options = {}) {
        Device = std::move(device);
        Hc = std::make_unique<sim::usb::UsbHostController>(Device, options);
        Bus = std::make_unique<TestBus>();
    }

    void AttachGeneric(sim::usb::UsbSpeed speed = sim::usb::UsbSpeed::Full,
                       const sim::usb::UsbHostController::Options& options = {}) {
        sim::usb::GenericIsoDevice::Options o;
        o.Speed = speed;
        Attach(std::make_shared<sim::usb::GenericIsoDevice>(o), options);
    }

    // Initialised, configured with every interface, interface 0 on alternate 1.
    void StartGeneric(sim::usb::UsbSpeed speed = sim::usb::UsbSpeed::Full,
                      const sim::usb::UsbHostController::Options& options = {}, ULONG irps = 0) {
        AttachGeneric(speed, options);
        ASSERT_EQ(Bus->Initialize(Hc->Pdo(), irps), STATUS_SUCCESS);
        ULONG count = 0;
        PUSBD_INTERFACE_LIST_ENTRY list = Bus->CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(Bus->ConfigurationRequest(list, count), STATUS_SUCCESS);
        ExFreePool(list);
        ASSERT_EQ(Bus->SelectAlternate(0, 1), STATUS_SUCCESS);
        OutPipe = Bus->FindPipe(sim::usb::GenericIsoDevice::kIsoOut);
        InPipe = Bus->FindPipe(sim::usb::GenericIsoDevice::kIsoIn);
        ASSERT_NE(OutPipe, nullptr);
        ASSERT_NE(InPipe, nullptr);
    }

    // Moves machine time on by `ms` and lets every completion due by then be delivered.
    void RunFor(unsigned ms) {
        for (unsigned i = 0; i < ms; ++i) sim::MachineClock::Instance().Advance(10000);
        ASSERT_TRUE(Hc->WaitForIdle());
    }

    // Waits until every request of the bus layer has finished (completion threads included).
    // Bounded in host time: WaitForIdle returns at once while the queue is idle, so a count of
    // tries alone could end before a completion thread that was slow to start got its turn.
    bool WaitForNoRequests() {
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (Bus->Requests() == 0) return true;
            if (std::chrono::steady_clock::now() >= giveUp) return false;
            if (Hc) Hc->WaitForIdle(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    void DestroyBus() {
        if (Bus) {
            EXPECT_TRUE(WaitForNoRequests());
            Bus.reset();
        }
    }

    std::shared_ptr<sim::usb::DeviceModel> Device;
    std::unique_ptr<sim::usb::UsbHostController> Hc;
    std::unique_ptr<TestBus> Bus;
    PUSBD_PIPE_INFORMATION OutPipe = nullptr;
    PUSBD_PIPE_INFORMATION InPipe = nullptr;
    uint64_t UsbaAtStart = 0;
};

inline uint64_t UsbaBlocks() { return sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag); }

}  // namespace usbtest
