// libFuzzer target: arbitrary bytes become a simulated USB device (the first 18 bytes its device
// descriptor, the rest its configuration block, however broken), and the kernel driver's own
// device start runs on it: CUSBAudioCL::Init, SelectConfiguration, then every query describe
// makes of the entities and streaming records. Any crash, sanitizer report, hang or pool block
// of the driver left behind after the object is gone is a finding.
#include <wdm.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DescriptionOutput.h"
#include "DeviceDescription.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Trace.h"
#include "sim/usb/DescriptorSet.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "usb/UsbAudio.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing the start does may depend on real time passing.
    sim::MachineClock::Instance().SetStepped();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A configuration block is at most 65535 bytes; longer inputs say nothing new.
    if (size > sim::usb::kMaxRawDescriptorBytes) return 0;
    sim::usb::audio::RawDeviceOptions options;
    options.Lenient = true;
    options.Rates = {44100, 48000, 96000, 192000, 768000};
    sim::usb::audio::RawDeviceResult device =
        sim::usb::audio::CreateAudioDeviceFromBytes(std::vector<uint8_t>(data, data + size), options);
    if (!device.Model) return 0;

    const uint64_t before = sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag);
    {
        sim::usb::UsbHostController::Options bus;
        bus.CompletionThreads = 1;
        bus.SynchronousCompletion = true;
        sim::usb::UsbHostController hc(device.Model, bus);
        auto audio = std::make_unique<CUSBAudioCL>();
        if (NT_SUCCESS(audio->Init(hc.Pdo(), 13)) && NT_SUCCESS(audio->SelectConfiguration())) {
            const tessivo_sim::DeviceDescription d = tessivo_sim::DescribeDevice(*audio);
            (void)tessivo_sim::FormatDescriptionText(d);
            (void)tessivo_sim::FormatDescriptionJson(d);
            audio->SetVendorMode(0);
        }
        audio.reset();
    }
    // Every pool block of the driver belongs to the object: none may outlive it.
    if (sim::PoolAccounting::Instance().OutstandingCount(UsbPoolTag) != before) std::abort();
    sim::TraceSink::Instance().Clear();
    return 0;
}
