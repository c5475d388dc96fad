// The kernel side of the end-to-end tests: one simulated USB audio device under the kernel
// driver, started the way the PnP manager starts it.
#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>

#include <cstdio>
#include <memory>

#include "DeviceDescription.h"
#include "WaveDevice.h"
#include "adapter/DriverEntry.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"
#include "usb/UsbAudio.h"

namespace e2ewave {
namespace {

// Brings one simulated USB audio device up under the driver and takes it down again, keeping what
// lives in between in a single static record. Start builds the model and its host controller,
// registers the device node, then runs the driver's entry, AddDevice and the start request.
// StopDevice undoes these steps in reverse and empties the record, so that another start can
// follow. RenderedBytes reads the sink of the started device, while DescribedPins builds a model
// and controller of its own and needs no started device.
struct Machine {
    std::shared_ptr<sim::usb::audio::AudioDeviceModel> Model;
    std::unique_ptr<sim::usb::UsbHostController> Hc;
    PDRIVER_OBJECT Driver = NULL;
    // True once AddDevice has succeeded, so StopDevice sends a remove request even when the start
    // request failed afterwards.
    bool Added = false;
    sim::usb::audio::StreamingParts Parts;
};

Machine& State() {
    static Machine machine;
    return machine;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // This status stops the I/O manager from completing the IRP any further, so Pnp still owns it,
    // can read its status and frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A PnP request to the top of the device's stack, as the PnP manager sends it.
NTSTATUS Pnp(UCHAR minor) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(State().Hc->Pdo());
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request starts as STATUS_NOT_SUPPORTED, so one that no driver handles does not come
    // back as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // The event lives in this stack frame and the IRP is freed below, so nothing may return before
    // the completion routine has run. It is registered for success, error and cancel alike.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

std::string Failed(const char* what, NTSTATUS status) {
    char text[96];
    snprintf(text, sizeof(text), "%s: 0x%08x", what, (unsigned)status);
    return text;
}

}  // namespace

namespace {
std::string Start(const std::string& device, bool streaming) {
    Machine& m = State();
    // The controller marks a device as started. It is set before the driver's entry runs, so after
    // a failure further down StopDevice has to run before the next start.
    if (m.Hc) return "a device is started already";
    auto definition = sim::usb::audio::FindAudioDeviceDefinition(device);
    if (!definition) return "no built-in device " + device;
    m.Model = definition->Create();
    if (streaming) m.Parts = sim::usb::audio::AttachStreaming(*m.Model);
    m.Hc = std::make_unique<sim::usb::UsbHostController>(m.Model);

    sim::io::DeviceNodeInfo info;
    info.InstanceId = L"USB\\VID_1209&PID_7E51\\SN0001";
    info.HardwareIds = {L"USB\\VID_1209&PID_7E51"};
    info.Service = L"Aurvik_Tessivo";
    info.Enumerator = L"USB";
    sim::io::RegisterDeviceNode(m.Hc->Pdo(), info);

    m.Driver = sim::io::CreateDriverObject(L"\\Driver\\Aurvik_Tessivo");
    UNICODE_STRING path = RTL_CONSTANT_STRING(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Aurvik_Tessivo");
    NTSTATUS status = DriverEntry(m.Driver, &path);
    if (!NT_SUCCESS(status)) return Failed("DriverEntry", status);
    status = m.Driver->DriverExtension->AddDevice(m.Driver, m.Hc->Pdo());
    if (!NT_SUCCESS(status)) return Failed("AddDevice", status);
    m.Added = true;
    status = Pnp(IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) return Failed("IRP_MN_START_DEVICE", status);
    return "";
}
}  // namespace

std::string StartDevice(const std::string& device) { return Start(device, false); }
std::string StartStreamingDevice(const std::string& device) { return Start(device, true); }

std::vector<uint8_t> RenderedBytes() {
    Machine& m = State();
    // A device started without streaming has no sink, and the result is then empty.
    return m.Parts.Render ? m.Parts.Render->Bytes() : std::vector<uint8_t>();
}

void StopDevice() {
    Machine& m = State();
    // The remove request comes first because Pnp finds the stack through the controller and the
    // driver must still be loaded to handle it.
    if (m.Added) Pnp(IRP_MN_REMOVE_DEVICE);
    m.Added = false;
    if (m.Driver != NULL) {
        if (m.Driver->DriverUnload != NULL) m.Driver->DriverUnload(m.Driver);
        sim::io::DeleteDriverObject(m.Driver);
        m.Driver = NULL;
    }
    // The node is looked up by the controller's device object, so it goes before the controller
    // does.
    if (m.Hc) sim::io::UnregisterDeviceNode(m.Hc->Pdo());
    m.Hc.reset();
    m.Parts = sim::usb::audio::StreamingParts();
    m.Model.reset();
}

std::wstring FilterLink() {
    auto interfaces = sim::io::ListInterfaces(&KSCATEGORY_AUDIO, true);
    if (interfaces.size() != 1 || interfaces[0].ReferenceString != L"Wave") return L"";
    return interfaces[0].SymbolicLink;
}

std::vector<PinView> DescribedPins(const std::string& device) {
    std::vector<PinView> pins;
    auto model = sim::usb::audio::CreateAudioDevice(device);
    if (model == nullptr) return pins;
    sim::usb::UsbHostController hc(model);
    CUSBAudioCL audio;
    if (!NT_SUCCESS(audio.Init(hc.Pdo(), 13)) || !NT_SUCCESS(audio.SelectConfiguration())) return pins;
    const tessivo_sim::DeviceDescription description = tessivo_sim::DescribeDevice(audio);
    if (!description.Filter) return pins;
    for (const auto& p : description.Filter->Pins) {
        PinView view{p.DataFlow, p.Communication, p.Category, {}};
        for (const auto& r : p.Ranges) {
            bool raw = false;
            // One matching mode is enough; a range that lists no modes counts as not raw.
            for (const auto& mode : r.SignalProcessingModes) raw = raw || mode == "raw";
            view.Ranges.push_back(
                RangeText(r.Audio, r.SubFormat, r.MaxChannels, r.MinBits, r.MaxBits, r.MinRate, r.MaxRate, raw));
        }
        pins.push_back(view);
    }
    return pins;
}

uint64_t PoolBlocks(const char* tag) {
    return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag));
}

}  // namespace e2ewave
