// tessivo-sim describe: plugs one device into the simulated computer, runs the kernel driver's
// own device start (CUSBAudioCL::Init and SelectConfiguration) and prints what the driver found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivo_sim {

struct DescribeOptions {
    std::string Device;                            // a built-in device; empty: the default one
    std::string DescriptorFile;                    // raw descriptors instead of a built-in device
    std::optional<std::vector<uint32_t>> Rates;    // a descriptor file's UAC 2.0 clock rates
    bool Json = false;
    bool Help = false;
};

// Exit codes of describe.
constexpr int kDescribeOk = 0;
constexpr int kDescribeBadInput = 1;        // bad arguments, unknown device, unreadable or malformed file
constexpr int kDescribeDriverRefused = 3;   // the driver's device start failed

// The arguments after the command word. False with a one-line reason.
bool ParseDescribeArguments(const std::vector<std::string>& args, DescribeOptions* options, std::string* error);

// Runs describe; the description goes to *out, a failure's one line to *error.
int RunDescribe(const DescribeOptions& options, std::string* out, std::string* error);

// "describe" from the command line; prints to stdout and stderr.
int DescribeCommand(const std::vector<std::string>& args);

std::string DescribeUsage();

}  // namespace tessivo_sim
