// tessivo-sim play, the main job's audio road: the device plugged into the simulated computer
// with its streaming parts attached (its own clock, OUT FIFO, feedback endpoint, IN signal), the
// driver loaded by the PnP manager, the input (a WAV file or a generated test signal) played
// through the simulated Windows audio engine, and what the device's OUT endpoint received
// checked against what was played, converted to the device's format here in the tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Describe.h"
#include "sim/audio/AudioEngine.h"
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

// What the engine did with the input.
struct EngineRun {
    sim::audio::EngineFormat Render;      // the format the render pin runs with
    uint64_t FramesWritten = 0;
    uint64_t Starvations = 0;             // engine passes that found the render pin run dry
    PcmAudio Recorded;
};

// Plays `played` into the render pin of the filter behind `waveLink` through the simulated
// audio engine, the way the Windows audio engine plays a stream, and (when `record`) records
// from the capture pin meanwhile. The engine may run the pin in another container size or
// channel count than the input's (the intersection with the pin's ranges decides), as the
// Windows engine mixes into the device's format: then the input goes through the tool's own
// conversion first and *played becomes what was actually written. A rate the pin does not take
// is refused (the tool does not resample).
// `delivered(frames)` says whether the device has received `frames` frames of the stream: the
// play position passes the end of what was written before the device has all of it (the driver
// primes the device with silence, and transfers are in flight), so the stream is stopped only
// once the device has everything or a second of machine time passed.
// False with the reason when the pin did not open or start, or the stream did not play out.
bool PlayThroughEngine(const std::wstring& waveLink, PcmAudio* played, bool record, EngineRun* run,
                       const std::function<void(uint64_t)>& progress, const std::function<bool(uint64_t)>& delivered,
                       std::string* error);

int PlayCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
