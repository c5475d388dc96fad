// Timers, top-level window styles, power broadcasts, cursors and case mapping of the window
// manager (part of what a program gets from <winuser.h>; winuser.h includes it).
#pragma once

#include "_win_base.h"   // and the window types winuser.h defines before including this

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
