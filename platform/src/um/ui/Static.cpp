// The static control: text (left, centred, right; wrapped unless "no word wrap"), filled and
// framed rectangles, etched lines and frames, and the sunken look. Image statics draw nothing
// here (no image is ever set on one).
#include "Gdi.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

void PaintStatic(HWND hwnd)
{
    ControlPaint paint(hwnd);
    if (!paint.Ok()) return;
    HDC dc = paint.dc;
    const Window& w = paint.window;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    const DWORD type = w.style & SS_TYPEMASK;
    HBRUSH brush = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_3DFACE);
    switch (type) {
    case SS_LEFT:
    case SS_CENTER:
    case SS_RIGHT:
    case SS_SIMPLE:
    case SS_LEFTNOWORDWRAP: {
        FillRect(dc, &rc, brush);
        HGDIOBJ old = SelectObject(dc, FontOf(hwnd));
        SetBkMode(dc, TRANSPARENT);
        if (w.style & WS_DISABLED) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        UINT format = DT_EXPANDTABS;
        if (type == SS_CENTER) format |= DT_CENTER | DT_WORDBREAK;
        else if (type == SS_RIGHT) format |= DT_RIGHT | DT_WORDBREAK;
        else if (type == SS_LEFT) format |= DT_WORDBREAK;
        else format |= DT_SINGLELINE;
        if (w.style & SS_NOPREFIX) format |= DT_NOPREFIX;
        DrawTextW(dc, w.text.c_str(), -1, &rc, format);
        SelectObject(dc, old);
        break;
    }
    case SS_BLACKRECT: FillRect(dc, &rc, GetSysColorBrush(COLOR_3DDKSHADOW)); break;
    case SS_GRAYRECT: FillRect(dc, &rc, GetSysColorBrush(COLOR_3DSHADOW)); break;
    case SS_WHITERECT: FillRect(dc, &rc, GetSysColorBrush(COLOR_3DHIGHLIGHT)); break;
    case SS_BLACKFRAME: FrameRect(dc, &rc, GetSysColorBrush(COLOR_3DDKSHADOW)); break;
    case SS_GRAYFRAME: FrameRect(dc, &rc, GetSysColorBrush(COLOR_3DSHADOW)); break;
    case SS_WHITEFRAME: FrameRect(dc, &rc, GetSysColorBrush(COLOR_3DHIGHLIGHT)); break;
    case SS_ETCHEDFRAME: DrawEdge(dc, &rc, EDGE_ETCHED, BF_RECT); break;
    case SS_ETCHEDHORZ: DrawEdge(dc, &rc, EDGE_ETCHED, BF_TOP); break;
    case SS_ETCHEDVERT: DrawEdge(dc, &rc, EDGE_ETCHED, BF_LEFT); break;
    default: break;   // icons, bitmaps, owner-drawn: nothing set, nothing drawn
    }
}

}  // namespace

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_NCCREATE: {
        // A sunken static is one with the static edge.
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if (create->style & SS_SUNKEN)
            SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_STATICEDGE);
        return TRUE;
    }
    case WM_PAINT: PaintStatic(hwnd); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace um::ui
