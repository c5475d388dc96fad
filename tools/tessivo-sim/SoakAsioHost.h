// The soak's ASIO host steps, in standard types so that the soak's own file names no platform
// header: one session of the ASIO host program against the installed ASIO driver, with the
// knobs the soak varies, and the check of what the device received against what it wrote
// (play --asio's check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Play.h"

namespace tessivo_sim {

struct SoakHostPlan {
    double Seconds = 0.5;                  // streaming time between start and stop
    uint32_t Rate = 0;                     // setSampleRate before the buffers; 0 keeps the driver's
    std::optional<uint32_t> BufferIndex;   // stored before the session; none keeps what is stored
    uint64_t KillAtSwitch = 0;             // the host process ends inside this switch (0: never)
    uint64_t StopAtSwitch = 0;             // the host calls stop() inside this switch (0: never)
    bool Duplex = true;                    // buffers for every input too (else outputs only)
    // A rate change while streaming: setSampleRate(ChangeRateTo) inside switch ChangeAtSwitch,
    // or from the host's own thread ChangeAtSeconds into the stream; the driver's reset request
    // is answered with a restart on the same object, or with a new object (ReloadOnReset).
    uint32_t ChangeRateTo = 0;
    uint64_t ChangeAtSwitch = 0;
    double ChangeAtSeconds = 0.0;
    bool ReloadOnReset = false;
};

struct SoakHostOutcome {
    std::string Failure;          // a step of the session failed (empty: it ran)
    bool Killed = false;          // the process ended under the session, as planned
    bool RateRefused = false;     // canSampleRate: the device does not offer the plan's rate
    bool ChangeRefused = false;   // the running change: the device does not offer ChangeRateTo
    uint64_t Switches = 0;
    uint64_t MissedSwitches = 0;
    uint64_t RepeatedHalves = 0;
    uint64_t CallbacksAfterStop = 0;
    uint64_t ResetRequests = 0;
    int32_t ActionResult = 0;     // the in-callback stop's ASIO error
    double SampleRate = 0.0;
    double FinalSampleRate = 0.0; // the rate of the last buffers, before their stop
    uint64_t Reloads = 0;
    uint32_t BufferFrames = 0;
    std::optional<PcmAudio> Written;   // what the host wrote (32-bit), when the session ran
};

// The buffer-size rule the deliverables size ASIO buffers by: the first index that has no size,
// and the frames an index names at a rate.
uint32_t BufferSizeIndexLimit();
uint32_t BufferFramesAt(uint32_t index, uint32_t rate);

// Installs the ASIO driver on the simulated computer (once is enough). Empty, or the reason.
std::string InstallSoakAsioDriver();

SoakHostOutcome RunSoakHost(const SoakHostPlan& plan);

// Empty when the device received exactly what the host wrote (the half the stop cut off
// aside), else the reason.
std::string CheckSoakHostStream(const SoakHostOutcome& outcome, const DeviceFormat& format,
                                const std::vector<uint8_t>& received);

}  // namespace tessivo_sim
