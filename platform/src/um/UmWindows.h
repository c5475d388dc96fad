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

}  // namespace um
