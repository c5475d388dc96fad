// The scripted user: finds a program's windows in a simulated process, acts on its controls as
// a person with a mouse would (the control changes and notifies its parent exactly as after a
// click), waits until the window's thread has nothing left to do, reads what the controls show
// and saves a window as a PNG picture. Callable from any thread, inside or outside the
// simulated processes; every action runs on the window's own thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessivo::ui {

// The first visible top-level window of process `processId` (0: any) with `title` (NULL: any),
// waiting up to `timeoutMs` of host time for it to appear. NULL when none came.
HWND FindTopLevelWindow(DWORD processId, const wchar_t* title, DWORD timeoutMs = 5000);

// Waits until the window's thread waits for messages with none queued, no window of it needing
// paint and no message sent to it pending. FALSE when that did not happen within `timeoutMs`
// or the window went away.
BOOL WaitForIdle(HWND window, DWORD timeoutMs = 5000);

// User actions (each returns FALSE when the control is missing, disabled or hidden, or the row
// is outside the control's items).
BOOL ClickListRow(HWND listBox, int row);                // selects and notifies (LBN_SELCHANGE)
BOOL PickComboItem(HWND comboBox, int item);             // drop-down, choose, close (CBN_SELCHANGE)
BOOL DragTrackbar(HWND trackbar, int position);          // thumb tracking, released at `position`
BOOL StepTrackbar(HWND trackbar, int code);              // TB_LINEUP..TB_BOTTOM as from the keyboard
BOOL SysCommand(HWND window, UINT command);              // SC_MINIMIZE, SC_RESTORE, SC_CLOSE...
// A key pressed and released (with Shift held when `shift`), as from the keyboard: to the
// control that has the focus on the window's thread, else to the window.
BOOL PressKey(HWND window, UINT key, BOOL shift = FALSE);
// The control that has the keyboard focus on the window's thread (NULL: none).
HWND FocusedControl(HWND window);

// What a control shows.
struct ControlState {
    int id = 0;
    std::wstring className;
    std::wstring text;
    bool visible = false;
    bool enabled = false;
    RECT rect{};                      // in the parent's client coordinates
    std::vector<std::wstring> items;  // list box and combo box rows
    int selection = -1;               // list box or combo box current row
    int position = 0;                 // trackbar
    int rangeMin = 0;
    int rangeMax = 0;
};
ControlState ReadControl(HWND control);
std::vector<ControlState> ReadControls(HWND dialog);

// Paints what is invalid and writes the window (frame and client area) as an RGB PNG file.
BOOL SaveWindowPng(HWND window, const std::string& path);

// A picture in memory: 0xAARRGGBB pixels, rows top to bottom (captured windows are opaque).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
BOOL CaptureWindow(HWND window, Picture* picture);
// Reads a PNG file (any colour type libpng reads) as straight, not premultiplied, RGBA.
BOOL ReadPng(const std::string& path, Picture* picture);
// Writes the colours (alpha is not written).
BOOL WritePng(const std::string& path, const Picture& picture);

}  // namespace tessivo::ui
