// The simulated host controller on its own, with one device, driven the way a driver drives it
// but without any driver code: IRPs built with IoBuildDeviceIoControlRequest (waited on) or
// IoAllocateIrp (with a completion routine), sent to the PDO with IoCallDriver. The machine clock is stepped, so bus time moves only when a test
// says so.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "sim/kernel/Clock.h"
#include "sim/kernel/Thread.h"
#include "sim/usb/GenericIsoDevice.h"
#include "sim/usb/UsbHostController.h"

namespace sim::usb::test {

// Zeroed, pointer-aligned memory for one URB; never smaller than the URB union, so access
// through PURB stays inside it, while the header's Length says what the request really is.
class UrbBlock {
public:
    // Rounds up to whole 8-byte words, so 100 bytes would take 13 words, or 104 bytes. The
    // uint64_t storage gives the alignment that the pointers inside a URB need. The size must fit
    // the USHORT Length field.
    explicit UrbBlock(size_t bytes) : words_((std::max(bytes, sizeof(URB)) + 7) / 8, 0), bytes_(bytes) {
        Get()->UrbHeader.Length = static_cast<USHORT>(bytes);
    }
    PURB Get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return Get(); }
    size_t Size() const { return bytes_; }

private:
    std::vector<uint64_t> words_;
    size_t bytes_;
};

// One request sent with a completion routine, as the driver's asynchronous path sends it.
struct Submission {
    // Owned by the test until Release frees it; the completion routine keeps the I/O manager from
    // finishing with it.
    PIRP Irp = nullptr;
    NTSTATUS CallStatus = 0;         // what IoCallDriver returned
    // Set last by the completion routine, so a reader that sees true can read the plain fields as
    // well.
    std::atomic<bool> Done{false};
    NTSTATUS Status = 0;
    KIRQL Irql = 0;
    uint32_t Thread = 0;
    uint64_t Order = 0;              // global completion order
    // True when the routine ran before IoCallDriver returned, on whichever thread; compare Thread
    // as well to tell the two apart.
    bool CompletedInsideCall = false;
    // Atomic because the completion may read it on another thread while SubmitAsync clears it.
    std::atomic<bool> InCall{false};
    std::function<void()> Hook;      // runs inside the completion routine
};

class HostControllerFixture : public ::testing::Test {
protected:
    // Each test starts with a reset clock that stands still until AdvanceFrames or
    // AdvanceMicroframes moves it.
    void SetUp() override {
        MachineClock::Instance().ResetForTest();
        MachineClock::Instance().SetStepped();
    }
    void TearDown() override {
        // The controller goes first, so the clock is not reset while a bus still runs on it.
        bus_.reset();
        MachineClock::Instance().ResetForTest();
    }

    // Builds the model, puts it on a new bus and returns it for scripting. A second call in one
    // test replaces the bus, but pipes_ and configHandle_ keep the old values until Configure runs
    // again.
    template <class Model = GenericIsoDevice>
    std::shared_ptr<Model> Attach(typename Model::Options modelOptions = {}, UsbHostController::Options options = {}) {
        auto model = std::make_shared<Model>(modelOptions);
        bus_ = std::make_unique<UsbHostController>(model, options);
        return model;
    }
    void AttachModel(std::shared_ptr<DeviceModel> model, UsbHostController::Options options = {}) {
        bus_ = std::make_unique<UsbHostController>(std::move(model), options);
    }

    // Needs an earlier Attach or AttachModel, as does Pdo; there is no bus before that.
    UsbHostController& Bus() { return *bus_; }
    PDEVICE_OBJECT Pdo() { return bus_->Pdo(); }

    // Moves bus time forward by whole frames and lets every completion due by then arrive.
    void AdvanceFrames(uint64_t frames) { AdvanceMicroframes(frames * 8); }
    // A frame is 8 microframes, so AdvanceFrames(2) moves 16. The wait after the step lets a test
    // check results at once. A failed assertion here leaves this helper, not the calling test.
    void AdvanceMicroframes(uint64_t microframes) {
        MachineClock::Instance().Advance(microframes * FrameCounter::kMicroframe100ns);
        ASSERT_TRUE(bus_->WaitForIdle());
    }

    // Sends a request and waits for it. The event and status block can live on the stack because
    // the function does not return while the request is pending. The I/O manager frees an IRP
    // built this way when it completes, so there is no IoFreeIrp.
    NTSTATUS Ioctl(ULONG code, PVOID argument1) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, Pdo(), nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Internal USB requests take their argument here rather than in a buffer: the URB for a
        // submission, null for a port cycle.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
        NTSTATUS status = IoCallDriver(Pdo(), irp);
        // A status other than pending is already final; after a wait the final one is in the
        // status block.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }
    NTSTATUS SubmitSync(PURB urb) { return Ioctl(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

    std::unique_ptr<Submission> SubmitAsync(PURB urb, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
                                            std::function<void()> hook = {}) {
        auto s = std::make_unique<Submission>();
        s->Hook = std::move(hook);
        // One stack location per device in the stack is enough, because the completion routine is
        // stored in the location of the driver being called.
        s->Irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = urb;
        // The three TRUE values ask for the routine on success, error and cancel, so Done gets set
        // whichever way the request ends.
        IoSetCompletionRoutine(s->Irp, &HostControllerFixture::OnComplete, s.get(), TRUE, TRUE, TRUE);
        // Must be set before the call, since the completion can run inside it.
        s->InCall = true;
        s->CallStatus = IoCallDriver(Pdo(), s->Irp);
        s->InCall = false;
        return s;
    }
    // Does not wait: let the bus go idle first. If the request is still in flight the assertion
    // leaves it untouched, since its IRP and context are in use.
    void Release(std::unique_ptr<Submission>& s) {
        ASSERT_TRUE(s->Done.load());
        IoFreeIrp(s->Irp);
        s.reset();
    }

    // --- URB builders ---
    NTSTATUS GetDescriptor(uint8_t type, uint8_t index, uint16_t language, std::vector<uint8_t>& buffer,
                           ULONG* returned) {
        UrbBlock urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        auto& r = urb->UrbControlDescriptorRequest;
        r.TransferBuffer = buffer.data();
        // The buffer size is the length asked for; the controller overwrites this field with the
        // length transferred, which the caller gets back.
        r.TransferBufferLength = static_cast<ULONG>(buffer.size());
        r.DescriptorType = type;
        r.Index = index;
        r.LanguageId = language;
        NTSTATUS status = SubmitSync(urb.Get());
        *returned = r.TransferBufferLength;
        lastUsbd_ = urb->UrbHeader.Status;
        return status;
    }
    NTSTATUS VendorOrClass(USHORT function, bool in, uint8_t request, uint16_t value, uint16_t index,
                           std::vector<uint8_t>& buffer, ULONG* returned) {
        UrbBlock urb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        urb->UrbHeader.Function = function;
        auto& r = urb->UrbControlVendorClassRequest;
        // The flag decides the direction bit of the setup packet: a class request to an interface
        // has type 0xA1 with it and 0x21 without.
        r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
        // An empty buffer gives a null pointer and length 0, a request with no data stage.
        r.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
        r.TransferBufferLength = static_cast<ULONG>(buffer.size());
        r.Request = request;
        r.Value = value;
        r.Index = index;
        NTSTATUS status = SubmitSync(urb.Get());
        *returned = r.TransferBufferLength;
        lastUsbd_ = urb->UrbHeader.Status;
        return status;
    }

    // Reads the device's configuration and selects it with every interface at alternate
    // `alternate` where that exists (else 0), the way a driver builds the request.
    NTSTATUS Configure(uint8_t alternate = 0) {
        // Two reads: the 9-byte header gives wTotalLength in bytes 2 and 3, and the second read
        // asks for exactly that many.
        std::vector<uint8_t> header(9);
        ULONG got = 0;
        NTSTATUS status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header, &got);
        if (!NT_SUCCESS(status)) return status;
        config_.assign(header[2] | (header[3] << 8), 0);
        status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config_, &got);
        if (!NT_SUCCESS(status)) return status;
        auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        // Takes interface numbers to run from 0 without gaps. The -1 arguments match whatever
        // class, subclass and protocol there is.
        for (LONG n = 0; n < cd->bNumInterfaces; ++n) {
            PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, alternate, -1, -1, -1);
            if (d == nullptr) d = USBD_ParseConfigurationDescriptorEx(cd, cd, n, 0, -1, -1, -1);
            if (d != nullptr) list.push_back({d, nullptr});
        }
        // The entry with a null descriptor ends the list for the USBD library.
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = SubmitSync(urb);
        lastUsbd_ = urb->UrbHeader.Status;
        pipes_.clear();
        if (NT_SUCCESS(status)) {
            configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
            // The library pointed each entry's Interface into the URB, so the pipes have to be
            // copied out before the URB is freed.
            for (auto& e : list)
                if (e.Interface != nullptr)
                    for (ULONG i = 0; i < e.Interface->NumberOfPipes; ++i) pipes_.push_back(e.Interface->Pipes[i]);
        }
        ExFreePool(urb);
        return status;
    }
    // Selects an alternate of one interface; the new pipes replace the interface's in pipes_.
    NTSTATUS SelectAlternate(uint8_t interfaceNumber, uint8_t alternate, ULONG pipeRoom) {
        // pipeRoom sizes the pipe array at the end of the URB. Passing fewer than the alternate
        // has tests the refusal.
        UrbBlock urb(GET_SELECT_INTERFACE_REQUEST_SIZE(pipeRoom));
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        auto& si = urb->UrbSelectInterface;
        si.ConfigurationHandle = configHandle_;
        si.Interface.Length = GET_USBD_INTERFACE_SIZE(pipeRoom);
        si.Interface.InterfaceNumber = interfaceNumber;
        si.Interface.AlternateSetting = alternate;
        NTSTATUS status = SubmitSync(urb.Get());
        lastUsbd_ = urb->UrbHeader.Status;
        if (NT_SUCCESS(status)) {
            // Copies the fixed part of the structure, which declares one pipe; the full list goes
            // into pipes_.
            lastInterface_ = si.Interface;
            for (ULONG i = 0; i < si.Interface.NumberOfPipes; ++i) {
                const USBD_PIPE_INFORMATION& p = si.Interface.Pipes[i];
                bool replaced = false;
                // Matches by endpoint address, so a repeated selection swaps the handle in place
                // instead of adding a second entry. A failed selection does not get here and
                // leaves pipes_ alone.
                for (auto& old : pipes_)
                    if (old.EndpointAddress == p.EndpointAddress) {
                        old = p;
                        replaced = true;
                    }
                if (!replaced) pipes_.push_back(p);
            }
        }
        return status;
    }
    USBD_PIPE_HANDLE PipeHandle(uint8_t endpoint) const {
        for (const auto& p : pipes_)
            if (p.EndpointAddress == endpoint) return p.PipeHandle;
        return nullptr;
    }
    // Points into pipes_, so the result is good until Configure or SelectAlternate changes the
    // list.
    const USBD_PIPE_INFORMATION* PipeInfo(uint8_t endpoint) const {
        for (const auto& p : pipes_)
            if (p.EndpointAddress == endpoint) return &p;
        return nullptr;
    }
    // The generic device configured with its streaming alternate.
    void ConfigureStreaming() {
        ASSERT_EQ(Configure(1), STATUS_SUCCESS);
        ASSERT_NE(PipeHandle(GenericIsoDevice::kIsoOut), nullptr);
    }

    // An isochronous URB with packets every `stride` bytes (Length fields left 0).
    std::unique_ptr<UrbBlock> IsoUrb(USBD_PIPE_HANDLE pipe, ULONG packets, void* buffer, ULONG length, ULONG stride,
                                     bool asap = true, ULONG startFrame = 0) {
        auto urb = std::make_unique<UrbBlock>(GET_ISO_URB_SIZE(packets));
        (*urb)->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        auto& r = (*urb)->UrbIsochronousTransfer;
        r.PipeHandle = pipe;
        // StartFrame counts only without the ASAP flag; with it the controller picks the frame.
        r.TransferFlags = asap ? USBD_START_ISO_TRANSFER_ASAP : 0;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        r.StartFrame = startFrame;
        r.NumberOfPackets = packets;
        // With a stride of 192, four packets start at 0, 192, 384 and 576.
        for (ULONG i = 0; i < packets; ++i) r.IsoPacket[i].Offset = i * stride;
        return urb;
    }
    std::unique_ptr<UrbBlock> PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
        auto urb = std::make_unique<UrbBlock>(sizeof(struct _URB_PIPE_REQUEST));
        (*urb)->UrbHeader.Function = function;
        (*urb)->UrbPipeRequest.PipeHandle = pipe;
        return urb;
    }

    // USBD status of the last request sent by a helper that records it; a plain SubmitSync leaves
    // it as it was.
    USBD_STATUS lastUsbd_ = 0;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    USBD_INTERFACE_INFORMATION lastInterface_{};
    std::vector<uint8_t> config_;
    std::vector<USBD_PIPE_INFORMATION> pipes_;

    // Shared by the whole test program and not reset between tests, so compare Order values with
    // each other, not with fixed numbers.
    static std::atomic<uint64_t> completionOrder_;

private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* s = static_cast<Submission*>(context);
        s->Status = irp->IoStatus.Status;
        s->Irql = KeGetCurrentIrql();
        s->Thread = sim::Thread::Current().Id;
        s->Order = ++completionOrder_;
        s->CompletedInsideCall = s->InCall;
        // Runs before Done is set, so a hook must not wait for its own submission or release it.
        if (s->Hook) s->Hook();
        s->Done = true;
        // Stops completion processing here, so the IRP stays readable until Release frees it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    std::unique_ptr<UsbHostController> bus_;
};

}  // namespace sim::usb::test
