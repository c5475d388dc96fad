// What the two play roads share: the device plugged in under the driver's service (the driver
// module loaded by a PnP manager of its own) and what its OUT endpoint received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Play.h"
#include "sim/usb/audio/StreamSink.h"

namespace sim::usb::audio {
class AudioDeviceModel;
}

namespace tessivo_sim {

// What the device's OUT endpoint received during a play, whichever road fed it.
struct Reception {
    DeviceFormat Format;                        // the OUT format while it received
    std::vector<uint8_t> Received;              // every payload byte
    bool FormatChanged = false;                 // the format changed while it received
    sim::usb::audio::StreamSink::Stats Sink;
};

// Records every payload byte the device's OUT endpoint receives, and its format, from
// construction until Detach (or destruction).
class OutRecorder {
public:
    explicit OutRecorder(sim::usb::audio::StreamSink& sink);
    ~OutRecorder();
    OutRecorder(const OutRecorder&) = delete;
    OutRecorder& operator=(const OutRecorder&) = delete;
    void Detach();
    // Detaches and hands back what was received, with the sink's counters at that moment.
    Reception Finish();

    DeviceFormat Format() const;
    bool FormatChanged() const;         // the format changed while it received
    std::vector<uint8_t> Received() const;
    // Frames received from the first non-silent one on.
    uint64_t HeardFrames() const;

private:
    sim::usb::audio::StreamSink* sink_;
    mutable std::mutex lock_;
    DeviceFormat format_;
    bool formatChanged_ = false;
    std::vector<uint8_t> received_;
};

// Writes exactly the bytes received, in the device's format, as a WAV file.
bool WriteReceivedWav(const std::string& file, const Reception& reception, std::string* error);

// Whether a frame of `channels` samples of `subslot` bytes is silent (8-bit samples are unsigned).
bool IsSilentFrame(const uint8_t* frame, uint32_t channels, uint32_t subslot);

// Plugs `model` in, runs `body` with its "Wave" interface name, unplugs it and waits for the
// removal. kExitOk, or kExitDriverRefused with the reason in *error when the driver did not
// load, did not start the device or registered no "Wave" filter (body does not run then).
int WithPluggedDevice(const std::shared_ptr<sim::usb::audio::AudioDeviceModel>& model,
                      const std::function<void(const std::wstring& waveLink)>& body, std::string* error);

// The rate the driver reports as the device's default, kDefaultSignalRate when it names none.
uint32_t DriverDefaultRate(const std::wstring& waveLink);

}  // namespace tessivo_sim
