// The list box: rows of text with item data, one current selection, owner-drawn rows
// (WM_MEASUREITEM once at creation, WM_DRAWITEM per row), a vertical scroll bar shown only when
// the rows do not fit, and the mouse and arrow keys that change the selection (LBN_SELCHANGE
// with LBS_NOTIFY; selection set by message never notifies).
#include <algorithm>
#include <string>
#include <vector>

#include "Gdi.h"
#include "Rows.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

// Turns list box messages into changes of one state object per window, looked up again on each
// message; a window without one gets the default handling. `top` and `itemHeight` convert between
// row numbers and client y for painting, clicks and item rectangles alike. Changes to the number
// of rows, their height or the top row end in UpdateScroll, which brings `top` back into range,
// while changes of selection go through Select. Both just invalidate, and Paint draws from the
// state when WM_PAINT comes. The parent takes part too: it measures and draws owner-drawn rows and
// supplies the background brush.
struct ListBoxState : Rows {
    int top = 0;
    int itemHeight = 13;
    bool wantsScroll = false;
    bool focused = false;
};

ListBoxState* StateOf(HWND hwnd)
{
    return ControlOf<ListBoxState>(hwnd);
}

DWORD StyleOf(HWND hwnd)
{
    return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
}

// Counts whole rows, so a client area 100 pixels high with rows of 13 holds 7 and the cut-off
// eighth is left out. The result is at least 1 even in a window of no height, and the inner max
// keeps a zero row height from dividing.
int VisibleRows(HWND hwnd, const ListBoxState& s)
{
    RECT rc{};
    GetClientRect(hwnd, &rc);
    return std::max(1, static_cast<int>(rc.bottom) / std::max(1, s.itemHeight));
}

// Shows the scroll bar exactly when the rows do not fit, and keeps the top row in range.
void UpdateScroll(HWND hwnd, ListBoxState& s)
{
    // WS_VSCROLL is switched on and off here, so the style can't tell whether the list asked for a
    // scroll bar; `wantsScroll` keeps the answer from creation.
    if (s.wantsScroll) {
        const DWORD style = StyleOf(hwnd);
        const bool shown = (style & WS_VSCROLL) != 0;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        const int height = static_cast<int>(rc.bottom);
        // Compared in pixels: in a height of 100, seven rows of 13 (91) need no bar and eight
        // (104) do.
        const bool needed = static_cast<int>(s.rows.size()) * s.itemHeight > height;
        if (needed != shown) SetWindowLongPtrW(hwnd, GWL_STYLE, needed ? (style | WS_VSCROLL) : (style & ~WS_VSCROLL));
    }
    // With 20 rows and 7 visible the last top row is 13, which leaves no blank space under the
    // final row. When the rows fit, the outer max gives 0, as clamp needs an upper bound not below
    // the lower one.
    const int maxTop = std::max(0, static_cast<int>(s.rows.size()) - VisibleRows(hwnd, s));
    s.top = std::clamp(s.top, 0, maxTop);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Scrolls by the least that shows the row: one above the view becomes the top row, one below
// becomes the last whole row. With 7 visible from row 0, row 9 moves the top to 3. Row -1, no
// selection, leaves the view where it is.
void EnsureVisible(HWND hwnd, ListBoxState& s, int row)
{
    if (row < 0) return;
    const int visible = VisibleRows(hwnd, s);
    if (row < s.top) s.top = row;
    else if (row >= s.top + visible) s.top = row - visible + 1;
}

// Takes the row as given, so callers pass a checked index or -1 to clear the selection. The
// notification goes last, so a parent that answers it with LB_GETCURSEL gets the new row.
void Select(HWND hwnd, ListBoxState& s, int row, bool notify)
{
    s.current = row;
    EnsureVisible(hwnd, s, row);
    InvalidateRect(hwnd, nullptr, TRUE);
    if (notify && (StyleOf(hwnd) & LBS_NOTIFY) != 0) NotifyParent(hwnd, LBN_SELCHANGE);
}

LRESULT Insert(HWND hwnd, ListBoxState& s, int index, LPCWSTR text, bool sorted)
{
    const DWORD style = StyleOf(hwnd);
    // An owner-drawn list without LBS_HASSTRINGS stores the caller's value as item data. It need
    // not be a pointer to text, so it must not be read as a string.
    const bool strings = (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) == 0 || (style & LBS_HASSTRINGS) != 0;
    Rows::Row row;
    if (strings) row.text = text != nullptr ? text : L"";
    else row.data = reinterpret_cast<ULONG_PTR>(text);
    // Sorting needs all three: an LB_ADDSTRING call, rows that hold text, and LBS_SORT.
    // LB_INSERTSTRING passes false and so asks for its own index even in a sorted list.
    const int at = s.Insert(index, std::move(row), sorted && strings && (style & LBS_SORT) != 0);
    if (at >= 0) UpdateScroll(hwnd, s);
    return at >= 0 ? at : LB_ERR;
}

void Paint(HWND hwnd, ListBoxState& s)
{
    // The scroll bar, drawn with the frame as painting begins, shows the rows seen.
    SetVerticalScroll(hwnd, static_cast<int>(s.rows.size()) - 1, VisibleRows(hwnd, s), s.top);
    ControlPaint paint(hwnd);
    if (!paint.Ok()) return;
    HDC dc = paint.dc;
    const Window& w = paint.window;
    HGDIOBJ oldFont = SelectObject(dc, FontOf(hwnd));
    HBRUSH brush = ParentBrush(hwnd, dc, WM_CTLCOLORLISTBOX, COLOR_WINDOW);
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // WM_ERASEBKGND leaves the background alone, so this fill also clears the space below the last
    // row.
    FillRect(dc, &rc, brush);
    const bool ownerDraw = (w.style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0;
    const bool disabled = (w.style & WS_DISABLED) != 0;
    for (int i = s.top; i < static_cast<int>(s.rows.size()); ++i) {
        const int y = (i - s.top) * s.itemHeight;
        // Stops at the first row wholly below the client area, so a row cut off by the bottom edge
        // is still drawn although VisibleRows does not count it.
        if (y >= rc.bottom) break;
        RECT item{0, y, rc.right, y + s.itemHeight};
        const bool selected = i == s.current;
        if (ownerDraw) {
            DRAWITEMSTRUCT di{};
            di.CtlType = ODT_LISTBOX;
            di.CtlID = static_cast<UINT>(w.id);
            di.itemID = static_cast<UINT>(i);
            di.itemAction = ODA_DRAWENTIRE;
            di.itemState = (selected ? ODS_SELECTED : 0) | (selected && s.focused ? ODS_FOCUS : 0) |
                           (disabled ? ODS_DISABLED : 0);
            di.hwndItem = hwnd;
            di.hDC = dc;
            di.rcItem = item;
            di.itemData = s.rows[i].data;
            // The parent draws into the same device context before SendMessageW returns, which is
            // why `di` can live on the stack.
            SendMessageW(w.parent, WM_DRAWITEM, static_cast<WPARAM>(w.id), reinterpret_cast<LPARAM>(&di));
            continue;
        }
        const COLORREF oldText = GetTextColor(dc);
        // Selection wins over the disabled grey. The old text colour is put back after the row, so
        // a highlighted row does not colour the next one.
        if (selected) {
            FillRect(dc, &item, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else if (disabled) {
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        }
        SetBkMode(dc, TRANSPARENT);
        RECT text{item.left + 2, item.top, item.right, item.bottom};
        DrawTextW(dc, s.rows[i].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SetTextColor(dc, oldText);
        if (selected && s.focused) DrawFocusRect(dc, &item);
    }
    SelectObject(dc, oldFont);
}

}  // namespace

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ListBoxState* s = StateOf(hwnd);
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // Taken before the message is handled, so a case that adds or removes rows must ask for the
    // size again, as LB_DELETESTRING does.
    const int count = s->Count();
    auto valid = [&](WPARAM i) { return s->Valid(i); };
    switch (msg) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        s->wantsScroll = (create->style & WS_VSCROLL) != 0;
        HFONT parentFont = reinterpret_cast<HFONT>(SendMessageW(create->hwndParent, WM_GETFONT, 0, 0));
        s->itemHeight = LineHeight(parentFont != NULL ? parentFont : FontOf(hwnd));
        if (create->style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) {
            MEASUREITEMSTRUCT mi{};
            mi.CtlType = ODT_LISTBOX;
            mi.CtlID = static_cast<UINT>(reinterpret_cast<intptr_t>(create->hMenu));
            mi.itemWidth = static_cast<UINT>(create->cx);
            // The line height is offered as the default: a parent that leaves the structure alone
            // keeps it, and an answer of 0 is ignored.
            mi.itemHeight = static_cast<UINT>(s->itemHeight);
            SendMessageW(create->hwndParent, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
            if (mi.itemHeight > 0) s->itemHeight = static_cast<int>(mi.itemHeight);
        }
        UpdateScroll(hwnd, *s);
        return 0;
    }
    case WM_SETFONT:
        // Owner-drawn rows keep the height their parent measured, whatever the font.
        if ((StyleOf(hwnd) & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) == 0)
            s->itemHeight = LineHeight(reinterpret_cast<HFONT>(wParam));
        DefWindowProcW(hwnd, msg, wParam, lParam);
        UpdateScroll(hwnd, *s);
        return 0;
    case WM_PAINT: Paint(hwnd, *s); return 0;
    // Claims the erase as done, because Paint fills the client area itself.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, TRUE);
        if (StyleOf(hwnd) & LBS_NOTIFY) NotifyParent(hwnd, msg == WM_SETFOCUS ? LBN_SETFOCUS : LBN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN: {
        // The cast to short keeps the sign: a high word of 0xFFFB is -5, not 65531.
        const int y = static_cast<short>(HIWORD(lParam));
        const int row = s->top + y / std::max(1, s->itemHeight);
        SetFocus(hwnd);
        // Division rounds towards zero, so y = -5 would give the top row; the test of y itself
        // keeps clicks above the list out. A click on the current row notifies again, unlike a key
        // that does not move the selection.
        if (y >= 0 && row < count) Select(hwnd, *s, row, true);
        return 0;
    }
    case WM_KEYDOWN: {
        // With no selection `row` starts at -1, and both Up and Down lead to row 0. In an empty
        // list Home would also give 0, hence the test of `count` below.
        int row = s->current;
        if (wParam == VK_UP) row = std::max(0, row - 1);
        else if (wParam == VK_DOWN) row = std::min(count - 1, row + 1);
        else if (wParam == VK_HOME) row = 0;
        else if (wParam == VK_END) row = count - 1;
        else return 0;
        if (count > 0 && row != s->current) Select(hwnd, *s, row, true);
        return 0;
    }
    case LB_ADDSTRING: return Insert(hwnd, *s, -1, reinterpret_cast<LPCWSTR>(lParam), true);
    case LB_INSERTSTRING: return Insert(hwnd, *s, static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), false);
    case LB_DELETESTRING:
        if (!s->Erase(static_cast<int>(wParam))) return LB_ERR;
        UpdateScroll(hwnd, *s);
        return static_cast<LRESULT>(s->rows.size());
    case LB_RESETCONTENT:
        s->rows.clear();
        s->current = -1;
        s->top = 0;
        UpdateScroll(hwnd, *s);
        return 0;
    case LB_SETCURSEL:
        // Clearing the selection returns LB_ERR although it succeeds, as Windows does.
        if (static_cast<int>(wParam) == -1) {
            Select(hwnd, *s, -1, false);
            return LB_ERR;
        }
        if (!valid(wParam)) return LB_ERR;
        Select(hwnd, *s, static_cast<int>(wParam), false);
        return static_cast<LRESULT>(wParam);
    case LB_GETCURSEL: return s->current >= 0 ? s->current : LB_ERR;
    case LB_GETSEL: return valid(wParam) ? (static_cast<int>(wParam) == s->current ? 1 : 0) : LB_ERR;
    case LB_GETCOUNT: return count;
    case LB_GETTEXT: {
        const int length = s->CopyText(wParam, reinterpret_cast<LPWSTR>(lParam));
        return length >= 0 ? length : LB_ERR;
    }
    case LB_GETTEXTLEN: return valid(wParam) ? static_cast<LRESULT>(s->rows[wParam].text.size()) : LB_ERR;
    case LB_GETITEMDATA: return valid(wParam) ? static_cast<LRESULT>(s->rows[wParam].data) : LB_ERR;
    case LB_SETITEMDATA:
        if (!valid(wParam)) return LB_ERR;
        s->rows[wParam].data = static_cast<ULONG_PTR>(lParam);
        return 0;
    case LB_GETTOPINDEX: return s->top;
    case LB_SETTOPINDEX:
        if (!valid(wParam)) return LB_ERR;
        s->top = static_cast<int>(wParam);
        // UpdateScroll may lower the row asked for: with 20 rows and 7 visible, 18 becomes 13.
        UpdateScroll(hwnd, *s);
        return 0;
    case LB_GETITEMHEIGHT: return s->itemHeight;
    case LB_SETITEMHEIGHT:
        if (LOWORD(lParam) == 0 || LOWORD(lParam) > 255) return LB_ERR;
        s->itemHeight = LOWORD(lParam);
        UpdateScroll(hwnd, *s);
        return 0;
    case LB_GETITEMRECT: {
        if (!valid(wParam) || lParam == 0) return LB_ERR;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        // A row scrolled off the top gets a negative position: row 2 with row 5 on top and a
        // height of 13 starts at -39.
        const int y = (static_cast<int>(wParam) - s->top) * s->itemHeight;
        *reinterpret_cast<RECT*>(lParam) = RECT{0, y, rc.right, y + s->itemHeight};
        return 0;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT: {
        const int found = s->Find(static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), msg == LB_FINDSTRINGEXACT);
        return found >= 0 ? found : LB_ERR;
    }
    case LB_ITEMFROMPOINT: {
        const int y = static_cast<short>(HIWORD(lParam));
        const int row = s->top + y / std::max(1, s->itemHeight);
        const bool outside = y < 0 || row >= count;
        // The low word is the row and the high word tells whether the point missed the rows. With
        // three rows from row 0 and a height of 13, y = 100 gives row 7, answered as row 2 with a
        // high word of 1. An empty list answers row 0, outside.
        return MAKELONG(std::min(row, std::max(count - 1, 0)), outside ? 1 : 0);
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace um::ui
