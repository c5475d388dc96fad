// GetDevicePowerState: whether the device behind an open file handle is in its working state,
// as its drivers last told the power manager.
#include <windows.h>

#include "DeviceIoFile.h"
#include "UmHandles.h"
#include "sim/io/DeviceNodes.h"

namespace {

constexpr uint32_t kPowerDeviceD0 = 1;

}  // namespace

extern "C" {

BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn)
{
    if (pfOn == nullptr) return um::FailBool(ERROR_INVALID_PARAMETER);
    um::DeviceFile* file = um::ReferenceDeviceFile(hDevice, 0);
    if (file == nullptr) return FALSE;
    uint32_t state = 0;
    bool open = file->WithOpenFile([&](_FILE_OBJECT* f) { state = sim::io::FileDevicePowerState(f); });
    file->Release();
    if (!open) return um::FailBool(ERROR_INVALID_HANDLE);
    // A started device whose drivers never reported a state works: it was started in D0.
    *pfOn = state == 0 || state == kPowerDeviceD0 ? TRUE : FALSE;
    return TRUE;
}

}  // extern "C"
