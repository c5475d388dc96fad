// What the removal, power, two-device and shared-device scenarios read beside the fixture: the
// default rate a device's filter reports, its keys and stored rate in the Windows audio endpoint
// store, the stretches of the host's signal a device heard, and a device pulled out at the moment
// its "Wave" filter is withdrawn for a rate change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ScenarioMachine.h"

namespace scenario {

// The default rate the device's "Wave" filter reports (KSPROPERTY_USBAUDIO_SAMPLERATE GET, read
// from a user process), 0 when the filter cannot be read or names none.
uint32_t FilterDefaultRate(const std::wstring& waveLink);

// The name of the device's endpoint key under the endpoint store's "Render" (or "Capture") key,
// "" when it has none; and the rate its first stored format holds, 0 when none.
std::wstring EndpointKey(const std::wstring& instanceId, bool capture);
uint32_t StoredRate(const std::wstring& instanceId, bool capture = false);

// A stretch of sound in what a device received: `Frames` frames of the host's signal from signal
// frame `First` on, every channel intact, or not intact from `Frames` on.
struct SignalStretch {
    uint64_t First = 0;
    uint64_t Frames = 0;
    bool Intact = true;
};
// The stretches of sound in `run`, in arrival order. Signal frames are told by their frame count
// (16 bits of it survive containers of 3 and 4 bytes), each stretch continuing the count from the
// one before; `channels` channels carry signal (the rest silence), written in `signalBytes`-byte
// samples. Empty for 1- and 2-byte containers (their samples keep too little of the count).
std::vector<SignalStretch> SignalStretches(const ReceivedRun& run, uint32_t channels, uint32_t signalBytes = 4);
std::string Describe(const std::vector<SignalStretch>& stretches);

// A stretch of what a capture road delivered of the device's IN endpoint: `Frames` frames one
// after the other as the device sent them, from device frame `First` on (counted on from the
// stretch before, so a stretch that went back has a `First` below that one's end), every sample
// carrying its channel; or not as sent from `Frames` on.
struct CaptureStretch {
    int64_t First = 0;
    uint64_t Frames = 0;
    bool Intact = true;
};
// The stretches in `samples` (32-bit left-justified, `channels` a frame, of a device that sent
// `subslotBytes`-byte samples), split at silence and wherever a frame does not follow the one
// before.
std::vector<CaptureStretch> CaptureStretches(const std::vector<uint32_t>& samples, uint32_t channels,
                                             uint32_t subslotBytes);
// Engine capture bytes of `containerBytes`-byte samples as 32-bit left-justified samples.
std::vector<uint32_t> LeftJustified(const std::vector<uint8_t>& bytes, uint32_t containerBytes);
// Every stretch intact, and each one later than the one before: nothing the device sent came
// twice, out of its place or changed.
bool InDeviceOrder(const std::vector<CaptureStretch>& stretches);
// Frames in all the stretches.
uint64_t CapturedFrames(const std::vector<CaptureStretch>& stretches);
std::string Describe(const std::vector<CaptureStretch>& stretches);

// Pulls the device out from a thread of its own as soon as its "Wave" filter is withdrawn (the
// first step of a rate change) while armed; the withdrawal waits until the PnP manager has begun
// the removal or `holdMs` (host time) passed, whichever comes first.
class UnplugOnWithdrawal {
public:
    UnplugOnWithdrawal(ScenarioMachine& machine, const std::wstring& instanceId, unsigned holdMs = 300);
    ~UnplugOnWithdrawal();   // disarms and waits for the unplugging thread
    UnplugOnWithdrawal(const UnplugOnWithdrawal&) = delete;
    UnplugOnWithdrawal& operator=(const UnplugOnWithdrawal&) = delete;
    // The withdrawal came and the device was pulled out.
    bool Fired() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace scenario
