// tessivo-sim play --asio-kernel, the low-latency road: the device plugged in with its
// streaming parts, the driver loaded by the PnP manager, and a client in a user process of its
// own that speaks the driver's private property set the way the ASIO driver does (shared
// halves mapped into the process, a switch event, a start report per filled output half). The
// client writes a known signal into the render halves; the check compares what the device's
// OUT endpoint received with what was written, converted from the ASIO sample type to the
// device's container here in the tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Describe.h"
#include "Play.h"

namespace tessivo_client {
class AsioKernelClient;
}

namespace tessivo_sim {

// The render side of the client: each half handed to it gets the next frames of the known
// signal (tessivo_client::AsioSignalSample, Int32LSB), then silence once the signal has ended;
// what was written is kept, interleaved, for the check.
class AsioSignalWriter {
public:
    AsioSignalWriter(uint32_t rate, uint32_t channels, uint32_t halfSamples, uint64_t signalFrames);
    // Fills render half `half` of every channel of the client's render pin.
    void Fill(tessivo_client::AsioKernelClient& client, uint32_t half);
    const PcmAudio& Written() const { return written_; }
    bool SignalDone() const { return frame_ >= signalFrames_; }
    uint64_t SignalFrames() const { return signalFrames_; }

private:
    PcmAudio written_;
    uint32_t half_;
    uint64_t signalFrames_;
    uint64_t frame_ = 0;
    std::vector<uint32_t> samples_;
};

// What the device received against what the client wrote (Int32LSB, converted to the device's
// container the way the driver converts: the most significant bytes kept).
struct AsioCheck {
    Verification Check;
    uint64_t TrailingFrames = 0;       // non-silent frames received after the signal
    // The signal frame (modulo 4096) the first non-silent frame received carries.
    std::optional<uint32_t> FirstHeardSignalFrame;
    // The signal frame (modulo 4096) received where the first difference is (none: silence).
    std::optional<uint32_t> MismatchSignalFrame;
    bool Equal() const { return Check.Equal && TrailingFrames == 0; }
};
// nullopt when the device's format is not one the check knows.
std::optional<AsioCheck> CheckAsioReceived(const PcmAudio& written, const DeviceFormat& device,
                                           const std::vector<uint8_t>& received);

struct PlayAsioOptions {
    DescribeOptions Device;            // which device, --json, --help
    std::optional<uint32_t> Rate;      // default: the driver's default rate, else 48000
    double Seconds = 1.0;              // of the signal
    uint32_t BufferSamples = 512;      // samples per channel in one half (the ASIO buffer size)
    bool Duplex = false;               // open the capture pin too; the event goes to it
};

// Whether the play arguments ask for the ASIO road.
bool WantsAsioKernel(const std::vector<std::string>& args);

// The arguments after "play" (with --asio-kernel). False with a one-line reason.
bool ParsePlayAsioArguments(const std::vector<std::string>& args, PlayAsioOptions* options, std::string* error);

std::string PlayAsioUsage();

// "play --asio-kernel ...": exit status 0 when the device received exactly what the client
// wrote, kExitNotEqual when not, else the statuses of play.
int PlayAsioCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
