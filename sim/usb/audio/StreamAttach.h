// Gives a simulated audio device its streaming behaviour in one call: one device clock (with
// the chosen error from nominal) behind an OUT sink on the render data endpoint, a feedback
// source on the render stream's feedback or synch endpoint, and an IN source on the capture
// data endpoint. Each part follows the interface's current alternate setting and clock rate.
//
//   auto model = CreateAudioDevice("uac2-dac");
//   StreamingParts parts = AttachStreaming(*model, {.PpmError = 300});
//   ... run the driver ... parts.Render->GetStats().Underruns
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "AudioDeviceModel.h"
#include "FeedbackSource.h"
#include "StreamClock.h"
#include "StreamFormat.h"
#include "StreamSink.h"
#include "StreamSource.h"

namespace sim::usb::audio {

struct StreamingOptions {
    double PpmError = 0.0;
    StreamSink::Options Sink = {};
    // Length-prefixed OUT packets; by default for the devices known to need them (1686:00DD).
    std::optional<bool> LengthPrefix = std::nullopt;
    FeedbackSource::Encoding FeedbackFormat = FeedbackSource::Encoding::BySpeed;
};

struct StreamingParts {
    std::shared_ptr<StreamClock> Clock;
    std::shared_ptr<StreamSink> Render;          // nullptr without a render interface
    std::shared_ptr<FeedbackSource> Feedback;    // nullptr without a feedback or synch endpoint
    std::shared_ptr<StreamSource> Capture;       // nullptr without a capture interface
    uint8_t RenderInterface = 0;
    uint8_t RenderEndpoint = 0;
    uint8_t FeedbackEndpoint = 0;
    uint8_t CaptureInterface = 0;
    uint8_t CaptureEndpoint = 0;
};

// The format an AudioStreaming interface of the model carries now (nothing on alternate 0).
StreamFormat CurrentStreamFormat(const AudioDeviceModel& model, uint8_t interfaceNumber);

// Attaches to the first render and the first capture interface of the model. The model must
// outlive every use of the parts through the bus (it owns them once attached).
StreamingParts AttachStreaming(AudioDeviceModel& model, const StreamingOptions& options = {});

}  // namespace sim::usb::audio
