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
