// What the visible half knows of every window: relations, geometry, style, text, state, the
// update region and the frame buffer of top-level windows. One lock guards all records; window
// procedures never run under it. A control's own state (items, position...) lives in the
// control's procedure's record and is touched only on the window's thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace um::ui {

// A top-level window's pixels (0x00RRGGBB, rows top to bottom), drawn by its thread and read
// by the scripted user.
struct Surface {
    std::mutex lock;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    void Resize(int w, int h);
};

struct Window {
    HWND hwnd = NULL;
    HWND parent = NULL;   // child windows only
    HWND owner = NULL;    // top-level windows made with a parent
    DWORD thread = 0;
    DWORD process = 0;
    std::wstring className;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HINSTANCE instance = NULL;
    std::wstring text;
    RECT rect{};          // children: in the parent's client coordinates; others: screen
    std::vector<HWND> children;   // in creation (z) order
    HBRUSH background = NULL;
    HFONT font = NULL;
    HICON iconBig = NULL;
    HICON iconSmall = NULL;
    LONG_PTR userData = 0;
    WNDPROC proc = nullptr;       // as set by SetWindowLongPtrW(GWLP_WNDPROC)
    // Dialogs.
    bool dialog = false;
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool ended = false;
    INT_PTR endResult = 0;
    int baseX = 0;                // dialog base units, pixels
    int baseY = 0;
    // The vertical scroll bar's state as its control keeps it: positions 0..scrollMax, of which
    // scrollPage are seen at once from scrollPos on (no thumb while scrollPage is 0).
    int scrollMax = 0;
    int scrollPage = 0;
    int scrollPos = 0;
    // Painting.
    bool invalid = false;
    bool erase = false;
    RECT update{};                // client coordinates
    std::shared_ptr<Surface> surface;   // top-level windows only
    std::shared_ptr<void> control;      // the control procedure's own record
};

std::mutex& Lock();
// Under Lock(): the record, or nullptr.
Window* FindLocked(HWND hwnd);
// A copy of the record (without lock held afterwards); false when the window is gone.
bool Snapshot(HWND hwnd, Window* out);

// Insets of the non-client area (frame, caption, client edge, scroll bar) for a style.
RECT NonClientInsets(DWORD style, DWORD exStyle);
// Under Lock(): the client rectangle in the window's own coordinates.
RECT ClientRectLocked(const Window& w);
// Under Lock(): the top-level window and the offset of `w`'s window origin within it.
Window* TopLevelLocked(Window* w, POINT* windowOrigin);
// Under Lock(): the clip rectangle of `w`'s client area in top-level window coordinates.
RECT ClientClipLocked(Window* w, POINT* clientOrigin);

// Marks a window (and, with `children`, its descendants) as needing paint.
void Invalidate(HWND hwnd, const RECT* rect, bool erase, bool children);
// Draws the frame and caption of a top-level window into its surface.
void DrawNonClient(HWND hwnd);
// Sets the state the vertical scroll bar of `hwnd` shows (drawn with the window's frame).
void SetVerticalScroll(HWND hwnd, int max, int page, int pos);
// The small solid triangle of a scroll or drop-down button, centred in `button`.
void DrawArrowGlyph(HDC dc, const RECT& button, COLORREF color, bool up);

// The control procedure's record for a window, made on first use (window thread only).
template <typename T>
T* ControlOf(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return nullptr;
    if (!w->control) w->control = std::make_shared<T>();
    return static_cast<T*>(w->control.get());
}

// A control's paint pass: BeginPaint at the start, EndPaint at the end, and the control's
// record as it was when painting began.
class ControlPaint {
public:
    explicit ControlPaint(HWND hwnd) : hwnd_(hwnd)
    {
        dc = BeginPaint(hwnd, &ps_);
        Snapshot(hwnd, &window);
    }
    ~ControlPaint()
    {
        if (dc != NULL) EndPaint(hwnd_, &ps_);
    }
    ControlPaint(const ControlPaint&) = delete;
    ControlPaint& operator=(const ControlPaint&) = delete;
    bool Ok() const { return dc != NULL; }
    HDC dc = NULL;
    Window window;

private:
    HWND hwnd_;
    PAINTSTRUCT ps_{};
};

// Sends WM_COMMAND with a notification code from a control to its parent.
void NotifyParent(HWND control, WORD code);
// The brush (and, through the DC, the colours) the parent gives a control for `ctlColor`
// (WM_CTLCOLORSTATIC...); the system colour `fallback` when the parent gives none.
HBRUSH ParentBrush(HWND control, HDC dc, UINT ctlColor, int fallback);
// The font a control draws with (WM_SETFONT, else the default GUI font).
HFONT FontOf(HWND hwnd);
// Pixel height of one line of `font`.
int LineHeight(HFONT font);

// Standard classes: window procedures.
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboListProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TrackbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DialogClassProc(HWND, UINT, WPARAM, LPARAM);

extern const wchar_t kDialogClass[];     // L"#32770"
extern const wchar_t kComboListClass[];  // L"ComboLBox"

}  // namespace um::ui

namespace um::ui {
// Under Lock(): the top-level windows, topmost first.
std::vector<HWND> TopLevelWindowsLocked();
}  // namespace um::ui

namespace um::ui {
// A visible window of `thread` needs paint.
bool ThreadNeedsPaint(DWORD thread);

// The window that has the keyboard focus on `thread`, NULL when none has.
HWND FocusOfThread(DWORD thread);
}  // namespace um::ui
