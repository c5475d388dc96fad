// The two ways describe prints a DeviceDescription: readable text, and JSON for scripts (field
// names in lower_snake_case, documented in tools/tessivo-sim/README.md).
#pragma once

#include <string>

#include "DeviceDescription.h"

namespace tessivo_sim {

std::string FormatDescriptionText(const DeviceDescription& d);
std::string FormatDescriptionJson(const DeviceDescription& d);

}  // namespace tessivo_sim
