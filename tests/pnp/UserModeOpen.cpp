/*
 * Opens a device path from a new simulated process and reports success or the Win32 error; the
 * process is terminated and then released before the result is returned, so nothing of it outlives
 * the call.
 */
#include "UserModeOpen.h"

#include <windows.h>

#include "sim/kernel/Process.h"

namespace pnptest {

UserOpenResult OpenFromUserProcess(const std::wstring& path) {
    UserOpenResult result;
    auto* process = new sim::Process(L"client.exe");
    sim::RunInProcess(*process, [&] {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            result.Error = GetLastError();
            return;
        }
        result.Opened = true;
        CloseHandle(h);
    });
    process->Terminate(0);
    process->Release();
    return result;
}

}  // namespace pnptest
