// What the window machinery offers the rest of the user-mode stand-in.
#pragma once

#include <windows.h>

#include <functional>

namespace um {

// Hands the message to the window's procedure inside its thread's next message retrieval,
// without waiting; `cleanup` runs on that thread after the procedure returned.
BOOL QueueSentMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::function<void()> cleanup);

// Drops the device notifications registered for a window that is being destroyed.
void ForgetDeviceNotifications(HWND hwnd);

// Wakes the thread's message retrieval (a timer came due for it).
void WakeThreadQueue(DWORD thread);

// ---- timers and power broadcasts (WindowTimers.cpp, PowerBroadcasts.cpp) ----
// Inside the thread's message retrieval, after posted messages and WM_QUIT: the first due
// timer of the thread whose WM_TIMER `matches`, written to *out (and no longer due with remove).
bool TakeDueTimer(DWORD thread, const std::function<bool(const MSG&)>& matches, bool remove, MSG* out);
// DispatchMessageW of a WM_TIMER that names a TIMERPROC (lParam): calls it when that timer lives.
LRESULT DispatchTimer(const MSG& msg);
// A window being destroyed loses its timers.
void ForgetWindowTimers(HWND hwnd);
// A window was created; a top-level one receives WM_POWERBROADCAST until it is destroyed.
void NoteWindowCreated(HWND hwnd, bool topLevel);
void ForgetPowerRecipient(HWND hwnd);

}  // namespace um

// ---- Hooks of the visible half (platform/src/um/ui) ------------------------------------
namespace um {

// Registers a standard control class ("Static", "ListBox", "#32770"...) in the calling process
// when `className` names one and the process has none of that name yet.
void EnsureSystemClass(LPCWSTR className);
// Records a window's parent, geometry, style and text before it sees its first message.
void WindowCreating(HWND hwnd, const CREATESTRUCTW& create, HBRUSH classBackground);
// After WM_CREATE succeeded: a visible window becomes invalid.
void WindowCreated(HWND hwnd);
// Destroys the children of a window whose WM_DESTROY has run.
void DestroyChildWindows(HWND hwnd);
// Forgets what the visible half knows of a destroyed window.
void WindowDestroyed(HWND hwnd);
// Removes the window record (the last step of DestroyWindow, and of a process's end).
void DropWindow(HWND hwnd);
// DefWindowProcW for everything beyond the message-only basics.
LRESULT DefVisibleWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// A WM_PAINT for a window of the calling thread that needs painting and matches the filter.
bool TakePaintMessage(HWND filter, UINT low, UINT high, LPMSG out);
// The thread waits in GetMessageW and nothing is queued or sent to it.
bool ThreadWaitsWithEmptyQueue(DWORD thread);

}  // namespace um

namespace um {
// The window's procedure; a non-null `proc` replaces it (subclassing). nullptr: no such window.
WNDPROC ReplaceWindowProc(HWND hwnd, WNDPROC proc);
}  // namespace um
