// The drop-down list combo box: a selection field with its button, and a list that drops down
// as a window of its own below the field when the field is clicked. Choosing a row closes the
// list and notifies (CBN_SELENDOK, CBN_CLOSEUP, and CBN_SELCHANGE when the row changed); a
// selection set by message never notifies.
#include <algorithm>
#include <string>
#include <vector>

#include "Gdi.h"
#include "Rows.h"
#include "UiWindows.h"

namespace um::ui {
namespace {

struct ComboState : Rows {
    int itemHeight = 13;
    int droppedHeight = 0;   // the height the template gave: field plus list
    HWND list = NULL;
    bool focused = false;
};

ComboState* StateOf(HWND hwnd)
{
    return ControlOf<ComboState>(hwnd);
}

int FieldHeight(const ComboState& s)
{
    return s.itemHeight + 8;
}

void SetFieldHeight(HWND hwnd, const ComboState& s)
{
    Window w;
    if (!Snapshot(hwnd, &w)) return;
    MoveWindow(hwnd, w.rect.left, w.rect.top, w.rect.right - w.rect.left, FieldHeight(s), TRUE);
}

void CloseList(HWND hwnd, ComboState& s)
{
    if (s.list == NULL) return;
    HWND list = s.list;
    s.list = NULL;
    DestroyWindow(list);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void OpenList(HWND hwnd, ComboState& s)
{
    SetFocus(hwnd);
    NotifyParent(hwnd, CBN_DROPDOWN);
    RECT field{};
    GetWindowRect(hwnd, &field);
    const int fit = std::max(1, (s.droppedHeight - FieldHeight(s)) / std::max(1, s.itemHeight));
    const int rows = std::clamp(static_cast<int>(s.rows.size()), 1, fit);
    s.list = CreateWindowExW(0, kComboListClass, L"", WS_POPUP | WS_BORDER | WS_VISIBLE, field.left, field.bottom,
                             field.right - field.left, rows * s.itemHeight + 2, hwnd, NULL, NULL, NULL);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void Choose(HWND hwnd, ComboState& s, int row)
{
    const bool changed = row != s.current;
    s.current = row;
    CloseList(hwnd, s);
    NotifyParent(hwnd, CBN_SELENDOK);
    NotifyParent(hwnd, CBN_CLOSEUP);
    if (changed) NotifyParent(hwnd, CBN_SELCHANGE);
}

LRESULT Insert(HWND hwnd, ComboState& s, int index, LPCWSTR text, bool sorted)
{
    Rows::Row row;
    row.text = text != nullptr ? text : L"";
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const int at = s.Insert(index, std::move(row), sorted && (style & CBS_SORT) != 0);
    if (at >= 0) InvalidateRect(hwnd, nullptr, TRUE);
    return at >= 0 ? at : CB_ERR;
}

void Paint(HWND hwnd, ComboState& s)
{
    ControlPaint paint(hwnd);
    if (!paint.Ok()) return;
    HDC dc = paint.dc;
    const Window& w = paint.window;
    const bool disabled = (w.style & WS_DISABLED) != 0;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    RECT edge = rc;
    DrawEdge(dc, &edge, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    FillRect(dc, &edge, GetSysColorBrush(disabled ? COLOR_3DFACE : COLOR_WINDOW));
    RECT button{edge.right - GetSystemMetrics(SM_CXVSCROLL), edge.top, edge.right, edge.bottom};
    FillRect(dc, &button, GetSysColorBrush(COLOR_3DFACE));
    RECT raised = button;
    DrawEdge(dc, &raised, s.list != NULL ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    DrawArrowGlyph(dc, button, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT), false);
    RECT field{edge.left + 1, edge.top + 1, button.left - 1, edge.bottom - 1};
    if (s.current >= 0 && s.current < static_cast<int>(s.rows.size())) {
        HGDIOBJ old = SelectObject(dc, FontOf(hwnd));
        SetBkMode(dc, TRANSPARENT);
        if (s.focused && !disabled && s.list == NULL) {
            FillRect(dc, &field, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else {
            SetTextColor(dc, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT));
        }
        RECT text{field.left + 2, field.top, field.right, field.bottom};
        DrawTextW(dc, s.rows[s.current].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SelectObject(dc, old);
    }
}

}  // namespace

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ComboState* s = StateOf(hwnd);
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    const int count = s->Count();
    auto valid = [&](WPARAM i) { return s->Valid(i); };
    switch (msg) {
    case WM_NCCREATE:
        // The scroll bar styles belong to the dropped list, not to the field.
        SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) & ~(WS_VSCROLL | WS_HSCROLL));
        return TRUE;
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        s->droppedHeight = create->cy;
        HFONT parentFont = reinterpret_cast<HFONT>(SendMessageW(create->hwndParent, WM_GETFONT, 0, 0));
        s->itemHeight = LineHeight(parentFont != NULL ? parentFont : FontOf(hwnd));
        SetFieldHeight(hwnd, *s);
        return 0;
    }
    case WM_SETFONT:
        s->itemHeight = LineHeight(reinterpret_cast<HFONT>(wParam));
        DefWindowProcW(hwnd, msg, wParam, lParam);
        SetFieldHeight(hwnd, *s);
        return 0;
    case WM_PAINT: Paint(hwnd, *s); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_ENABLE:
        if (!wParam) CloseList(hwnd, *s);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        if (msg == WM_KILLFOCUS && s->list != NULL && reinterpret_cast<HWND>(wParam) != s->list) CloseList(hwnd, *s);
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, msg == WM_SETFOCUS ? CBN_SETFOCUS : CBN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN:
        if (s->list != NULL) {
            CloseList(hwnd, *s);
            NotifyParent(hwnd, CBN_SELENDCANCEL);
            NotifyParent(hwnd, CBN_CLOSEUP);
        } else {
            OpenList(hwnd, *s);
        }
        return 0;
    case WM_GETTEXT: {
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        if (out == nullptr || wParam == 0) return 0;
        const std::wstring t = valid(static_cast<WPARAM>(s->current)) ? s->rows[s->current].text : L"";
        const size_t n = std::min(t.size(), static_cast<size_t>(wParam) - 1);
        std::copy_n(t.begin(), n, out);
        out[n] = L'\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return valid(static_cast<WPARAM>(s->current)) ? static_cast<LRESULT>(s->rows[s->current].text.size()) : 0;
    case CB_ADDSTRING: return Insert(hwnd, *s, -1, reinterpret_cast<LPCWSTR>(lParam), true);
    case CB_INSERTSTRING: return Insert(hwnd, *s, static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), false);
    case CB_DELETESTRING:
        if (!s->Erase(static_cast<int>(wParam))) return CB_ERR;
        InvalidateRect(hwnd, nullptr, TRUE);
        return static_cast<LRESULT>(s->rows.size());
    case CB_RESETCONTENT:
        CloseList(hwnd, *s);
        s->rows.clear();
        s->current = -1;
        InvalidateRect(hwnd, nullptr, TRUE);
        return CB_OKAY;
    case CB_GETCOUNT: return count;
    case CB_GETCURSEL: return s->current >= 0 ? s->current : CB_ERR;
    case CB_SETCURSEL:
        if (static_cast<int>(wParam) == -1) {
            s->current = -1;
            InvalidateRect(hwnd, nullptr, TRUE);
            return CB_ERR;
        }
        if (!valid(wParam)) return CB_ERR;
        s->current = static_cast<int>(wParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return static_cast<LRESULT>(wParam);
    case CB_GETLBTEXT: {
        const int length = s->CopyText(wParam, reinterpret_cast<LPWSTR>(lParam));
        return length >= 0 ? length : CB_ERR;
    }
    case CB_GETLBTEXTLEN: return valid(wParam) ? static_cast<LRESULT>(s->rows[wParam].text.size()) : CB_ERR;
    case CB_GETITEMDATA: return valid(wParam) ? static_cast<LRESULT>(s->rows[wParam].data) : CB_ERR;
    case CB_SETITEMDATA:
        if (!valid(wParam)) return CB_ERR;
        s->rows[wParam].data = static_cast<ULONG_PTR>(lParam);
        return CB_OKAY;
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT: {
        const int found = s->Find(static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), msg == CB_FINDSTRINGEXACT);
        return found >= 0 ? found : CB_ERR;
    }
    case CB_SELECTSTRING: {
        const int found = s->Find(static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), false);
        if (found < 0) return CB_ERR;
        s->current = found;
        InvalidateRect(hwnd, nullptr, TRUE);
        return found;
    }
    case CB_SHOWDROPDOWN:
        if (wParam && s->list == NULL) OpenList(hwnd, *s);
        else if (!wParam && s->list != NULL) {
            CloseList(hwnd, *s);
            NotifyParent(hwnd, CBN_CLOSEUP);
        }
        return TRUE;
    case CB_GETDROPPEDSTATE: return s->list != NULL ? TRUE : FALSE;
    case CB_GETITEMHEIGHT: return s->itemHeight;
    case CB_SETITEMHEIGHT:
        if (LOWORD(lParam) == 0) return CB_ERR;
        if (static_cast<int>(wParam) != -1) s->itemHeight = LOWORD(lParam);
        SetFieldHeight(hwnd, *s);
        return 0;
    case CB_GETCOMBOBOXINFO: {
        auto* info = reinterpret_cast<COMBOBOXINFO*>(lParam);
        if (info == nullptr || info->cbSize != sizeof(COMBOBOXINFO)) return FALSE;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        InflateRect(&rc, -2, -2);
        info->rcButton = RECT{rc.right - GetSystemMetrics(SM_CXVSCROLL), rc.top, rc.right, rc.bottom};
        info->rcItem = RECT{rc.left, rc.top, info->rcButton.left, rc.bottom};
        info->stateButton = 0;
        info->hwndCombo = hwnd;
        info->hwndItem = hwnd;
        info->hwndList = s->list;
        return TRUE;
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// The dropped list: draws the combo box's rows and hands a clicked row back to it.
LRESULT CALLBACK ComboListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    HWND combo = GetParent(hwnd);
    ComboState* s = combo != NULL ? StateOf(combo) : nullptr;
    if (s == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_PAINT: {
        ControlPaint paint(hwnd);
        if (!paint.Ok()) return 0;
        HDC dc = paint.dc;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        FillRect(dc, &rc, GetSysColorBrush(COLOR_WINDOW));
        HGDIOBJ old = SelectObject(dc, FontOf(combo));
        SetBkMode(dc, TRANSPARENT);
        for (int i = 0; i < static_cast<int>(s->rows.size()); ++i) {
            RECT item{0, i * s->itemHeight, rc.right, (i + 1) * s->itemHeight};
            const bool selected = i == s->current;
            if (selected) FillRect(dc, &item, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
            item.left += 2;
            DrawTextW(dc, s->rows[i].text.c_str(), -1, &item, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        SelectObject(dc, old);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_LBUTTONUP: {
        const int y = static_cast<short>(HIWORD(lParam));
        const int row = y / std::max(1, s->itemHeight);
        if (y >= 0 && row < static_cast<int>(s->rows.size())) Choose(combo, *s, row);
        return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace um::ui

extern "C" BOOL WINAPI GetComboBoxInfo(HWND hwndCombo, PCOMBOBOXINFO pcbi)
{
    if (pcbi == nullptr) return FALSE;
    return SendMessageW(hwndCombo, CB_GETCOMBOBOXINFO, 0, reinterpret_cast<LPARAM>(pcbi)) != 0 ? TRUE : FALSE;
}
