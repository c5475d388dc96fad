// tessivo-sim describe: plugs one device into the simulated computer, runs the kernel driver's
// own device start (CUSBAudioCL::Init and SelectConfiguration) and prints what the driver found.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::usb::audio {
class AudioDeviceModel;
}

namespace tessivo_sim {

struct DescribeOptions {
    std::string Device;                            // a built-in device; empty: the default one
    std::string DescriptorFile;                    // raw descriptors instead of a built-in device
    std::optional<std::vector<uint32_t>> Rates;    // a descriptor file's UAC 2.0 clock rates
    bool Json = false;
    bool Help = false;
};

// Exit statuses of every command (tools/tessivo-sim/README.md).
constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;         // unknown device; unreadable or malformed file or registry
constexpr int kExitUsage = 2;            // the command line cannot be understood
constexpr int kExitDriverRefused = 3;    // the driver's device start failed
constexpr int kExitLeftBehind = 4;       // run: pool blocks of the driver outstanding, or the driver stayed loaded

// The arguments after the command word. False with a one-line reason (exit status kExitUsage).
bool ParseDescribeArguments(const std::vector<std::string>& args, DescribeOptions* options, std::string* error);

// The device the options name (a built-in one or a descriptor file). kExitOk, or kExitBadInput
// with the reason in *error.
int CreateDeviceModel(const DescribeOptions& options, std::shared_ptr<sim::usb::audio::AudioDeviceModel>* model,
                      std::string* error);

// The name reports give the device the options name: the descriptor file, else the built-in
// device (the default one when none is named).
std::string DeviceLabel(const DescribeOptions& options);

// "0xC00000BB (STATUS_NOT_SUPPORTED)", or the value alone for a status without a name here.
std::string StatusText(int32_t status);

// Runs describe; the description goes to *out, a failure's one line to *error.
int RunDescribe(const DescribeOptions& options, std::string* out, std::string* error);

// "describe" from the command line: the description to `out`, a failure to `err`.
int DescribeCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

std::string DescribeUsage();

}  // namespace tessivo_sim
