// Small render devices built for the transfer tests: one render interface whose speed, data
// endpoint interval, feedback endpoint and identity a test chooses.
#pragma once

#include <UsbAudioClass.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/usb/DescriptorBuilder.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamLayout.h"
#include "sim/usb/audio/UacDescriptorWriter.h"

namespace xfertest {

// A test fills in a spec, and MakeRenderDevice turns it into descriptors on one builder, in the
// order device, control interface, streaming interface, and then into a device model. The defaults
// give a high-speed UAC 2.0 device without a feedback endpoint, so a test sets just the fields it
// is about. The speed goes to bcdUSB, to the stream layout and to the model's options, which keeps
// the three in agreement.
struct RenderDeviceSpec {
    sim::usb::audio::UacVersion Version = sim::usb::audio::UacVersion::Uac2;
    sim::usb::UsbSpeed Speed = sim::usb::UsbSpeed::High;
    uint16_t VendorId = 0x1209;
    uint16_t ProductId = 0x7F10;
    uint8_t InterfaceClass = UAC_CLASS_AUDIO;
    uint8_t Interval = 1;             // bInterval of the render data endpoint
    bool Feedback = false;            // an explicit feedback (UAC 2.0) or synch (UAC 1.0) endpoint
    uint8_t FeedbackInterval = 4;
    uint8_t FeedbackRefresh = 5;
};

inline std::shared_ptr<sim::usb::audio::AudioDeviceModel> MakeRenderDevice(const RenderDeviceSpec& spec) {
    using namespace sim::usb::audio;
    const bool uac2 = spec.Version == UacVersion::Uac2;
    sim::usb::DescriptorBuilder b;
    b.SetDevice({.bcdUSB = static_cast<uint16_t>(spec.Speed == sim::usb::UsbSpeed::High ? 0x0200 : 0x0110),
                 .idVendor = spec.VendorId,
                 .idProduct = spec.ProductId});
    UacDescriptorWriter w(b, spec.Version);
    w.BeginControl(0, spec.InterfaceClass, 0x0A, {1});
    if (uac2) w.ClockSource(5, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    // Clock 5 exists only for UAC 2.0, so the terminals refer to it there and pass 0 otherwise.
    // The ID 1 given here is the one TerminalLink names below.
    w.InputTerminal(1, UAC_TT_USB_STREAMING, uac2 ? 5 : 0, 2, 0x3);
    w.OutputTerminal(3, UAC_TT_SPEAKER, 1, uac2 ? 5 : 0);
    w.EndControl();

    StreamLayout l;
    l.Number = 1;
    l.InterfaceClass = spec.InterfaceClass;
    l.TerminalLink = 1;
    l.Formats = {{2, 16}};
    l.Rates = {44100, 48000};
    l.MaxRate = 192000;
    l.DataEndpoint = 0x01;
    l.DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | (spec.Feedback ? UAC_EP_SYNC_ASYNCHRONOUS : UAC_EP_SYNC_ADAPTIVE);
    l.Interval = spec.Interval;
    l.EndpointGeneralAttributes = uac2 ? 0 : 0x01;
    // 0x81 is endpoint 1 in the IN direction, beside data endpoint 0x01 (OUT). The same flag picks
    // the asynchronous sync type above, so the two cannot disagree.
    l.FeedbackEndpoint = spec.Feedback ? 0x81 : 0;
    l.FeedbackInterval = spec.FeedbackInterval;
    l.FeedbackRefresh = spec.FeedbackRefresh;
    l.HighSpeed = spec.Speed == sim::usb::UsbSpeed::High;
    WriteStreamInterface(w, l);

    RawDeviceOptions options;
    options.Speed = spec.Speed;
    return CreateAudioDeviceFromDescriptors(b.Build(), options);
}

}  // namespace xfertest
