// The USB audio class layer on top of the simulated host controller with one simulated audio
// device, and small descriptor sets built for one test each (the shared fixture, by the name
// these tests know it).
#pragma once

#include "UsbAudioTestFixture.h"

namespace uactest {

using namespace usbaudiotest;

using AudioFixture = UsbAudioTestFixture;

// The default render path and a capture path beside it: IT 6 (microphone) -> OT 7 (USB
// streaming), on clock 5 for UAC 2.0.
inline void DuplexControl(UacDescriptorWriter& w) {
    DefaultControl(w);
    const bool uac2 = w.Version() == UacVersion::Uac2;
    w.InputTerminal(6, UAC_TT_MICROPHONE, uac2 ? 5 : 0, 2, 0x3);
    w.OutputTerminal(7, UAC_TT_USB_STREAMING, 6, uac2 ? 5 : 0);
}

// RenderLayout's alternates on data endpoint `endpoint` without a feedback endpoint: a capture
// interface for an IN address, another render interface for an OUT one.
inline sim::usb::audio::StreamLayout PlainLayout(UacVersion version, uint8_t number, uint8_t link, uint8_t endpoint) {
    sim::usb::audio::StreamLayout l = RenderLayout(version, number, link);
    l.DataEndpoint = endpoint;
    l.FeedbackEndpoint = 0;
    return l;
}

}  // namespace uactest
