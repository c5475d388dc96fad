// What play --asio does that names ASIO types, for the user-mode side of the tool (play --asio
// itself and the soak's host steps): the ASIO driver installed on the simulated computer, the
// host's session in a process of its own, and the check of what the device received against
// what the host wrote. Defined in PlayAsioHost.cpp.
#pragma once

#include <windows.h>

#include <AsioInterface.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AsioHost.h"
#include "Play.h"

namespace tessivo_sim {

// Installs the ASIO driver as its installer does: the module at its path on the simulated
// computer, registered by DllRegisterServer from a process of its own. Empty, or the reason.
std::string InstallAsioDriver();

// Runs `session` as the ASIO host program in a process of its own (daw.exe), with the stored
// buffer-size index written first when one is given. False with the reason when the index could
// not be stored. *ranToEnd (may be null) is false when the process was killed under the session;
// *report is then what it was when the session started.
bool RunHostProgram(const asiohost::SessionOptions& session, std::optional<uint32_t> bufferIndex,
                    asiohost::SessionReport* report, bool* ranToEnd, std::string* error);

// The reason a step of the host's session failed, or empty when the session ran.
std::string SessionFailure(const asiohost::SessionReport& s);

// What the host wrote into every output, each channel narrowed to its sample type, as 32-bit
// left-justified samples: its own signal for the frames the report counts, or `source` (32-bit
// left-justified, nullptr: the signal) for at most its own length; nullopt with the reason when
// the check does not know a channel's sample type.
std::optional<PcmAudio> HostWritten(const asiohost::SessionReport& s, const PcmAudio* source, std::string* error);

// The device's bytes against what the host wrote (converted to the device's format): from the
// device's first sound on, every frame once, in order, intact, and only silence after. When the
// host wrote until stop (`writtenToStop`), the half it filled last may be cut off by the stop.
struct HostStreamCheck {
    Verification Check;
    uint64_t TailFrames = 0;       // frames of the host's last half the stop cut off
    uint64_t TrailingFrames = 0;   // sound the device received after what the host wrote
    bool Equal = false;
};
HostStreamCheck CheckHostStream(const PcmAudio& reference, bool writtenToStop, LONG period,
                                const std::vector<uint8_t>& received);

}  // namespace tessivo_sim
