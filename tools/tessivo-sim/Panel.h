// tessivo-sim panel: the built-in devices (or the ones named) plugged in with the driver
// started, the control panel opened in a user process, the scripted user's actions, and what the
// dialog then shows (and its picture).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tessivo_sim {

int PanelCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

std::string PanelUsage();

}  // namespace tessivo_sim
