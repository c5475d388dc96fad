// controlPanel: starts the control panel program that the installer recorded.
#include "AsioDriver.h"

#include <string.h>
#include <wchar.h>

namespace {

const WCHAR kInstallerKey[] = L"SOFTWARE\\Aurvik Corporation\\Aurvik Tessivo Driver Setup";

// An absolute path: a drive letter, a colon and a separator, or a UNC path.
BOOL IsAbsolutePath(LPCWSTR path)
{
    if (path[0] == L'\\' && path[1] == L'\\') {
        return TRUE;
    }
    return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
                   (path[2] == L'\\' || path[2] == L'/')
               ? TRUE
               : FALSE;
}

}  // namespace

BOOL GetControlPanelPath(LPWSTR buffer, DWORD* bytes)
{
    if (buffer == NULL || bytes == NULL || *bytes < 2 * sizeof(WCHAR)) {
        return FALSE;
    }
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallerKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    // The last character stays for the terminator: the stored text need not carry one.
    DWORD size = (*bytes / sizeof(WCHAR) - 1) * sizeof(WCHAR);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, L"ControlPanel", NULL, &type, (LPBYTE)buffer, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        buffer[0] = L'\0';
        return FALSE;
    }
    buffer[size / sizeof(WCHAR)] = L'\0';
    *bytes = size;
    return TRUE;
}

BOOL LaunchControlPanel(BOOL wait)
{
    WCHAR path[MAX_PATH + 1] = {};
    DWORD bytes = sizeof(path);
    if (!GetControlPanelPath(path, &bytes)) {
        return FALSE;
    }
    // Only a program named by its whole path: a relative name would be looked for in the
    // host's current directory. A path that names no program fails CreateProcessW.
    if (path[0] == L'\0' || !IsAbsolutePath(path)) {
        return FALSE;
    }
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));
    if (!CreateProcessW(path, NULL, NULL, NULL, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, NULL, NULL,
                        &startup, &process)) {
        return FALSE;
    }
    if (wait) {
        while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        }
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return TRUE;
}

ASIOError CQmtAsioDriver::controlPanel()
{
    LaunchControlPanel(FALSE);
    return ASE_OK;
}
