// Invalidation and painting: WM_PAINT handed out by the message retrieval for windows that
// need it, parents before children; device contexts on windows; the frame and caption of
// top-level windows; and the default handling of the messages every visible window gets.
#include <algorithm>
#include <utility>

#include "../UmWindows.h"
#include "Gdi.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

// Under Lock(): the first window of `thread` in `hwnd`'s tree (pre-order) that needs paint.
HWND FirstInvalidLocked(HWND hwnd, DWORD thread)
{
    Window* w = FindLocked(hwnd);
    // A hidden window ends the search of its branch, so its children wait even if their own style
    // says visible.
    if (w == nullptr || (w->style & WS_VISIBLE) == 0) return NULL;
    // A window of another thread is passed over, but the search still goes on into its children.
    if (w->invalid && w->thread == thread) return hwnd;
    for (HWND child : w->children) {
        HWND found = FirstInvalidLocked(child, thread);
        if (found != NULL) return found;
    }
    return NULL;
}

// Walks up the parent chain with Lock() held. A window counts as being under itself, and the walk
// ends at a top-level or message-only window, or where a parent is no longer found.
bool UnderLocked(HWND ancestor, HWND hwnd)
{
    for (Window* w = FindLocked(hwnd); w != nullptr; w = FindLocked(w->parent)) {
        if (w->hwnd == ancestor) return true;
        if (w->parent == NULL || w->parent == HWND_MESSAGE) return false;
    }
    return false;
}

void Wake(HWND hwnd)
{
    // A thread waiting for messages looks again for paint work.
    DWORD thread = GetWindowThreadProcessId(hwnd, nullptr);
    // The current thread needs no wake, since it looks for paint work at its next retrieval.
    // WM_NULL carries no work of its own, and a thread of 0 means the window is gone.
    if (thread != 0 && thread != GetCurrentThreadId()) PostThreadMessageW(thread, WM_NULL, 0, 0);
}

// Sends WM_PAINT directly instead of leaving it to message retrieval. The flags and the child
// handles are copied under Lock() and the message goes out after its release, because BeginPaint
// takes the same non-recursive mutex and would deadlock. Children come after their parent, whose
// BeginPaint has just marked the visible ones invalid; one destroyed meanwhile is simply not
// found.
void PaintNow(HWND hwnd, bool children)
{
    bool invalid = false;
    std::vector<HWND> kids;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hwnd);
        if (w == nullptr) return;
        invalid = w->invalid && (w->style & WS_VISIBLE) != 0;
        kids = w->children;
    }
    if (invalid) SendMessageW(hwnd, WM_PAINT, 0, 0);
    if (children)
        for (HWND k : kids) PaintNow(k, true);
}

}  // namespace

// Adds to the update area of a window and, with `children`, of its whole subtree. Nothing is drawn
// here: the flags stay set until BeginPaint or ValidateRect clears them.
void Invalidate(HWND hwnd, const RECT* rect, bool erase, bool children)
{
    bool woke = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<HWND> pending{hwnd};
        while (!pending.empty()) {
            Window* w = FindLocked(pending.back());
            pending.pop_back();
            if (w == nullptr || w->parent == HWND_MESSAGE) continue;
            const RECT client = ClientRectLocked(*w);
            // The caller's rectangle is in the coordinates of `hwnd`, so it applies to that window
            // alone; descendants are invalidated whole.
            RECT r = (rect != nullptr && w->hwnd == hwnd) ? *rect : client;
            // Validating a window leaves its old `update` in place, so the first invalidation
            // replaces it and later ones widen it. The area is one bounding box: (0,0)-(10,10) and
            // (20,20)-(30,30) make (0,0)-(30,30).
            if (!w->invalid) w->update = r;
            else UnionRect(&w->update, &w->update, &r);
            IntersectRect(&w->update, &w->update, &client);
            w->invalid = true;
            // A request to erase sticks until the next paint, even if later invalidations don't
            // ask for one.
            w->erase = w->erase || erase;
            woke = true;
            if (children) pending.insert(pending.end(), w->children.begin(), w->children.end());
        }
    }
    // One wake serves the whole walk, and it is sent with Lock() released.
    if (woke) Wake(hwnd);
}

// Draws in window coordinates, with (0, 0) at the window's outer corner. WS_CAPTION is two bits,
// WS_BORDER among them, so it is compared whole; a plain bordered window would pass a test for
// non-zero.
void DrawNonClient(HWND hwnd)
{
    Window w;
    if (!Snapshot(hwnd, &w) || w.parent != NULL || (w.style & WS_CAPTION) != WS_CAPTION) return;
    HDC dc = gdi::MakeWindowDc(hwnd, true);
    if (dc == NULL) return;
    const int width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
    const RECT in = NonClientInsets(w.style, w.exStyle);
    const int caption = GetSystemMetrics(SM_CYCAPTION);
    const int frame = in.left;
    RECT all{0, 0, width, height};
    // This fill covers the client area as well, so the client has to be painted afterwards:
    // BeginPaint draws the frame before it sends the erase, and WM_SETTEXT invalidates the window
    // after the frame.
    FillRect(dc, &all, GetSysColorBrush(COLOR_3DFACE));
    FrameRect(dc, &all, GetSysColorBrush(COLOR_WINDOWFRAME));
    RECT bar{1, 1, width - 1, frame + caption};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_WINDOW));
    int textLeft = frame + 6;
    if (w.iconSmall != NULL || w.iconBig != NULL) {
        // The small icon: the big one drawn at half size through DrawIcon's scaling is too
        // large, so leave its place and mark it with the icon's own pixels at 16 x 16.
        HDC mem = CreateCompatibleDC(dc);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = 32;
        // A negative height makes the rows run from top to bottom.
        bi.bmiHeader.biHeight = -32;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
        HGDIOBJ old = SelectObject(mem, bmp);
        RECT box{0, 0, 32, 32};
        // The bar's colour goes under the icon here because the blend below does not look at the
        // pixels' alpha; without it the icon's transparent parts would show as a dark box.
        FillRect(mem, &box, GetSysColorBrush(COLOR_WINDOW));
        DrawIcon(mem, 0, 0, w.iconSmall != NULL ? w.iconSmall : w.iconBig);
        // Constant alpha 255 with no per-pixel alpha copies the picture as it is, so AlphaBlend
        // serves only to scale 32 x 32 down to 16 x 16.
        BLENDFUNCTION copy{AC_SRC_OVER, 0, 255, 0};
        AlphaBlend(dc, frame + 4, frame + (caption - 16) / 2, 16, 16, mem, 0, 0, 32, 32, copy);
        // The bitmap is selected out before it is deleted, since GDI does not delete one still in
        // use by a device context. The font and pens below follow the same order.
        SelectObject(mem, old);
        DeleteObject(bmp);
        DeleteDC(mem);
        // 4 pixels before the icon, 16 for it and 6 after.
        textLeft = frame + 26;
    }
    LOGFONTW lf{};
    // A negative height asks for the size of the characters, without the internal leading.
    lf.lfHeight = -12;
    lf.lfWeight = FW_NORMAL;
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
    // The caption buttons, 46 pixels each from the right: close, then maximise and minimise
    // when either box is asked for (the one not asked for greyed).
    const int closeX = width - frame - 22, buttonY = frame + caption / 2;
    const bool boxes = (w.style & WS_SYSMENU) != 0 && (w.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) != 0;
    // The left edge of the leftmost button: half of the close button and, with the boxes, two more
    // of 46. In a window 400 wide with a frame of 4, closeX is 374 and this is 259, so the title
    // ends at 255.
    const int buttonsLeft = closeX - 23 - (boxes ? 92 : 0);
    // The max leaves an empty title rectangle, not an inverted one, when the window is too narrow
    // for any text.
    RECT title{textLeft, frame, std::max(textLeft, buttonsLeft - 4), frame + caption};
    DrawTextW(dc, w.text.c_str(), -1, &title, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(dc, oldFont);
    DeleteObject(font);
    if (w.style & WS_SYSMENU) {   // the close button's cross
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        const int cx = closeX, cy = buttonY;
        // LineTo leaves out its end point, so the strokes run from 5 before the centre to 6 past
        // it to cover 11 pixels evenly.
        MoveToEx(dc, cx - 5, cy - 5, nullptr);
        LineTo(dc, cx + 6, cy + 6);
        MoveToEx(dc, cx + 5, cy - 5, nullptr);
        LineTo(dc, cx - 6, cy + 6);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
    }
    if (boxes) {
        auto glyphPen = [&](DWORD box) {
            return CreatePen(PS_SOLID, 1, (w.style & box) != 0 ? RGB(0, 0, 0) : GetSysColor(COLOR_GRAYTEXT));
        };
        HPEN maxPen = glyphPen(WS_MAXIMIZEBOX);   // a square
        HGDIOBJ oldPen = SelectObject(dc, maxPen);
        const int mx = closeX - 46;
        // Four joined lines, each starting on the corner pixel that the one before left undrawn,
        // so the outline closes.
        MoveToEx(dc, mx - 5, buttonY - 5, nullptr);
        LineTo(dc, mx + 5, buttonY - 5);
        LineTo(dc, mx + 5, buttonY + 5);
        LineTo(dc, mx - 5, buttonY + 5);
        LineTo(dc, mx - 5, buttonY - 5);
        HPEN minPen = glyphPen(WS_MINIMIZEBOX);   // a dash
        // The pen this call returns is maxPen, so it is dropped; `oldPen` still holds the
        // original, which goes back before both pens are deleted.
        SelectObject(dc, minPen);
        const int nx = closeX - 92;
        MoveToEx(dc, nx - 5, buttonY, nullptr);
        LineTo(dc, nx + 6, buttonY);
        SelectObject(dc, oldPen);
        DeleteObject(maxPen);
        DeleteObject(minPen);
    }
    gdi::FreeDc(dc);
}

// Stores the values for DrawChildFrame and draws nothing, so a control sets them before its
// painting begins. Negative values become 0: an empty list box passes a max of -1.
void SetVerticalScroll(HWND hwnd, int max, int page, int pos)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return;
    w->scrollMax = std::max(0, max);
    w->scrollPage = std::max(0, page);
    w->scrollPos = std::max(0, pos);
}

void DrawArrowGlyph(HDC dc, const RECT& button, COLORREF color, bool up)
{
    HPEN pen = CreatePen(PS_SOLID, 1, color);
    HGDIOBJ old = SelectObject(dc, pen);
    const int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2 - 1;
    for (int i = 0; i < 4; ++i) {   // rows 7, 5, 3 and 1 pixels wide
        // The widest row comes first: at cy + 3 for an up arrow, which narrows upwards to cy, and
        // at cy for a down arrow. The end point again stays undrawn, so the first line runs from
        // cx - 3 to cx + 3.
        const int y = up ? cy + 3 - i : cy + i;
        MoveToEx(dc, cx - 3 + i, y, nullptr);
        LineTo(dc, cx + 4 - i, y);
    }
    SelectObject(dc, old);
    DeleteObject(pen);
}

// The border, client edge, static edge and scroll bar of a child window.
void DrawChildFrame(HWND hwnd)
{
    Window w;
    if (!Snapshot(hwnd, &w) || w.parent == NULL) return;
    const RECT in = NonClientInsets(w.style, w.exStyle);
    // No insets means there is no frame to draw, so no device context is made.
    if (in.left == 0 && in.top == 0 && in.right == 0 && in.bottom == 0) return;
    HDC dc = gdi::MakeWindowDc(hwnd, true);
    if (dc == NULL) return;
    RECT r{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
    if (w.style & WS_BORDER) {
        FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
        // Each layer shrinks `r` so that the next lies inside it; BF_ADJUST does the same for the
        // edges. The scroll bar comes last and takes its place from what remains.
        InflateRect(&r, -1, -1);
    }
    if (w.exStyle & WS_EX_CLIENTEDGE) DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    if (w.exStyle & WS_EX_STATICEDGE) DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
    if (w.style & WS_VSCROLL) {
        const int cx = GetSystemMetrics(SM_CXVSCROLL);
        RECT bar{r.right - cx, r.top, r.right, r.bottom};
        FillRect(dc, &bar, GetSysColorBrush(COLOR_SCROLLBAR));
        // The arrow buttons are squares, so the bar's width is also their height.
        RECT up{bar.left, bar.top, bar.right, bar.top + cx}, down{bar.left, bar.bottom - cx, bar.right, bar.bottom};
        const COLORREF glyph = GetSysColor((w.style & WS_DISABLED) != 0 ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
        for (RECT* button : {&up, &down}) {
            FillRect(dc, button, GetSysColorBrush(COLOR_3DFACE));
            DrawEdge(dc, button, EDGE_RAISED, BF_RECT);
            DrawArrowGlyph(dc, *button, glyph, button == &up);
        }
        // The thumb: as long against the track as the page against the range, and as far down
        // as the first position seen against the last one that can be first.
        const int range = w.scrollMax + 1, track = down.top - up.bottom;
        // No thumb when the rows fit. The test also keeps `last` at 1 or more, which the division
        // below relies on.
        if (w.scrollPage > 0 && w.scrollPage < range && track > 0) {
            // With 20 rows, 7 visible and a track of 100, the thumb is 35 long. `last` is 13, and
            // at position 13 the thumb starts 65 down and so ends exactly at the track's end. The
            // minimum of 8 keeps it visible in long lists.
            const int length = std::min(track, std::max(8, track * w.scrollPage / range));
            const int last = range - w.scrollPage;
            const int pos = std::clamp(w.scrollPos, 0, last);
            const int top = up.bottom + (track - length) * pos / last;
            RECT thumb{bar.left, top, bar.right, top + length};
            FillRect(dc, &thumb, GetSysColorBrush(COLOR_3DFACE));
            DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT);
        }
    }
    gdi::FreeDc(dc);
}

}  // namespace um::ui

using namespace um::ui;

namespace um {

bool TakePaintMessage(HWND filter, UINT low, UINT high, LPMSG out)
{
    // A range of 0 to 0 means no filter by message.
    if (!(low == 0 && high == 0) && !(low <= WM_PAINT && WM_PAINT <= high)) return false;
    const DWORD thread = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(Lock());
    for (HWND top : TopLevelWindowsLocked()) {
        HWND found = FirstInvalidLocked(top, thread);
        if (found == NULL) continue;
        if (filter != NULL && found != filter && !UnderLocked(filter, found)) continue;
        *out = MSG{};
        // The window stays invalid when the message is handed out. It is BeginPaint or
        // ValidateRect that clears the flag, so a window procedure that calls neither gets
        // WM_PAINT again at the next retrieval.
        out->hwnd = found;
        out->message = WM_PAINT;
        out->time = GetTickCount();
        return true;
    }
    return false;
}

// Changes to the shared window record are made under Lock(), while drawing and invalidating wait
// until it is released, since Invalidate takes the lock itself. Messages without a case return 0.
LRESULT DefVisibleWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_SETTEXT: {
        const auto* text = reinterpret_cast<LPCWSTR>(lParam);
        bool top = false;
        {
            std::lock_guard<std::mutex> guard(Lock());
            Window* w = FindLocked(hwnd);
            if (w == nullptr) return FALSE;
            w->text = text != nullptr ? text : L"";
            top = w->parent == NULL;
        }
        if (top) DrawNonClient(hwnd);
        Invalidate(hwnd, nullptr, true, false);
        return TRUE;
    }
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (buffer == nullptr || wParam == 0) return 0;
        Window w;
        if (!Snapshot(hwnd, &w)) return 0;
        // One place is kept for the terminator: a buffer of 5 and a text of 9 characters give 4
        // characters, the terminator and a result of 4.
        const size_t n = std::min(w.text.size(), static_cast<size_t>(wParam) - 1);
        std::copy_n(w.text.begin(), n, buffer);
        buffer[n] = L'\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        Window w;
        return Snapshot(hwnd, &w) ? static_cast<LRESULT>(w.text.size()) : 0;
    }
    case WM_PAINT: {
        // Even with nothing to draw, this pair is needed: BeginPaint clears the invalid flag,
        // draws the frame and has the background erased. Without it the same WM_PAINT would keep
        // coming back.
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        Window w;
        // The 0 returned for a window without a background brush reaches BeginPaint, which then
        // sets fErase to tell the painter that the background is still to be done.
        if (!Snapshot(hwnd, &w) || w.background == NULL) return 0;
        RECT client{};
        GetClientRect(hwnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, w.background);
        return 1;
    }
    case WM_ICONERASEBKGND: {
        RECT client{};
        GetClientRect(hwnd, &client);
        FillRect(reinterpret_cast<HDC>(wParam), &client, GetSysColorBrush(COLOR_DESKTOP));
        return 1;
    }
    case WM_SETFONT: {
        {
            std::lock_guard<std::mutex> guard(Lock());
            Window* w = FindLocked(hwnd);
            if (w != nullptr) w->font = reinterpret_cast<HFONT>(wParam);
        }
        if (LOWORD(lParam) != 0) Invalidate(hwnd, nullptr, true, false);
        return 0;
    }
    case WM_GETFONT: {
        Window w;
        return Snapshot(hwnd, &w) ? reinterpret_cast<LRESULT>(w.font) : 0;
    }
    case WM_SETICON: {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hwnd);
        if (w == nullptr) return 0;
        // `slot` refers into the window record, so it is used only while the lock is held. The
        // icon it held before goes back to the caller.
        HICON& slot = wParam == ICON_BIG ? w->iconBig : w->iconSmall;
        return reinterpret_cast<LRESULT>(std::exchange(slot, reinterpret_cast<HICON>(lParam)));
    }
    case WM_GETICON: {
        Window w;
        if (!Snapshot(hwnd, &w)) return 0;
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w.iconBig : w.iconSmall);
    }
    case WM_SYSCOMMAND:
        // The low four bits of a system command are reserved for Windows: 0xF063 is masked to
        // 0xF060, SC_CLOSE.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        default: break;
        }
        return 0;
    // The colours go into the control's own device context, and the brush returned is for its
    // background. It is a system brush, so the control must not delete it.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_3DFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_3DFACE));
    case WM_CTLCOLORLISTBOX:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    default:
        return 0;
    }
}

}  // namespace um

extern "C" {

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase)
{
    if (hWnd == NULL || !IsWindow(hWnd)) return FALSE;
    // Children are not marked here; the visible ones are marked when this window begins to paint.
    Invalidate(hWnd, lpRect, bErase != FALSE, false);
    return TRUE;
}

BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return FALSE;
    // `update` keeps its old value, so it means something only while `invalid` is set, as
    // GetUpdateRect and BeginPaint check.
    w->invalid = false;
    w->erase = false;
    return TRUE;
}

BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr || !w->invalid) {
        if (lpRect != nullptr) SetRectEmpty(lpRect);
        return FALSE;
    }
    if (lpRect != nullptr) *lpRect = w->update;
    return TRUE;
}

BOOL WINAPI UpdateWindow(HWND hWnd)
{
    if (!IsWindow(hWnd)) return FALSE;
    PaintNow(hWnd, false);
    return TRUE;
}

BOOL WINAPI RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags)
{
    if (!IsWindow(hWnd)) return FALSE;
    const bool children = (flags & RDW_ALLCHILDREN) != 0;
    // The order matters: invalidating first lets RDW_UPDATENOW, last, paint the new area within
    // the same call, and the frame is drawn before the client area is.
    if (flags & RDW_INVALIDATE) Invalidate(hWnd, lprcUpdate, (flags & RDW_ERASE) != 0, children);
    if (flags & RDW_VALIDATE) ValidateRect(hWnd, lprcUpdate);
    if (flags & RDW_FRAME) DrawNonClient(hWnd);
    if (flags & RDW_UPDATENOW) PaintNow(hWnd, children);
    return TRUE;
}

// Takes over the update state under Lock() and then draws the frame, makes the device context and
// has the background erased with the lock released, as these steps take locks or call window
// procedures.
HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (lpPaint == nullptr) return NULL;
    *lpPaint = PAINTSTRUCT{};
    RECT update{};
    bool erase = false;
    bool top = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hWnd);
        if (w == nullptr) return NULL;
        update = w->invalid ? w->update : RECT{};
        erase = w->erase;
        // Cleared before anything is drawn, so an invalidation that arrives during painting sets
        // the flags again and leads to another WM_PAINT.
        w->invalid = false;
        w->erase = false;
        top = w->parent == NULL;
        // What this window paints may cover its children: they paint after it.
        std::vector<HWND> pending = w->children;
        while (!pending.empty()) {
            Window* c = FindLocked(pending.back());
            pending.pop_back();
            // A hidden child is skipped together with its subtree, as FirstInvalidLocked would not
            // reach it either.
            if (c == nullptr || (c->style & WS_VISIBLE) == 0) continue;
            c->invalid = true;
            c->update = ClientRectLocked(*c);
            pending.insert(pending.end(), c->children.begin(), c->children.end());
        }
    }
    if (top) DrawNonClient(hWnd);
    else DrawChildFrame(hWnd);
    HDC dc = um::gdi::MakeWindowDc(hWnd, false);
    if (dc == NULL) return NULL;
    lpPaint->hdc = dc;
    lpPaint->rcPaint = update;
    // An answer of 0 means the background was not erased, and fErase passes that on to the caller.
    if (erase) lpPaint->fErase = SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0;
    return dc;
}

// The window was already validated in BeginPaint, so what remains is to free the device context.
BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint)
{
    if (lpPaint != nullptr && lpPaint->hdc != NULL) um::gdi::FreeDc(lpPaint->hdc);
    return TRUE;
}

HDC WINAPI GetDC(HWND hWnd)
{
    if (hWnd == NULL) {
        // The screen: no pixels here, but fonts and metrics work.
        HDC dc = CreateCompatibleDC(NULL);
        return dc;
    }
    return um::gdi::MakeWindowDc(hWnd, false);
}

HDC WINAPI GetWindowDC(HWND hWnd)
{
    return um::gdi::MakeWindowDc(hWnd, true);
}

// Undoes what GetDC did: for no window that was a memory device context, which DeleteDC removes,
// and otherwise one from MakeWindowDc, which goes to FreeDc.
int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    if (hWnd == NULL) return DeleteDC(hDC);
    um::gdi::FreeDc(hDC);
    return 1;
}

HWND WINAPI WindowFromDC(HDC hDC)
{
    // Device contexts are guarded by ObjectLock(), not by the windows' Lock(). It is held until
    // the field has been read, so the object can't be looked up and then change underneath. A
    // memory device context has no window and gives NULL, as does a handle of another kind.
    std::lock_guard<std::mutex> guard(um::gdi::ObjectLock());
    auto* dc = um::gdi::As<um::gdi::Dc>(reinterpret_cast<HGDIOBJ>(hDC), um::gdi::Kind::Dc);
    return dc != nullptr ? dc->window : NULL;
}

}  // extern "C"
