// The control panel's application object and the second-start rule: only one panel runs; a
// second start brings the running panel's window forward and ends.
#pragma once

#include <afxwin.h>

class CAsioControlPanelApp : public CWinApp {
public:
    CAsioControlPanelApp();
    // Always FALSE: the program ends when the dialog (or the second-start search) is done.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

// The window title by which a second start recognises the running panel.
extern const WCHAR PanelWindowTitle[];

BOOL CALLBACK EnumPanelWindowsProc(HWND hwnd, LPARAM lParam);
BOOL IsPanelWindowTitle(HWND hwnd);
BOOL IsSameExecutable(HANDLE process);
