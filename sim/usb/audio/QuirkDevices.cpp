// Devices of other makers, each carrying the vendor and product id of one of the driver's quirk
// lists. Their shapes follow what such devices really present; none takes the maker's vendor
// mode request.
#include <UsbAudioClass.h>

#include "BuiltInAudioDevices.h"
#include "StreamLayout.h"
#include "UacDescriptorWriter.h"

namespace sim::usb::audio {

namespace {

// Builds the fixed descriptor sets of four third-party devices, two with vendor-class audio
// interfaces and two with audio-class ones. Each Define() fills a DescriptorBuilder in the order
// the bytes will appear: device and configuration first, then the control interface, the streaming
// interfaces and an extra interface if the device has one. Finish() then turns the builder into a
// definition. The three UAC 2.0 devices share WriteUac2Control, so the terminal links given to
// WriteStreamInterface (1 render, 7 capture) must match the IDs written there. The UAC 1.0 device
// writes its own topology.
constexpr uint8_t kAsync = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ASYNCHRONOUS;
constexpr uint8_t kAdaptive = UAC_EP_TRANSFER_ISOCHRONOUS | UAC_EP_SYNC_ADAPTIVE;
constexpr uint8_t kVendor = UAC_CLASS_VENDOR_SPECIFIC;

// With association set, the class triple 0xEF/0x02/0x01 tells the host to look for interface
// association descriptors, so the caller must also add one. String indexes 1 and 2 are fixed here,
// and every caller has to set both strings.
DescriptorBuilder::DeviceFields HighSpeedDevice(uint16_t vid, uint16_t pid, bool association) {
    return {.bcdUSB = 0x0200,
            .bDeviceClass = static_cast<uint8_t>(association ? 0xEF : 0x00),
            .bDeviceSubClass = static_cast<uint8_t>(association ? 0x02 : 0x00),
            .bDeviceProtocol = static_cast<uint8_t>(association ? 0x01 : 0x00),
            .idVendor = vid,
            .idProduct = pid,
            .iManufacturer = 1,
            .iProduct = 2};
}

// A two-channel UAC 2.0 function on one clock: input terminal 1 (USB streaming) -> feature unit 2
// -> output terminal 3 (speaker), input terminal 6 (line) -> output terminal 7 (USB streaming).
void WriteUac2Control(UacDescriptorWriter& w, uint8_t interfaceClass, uint8_t clock, bool featureUnit) {
    w.BeginControl(0, interfaceClass, 0x08);  // I/O box
    // Controls 0x07: SAM_FREQ (bits 1..0) is 3, readable and settable; CLOCK_VALID (bits 3..2) is
    // 1, read-only.
    w.ClockSource(clock, UAC2_CLOCK_TYPE_INTERNAL_PROGRAMMABLE, 0x07);
    w.InputTerminal(1, UAC_TT_USB_STREAMING, clock, 2, 0x3);
    // Two bits per selector, master channel first: 0x03 makes mute (selector 1) settable on the
    // master, 0x0C makes volume (selector 2) settable on channels 1 and 2.
    if (featureUnit) w.FeatureUnit(2, 1, {0x03, 0x0C, 0x0C});
    // Without the feature unit the speaker takes terminal 1 directly; a source of 2 would then
    // name an entity that does not exist.
    w.OutputTerminal(3, UAC_TT_SPEAKER, featureUnit ? 2 : 1, clock);
    w.InputTerminal(6, UAC_TT_LINE_CONNECTOR, clock, 2, 0x3);
    w.OutputTerminal(7, UAC_TT_USB_STREAMING, 6, clock);
    w.EndControl();
}

// Call this last, since the descriptors are built here. Name and Description stay empty, and the
// clock ranges keep their defaults unless the caller replaces them on the result.
AudioDeviceDefinition Finish(DescriptorBuilder& b, UsbSpeed speed) {
    AudioDeviceDefinition d;
    d.Descriptors = b.Build();
    d.Speed = speed;
    d.Behaviour.VendorModeAccepted = false;
    return d;
}

// Both rate families at 1x, 2x and 4x. The top entry has to agree with the MaxRate of the stream
// interfaces that run on this clock.
const std::vector<uint32_t> kUpTo192k = {44100, 48000, 88200, 96000, 176400, 192000};

}  // namespace

AudioDeviceDefinition Quirk04991504::Define() {
    DescriptorBuilder b;
    b.SetDevice(HighSpeedDevice(kVendorId, kProductId, false));
    b.SetConfiguration(1, 0x80, 250);
    b.SetString(1, u"Vendor 0499");
    b.SetString(2, u"Audio interface 0499:1504");
    UacDescriptorWriter w(b, UacVersion::Uac2);
    WriteUac2Control(w, kVendor, kClock, false);
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .InterfaceClass = kVendor,
                             .TerminalLink = 1,
                             .Formats = {{3, 24}},
                             .MaxRate = 192000,
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = kAsync});
    // The usage bits make this endpoint both capture data and the pace for render: 0x01
    // isochronous | 0x04 asynchronous | 0x20 implicit feedback = 0x25, which
    // EndpointDescriptorInfo::Usage() reads as 2.
    WriteStreamInterface(w, {.Number = kCaptureInterface,
                             .InterfaceClass = kVendor,
                             .TerminalLink = 7,
                             .Formats = {{3, 24}},
                             .MaxRate = 192000,
                             .DataEndpoint = kCaptureEndpoint,
                             .DataAttributes = kAsync | UAC_EP_USAGE_IMPLICIT_FEEDBACK_DATA});
    // Subclass 0xFF keeps this interface out of the audio function: AudioFunction accepts class
    // 0xFF too, but only with subclass 1 or 2.
    b.AddInterface(kVendorInterface, 0, kVendor, kVendor, kVendor);
    b.AddEndpoint(0x03, 0x02, 512, 0);  // bulk OUT
    b.AddEndpoint(0x83, 0x02, 512, 0);  // bulk IN
    AudioDeviceDefinition d = Finish(b, UsbSpeed::High);
    // Six discrete rates make a full RANGE answer of 2 + 6 x 12 = 74 bytes.
    d.Behaviour.ClockRanges = DiscreteRanges(kUpTo192k);
    return d;
}

AudioDeviceDefinition Quirk168600DD::Define() {
    DescriptorBuilder b;
    b.SetDevice({.bcdUSB = 0x0110, .idVendor = kVendorId, .idProduct = kProductId, .iManufacturer = 1, .iProduct = 2});
    b.SetConfiguration(1, 0x80, 100);
    b.SetString(1, u"Vendor 1686");
    b.SetString(2, u"Recorder 1686:00DD");
    UacDescriptorWriter w(b, UacVersion::Uac1);
    // The UAC 1.0 header lists the streaming interfaces that belong to the function, so vendor
    // interface 3 is left out. Clock arguments below are 0 because UAC 1.0 has no clock entities.
    w.BeginControl(0, kVendor, 0, {kRenderInterface, kCaptureInterface});
    w.InputTerminal(1, UAC_TT_USB_STREAMING, 0, 2, 0x3);
    w.OutputTerminal(3, UAC_TT_SPEAKER, 1, 0);
    w.InputTerminal(4, UAC_TT_LINE_CONNECTOR, 0, 2, 0x3);
    w.OutputTerminal(5, UAC_TT_USB_STREAMING, 4, 0);
    w.EndControl();
    // The rates sit in the format descriptors here, and the rate is set on the endpoint. Without
    // the sampling frequency attribute the model would stall SET_CUR.
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .InterfaceClass = kVendor,
                             .TerminalLink = 1,
                             .Formats = {{2, 16}, {3, 24}},
                             .Rates = {44100, 48000},
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = kAdaptive,
                             .EndpointGeneralAttributes = UAC1_EP_ATTR_SAMPLING_FREQ,
                             .HighSpeed = false});
    WriteStreamInterface(w, {.Number = kCaptureInterface,
                             .InterfaceClass = kVendor,
                             .TerminalLink = 5,
                             .Formats = {{3, 24}},
                             .Rates = {44100, 48000},
                             .DataEndpoint = kCaptureEndpoint,
                             .DataAttributes = kAsync,
                             .EndpointGeneralAttributes = UAC1_EP_ATTR_SAMPLING_FREQ,
                             .HighSpeed = false});
    b.AddInterface(kVendorInterface, 0, kVendor, 0, 0);
    b.AddEndpoint(0x83, 0x03, 8, 1);  // interrupt IN, status
    // The bus speed must match HighSpeed = false above, as full speed counts in 1 ms frames, not
    // microframes.
    return Finish(b, UsbSpeed::Full);
}

AudioDeviceDefinition Quirk06448045::Define() {
    DescriptorBuilder b;
    b.SetDevice(HighSpeedDevice(kVendorId, kProductId, true));
    b.SetConfiguration(1, 0x80, 250);
    b.SetString(1, u"Vendor 0644");
    b.SetString(2, u"Audio interface 0644:8045");
    // Groups interfaces 0 to 2 and has to precede the first of them in the configuration.
    b.AddInterfaceAssociation(0, 3, UAC_CLASS_AUDIO, 0, UAC_FUNCTION_PROTOCOL_AF_VERSION_02_00);
    UacDescriptorWriter w(b, UacVersion::Uac2);
    WriteUac2Control(w, UAC_CLASS_AUDIO, kClock, true);
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .TerminalLink = 1,
                             .Formats = {{3, 24}, {4, 32}},
                             .MaxRate = 192000,
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = kAsync,
                             .FeedbackEndpoint = kFeedbackEndpoint});
    WriteStreamInterface(w, {.Number = kCaptureInterface,
                             .TerminalLink = 7,
                             .Formats = {{3, 24}, {4, 32}},
                             .MaxRate = 192000,
                             .DataEndpoint = kCaptureEndpoint,
                             .DataAttributes = kAsync});
    AudioDeviceDefinition d = Finish(b, UsbSpeed::High);
    d.Behaviour.ClockRanges = DiscreteRanges(kUpTo192k);
    return d;
}

AudioDeviceDefinition Quirk20B10002::Define() {
    DescriptorBuilder b;
    b.SetDevice(HighSpeedDevice(kVendorId, kProductId, true));
    b.SetConfiguration(1, 0x80, 250);
    b.SetString(1, u"Vendor 20B1");
    b.SetString(2, u"USB Audio 2.0 20B1:0002");
    b.AddInterfaceAssociation(0, 3, UAC_CLASS_AUDIO, 0, UAC_FUNCTION_PROTOCOL_AF_VERSION_02_00);
    UacDescriptorWriter w(b, UacVersion::Uac2);
    WriteUac2Control(w, UAC_CLASS_AUDIO, kClock, true);
    // Two formats share the 4-byte subslot, so only the bit resolution tells 24 from 32 bits. At
    // 768000 Hz two such channels take 96 x 8 = 768 bytes per microframe.
    WriteStreamInterface(w, {.Number = kRenderInterface,
                             .TerminalLink = 1,
                             .Formats = {{2, 16}, {4, 24}, {4, 32}},
                             .MaxRate = 768000,
                             .DataEndpoint = kRenderEndpoint,
                             .DataAttributes = kAsync,
                             .FeedbackEndpoint = kFeedbackEndpoint});
    WriteStreamInterface(w, {.Number = kCaptureInterface,
                             .TerminalLink = 7,
                             .Formats = {{4, 24}},
                             .MaxRate = 768000,
                             .DataEndpoint = kCaptureEndpoint,
                             .DataAttributes = kAsync});
    b.AddInterface(kHidInterface, 0, 0x03, 0, 0);                         // HID, no boot protocol
    // The HID descriptor belongs between its interface and endpoint. The last two bytes give the
    // report descriptor's length, little-endian: 0x0021 = 33 bytes.
    b.AddDescriptor(0x21, {0x11, 0x01, 0x00, 0x01, 0x22, 0x21, 0x00});    // HID 1.11, one report descriptor
    // High-speed intervals are exponents: 2^(4-1) = 8 microframes of 125 us.
    b.AddEndpoint(kHidEndpoint, 0x03, 64, 4);                             // interrupt IN every 1 ms
    return Finish(b, UsbSpeed::High);
}

}  // namespace sim::usb::audio
