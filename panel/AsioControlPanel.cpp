// The control panel's application object and the second-start rule.
#include "AsioControlPanel.h"

#include <commctrl.h>
#include <objbase.h>
#include <psapi.h>

#include "AsioControlPanelDlg.h"
#include "NamedObjectNames.h"

const WCHAR PanelWindowTitle[] = L"Aurvik Tessivo Driver";

namespace {

constexpr DWORD kImageNameChars = MAX_PATH + 1;

// The file-name part of a path: after its last separator.
LPCWSTR FileNamePart(LPCWSTR path)
{
    LPCWSTR name = path;
    for (LPCWSTR p = path; *p != L'\0'; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    return name;
}

}  // namespace

CAsioControlPanelApp theApp;

BEGIN_MESSAGE_MAP(CAsioControlPanelApp, CWinApp)
END_MESSAGE_MAP()

CAsioControlPanelApp::CAsioControlPanelApp() = default;

BOOL CAsioControlPanelApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) return FALSE;

    // Held until the process ends, never closed: its existence is the "a panel runs" signal.
    HANDLE instance = CreateMutexW(NULL, TRUE, PanelInstanceMutexName);
    if (instance != NULL && GetLastError() != ERROR_ALREADY_EXISTS) {
        CAsioControlPanelDlg dialog;
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
    } else {
        EnumWindows(EnumPanelWindowsProc, 0);
        OutputDebugStringW(L"KPVASIOCPL: another control panel is running\n");
    }
    CoUninitialize();
    return FALSE;
}

BOOL CALLBACK EnumPanelWindowsProc(HWND hwnd, LPARAM lParam)
{
    if (!IsPanelWindowTitle(hwnd)) return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(hwnd, &processId);
    // Reading another process's image name needs no more than limited query rights; systems
    // before Vista do not know them and want the full query right instead.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == NULL) process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (process == NULL) return TRUE;
    const BOOL same = IsSameExecutable(process);
    if (same) {
        ShowWindow(hwnd, SW_SHOWNORMAL);   // a minimised panel is restored
        SetForegroundWindow(hwnd);
    }
    CloseHandle(process);
    return same ? FALSE : TRUE;
}

BOOL IsPanelWindowTitle(HWND hwnd)
{
    WCHAR title[64] = {};
    if (GetWindowTextW(hwnd, title, 64) == 0) return FALSE;
    return lstrcmpW(title, PanelWindowTitle) == 0 ? TRUE : FALSE;
}

BOOL IsSameExecutable(HANDLE process)
{
    WCHAR own[kImageNameChars] = {};
    WCHAR other[kImageNameChars] = {};
    if (GetProcessImageFileNameW(GetCurrentProcess(), own, kImageNameChars) == 0) return FALSE;
    if (GetProcessImageFileNameW(process, other, kImageNameChars) == 0) return FALSE;
    return lstrcmpW(FileNamePart(own), FileNamePart(other)) == 0 ? TRUE : FALSE;
}
