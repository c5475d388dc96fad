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

// ---- Visible windows, dialogs, controls and painting -------------------------------------
#include "_win_user_ui.h"
