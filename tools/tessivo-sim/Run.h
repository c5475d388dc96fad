// tessivo-sim run, the main job: the device plugged into the simulated computer, the driver
// module loaded and started by the PnP manager, what Windows then has (interfaces, the filter as a
// user process reads it, endpoints), then the device unplugged, the driver unloaded and the pool
// checked for blocks of the driver's tags.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Describe.h"

namespace tessivo_sim {

struct RunOptions {
    DescribeOptions Device;     // which device, --json, --help
    std::string RegistryFile;   // non-empty: the machine's registry is loaded from it and saved back
};

// The arguments after "run". False with a one-line reason (exit status kExitUsage).
bool ParseRunArguments(const std::vector<std::string>& args, RunOptions* options, std::string* error);

std::string RunUsage();

int RunMainJob(const RunOptions& options, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
