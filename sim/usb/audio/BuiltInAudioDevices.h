// The built-in simulated audio devices as data: descriptors, speed and behaviour, with the IDs
// and endpoint addresses tests need. AudioDeviceCatalog lists them by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AudioBehaviour.h"
#include "AudioDeviceModel.h"
#include "sim/usb/DescriptorSet.h"

namespace sim::usb::audio {

struct AudioDeviceDefinition {
    std::string Name = {};         // the catalog's name and line (empty when made directly)
    std::string Description = {};
    DescriptorSet Descriptors = {};
    UsbSpeed Speed = UsbSpeed::High;
    AudioBehaviour Behaviour = {};

    std::shared_ptr<AudioDeviceModel> Create() const {
        return std::make_shared<AudioDeviceModel>(Descriptors, Speed, Behaviour);
    }
};

// The maker's own vendor id, carried by the maker's devices below.
inline constexpr uint16_t kMakerVendorId = 0x1209;

// "uac2-dac": UAC 2.0 high-speed two-channel DAC. Render: input terminal 1 (USB streaming) ->
// feature unit 2 (master mute, volume on channels 1 and 2) -> output terminal 3 (speaker, with
// a connector control), all on clock source 5 (internal programmable, SAM_FREQ and CLOCK_VALID).
// Capture: input terminal 6 (line connector, connector control) -> output terminal 7 (USB
// streaming). Interface 1 renders through asynchronous OUT 0x01 with its explicit feedback IN
// 0x81 (16.16, every 1 ms); interface 2 captures through asynchronous IN 0x82. Alternates 1, 2, 3
// carry 16/24/32 bits in 2/3/4-byte subslots; the clock offers 44100 .. 768000 Hz in both
// families.
struct Uac2Dac {
    static constexpr uint16_t kProductId = 0x7E51;
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kRenderTerminal = 1;    // input terminal, USB streaming
    static constexpr uint8_t kFeatureUnit = 2;
    static constexpr uint8_t kSpeakerTerminal = 3;   // output terminal
    static constexpr uint8_t kClock = 5;
    static constexpr uint8_t kLineInTerminal = 6;    // input terminal
    static constexpr uint8_t kCaptureTerminal = 7;   // output terminal, USB streaming
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kFeedbackEndpoint = 0x81;
    static constexpr uint8_t kCaptureEndpoint = 0x82;

    struct Options {
        // Without capture the device is the render path alone (interfaces 0 and 1).
        bool Capture = true;
    };
    static AudioDeviceDefinition Define(const Options& options);
    static AudioDeviceDefinition Define() { return Define(Options{}); }
};

// "uac2-selector": UAC 2.0 high-speed render-only DAC whose terminals take their clock from
// clock selector 4 over clock source 8 (44.1 kHz family) and clock source 9 (48 kHz family).
// Input terminal 1 -> feature unit 2 -> output terminal 3 as on the DAC; interface 1 with
// asynchronous OUT 0x01 and feedback 0x81, alternates of 24 bits in 3 bytes and 32 in 4.
struct Uac2Selector {
    static constexpr uint16_t kProductId = 0x7E52;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kRenderTerminal = 1;
    static constexpr uint8_t kFeatureUnit = 2;
    static constexpr uint8_t kSpeakerTerminal = 3;
    static constexpr uint8_t kSelector = 4;
    static constexpr uint8_t kClock44 = 8;
    static constexpr uint8_t kClock48 = 9;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kFeedbackEndpoint = 0x81;
    static AudioDeviceDefinition Define();
};

// "uac1-fs": UAC 1.0 full-speed device. Render: input terminal 1 (USB streaming) -> feature unit
// 2 (bControlSize 1: master mute, volume on channels 1 and 2) -> output terminal 3 (speaker) on
// interface 1, adaptive OUT 0x01 without feedback, alternates 16 bits in 2 bytes and 24 in 3, the
// discrete rates 44100, 48000 and 96000, sampling frequency control. Capture: input terminal 4
// (microphone) -> output terminal 5 (USB streaming) on interface 2, asynchronous IN 0x82, 16
// bits, 44100 and 48000, sampling frequency control.
struct Uac1FullSpeed {
    static constexpr uint16_t kProductId = 0x7E53;
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kRenderTerminal = 1;
    static constexpr uint8_t kFeatureUnit = 2;
    static constexpr uint8_t kSpeakerTerminal = 3;
    static constexpr uint8_t kMicrophoneTerminal = 4;
    static constexpr uint8_t kCaptureTerminal = 5;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static AudioDeviceDefinition Define();
};

// Devices of other makers that the driver's quirk lists name. None of them takes the vendor
// mode request.
//
// "quirk-0499-1504": UAC 2.0 high speed with vendor-class (0xFF) AudioControl and
// AudioStreaming interfaces and a vendor interface 3 with bulk endpoints; render OUT 0x01 is
// asynchronous without a feedback endpoint (the capture stream paces it), capture IN 0x81 is
// implicit-feedback data. In the implicit-feedback, vendor-class and all-interfaces lists.
struct Quirk04991504 {
    static constexpr uint16_t kVendorId = 0x0499;
    static constexpr uint16_t kProductId = 0x1504;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kVendorInterface = 3;
    static constexpr uint8_t kClock = 5;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x81;
    static AudioDeviceDefinition Define();
};

// "quirk-1686-00dd": UAC 1.0 full speed with vendor-class interfaces, adaptive render OUT 0x01
// without feedback (its packets carry a length prefix), capture IN 0x82, and a vendor interface
// 3 with an interrupt IN endpoint. In the vendor-class, all-interfaces and length-prefix lists.
struct Quirk168600DD {
    static constexpr uint16_t kVendorId = 0x1686;
    static constexpr uint16_t kProductId = 0x00DD;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kVendorInterface = 3;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static AudioDeviceDefinition Define();
};

// "quirk-0644-8045": UAC 2.0 high speed, audio class, render OUT 0x01 with an explicit feedback
// endpoint 0x81 that the implicit-feedback quirk must ignore, capture IN 0x82.
struct Quirk06448045 {
    static constexpr uint16_t kVendorId = 0x0644;
    static constexpr uint16_t kProductId = 0x8045;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kClock = 5;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kFeedbackEndpoint = 0x81;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static AudioDeviceDefinition Define();
};

// "quirk-20b1-0002": UAC 2.0 high speed, audio class, render with explicit feedback and capture
// like the DAC, plus a HID interface 3 (interrupt IN 0x84) after the streaming interfaces. In
// the all-interfaces list.
struct Quirk20B10002 {
    static constexpr uint16_t kVendorId = 0x20B1;
    static constexpr uint16_t kProductId = 0x0002;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kHidInterface = 3;
    static constexpr uint8_t kClock = 5;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kFeedbackEndpoint = 0x81;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint8_t kHidEndpoint = 0x84;
    static AudioDeviceDefinition Define();
};

}  // namespace sim::usb::audio
