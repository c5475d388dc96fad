// "uac1-fs": a UAC 1.0 full-speed headset-style device with discrete rates.
#include <UsbAudioClass.h>

#include "BuiltInAudioDevices.h"
#include "StreamLayout.h"
#include "UacDescriptorWriter.h"

namespace sim::usb::audio {

// Two separate paths are described: USB stream to feature unit to speaker, and microphone straight
// to USB stream. The microphone path has no feature unit, so mute and volume exist for playback
// only.
AudioDeviceDefinition Uac1FullSpeed::Define() {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0110,
                 .idVendor = kMakerVendorId,
                 .idProduct = kProductId,
                 .iManufacturer = 1,
                 .iProduct = 2});
    b.SetConfiguration(1, 0x80, 50);
    b.SetString(1, u"Aurvik");
    b.SetString(2, u"Tessivo Compact");

    UacDescriptorWriter w(b, UacVersion::Uac1);
    // The interface list ends up in the UAC 1.0 header, so a streaming interface added below must
    // be listed here too. The category argument is ignored for this version.
    w.BeginControl(kControlInterface, UAC_CLASS_AUDIO, 0, {kRenderInterface, kCaptureInterface});
    // Clock id 0 is a filler: UAC 1.0 has no clock entities and the writer drops the argument.
    w.InputTerminal(kRenderTerminal, UAC_TT_USB_STREAMING, 0, 2, 0x3);
    w.FeatureUnit(kFeatureUnit, kRenderTerminal, {0x01, 0x02, 0x02});  // bit 0 mute, bit 1 volume
    w.OutputTerminal(kSpeakerTerminal, UAC_TT_SPEAKER, kFeatureUnit, 0);
    w.InputTerminal(kMicrophoneTerminal, UAC_TT_MICROPHONE, 0, 2, 0x3);
    w.OutputTerminal(kCaptureTerminal, UAC_TT_USB_STREAMING, kMicrophoneTerminal, 0);
    w.EndControl();

    // The largest stream is 96 kHz stereo in 3-byte samples: 96 frames x 6 bytes = 576 bytes per 1
    // ms frame, below the full-speed isochronous limit of 1023. An adaptive endpoint follows the
    // host's data rate, so no feedback endpoint is given.
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .TerminalLink = kRenderTerminal,
                             .Formats = {{2, 16}, {3, 24}},
                             .FormatTag = UAC1_FORMAT_PCM,
                             .Rates = {44100, 48000, 96000},
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE,
                             .EndpointGeneralAttributes = UAC1_EP_ATTR_SAMPLING_FREQ,
                             .HighSpeed = false});
    WriteStreamInterface(w, {.Number = kCaptureInterface,
                             .TerminalLink = kCaptureTerminal,
                             .Formats = {{2, 16}},
                             .FormatTag = UAC1_FORMAT_PCM,
                             .Rates = {44100, 48000},
                             .DataEndpoint = kCaptureEndpoint,
                             .DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS,
                             .EndpointGeneralAttributes = UAC1_EP_ATTR_SAMPLING_FREQ,
                             .HighSpeed = false});

    // Volume values count 1/256 dB, so -15360 is -60 dB, 1536 is +6 dB and a step of 256 is 1 dB.
    AudioDeviceDefinition d;
    d.Descriptors = b.Build();
    d.Speed = UsbSpeed::Full;
    // UAC 1.0 volume: -60 dB .. +6 dB in 1 dB steps.
    d.Behaviour.VolumeRanges = {{-15360, 1536, 256}};
    return d;
}

}  // namespace sim::usb::audio
