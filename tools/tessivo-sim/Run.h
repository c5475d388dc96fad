// tessivo-sim run: the main job on the default built-in device. Kept apart from the command line
// so the job can change without touching how it is called.
#pragma once

#include <cstdio>
#include <string>

namespace tessivo_sim {

// With a non-empty `registryFile` the machine's registry is loaded from it when it exists and
// saved back to it at the end.
int RunMainJob(const std::string& registryFile, std::FILE* out, std::FILE* err);

}  // namespace tessivo_sim
