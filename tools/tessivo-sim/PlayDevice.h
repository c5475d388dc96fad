// What the play roads and the soak share: the device plugged in under the driver's service (the
// driver module loaded by a PnP manager of its own), what its OUT endpoint received, the driver's
// pool left behind, and a body run in a simulated process of its own.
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

// A device plugged in under the driver's service with a PnP manager of its own, for its lifetime
// (the destructor pulls it out, if it is still in, and waits for its removal).
class PluggedDevice {
public:
    explicit PluggedDevice(std::shared_ptr<sim::usb::audio::AudioDeviceModel> model);
    ~PluggedDevice();
    PluggedDevice(const PluggedDevice&) = delete;
    PluggedDevice& operator=(const PluggedDevice&) = delete;

    // kExitOk when the driver started the device and registered its "Wave" filter, else
    // kExitDriverRefused with the reason in *error.
    int Status(std::string* error) const;
    const std::wstring& WaveLink() const;

    // Pulls the device out (surprise removal); removal follows once the last file open on it is
    // closed. Then WaitForRemoval; true when it finished in time (host time).
    void Unplug();
    bool WaitForRemoval(unsigned timeoutMs = 30000);
    // The same device plugged in again after its removal; Status tells how it started.
    void PlugBack();
    // Whether the driver module is loaded (after the last removal the manager unloads it).
    bool DriverLoaded() const;
    // System sleep (S3) and wake of the machine; the NTSTATUS of each.
    long Suspend();
    long Resume();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The pool tags of the driver, its bus layer and PortCls: a block of any left after the driver
// was unloaded is a leak.
inline constexpr const char* kDriverPoolTags[] = {"PcCr", "USBA", "BPMT", "PcLs"};
inline constexpr size_t kDriverPoolTagCount = sizeof(kDriverPoolTags) / sizeof(kDriverPoolTags[0]);
uint64_t OutstandingPoolBlocks(const char* tag);

// Runs `body` as a thread of a new simulated process named `image`, then ends the process.
// False when the process ended under the body (it killed itself, or was killed).
bool InProcess(const wchar_t* image, const std::function<void()>& body);

// Plugs `model` in, runs `body` with its "Wave" interface name, unplugs it and waits for the
// removal. kExitOk, or kExitDriverRefused with the reason in *error when the driver did not
// load, did not start the device or registered no "Wave" filter (body does not run then).
int WithPluggedDevice(const std::shared_ptr<sim::usb::audio::AudioDeviceModel>& model,
                      const std::function<void(const std::wstring& waveLink)>& body, std::string* error);

// The rate the driver reports as the device's default, kDefaultSignalRate when it names none.
uint32_t DriverDefaultRate(const std::wstring& waveLink);

}  // namespace tessivo_sim
