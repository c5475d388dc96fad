// The 32-bit view of HKLM\SOFTWARE: which keys a 32-bit caller sees somewhere else.
#pragma once

#include <string>
#include <vector>

namespace sim::wow64 {

// Maps the components of a native path as a 32-bit caller names it ("Registry", "Machine",
// "SOFTWARE", ...) to the components of the key it reaches. Paths outside the redirected keys
// come back unchanged.
std::vector<std::wstring> Redirect32(const std::vector<std::wstring>& parts);

}  // namespace sim::wow64
