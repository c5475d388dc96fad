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

namespace tessivo_sim {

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
