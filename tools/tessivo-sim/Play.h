// tessivo-sim play, the main job's audio road: the device plugged into the simulated computer
// with its streaming parts attached (its own clock, OUT FIFO, feedback endpoint, IN signal), the
// driver loaded by the PnP manager, the input (a WAV file or a generated test signal) played
// through the simulated Windows audio engine, and what the device's OUT endpoint received
// checked against what was played, converted to the device's format here in the tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Describe.h"
#include "Wav.h"

namespace tessivo_sim {

// play: the device did not receive exactly what was played.
constexpr int kExitNotEqual = 5;

struct PlayOptions {
    DescribeOptions Device;            // which device, --json, --help
    std::string InFile;                // empty: the generated test signal
    std::optional<uint32_t> Rate;      // the test signal's rate (default: the driver's default
                                       // rate); an input file keeps its own
    std::optional<double> Seconds;     // the test signal's length, or the part of the file played
    std::string OutFile;               // what the OUT endpoint received, in the device's format
    std::string RecordFile;            // what the capture pin delivered
    double Ppm = 0.0;                  // the device clock's error from nominal
    double Speed = 1.0;                // the machine clock's pace: at most this many times real
                                       // time, slower while the host cannot keep up
};

constexpr double kMaxSpeed = 100.0;

// The test signal's rate when the driver names no default rate.
constexpr uint32_t kDefaultSignalRate = 48000;
constexpr double kDefaultSignalSeconds = 1.0;
constexpr uint32_t kSignalChannels = 2;

// The arguments after "play". False with a one-line reason (exit status kExitUsage).
bool ParsePlayArguments(const std::vector<std::string>& args, PlayOptions* options, std::string* error);

std::string PlayUsage();

// The test signal: 16-bit PCM, channel c a sine of 440 x (c + 1) Hz at half scale.
PcmAudio GenerateTestSignal(uint32_t rate, uint32_t channels, uint64_t frames);

// The device format a stream is converted to, as the device's OUT endpoint carries it.
struct DeviceFormat {
    uint32_t Rate = 0;
    uint32_t Channels = 0;
    uint32_t SubslotBytes = 0;
};

// The samples of `in` as the device must receive them: integer samples keep their most
// significant bytes when narrowed and get zeros below when widened, 8-bit samples are unsigned,
// channels the input lacks are silent and channels beyond the device's are dropped. Float input
// is not converted (nullopt: the engine plays integer formats to this driver).
std::optional<PcmAudio> ConvertToDeviceFormat(const PcmAudio& in, const DeviceFormat& device);

// How the bytes the device received compare with the reference (the played audio converted to
// the device's format). The device hears silence before the stream reaches it and after it
// ends; the reference is placed where its first non-silent frame appears.
struct Verification {
    uint64_t ReferenceFrames = 0;
    uint64_t ReceivedFrames = 0;
    uint64_t LeadingFrames = 0;    // received frames before the reference starts
    uint64_t MatchedFrames = 0;    // reference frames received intact, in order, from its start
    bool Equal = false;            // every reference frame received intact
    std::optional<uint64_t> FirstMismatch;   // reference frame index
};

Verification VerifyReceived(const PcmAudio& reference, const std::vector<uint8_t>& received);

int PlayCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
