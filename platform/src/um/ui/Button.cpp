// The button class: group boxes (an etched frame with its text on the top line) and plain push
// buttons (raised, text centred, a click sends BN_CLICKED).
#include "Gdi.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

void PaintGroupBox(HWND hwnd, HDC dc, const Window& w, const RECT& rc)
{
    HBRUSH brush = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, COLOR_3DFACE);
    HGDIOBJ old = SelectObject(dc, FontOf(hwnd));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    RECT frame{rc.left, rc.top + tm.tmHeight / 2, rc.right, rc.bottom};
    DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
    if (!w.text.empty()) {
        RECT text{rc.left + 8, rc.top, rc.right - 8, rc.top + tm.tmHeight};
        DrawTextW(dc, w.text.c_str(), -1, &text, DT_SINGLELINE | DT_CALCRECT);
        RECT back{text.left - 2, text.top, text.right + 2, text.bottom};
        FillRect(dc, &back, brush);
        SetBkMode(dc, TRANSPARENT);
        if (w.style & WS_DISABLED) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        DrawTextW(dc, w.text.c_str(), -1, &text, DT_SINGLELINE);
    }
    SelectObject(dc, old);
}

void PaintPushButton(HWND hwnd, HDC dc, const Window& w, RECT rc)
{
    FillRect(dc, &rc, GetSysColorBrush(COLOR_3DFACE));
    DrawEdge(dc, &rc, EDGE_RAISED, BF_RECT);
    HGDIOBJ old = SelectObject(dc, FontOf(hwnd));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor((w.style & WS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    DrawTextW(dc, w.text.c_str(), -1, &rc, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    SelectObject(dc, old);
}

}  // namespace

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_PAINT: {
        ControlPaint paint(hwnd);
        if (!paint.Ok()) return 0;
        HDC dc = paint.dc;
        const Window& w = paint.window;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        if ((w.style & BS_TYPEMASK) == BS_GROUPBOX) PaintGroupBox(hwnd, dc, w, rc);
        else PaintPushButton(hwnd, dc, w, rc);
            return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_LBUTTONUP: {
        Window w;
        if (Snapshot(hwnd, &w) && (w.style & BS_TYPEMASK) != BS_GROUPBOX && (w.style & WS_DISABLED) == 0)
            NotifyParent(hwnd, 0);   // BN_CLICKED
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace um::ui
