// The Win32 error that device I/O reports for a request's final NTSTATUS.
#pragma once

#include <cstdint>

namespace um {

// ERROR_SUCCESS for success statuses; the documented error otherwise. Statuses without an entry
// of their own become ERROR_GEN_FAILURE.
uint32_t IoStatusToWin32Error(int32_t status);

}  // namespace um
