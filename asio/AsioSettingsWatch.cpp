// The settings-watch thread: announces the driver to the control panel and follows the panel's
// changes of the buffer size, the rate and the selected device.
#include "AsioDriver.h"

#include <string.h>
#include <wchar.h>

#include "AsioTrace.h"
#include "StdReg.h"

namespace {

DWORD WINAPI SettingsWatchThreadProc(LPVOID context)
{
    return static_cast<CQmtAsioDriver*>(context)->SettingsWatchThread();
}

DWORD WINAPI PowerWindowThreadProc(LPVOID context)
{
    static_cast<CQmtAsioDriver*>(context)->PowerWindowThread();
    return 0;
}

// A failed wait is retried after this pause rather than at once.
const DWORD kWatchRetryMs = 100;
const int kWatchRetries = 50;

}  // namespace

// 0 same, 1 different, -1 unreadable (counts as changed). A text compares its whole stored
// length, so a longer stored text that starts with the value in memory is a change.
int IsSettingChanged(LONG id, const void* value, ULONG length)
{
    WCHAR stored[KS_INSTANCE_ID_CHARS] = {};
    const ULONG capacity = (KS_INSTANCE_ID_CHARS - 1) * sizeof(WCHAR);
    const StdRegRow* row = FindStdRegRow(id);
    if (row == NULL || length > capacity) {
        return -1;
    }
    ULONG readBytes = row->type == REG_SZ ? capacity : row->size;
    if (ReadStdRegValue(id, stored, readBytes) != 0) {
        return -1;
    }
    if (row->type == REG_SZ && wcslen(stored) * sizeof(WCHAR) != length) {
        return 1;
    }
    return memcmp(stored, value, length) != 0 ? 1 : 0;
}

BOOL CQmtAsioDriver::StartBackgroundThreads()
{
    if (!driverEvents.GetHandles(&watchHandles[0], &watchHandles[1], &watchHandles[2])) {
        return FALSE;
    }
    watchThread = CreateThread(NULL, 0, SettingsWatchThreadProc, this, 0, NULL);
    if (watchThread == NULL) {
        return FALSE;
    }
    windowReadyEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (windowReadyEvent == NULL) {
        return FALSE;
    }
    powerWindow = NULL;
    windowThread = CreateThread(NULL, 0, PowerWindowThreadProc, this, 0, NULL);
    if (windowThread == NULL) {
        return FALSE;
    }
    // The window thread takes the object lock for power events only, never before it is ready.
    objectLock.WaitReleased(windowReadyEvent, INFINITE);
    return powerWindow != NULL ? TRUE : FALSE;
}

void CQmtAsioDriver::StopBackgroundThreads()
{
    if (powerWindow != NULL) {
        PostMessageW(powerWindow, WM_QUIT, 0, 0);
    }
    if (windowThread != NULL) {
        objectLock.WaitReleased(windowThread, INFINITE);
        CloseHandle(windowThread);
        windowThread = NULL;
    }
    powerWindow = NULL;
    if (windowReadyEvent != NULL) {
        CloseHandle(windowReadyEvent);
        windowReadyEvent = NULL;
    }
    if (watchThread != NULL) {
        SetEvent(watchHandles[2]);
        objectLock.WaitReleased(watchThread, INFINITE);
        CloseHandle(watchThread);
        watchThread = NULL;
    }
}

DWORD CQmtAsioDriver::SettingsWatchThread()
{
    HANDLE present = watchHandles[0];
    HANDLE changed = watchHandles[1];
    HANDLE stopEvent = watchHandles[2];
    if (present == NULL || changed == NULL || stopEvent == NULL) {
        return (DWORD)-1;
    }
    SetEvent(present);
    DWORD result = 0;
    int failures = 0;
    HANDLE waits[2] = {stopEvent, changed};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            break;
        }
        if (wait != WAIT_OBJECT_0 + 1) {
            result = (DWORD)-2;
            // A wait that keeps failing would spin: pause, and give up after a while.
            if (++failures >= kWatchRetries) {
                AsioTrace("settings watch gives up\n");
                break;
            }
            Sleep(kWatchRetryMs);
            continue;
        }
        failures = 0;
        // The rate is read under DeviceAccessMutex before the object lock is taken: a host
        // thread that changes the rate holds the mutex while it waits, with the object lock let
        // go, for the switch thread, and takes the object lock again before it lets the mutex go.
        BOOL acquired = WaitSharedMutex(deviceAccessMutex);
        BOOL rateRead = FALSE;
        const ULONG storedRate = ReadSamplingRate(&rateRead);
        if (acquired) {
            ReleaseMutex(deviceAccessMutex);
        }
        CObjectLockHold hold(objectLock);
        ULONG index = bufferSizeIndex;
        int indexChanged = IsSettingChanged(StdRegIdBufferSizeIndex, &index, sizeof(index));
        int rateChanged = !rateRead ? -1 : storedRate != currentRate ? 1 : 0;
        int selectedChanged =
            IsSettingChanged(StdRegIdSelected, selectedId, (ULONG)(wcslen(selectedId) * sizeof(WCHAR)));
        if (indexChanged != 0 || rateChanged != 0 || selectedChanged != 0) {
            ApplyWatchedSettings(indexChanged, rateChanged > 0 ? storedRate : 0, selectedChanged);
        }
    }
    ResetEvent(present);
    return result;
}

// Under the object lock. newRate: the stored rate when it differs from the one in force (read
// under DeviceAccessMutex), else 0.
void CQmtAsioDriver::ApplyWatchedSettings(int indexChanged, ULONG newRate, int selectedChanged)
{
    if (indexChanged != 0) {
        bufferSizeIndex = ReadBufferSizeIndex();
    }
    if (callbacks != NULL) {
        // Buffers exist: the rate in force stays until the host rebuilds them; the new rate is
        // taken by createBuffers or a new driver object.
        if (newRate != 0) {
            committedRate = newRate;
        }
        RequestReset();
        return;
    }
    if (newRate != 0) {
        currentRate = newRate;
    }
    if (selectedChanged != 0) {
        WCHAR stored[KS_INSTANCE_ID_CHARS] = {};
        if (ReadStdRegValue(StdRegIdSelected, stored, (KS_INSTANCE_ID_CHARS - 1) * sizeof(WCHAR)) == 0) {
            memcpy(selectedId, stored, sizeof(selectedId));
            devInfo->setCurrentSelectedByHwid(selectedId);
        }
    }
    if (indexChanged != 0 || newRate != 0) {
        ChangeSettings();
    }
}
