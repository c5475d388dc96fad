// Common controls of the stand-in (what a program gets from <commctrl.h>): the trackbar.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares what a program needs to set up and drive a trackbar. It fills INITCOMMONCONTROLSEX with
// the record's size and class bits, creates a window of TRACKBAR_CLASSW with TBS_ styles, and sets
// range and position through TBM_ messages. The user's moves come back to the parent as WM_HSCROLL
// or WM_VSCROLL carrying a TB_ code.
typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_BAR_CLASSES      0x00000004
#define ICC_TAB_CLASSES      0x00000008
#define ICC_UPDOWN_CLASS     0x00000010
#define ICC_PROGRESS_CLASS   0x00000020
#define ICC_HOTKEY_CLASS     0x00000040
#define ICC_ANIMATE_CLASS    0x00000080
// The eight bits above ORed together: 0x01 through 0x80 give 0xFF.
#define ICC_WIN95_CLASSES    0x000000FF

// The common controls are always registered here; the call checks its record and succeeds.
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
void WINAPI InitCommonControls(void);

#define TRACKBAR_CLASSW L"msctls_trackbar32"

#define TBS_AUTOTICKS      0x0001
#define TBS_VERT           0x0002
// Zero-valued styles mean that the matching bit is absent, so they cannot be tested with &; test
// for a clear TBS_VERT instead.
#define TBS_HORZ           0x0000
#define TBS_TOP            0x0004
#define TBS_BOTTOM         0x0000
// Same bit as TBS_TOP: TBS_VERT decides which of the two meanings applies.
#define TBS_LEFT           0x0004
#define TBS_RIGHT          0x0000
#define TBS_BOTH           0x0008
#define TBS_NOTICKS        0x0010
#define TBS_ENABLESELRANGE 0x0020
#define TBS_FIXEDLENGTH    0x0040
#define TBS_NOTHUMB        0x0080

// Offsets from WM_USER have meaning only for this window class, so send them to trackbars only.
#define TBM_GETPOS        (WM_USER)
#define TBM_GETRANGEMIN   (WM_USER + 1)
#define TBM_GETRANGEMAX   (WM_USER + 2)
#define TBM_GETTIC        (WM_USER + 3)
#define TBM_SETTIC        (WM_USER + 4)
#define TBM_SETPOS        (WM_USER + 5)
#define TBM_SETRANGE      (WM_USER + 6)
#define TBM_SETRANGEMIN   (WM_USER + 7)
#define TBM_SETRANGEMAX   (WM_USER + 8)
#define TBM_CLEARTICS     (WM_USER + 9)
#define TBM_SETTICFREQ    (WM_USER + 20)
#define TBM_SETPAGESIZE   (WM_USER + 21)
#define TBM_GETPAGESIZE   (WM_USER + 22)
#define TBM_SETLINESIZE   (WM_USER + 23)
#define TBM_GETLINESIZE   (WM_USER + 24)
#define TBM_GETTHUMBRECT  (WM_USER + 25)
#define TBM_GETCHANNELRECT (WM_USER + 26)
#define TBM_SETPOSNOTIFY  (WM_USER + 34)

// WM_HSCROLL / WM_VSCROLL codes of a trackbar (LOWORD of wParam).
#define TB_LINEUP        0
#define TB_LINEDOWN      1
#define TB_PAGEUP        2
#define TB_PAGEDOWN      3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK    5
#define TB_TOP           6
#define TB_BOTTOM        7
#define TB_ENDTRACK      8

#ifdef __cplusplus
}
#endif
