// The trackbar: a range, a position, page and line sizes; the thumb dragged with the mouse
// (TB_THUMBTRACK while moving, TB_THUMBPOSITION when released, then TB_ENDTRACK), clicks on the
// channel (TB_PAGEUP / TB_PAGEDOWN) and the keys (line, page, top, bottom), each reported to the
// parent as WM_HSCROLL (WM_VSCROLL when vertical) with the trackbar as lParam.
#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "Gdi.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

// Odd, so the thumb has a true middle: 5 pixels on either side of the centre one.
constexpr int kThumbWidth = 11;
// Space at each end of the channel; more than half a thumb, so the thumb stays inside the control
// at both ends of the range.
constexpr int kMargin = 8;

// Per-window state. Tracking is set by a press on the thumb and paging by a press beside it; each
// is cleared on release and decides which closing notifications are sent. The default page of 20
// is a fifth of the default range, the rule TBM_SETRANGE applies.
struct TrackbarState {
    int min = 0;
    int max = 100;
    int pos = 0;
    int page = 20;
    int line = 1;
    bool tracking = false;
    bool paging = false;
    bool focused = false;
};

TrackbarState* StateOf(HWND hwnd)
{
    return ControlOf<TrackbarState>(hwnd);
}

// The base for all the geometry: thumb, ticks and hit testing derive from it. A client area of 200
// by 30 gives (8, 13, 192, 17). The right edge is held at least one pixel past the left, so a tiny
// window still has a channel.
RECT Channel(HWND hwnd)
{
    RECT rc{};
    GetClientRect(hwnd, &rc);
    const int cy = rc.bottom / 2;
    return RECT{kMargin, cy - 2, std::max<LONG>(kMargin + 1, rc.right - kMargin), cy + 2};
}

int ThumbCenter(HWND hwnd, const TrackbarState& s)
{
    const RECT ch = Channel(hwnd);
    // At least 1, so an empty range puts the thumb at the left end instead of dividing by zero.
    const int span = std::max(1, s.max - s.min);
    // The product is taken in 64 bits because a wide range times the channel width can pass 32.
    // With a channel from 8 to 192 and a range of 0 to 100, position 25 gives 8 + 25 * 184 / 100 =
    // 54.
    return ch.left + static_cast<int>(static_cast<int64_t>(s.pos - s.min) * (ch.right - ch.left) / span);
}

RECT Thumb(HWND hwnd, const TrackbarState& s)
{
    RECT rc{};
    GetClientRect(hwnd, &rc);
    const int x = ThumbCenter(hwnd, s);
    // The right edge is exclusive, hence the + 1: a centre of 54 gives 49 to 60, which is 11
    // pixels. The lower bound of 5 keeps the thumb one pixel high in a very low window.
    return RECT{x - kThumbWidth / 2, 4, x + kThumbWidth / 2 + 1, std::max<LONG>(5, rc.bottom - 4)};
}

// The inverse of ThumbCenter, rounded to the nearest position by adding half the width. On the
// channel from 8 to 192, x = 55 gives (47 * 100 + 92) / 184 = 26. An x beyond either end is held
// to that end, so dragging past the channel stops at the minimum or maximum.
int PositionAt(HWND hwnd, const TrackbarState& s, int x)
{
    const RECT ch = Channel(hwnd);
    const int width = std::max<LONG>(1, ch.right - ch.left);
    const int span = s.max - s.min;
    const int offset = std::clamp(x - static_cast<int>(ch.left), 0, width);
    return s.min + static_cast<int>((static_cast<int64_t>(offset) * span + width / 2) / width);
}

// Sent synchronously, so the parent's handler runs before this returns. Callers update the
// position first, so that a TBM_GETPOS from the handler reads the new value.
void Report(HWND hwnd, WORD code, int pos)
{
    const bool vertical = (GetWindowLongPtrW(hwnd, GWL_STYLE) & TBS_VERT) != 0;
    // Only the two thumb codes carry the position, cut to 16 bits; for the others the parent has
    // to ask with TBM_GETPOS.
    const WORD high = (code == TB_THUMBPOSITION || code == TB_THUMBTRACK) ? static_cast<WORD>(pos) : 0;
    SendMessageW(GetParent(hwnd), vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, high),
                 reinterpret_cast<LPARAM>(hwnd));
}

// Changes the position within the range and repaints, but doesn't notify; Report is a separate
// step. An unchanged position causes no repaint, so a caller that altered anything else visible
// must invalidate by itself.
void Move(HWND hwnd, TrackbarState& s, int pos)
{
    pos = std::clamp(pos, s.min, s.max);
    if (pos == s.pos) return;
    s.pos = pos;
    InvalidateRect(hwnd, nullptr, TRUE);
}

void Paint(HWND hwnd, TrackbarState& s)
{
    ControlPaint paint(hwnd);
    if (!paint.Ok()) return;
    HDC dc = paint.dc;
    const Window& w = paint.window;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // WM_ERASEBKGND does nothing, so the whole background has to be filled here before the rest is
    // drawn.
    FillRect(dc, &rc, ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_3DFACE));
    RECT ch = Channel(hwnd);
    DrawEdge(dc, &ch, EDGE_SUNKEN, BF_RECT);
    const bool disabled = (w.style & WS_DISABLED) != 0;
    if ((w.style & TBS_NOTICKS) == 0) {
        // Ticks stand a tenth of the range apart, but at least 1, without which a range under 10
        // would never end the loop: 0 to 100 steps by 10, 0 to 5 by 1. The max > min test also
        // guards the division below.
        for (int v = s.min; v <= s.max && s.max > s.min; v += std::max(1, (s.max - s.min) / 10)) {
            const int x = ch.left + (v - s.min) * (ch.right - ch.left) / (s.max - s.min);
            RECT tick{x, rc.bottom - 3, x + 1, rc.bottom - 1};
            FillRect(dc, &tick, GetSysColorBrush(COLOR_BTNTEXT));
        }
    }
    RECT thumb = Thumb(hwnd, s);
    FillRect(dc, &thumb, GetSysColorBrush(disabled ? COLOR_3DFACE : (s.tracking ? COLOR_3DLIGHT : COLOR_HIGHLIGHT)));
    DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
    if (s.focused) {
        RECT focus = rc;
        InflateRect(&focus, -1, -1);
        DrawFocusRect(dc, &focus);
    }
}

}  // namespace

LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    TrackbarState* s = StateOf(hwnd);
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_PAINT: Paint(hwnd, *s); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN: {
        // Mouse coordinates are signed 16-bit values. Without the cast to short, -3 would read as
        // 65533 and count as far to the right.
        const int x = static_cast<short>(LOWORD(lParam));
        SetFocus(hwnd);
        const RECT thumb = Thumb(hwnd, *s);
        if (x >= thumb.left && x < thumb.right) {
            s->tracking = true;
            // The thumb has its own colour while dragged, so it is repainted even though the
            // position hasn't changed.
            InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        }
        s->paging = true;
        const bool up = x < thumb.left;
        // Move holds the result within the range; the page notification goes out even when the
        // position was already at the end.
        Move(hwnd, *s, s->pos + (up ? -s->page : s->page));
        Report(hwnd, up ? TB_PAGEUP : TB_PAGEDOWN, s->pos);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (s->tracking) {
            const int pos = PositionAt(hwnd, *s, static_cast<short>(LOWORD(lParam)));
            // Mouse moves that stay within one position are not reported again.
            if (pos != s->pos) {
                Move(hwnd, *s, pos);
                Report(hwnd, TB_THUMBTRACK, s->pos);
            }
        }
        return 0;
    case WM_LBUTTONUP:
        if (s->tracking) {
            s->tracking = false;
            Move(hwnd, *s, PositionAt(hwnd, *s, static_cast<short>(LOWORD(lParam))));
            // Needed besides Move, which skips the repaint when the position is unchanged, while
            // the drag colour must still go.
            InvalidateRect(hwnd, nullptr, TRUE);
            Report(hwnd, TB_THUMBPOSITION, s->pos);
            Report(hwnd, TB_ENDTRACK, s->pos);
        } else if (s->paging) {
            s->paging = false;
            Report(hwnd, TB_ENDTRACK, s->pos);
        }
        return 0;
    case WM_KEYDOWN: {
        WORD code = 0;
        int pos = s->pos;
        switch (wParam) {
        case VK_LEFT:
        case VK_UP: code = TB_LINEUP; pos -= s->line; break;
        case VK_RIGHT:
        case VK_DOWN: code = TB_LINEDOWN; pos += s->line; break;
        case VK_PRIOR: code = TB_PAGEUP; pos -= s->page; break;
        case VK_NEXT: code = TB_PAGEDOWN; pos += s->page; break;
        case VK_HOME: code = TB_TOP; pos = s->min; break;
        case VK_END: code = TB_BOTTOM; pos = s->max; break;
        // Other keys end here with no move and no notification.
        default: return 0;
        }
        Move(hwnd, *s, pos);
        Report(hwnd, code, s->pos);
        return 0;
    }
    // Closes the sequence for the same eight keys that WM_KEYDOWN handles, so the parent gets
    // TB_ENDTRACK once the key is let go.
    case WM_KEYUP:
        if (wParam == VK_LEFT || wParam == VK_UP || wParam == VK_RIGHT || wParam == VK_DOWN || wParam == VK_PRIOR ||
            wParam == VK_NEXT || wParam == VK_HOME || wParam == VK_END)
            Report(hwnd, TB_ENDTRACK, s->pos);
        return 0;
    case TBM_GETPOS: return s->pos;
    case TBM_GETRANGEMIN: return s->min;
    case TBM_GETRANGEMAX: return s->max;
    // Setting values by message never notifies the parent; only mouse and keyboard do. A nonzero
    // wParam asks for a repaint.
    case TBM_SETPOS:
        s->pos = std::clamp(static_cast<int>(lParam), s->min, s->max);
        if (wParam) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case TBM_SETRANGE:
        // Both ends come packed as signed 16-bit halves. Wider ranges need the two separate
        // messages below, which take a full int.
        s->min = static_cast<short>(LOWORD(lParam));
        s->max = static_cast<short>(HIWORD(lParam));
        s->pos = std::clamp(s->pos, s->min, std::max(s->min, s->max));
        // A new range also resets the page to a fifth of it, but at least 1: 0 to 50 gives 10, 0
        // to 3 gives 1. A page size of the caller's own must therefore be set after the range.
        s->page = std::max(1, (s->max - s->min) / 5);
        if (wParam) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
        (msg == TBM_SETRANGEMIN ? s->min : s->max) = static_cast<int>(lParam);
        // Changing the ends one at a time can leave min above max for a while, and std::clamp
        // needs ordered bounds. Going from 0..100 to 200..300 with the minimum first puts the
        // position at 200.
        s->pos = std::clamp(s->pos, s->min, std::max(s->min, s->max));
        if (wParam) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    // Returns the previous page size; the line size below works alike.
    case TBM_SETPAGESIZE: return std::exchange(s->page, static_cast<int>(lParam));
    case TBM_GETPAGESIZE: return s->page;
    case TBM_SETLINESIZE: return std::exchange(s->line, static_cast<int>(lParam));
    case TBM_GETLINESIZE: return s->line;
    case TBM_SETTICFREQ:
    case TBM_CLEARTICS:
    case TBM_SETTIC: return TRUE;
    case TBM_GETTHUMBRECT:
        if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = Thumb(hwnd, *s);
        return 0;
    case TBM_GETCHANNELRECT:
        if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = Channel(hwnd);
        return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace um::ui
