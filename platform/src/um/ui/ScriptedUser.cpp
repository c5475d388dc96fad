// The scripted user: input posted to controls as the input system would post it, waits for a
// window's thread to settle, control state read through the controls' own messages, and
// pictures of windows.
#include <_tessivo_ui.h>
#include <commctrl.h>
#include <png.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "../UmWindows.h"
#include "Gdi.h"
#include "UiWindows.h"

namespace tessivo::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Drives windows from outside their threads and reads back what they show. Actions first check
// their target, send messages to learn its geometry or range, and then post mouse or key input, so
// they return before the control has reacted; WaitForIdle is the step that lets a caller see the
// result. Reading goes through a window snapshot plus the control's own messages, and pictures are
// copied from the top-level window's surface. The window lock is held only for short lookups, not
// while sleeping or sending messages.
bool Usable(HWND control)
{
    if (!IsWindow(control) || !IsWindowVisible(control)) return false;
    // Any disabled child window on the way up makes the control unusable. A disabled top-level
    // window does not count here; the last line checks the control itself whatever its style.
    for (HWND w = control; w != NULL; w = GetParent(w))
        if (!IsWindowEnabled(w) && (GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD) != 0) return false;
    return IsWindowEnabled(control) != FALSE;
}

// Coordinates are client coordinates of hwnd. The button-up carries no MK_LBUTTON because the
// button is already released by then.
void Click(HWND hwnd, int x, int y)
{
    PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

std::wstring ClassOf(HWND hwnd)
{
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

}  // namespace

// Polls for a visible window. Process id 0 and a null title each match anything; a given title
// must match exactly, including case.
HWND FindTopLevelWindow(DWORD processId, const wchar_t* title, DWORD timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            // Scoped so that the lock is released before the sleep, otherwise window threads could
            // not create or show the awaited window.
            std::lock_guard<std::mutex> guard(um::ui::Lock());
            for (HWND hwnd : um::ui::TopLevelWindowsLocked()) {
                um::ui::Window* w = um::ui::FindLocked(hwnd);
                if (w == nullptr || (w->style & WS_VISIBLE) == 0) continue;
                if (processId != 0 && w->process != processId) continue;
                if (title != nullptr && w->text != title) continue;
                return hwnd;
            }
        }
        // Tested after the search, so a timeout of 0 still looks once.
        if (Clock::now() >= deadline) return NULL;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// TRUE once the window's thread has been seen idle three times in a row; FALSE on timeout, or if
// the window does not exist or is destroyed meanwhile. A timeout of 0 returns FALSE without
// sampling.
BOOL WaitForIdle(HWND window, DWORD timeoutMs)
{
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (thread == 0) return FALSE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int quiet = 0;
    while (Clock::now() < deadline) {
        if (!IsWindow(window)) return FALSE;
        // An empty queue is not enough, since a window may still be waiting to be painted.
        const bool idle = um::ThreadWaitsWithEmptyQueue(thread) && !um::ui::ThreadNeedsPaint(thread);
        // One busy sample restarts the count, so a short gap between two pieces of work is not
        // taken for rest.
        quiet = idle ? quiet + 1 : 0;
        if (quiet >= 3) return TRUE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return FALSE;
}

BOOL ClickListRow(HWND listBox, int row)
{
    if (!Usable(listBox)) return FALSE;
    const auto count = static_cast<int>(SendMessageW(listBox, LB_GETCOUNT, 0, 0));
    if (row < 0 || row >= count) return FALSE;
    RECT client{}, item{};
    GetClientRect(listBox, &client);
    SendMessageW(listBox, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    // A partly visible row is scrolled too. The rectangle is read again because scrolling moves
    // the row, and not necessarily to the very top when it is near the end of the list.
    if (item.top < 0 || item.bottom > client.bottom) {   // scrolled into view first, as a person would
        SendMessageW(listBox, LB_SETTOPINDEX, static_cast<WPARAM>(row), 0);
        SendMessageW(listBox, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    }
    Click(listBox, (item.left + item.right) / 2, (item.top + item.bottom) / 2);
    return TRUE;
}

BOOL PickComboItem(HWND comboBox, int item)
{
    if (!Usable(comboBox)) return FALSE;
    const auto count = static_cast<int>(SendMessageW(comboBox, CB_GETCOUNT, 0, 0));
    if (item < 0 || item >= count) return FALSE;
    RECT client{};
    GetClientRect(comboBox, &client);
    // Clicks the arrow area at the right edge only if the list is closed; a click on an open combo
    // box would close it.
    if (!SendMessageW(comboBox, CB_GETDROPPEDSTATE, 0, 0)) Click(comboBox, client.right - 5, client.bottom / 2);
    // The click was merely posted; the list must be open before it can be clicked.
    if (!WaitForIdle(comboBox)) return FALSE;
    COMBOBOXINFO info{};
    info.cbSize = sizeof(info);
    if (!GetComboBoxInfo(comboBox, &info) || info.hwndList == NULL) return FALSE;
    const auto height = static_cast<int>(SendMessageW(comboBox, CB_GETITEMHEIGHT, 0, 0));
    // Rows are taken as equally high, with row 0 at the list's top: item 3 at height 16 is clicked
    // at y = 56.
    Click(info.hwndList, 5, item * height + height / 2);
    return TRUE;
}

// Plays a full drag: press on the thumb's centre, move to the point for the position, release
// there. Positions outside the range are refused.
BOOL DragTrackbar(HWND trackbar, int position)
{
    if (!Usable(trackbar)) return FALSE;
    const auto min = static_cast<int>(SendMessageW(trackbar, TBM_GETRANGEMIN, 0, 0));
    const auto max = static_cast<int>(SendMessageW(trackbar, TBM_GETRANGEMAX, 0, 0));
    if (position < min || position > max) return FALSE;
    RECT thumb{}, channel{};
    SendMessageW(trackbar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
    SendMessageW(trackbar, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
    const int y = (thumb.top + thumb.bottom) / 2;
    // At least 1, so a range whose ends are equal does not divide by zero.
    const int span = std::max(1, max - min);
    // Maps the position linearly onto the channel, in 64 bits so the product cannot overflow:
    // range 0 to 100, channel 10 to 210, position 25 gives 10 + 25 * 200 / 100 = 60.
    const int x = channel.left + static_cast<int>(static_cast<int64_t>(position - min) * (channel.right - channel.left) / span);
    PostMessageW(trackbar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((thumb.left + thumb.right) / 2, y));
    PostMessageW(trackbar, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(trackbar, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    return TRUE;
}

BOOL StepTrackbar(HWND trackbar, int code)
{
    // Indexed by the TB_ codes, TB_LINEUP (0) to TB_BOTTOM (7). The zeros at 4 and 5 are the thumb
    // codes, which have no key and are refused below.
    static const WPARAM keys[] = {VK_LEFT, VK_RIGHT, VK_PRIOR, VK_NEXT, 0, 0, VK_HOME, VK_END};
    if (!Usable(trackbar) || code < TB_LINEUP || code > TB_BOTTOM || keys[code] == 0) return FALSE;
    PostMessageW(trackbar, WM_KEYDOWN, keys[code], 1);
    PostMessageW(trackbar, WM_KEYUP, keys[code], 1);
    return TRUE;
}

// Focus belongs to the thread, so the result may lie in another window of the same thread.
HWND FocusedControl(HWND window)
{
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    return thread != 0 ? um::ui::FocusOfThread(thread) : NULL;
}

BOOL PressKey(HWND window, UINT key, BOOL shift)
{
    if (!IsWindow(window)) return FALSE;
    HWND target = FocusedControl(window);
    if (target == NULL) target = window;
    // Shift goes down before the key and up after it, all to one target so the order is kept. The
    // chain stops at the first post that fails.
    const bool posted = (!shift || PostMessageW(target, WM_KEYDOWN, VK_SHIFT, 1)) &&
                        PostMessageW(target, WM_KEYDOWN, key, 1) && PostMessageW(target, WM_KEYUP, key, 1) &&
                        (!shift || PostMessageW(target, WM_KEYUP, VK_SHIFT, 1));
    return posted ? TRUE : FALSE;
}

BOOL SysCommand(HWND window, UINT command)
{
    if (!IsWindow(window)) return FALSE;
    return PostMessageW(window, WM_SYSCOMMAND, command, 0);
}

// An unknown window yields a default-constructed state. List and combo boxes add their rows and
// selection, trackbars their position and range.
ControlState ReadControl(HWND control)
{
    ControlState s;
    um::ui::Window w;
    if (!um::ui::Snapshot(control, &w)) return s;
    s.id = w.id;
    s.className = w.className;
    s.text = w.text;
    s.visible = IsWindowVisible(control) != FALSE;
    // Looks at the control's own style only, whereas visibility above also depends on its parents.
    s.enabled = (w.style & WS_DISABLED) == 0;
    s.rect = w.rect;
    const std::wstring cls = ClassOf(control);
    auto readRows = [&](UINT countMsg, UINT lenMsg, UINT textMsg, UINT selMsg) {
        const auto count = static_cast<int>(SendMessageW(control, countMsg, 0, 0));
        for (int i = 0; i < count; ++i) {
            const auto len = SendMessageW(control, lenMsg, static_cast<WPARAM>(i), 0);
            // One extra character for the terminator the control writes; it is cut off again
            // below. A negative length, the error result, counts as 0.
            std::wstring text(static_cast<size_t>(std::max<LRESULT>(len, 0)) + 1, L'\0');
            SendMessageW(control, textMsg, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<size_t>(std::max<LRESULT>(len, 0)));
            s.items.push_back(text);
        }
        const auto sel = static_cast<int>(SendMessageW(control, selMsg, 0, 0));
        s.selection = sel >= 0 ? sel : -1;
    };
    if (lstrcmpiW(cls.c_str(), L"ListBox") == 0) {
        readRows(LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT, LB_GETCURSEL);
    } else if (lstrcmpiW(cls.c_str(), L"ComboBox") == 0) {
        readRows(CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT, CB_GETCURSEL);
        // For a combo box the reported text is the selected row, replacing the window text, and is
        // blank without a selection.
        s.text = s.selection >= 0 ? s.items[static_cast<size_t>(s.selection)] : L"";
    } else if (lstrcmpiW(cls.c_str(), TRACKBAR_CLASSW) == 0) {
        s.position = static_cast<int>(SendMessageW(control, TBM_GETPOS, 0, 0));
        s.rangeMin = static_cast<int>(SendMessageW(control, TBM_GETRANGEMIN, 0, 0));
        s.rangeMax = static_cast<int>(SendMessageW(control, TBM_GETRANGEMAX, 0, 0));
    }
    return s;
}

std::vector<ControlState> ReadControls(HWND dialog)
{
    std::vector<ControlState> all;
    // Visits direct children only, in z-order; children of children are not read.
    for (HWND child = GetWindow(dialog, GW_CHILD); child != NULL; child = GetWindow(child, GW_HWNDNEXT))
        all.push_back(ReadControl(child));
    return all;
}

BOOL CaptureWindow(HWND window, Picture* picture)
{
    if (picture == nullptr || !IsWindow(window)) return FALSE;
    // Pending painting is done first, and before the locks are taken, since the windows' own code
    // runs during it.
    RedrawWindow(window, nullptr, NULL, RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::shared_ptr<um::ui::Surface> surface;
    RECT area{};
    {
        std::lock_guard<std::mutex> guard(um::ui::Lock());
        um::ui::Window* w = um::ui::FindLocked(window);
        if (w == nullptr) return FALSE;
        // Receives the window's offset within its top-level window, whose surface holds the pixels
        // of its children as well.
        POINT origin{};
        um::ui::Window* top = um::ui::TopLevelLocked(w, &origin);
        if (top == nullptr || !top->surface) return FALSE;
        // The shared pointer keeps the surface alive after the window lock is released, even if
        // the window is destroyed.
        surface = top->surface;
        area = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left), origin.y + (w->rect.bottom - w->rect.top)};
    }
    std::lock_guard<std::mutex> guard(surface->lock);
    // The part beyond the surface is cut off: an area from 150 to 260 on a surface 200 wide gives
    // a picture 50 wide. The result can be empty and still count as success.
    area.right = std::min<LONG>(area.right, surface->width);
    area.bottom = std::min<LONG>(area.bottom, surface->height);
    picture->width = std::max<LONG>(0, area.right - area.left);
    picture->height = std::max<LONG>(0, area.bottom - area.top);
    picture->pixels.resize(static_cast<size_t>(picture->width) * picture->height);
    for (int y = 0; y < picture->height; ++y)
        for (int x = 0; x < picture->width; ++x)
            picture->pixels[static_cast<size_t>(y) * picture->width + x] =
                surface->pixels[static_cast<size_t>(area.top + y) * surface->width + area.left + x] | 0xFF000000u;
    return TRUE;
}

// Expects exactly width * height pixels. Alpha is dropped: 0xFF1E64C8 becomes the bytes 1E, 64,
// C8.
BOOL WritePng(const std::string& path, const Picture& picture)
{
    if (picture.width <= 0 || picture.height <= 0) return FALSE;
    std::vector<uint8_t> rgb(static_cast<size_t>(picture.width) * picture.height * 3);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        rgb[i * 3] = static_cast<uint8_t>(picture.pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(picture.pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(picture.pixels[i]);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are tightly packed.
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr);
    return ok != 0 ? TRUE : FALSE;
}

BOOL ReadPng(const std::string& path, Picture* picture)
{
    if (picture == nullptr) return FALSE;
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end-of-file, and is refused
    // here before decoding.
    if (!file.good() && !file.eof()) return FALSE;
    return um::gdi::DecodePng(bytes.data(), bytes.size(), &picture->width, &picture->height, &picture->pixels) ? TRUE
                                                                                                              : FALSE;
}

BOOL SaveWindowPng(HWND window, const std::string& path)
{
    Picture picture;
    // An empty capture ends as FALSE, because WritePng refuses a picture without area.
    return CaptureWindow(window, &picture) && WritePng(path, picture) ? TRUE : FALSE;
}

}  // namespace tessivo::ui
