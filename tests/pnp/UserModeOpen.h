// Opening a device path the way a user-mode program does (CreateFileW in a simulated process).
// Kept apart from the kernel-mode headers, which never meet the user-mode ones in one file.
#pragma once

#include <cstdint>
#include <string>

namespace pnptest {

struct UserOpenResult {
    bool Opened = false;
    uint32_t Error = 0;   // GetLastError after a failed open
};

// CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED)
// in a new simulated process, then CloseHandle.
UserOpenResult OpenFromUserProcess(const std::wstring& path);

}  // namespace pnptest
