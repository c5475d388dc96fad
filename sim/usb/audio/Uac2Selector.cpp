// "uac2-selector": a render-only UAC 2.0 DAC with one oscillator per rate family behind a clock
// selector.
#include <UsbAudioClass.h>

#include "BuiltInAudioDevices.h"
#include "StreamLayout.h"
#include "UacDescriptorWriter.h"

namespace sim::usb::audio {

// Both clock sources feed one selector, and the terminals refer to the selector instead of a
// source. Switching rate family therefore changes no terminal or streaming descriptor.
AudioDeviceDefinition Uac2Selector::Define() {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0200,
                 .bDeviceClass = 0xEF,
                 .bDeviceSubClass = 0x02,
                 .bDeviceProtocol = 0x01,
                 .idVendor = kMakerVendorId,
                 .idProduct = kProductId,
                 .iManufacturer = 1,
                 .iProduct = 2});
    b.SetConfiguration(1, 0x80, 250);
    b.SetString(1, u"Aurvik");
    b.SetString(2, u"Tessivo DAC (dual clock)");
    // First interface 0 and count 2 must match the control interface opened below with number 0
    // and the single render interface.
    b.AddInterfaceAssociation(0, 2, UAC_CLASS_AUDIO, 0, UAC_FUNCTION_PROTOCOL_AF_VERSION_02_00);

    UacDescriptorWriter w(b, UacVersion::Uac2);
    w.BeginControl(0);
    w.ClockSource(kClock44, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    w.ClockSource(kClock48, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    // The input order is part of the contract: a UAC 2.0 host selects by pin number counted from
    // 1, so pin 1 is the 44.1 kHz family and pin 2 the 48 kHz family.
    w.ClockSelector(kSelector, {kClock44, kClock48}, 0x03);  // selector host-programmable
    w.InputTerminal(kRenderTerminal, UAC_TT_USB_STREAMING, kSelector, 2, 0x3);
    w.FeatureUnit(kFeatureUnit, kRenderTerminal, {0x03, 0x0C, 0x0C});
    w.OutputTerminal(kSpeakerTerminal, UAC_TT_HEADPHONES, kFeatureUnit, kSelector, 0x0004);
    w.EndControl();

    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .TerminalLink = kRenderTerminal,
                             .Formats = {{3, 24}, {4, 32}},
                             .MaxRate = 768000,
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS,
                             .FeedbackEndpoint = kFeedbackEndpoint});

    AudioDeviceDefinition d;
    d.Descriptors = b.Build();
    d.Speed = UsbSpeed::High;
    // Ranges are keyed by source, not by selector. Each family doubles four times, 44100 x 16 =
    // 705600 and 48000 x 16 = 768000, which is the stream's MaxRate. Going from 88200 to 96000
    // needs a selector change as well as a rate.
    d.Behaviour.ClockRangesById[kClock44] = DiscreteRanges({44100, 88200, 176400, 352800, 705600});
    d.Behaviour.ClockRangesById[kClock48] = DiscreteRanges({48000, 96000, 192000, 384000, 768000});
    return d;
}

}  // namespace sim::usb::audio
