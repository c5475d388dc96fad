// "uac2-dac", the default device: the maker's two-channel UAC 2.0 DAC with a line input.
#include <UsbAudioClass.h>

#include "BuiltInAudioDevices.h"
#include "StreamLayout.h"
#include "UacDescriptorWriter.h"

namespace sim::usb::audio {

// The Capture option takes effect in three places that have to agree: the interface count of the
// association, the line-input terminals and the capture streaming interface.
AudioDeviceDefinition Uac2Dac::Define(const Options& options) {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0200,
                 .bDeviceClass = 0xEF,  // interface association
                 .bDeviceSubClass = 0x02,
                 .bDeviceProtocol = 0x01,
                 .idVendor = kMakerVendorId,
                 .idProduct = kProductId,
                 .iManufacturer = 1,
                 .iProduct = 2,
                 .iSerialNumber = 3});
    b.SetConfiguration(1, 0x80, 250);
    b.SetString(1, u"Aurvik");
    b.SetString(2, u"Tessivo DAC");
    b.SetString(3, u"TSV2-000001");
    // The association covers a run of consecutive interfaces beginning with the control interface:
    // control, render and, with capture, a third one. A wrong count would leave a streaming
    // interface outside the audio function.
    b.AddInterfaceAssociation(kControlInterface, options.Capture ? 3 : 2, UAC_CLASS_AUDIO, 0,
                              UAC_FUNCTION_PROTOCOL_AF_VERSION_02_00);

    UacDescriptorWriter w(b, UacVersion::Uac2);
    w.BeginControl(kControlInterface);
    // UAC 2.0 uses two bits per control, 01 for read-only and 11 for read and write. 0x07 is
    // binary 0111: 11 for the frequency, 01 for the validity.
    w.ClockSource(kClock, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);  // SAM_FREQ rw, CLOCK_VALID r
    w.InputTerminal(kRenderTerminal, UAC_TT_USB_STREAMING, kClock, 2, 0x3);
    w.FeatureUnit(kFeatureUnit, kRenderTerminal, {0x03, 0x0C, 0x0C});  // master mute, volume per channel
    w.OutputTerminal(kSpeakerTerminal, UAC_TT_SPEAKER, kFeatureUnit, kClock, 0x0004);  // connector r
    // The line input and its USB terminal name the same clock as playback, so a rate change
    // affects both directions.
    if (options.Capture) {
        w.InputTerminal(kLineInTerminal, UAC_TT_LINE_CONNECTOR, kClock, 2, 0x3, 0x0004);
        w.OutputTerminal(kCaptureTerminal, UAC_TT_USB_STREAMING, kLineInTerminal, kClock);
    }
    w.EndControl();

    const std::vector<SampleFormat> formats = {{2, 16}, {3, 24}, {4, 32}};
    // The widest case is 768 kHz stereo at 4 bytes: 96 frames x 8 bytes = 768 bytes per
    // microframe. The asynchronous device keeps its own pace, so the feedback endpoint tells the
    // host how much to send.
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .TerminalLink = kRenderTerminal,
                             .Formats = formats,
                             .MaxRate = 768000,
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS,
                             .FeedbackEndpoint = kFeedbackEndpoint});
    if (options.Capture) {
        WriteStreamInterface(w, {.Number = kCaptureInterface,
                                 .TerminalLink = kCaptureTerminal,
                                 .Formats = formats,
                                 .MaxRate = 768000,
                                 .DataEndpoint = kCaptureEndpoint,
                                 .DataAttributes = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS});
    }

    AudioDeviceDefinition d;
    d.Descriptors = b.Build();
    d.Speed = UsbSpeed::High;
    // The key is the entity id from the ClockSource descriptor, so the starting rate belongs to
    // the clock that the host addresses.
    d.Behaviour.InitialClockRates[kClock] = 48000;
    return d;
}

}  // namespace sim::usb::audio
