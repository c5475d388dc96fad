// Window-manager definitions of the stand-in (what a program gets from <winuser.h>): registered
// messages, window classes and windows with their thread's message queue, and device-change
// notifications.
//
// Windows belong to the thread that created them. Posted messages wait in that thread's queue
// for GetMessageW or PeekMessageW; a message sent from another thread waits there too and is
// handed to the window procedure inside the owner's next GetMessageW or PeekMessageW (the sender
// of SendMessageW waits for the result, SendNotifyMessageW does not). Nothing is drawn: there is
// no screen, only the message machinery that programs and their hidden windows rely on.
#pragma once

#include "_win_base.h"

typedef struct HWND__* HWND;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef PVOID HDEVNOTIFY;
typedef HDEVNOTIFY* PHDEVNOTIFY;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

#define WM_NULL          0x0000
#define WM_CREATE        0x0001
#define WM_DESTROY       0x0002
#define WM_CLOSE         0x0010
#define WM_QUIT          0x0012
#define WM_NCCREATE      0x0081
#define WM_NCDESTROY     0x0082
#define WM_TIMER         0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE  0x0219
#define WM_USER          0x0400
#define WM_APP           0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001

// RegisterDeviceNotificationW flags.
#define DEVICE_NOTIFY_WINDOW_HANDLE          0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE         0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES  0x00000004

// Registered window messages are shared by every process of the session: the same text (compared
// without case) always gives the same value, in the range 0xC000..0xFFFF. 0 on failure.
UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx);
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void WINAPI PostQuitMessage(int nExitCode);
// TRUE for a message, FALSE for WM_QUIT, -1 on error (an invalid window filter).
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI TranslateMessage(const MSG* lpMsg);
LRESULT WINAPI DispatchMessageW(const MSG* lpMsg);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);

// Device-change notifications (dbt.h has the records): WM_DEVICECHANGE with DBT_DEVICEARRIVAL
// or DBT_DEVICEREMOVECOMPLETE and a DEV_BROADCAST_DEVICEINTERFACE_W that is valid while the
// window procedure runs, delivered to the window's thread like a message sent without waiting.
// Only window recipients are kept (DEVICE_NOTIFY_WINDOW_HANDLE); a destroyed window's
// registrations end with it.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

// ---- Timers, top-level window styles, power broadcasts -----------------------------------------
// SetTimer timers run on the machine clock. When one is due, the owner thread's message
// retrieval returns WM_TIMER (wParam = the id, lParam = the TIMERPROC or 0) once no posted
// message matches; a timer that came due several times before it was retrieved gives one
// WM_TIMER, as on Windows. A window's timers end with the window.
//
// System power transitions are broadcast to every top-level window (a window without parent,
// not HWND_MESSAGE) as WM_POWERBROADCAST: PBT_APMSUSPEND before the devices leave D0, the system
// waiting for each window procedure to return (up to a limit), and PBT_APMRESUMEAUTOMATIC after
// the devices are back in D0.
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

#define PBT_APMQUERYSUSPEND       0x0000
#define PBT_APMSUSPEND            0x0004
#define PBT_APMRESUMESUSPEND      0x0007
#define PBT_APMPOWERSTATUSCHANGE  0x000A
#define PBT_APMRESUMEAUTOMATIC    0x0012
#define PBT_POWERSETTINGCHANGE    0x8013

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002

#define WS_OVERLAPPED   0x00000000L
#define WS_POPUP        0x80000000L
#define WS_CHILD        0x40000000L
#define WS_VISIBLE      0x10000000L
#define WS_CAPTION      0x00C00000L
#define WS_SYSMENU      0x00080000L
#define WS_THICKFRAME   0x00040000L
#define WS_MINIMIZEBOX  0x00020000L
#define WS_MAXIMIZEBOX  0x00010000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)

#define CW_USEDEFAULT ((int)0x80000000)
#define COLOR_WINDOW 5

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define IDC_ARROW MAKEINTRESOURCEW(32512)

#ifdef __cplusplus
extern "C" {
#endif

// With hWnd: replaces the window's timer of that id (returning the id) or makes one; without a
// window: a new thread timer with an id of its own. An elapse below USER_TIMER_MINIMUM is
// raised to it. 0 on failure (a window of another thread).
UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// System cursors only (IDC_ARROW ...): a handle that nothing draws with.
HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// Lower-cases the text in place (a character value below 0x10000 as lpsz: that character).
LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
LPWSTR WINAPI CharUpperW(LPWSTR lpsz);

#ifdef __cplusplus
}
#endif

// ---- Visible windows, dialogs, controls and painting -------------------------------------
#include "_win_user_ui.h"
