// tessivo-sim soak: the long run. On the paced machine clock it goes through scenario steps
// chosen at random from a seed (Windows-audio play on a built-in device, ASIO host sessions at a
// rate and buffer size the device offers, hosts killed mid-stream or stopping from inside a
// callback or changing the rate while streaming, the control panel changing the buffer size or
// the rate, the device unplugged
// mid-stream and plugged back, system suspend and resume during playback), each with a random
// device clock error and random timing, and after each step checks what the play commands
// check: the device received exactly what was written, no switch was missed where none may be,
// nothing of the driver's pool is left once the device is gone, and the deliverables are still
// usable. It reports the count of every step and every failure with its seed and step, so that
// `--seed N` replays the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tessivo_sim {

constexpr double kMaxSoakMinutes = 24 * 60.0;
constexpr double kDefaultSoakSpeed = 10.0;

struct SoakOptions {
    double Minutes = 0.0;               // machine time to run steps for (a step started runs out)
    std::optional<uint64_t> Seed;       // default: drawn from the host, and printed
    double Speed = kDefaultSoakSpeed;   // the paced clock's factor, as play's --speed
    bool Json = false;
    bool Help = false;
};

// The kinds of step the soak chooses from.
enum class SoakScenario {
    WindowsAudioPlay,        // the engine plays a test signal; the device receives it exactly
    AsioHostSession,         // a host streams at a rate and buffer size the device offers
    AsioHostKilled,          // a host killed mid-stream; the next host streams cleanly
    AsioHostStopsInCallback, // a host calls stop() from inside a buffer switch
    PanelBufferChange,       // the panel drags the buffer-size slider; the next host runs at it
    PanelRateChange,         // the panel picks a rate; the next host and the engine run at it
    UnplugDuringPlay,        // unplugged while the engine plays, plugged back, played again
    UnplugDuringAsio,        // unplugged while a host streams, plugged back, streamed again
    SuspendResumeDuringPlay, // the machine sleeps and wakes while the engine plays
    AsioRateChangeWhileStreaming,   // the host changes the rate while it streams and restarts
};

const char* SoakScenarioName(SoakScenario scenario);

// One failed check: the step it happened in (counted from 1), what ran, and why it failed.
struct SoakFailure {
    uint64_t Step = 0;
    SoakScenario Scenario = SoakScenario::WindowsAudioPlay;
    std::string Device;
    std::string Detail;     // the step's random choices (rate, buffer, ppm, timing)
    std::string Reason;
    int Status = 0;         // the exit status this failure stands for (kExit* of the tool)
};

struct SoakCount {
    SoakScenario Scenario = SoakScenario::WindowsAudioPlay;
    uint64_t Runs = 0;
    uint64_t Failures = 0;
};

struct SoakReport {
    uint64_t Seed = 0;
    double Speed = 0.0;
    double Minutes = 0.0;
    uint64_t Steps = 0;
    double MachineSeconds = 0.0;    // machine time the steps took
    double WallSeconds = 0.0;       // host time they took
    std::vector<SoakCount> Counts;  // one per scenario of the mix, in SoakScenario order
    std::vector<SoakFailure> Failures;
    std::vector<std::string> LeftOut;   // what the mix leaves out today, and why
};

// The arguments after "soak". False with a one-line reason (exit status kExitUsage).
bool ParseSoakArguments(const std::vector<std::string>& args, SoakOptions* options, std::string* error);

std::string SoakUsage();

// Runs the steps; `progress` (may be null) gets one line per step as it ends.
SoakReport RunSoak(const SoakOptions& options, std::FILE* progress);

// "soak ...": 0 when every step passed its checks, else the status of the first failure (3 a
// deliverable refused or a step could not run, 4 pool left after an unplug, 5 the device did not
// receive what was written or a switch was missed); 2 for a command line it cannot understand.
int SoakCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
