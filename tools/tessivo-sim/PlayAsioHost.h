// tessivo-sim play --asio, the road professional audio hosts take: the device plugged in with
// its streaming parts, the kernel driver loaded by the PnP manager, the ASIO driver module
// installed as an in-process server (its DllRegisterServer writes the simulated computer's
// registry), and the ASIO host program (tools/asio-host) run against it in a simulated process
// of its own. The host writes its known signal (or an input file) into every output half; the
// check compares what the device's OUT endpoint received with what the host wrote, taken from
// the ASIO sample type to the device's container here in the tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Describe.h"
#include "Play.h"

namespace tessivo_sim {

// What the host does wrong on purpose, so that the check can be seen to catch it.
enum class AsioHostFault {
    None,
    SkipOutputReady,   // never tells the driver a half is filled
    CorruptHalf,       // spoils one sample of the host's 8th output half after writing it
};

struct PlayAsioHostOptions {
    DescribeOptions Device;             // which device, --json, --help
    std::optional<uint32_t> BufferIndex;   // the stored buffer-size index (default: as stored)
    std::optional<uint32_t> Rate;       // setSampleRate before the buffers (default: the driver's)
    std::optional<double> Seconds;      // streaming time (default 1 s, or the --in file's length)
    std::string InFile;                 // empty: the host's known signal
    std::string OutFile;                // what the OUT endpoint received, in the device's format
    AsioHostFault Fault = AsioHostFault::None;
    bool RealTime = false;              // keep the machine clock in real time (default: paced)
};

// Whether the play arguments ask for the ASIO host road ("--asio").
bool WantsAsioHost(const std::vector<std::string>& args);

// The arguments after "play" (with --asio). False with a one-line reason.
bool ParsePlayAsioHostArguments(const std::vector<std::string>& args, PlayAsioHostOptions* options,
                                std::string* error);

std::string PlayAsioHostUsage();

// Bits the ASIO sample type carries of a 32-bit left-justified sample (0: the check does not
// know the type, e.g. the DSD types).
uint32_t AsioTypeBits(int32_t asioSampleType);

// "play --asio ...": exit status 0 when the device received exactly what the host wrote,
// kExitNotEqual when not, kExitDriverRefused when a step of the host's session failed, else the
// statuses of play.
int PlayAsioHostCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
