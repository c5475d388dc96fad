// Dialogs from templates: parsing DLGTEMPLATE and DLGTEMPLATEEX, the dialog font and its base
// units, the controls, WM_INITDIALOG, the modal loop, and the dialog class's default handling.
#include <algorithm>
#include <string>
#include <vector>

#include "../UmHandles.h"
#include "../UmWindows.h"
#include "Gdi.h"
#include "UiWindows.h"

namespace um {
thread_local DLGPROC t_pendingDialogProc = nullptr;
thread_local bool t_pendingDialog = false;
}  // namespace um

namespace um::ui {
namespace {

// A cursor over template words that never reads past the end.
class TemplateReader {
public:
    TemplateReader(const WORD* words, size_t count) : words_(words), count_(count) {}
    bool Ok() const { return ok_; }
    WORD Word()
    {
        if (pos_ >= count_) {
            ok_ = false;
            return 0;
        }
        return words_[pos_++];
    }
    DWORD Dword()
    {
        const WORD lo = Word(), hi = Word();
        return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    // A text (zero-terminated UTF-16) or an ordinal (0xFFFF, value).
    std::wstring TextOrOrdinal(int* ordinal)
    {
        *ordinal = -1;
        const WORD first = Word();
        if (first == 0xFFFF) {
            *ordinal = Word();
            return L"";
        }
        std::wstring s;
        WORD c = first;
        while (ok_ && c != 0) {
            if (c >= 0xD800 && c < 0xDC00) {
                const WORD low = Word();
                s.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00)));
            } else {
                s.push_back(static_cast<wchar_t>(c));
            }
            c = Word();
        }
        return s;
    }
    void AlignDword()
    {
        if (pos_ % 2 != 0) ++pos_;
    }
    void Skip(size_t bytes) { pos_ += (bytes + 1) / 2; }
    const WORD* Here() const { return words_ + std::min(pos_, count_); }

private:
    const WORD* words_;
    size_t count_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct ItemTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    std::wstring className;
    std::wstring text;
    std::vector<BYTE> creationData;
};

struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring className;
    std::wstring title;
    bool hasFont = false;
    WORD pointSize = 0;
    WORD weight = FW_NORMAL;
    BYTE italic = 0;
    std::wstring face;
    std::vector<ItemTemplate> items;
};

const wchar_t* ClassOfAtom(int atom)
{
    switch (atom) {
    case 0x0080: return L"Button";
    case 0x0081: return L"Edit";
    case 0x0082: return L"Static";
    case 0x0083: return L"ListBox";
    case 0x0084: return L"ScrollBar";
    case 0x0085: return L"ComboBox";
    default: return nullptr;
    }
}

// Templates are limited to what a resource can hold.
constexpr size_t kMaxTemplateWords = 32768;

bool Parse(LPCDLGTEMPLATEW raw, DialogTemplate* out)
{
    const auto* words = reinterpret_cast<const WORD*>(raw);
    TemplateReader r(words, kMaxTemplateWords);
    const bool extended = words[0] == 1 && words[1] == 0xFFFF;
    WORD count = 0;
    if (extended) {
        r.Word();
        r.Word();
        r.Dword();   // help id
        out->exStyle = r.Dword();
        out->style = r.Dword();
    } else {
        out->style = r.Dword();
        out->exStyle = r.Dword();
    }
    count = r.Word();
    out->x = r.Short();
    out->y = r.Short();
    out->cx = r.Short();
    out->cy = r.Short();
    int ordinal = -1;
    r.TextOrOrdinal(&ordinal);   // menu: dialogs here have none
    out->className = r.TextOrOrdinal(&ordinal);
    out->title = r.TextOrOrdinal(&ordinal);
    if (out->style & DS_SETFONT) {
        out->hasFont = true;
        out->pointSize = r.Word();
        if (extended) {
            out->weight = r.Word();
            const WORD italicCharset = r.Word();
            out->italic = LOBYTE(italicCharset);
        }
        out->face = r.TextOrOrdinal(&ordinal);
    }
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        r.AlignDword();
        ItemTemplate item;
        if (extended) {
            r.Dword();   // help id
            item.exStyle = r.Dword();
            item.style = r.Dword();
        } else {
            item.style = r.Dword();
            item.exStyle = r.Dword();
        }
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        item.id = extended ? r.Dword() : r.Word();
        item.className = r.TextOrOrdinal(&ordinal);
        if (ordinal >= 0) {
            const wchar_t* name = ClassOfAtom(ordinal);
            if (name == nullptr) return false;
            item.className = name;
        }
        item.text = r.TextOrOrdinal(&ordinal);
        if (ordinal >= 0) item.text = L"#" + std::to_wstring(ordinal);
        const WORD extra = r.Word();
        if (extra > 0) {
            const auto* bytes = reinterpret_cast<const BYTE*>(r.Here());
            item.creationData.assign(bytes, bytes + extra);
            r.Skip(extra);
        }
        out->items.push_back(std::move(item));
    }
    return r.Ok();
}

bool IsClass(const std::wstring& a, const wchar_t* b)
{
    return lstrcmpiW(a.c_str(), b) == 0;
}

}  // namespace
}  // namespace um::ui

using namespace um::ui;

namespace {

// The dialog font's base units: the average width of the letters A-Z and a-z (rounded up
// by half) and the character height, as Windows measures them.
void BaseUnits(HFONT font, int* x, int* y)
{
    HDC dc = GetDC(NULL);
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    GetTextExtentPoint32W(dc, letters, 52, &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(NULL, dc);
    *x = (size.cx / 26 + 1) / 2;
    *y = tm.tmHeight;
}

RECT ToPixels(short x, short y, short cx, short cy, int baseX, int baseY)
{
    return RECT{MulDiv(x, baseX, 4), MulDiv(y, baseY, 8), MulDiv(x + cx, baseX, 4), MulDiv(y + cy, baseY, 8)};
}

bool Ended(HWND dialog, INT_PTR* result)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(dialog);
    if (w == nullptr) return true;
    *result = w->endResult;
    return w->ended;
}

HWND CreateFromTemplate(HINSTANCE instance, LPCDLGTEMPLATEW raw, HWND parent, DLGPROC proc, LPARAM param,
                        bool modal)
{
    DialogTemplate t;
    if (raw == nullptr || !Parse(raw, &t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    HFONT font = NULL;
    int baseX = 0, baseY = 0;
    if (t.hasFont) {
        LOGFONTW lf{};
        lf.lfHeight = -MulDiv(t.pointSize, 96, 72);
        lf.lfWeight = t.weight != 0 ? t.weight : FW_NORMAL;
        lf.lfItalic = t.italic;
        lf.lfCharSet = DEFAULT_CHARSET;
        lstrcpynW(lf.lfFaceName, t.face.c_str(), LF_FACESIZE);
        font = CreateFontIndirectW(&lf);
        BaseUnits(font, &baseX, &baseY);
    } else {
        const LONG units = GetDialogBaseUnits();
        baseX = LOWORD(units);
        baseY = HIWORD(units);
    }
    DWORD style = t.style;
    DWORD exStyle = t.exStyle;
    if (style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
    const bool visible = (style & WS_VISIBLE) != 0 || modal;
    style &= ~WS_VISIBLE;
    const RECT client = ToPixels(t.x, t.y, t.cx, t.cy, baseX, baseY);
    const RECT in = NonClientInsets(style, exStyle);
    const int width = client.right - client.left + in.left + in.right;
    const int height = client.bottom - client.top + in.top + in.bottom;
    int x = client.left, y = client.top;
    if ((style & WS_CHILD) == 0 && ((style & DS_CENTER) != 0 || parent == NULL)) {
        x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    } else if (parent != NULL && (style & WS_CHILD) == 0) {
        POINT o{x, y};
        ClientToScreen(parent, &o);
        x = o.x;
        y = o.y;
    }
    const wchar_t* className = t.className.empty() ? kDialogClass : t.className.c_str();
    um::t_pendingDialogProc = proc;
    um::t_pendingDialog = true;
    HWND dialog = CreateWindowExW(exStyle, className, t.title.c_str(), style, x, y, width, height, parent, NULL,
                                  instance, reinterpret_cast<LPVOID>(param));
    um::t_pendingDialog = false;
    if (dialog == NULL) {
        if (font != NULL) DeleteObject(font);
        return NULL;
    }
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (Window* w = FindLocked(dialog)) {
            w->baseX = baseX;
            w->baseY = baseY;
        }
    }
    if (font != NULL) SendMessageW(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    HWND firstTab = NULL;
    for (const ItemTemplate& item : t.items) {
        DWORD itemStyle = item.style | WS_CHILD;
        DWORD itemEx = item.exStyle;
        // Dialogs draw bordered lists and edits with the sunken client edge.
        if ((itemStyle & WS_BORDER) != 0 && (IsClass(item.className, L"ListBox") || IsClass(item.className, L"Edit"))) {
            itemStyle &= ~WS_BORDER;
            itemEx |= WS_EX_CLIENTEDGE;
        }
        const RECT r = ToPixels(item.x, item.y, item.cx, item.cy, baseX, baseY);
        LPVOID data = item.creationData.empty() ? nullptr : const_cast<BYTE*>(item.creationData.data());
        HWND control = CreateWindowExW(itemEx, item.className.c_str(), item.text.c_str(), itemStyle, r.left, r.top,
                                       r.right - r.left, r.bottom - r.top, dialog,
                                       reinterpret_cast<HMENU>(static_cast<intptr_t>(item.id)), instance, data);
        if (control == NULL) {
            if ((t.style & DS_NOFAILCREATE) != 0) continue;
            DestroyWindow(dialog);
            if (font != NULL) DeleteObject(font);
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return NULL;
        }
        if (font != NULL) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (firstTab == NULL && (itemStyle & WS_TABSTOP) != 0 && (itemStyle & WS_DISABLED) == 0 &&
            (itemStyle & WS_VISIBLE) != 0)
            firstTab = control;
    }
    const LRESULT focus = SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), param);
    if (!IsWindow(dialog)) return NULL;
    INT_PTR ignored = 0;
    if (focus != 0 && firstTab != NULL && IsWindow(firstTab) && IsWindowEnabled(firstTab)) SetFocus(firstTab);
    if (visible && !Ended(dialog, &ignored)) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

LPCDLGTEMPLATEW FindTemplate(HINSTANCE instance, LPCWSTR name)
{
    HRSRC found = FindResourceW(instance, name, RT_DIALOG);
    if (found == NULL) return nullptr;
    return static_cast<LPCDLGTEMPLATEW>(LockResource(LoadResource(instance, found)));
}

}  // namespace

namespace um::ui {

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return DefDlgProcW(hwnd, msg, wParam, lParam);
}

}  // namespace um::ui

extern "C" {

LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    DLGPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hDlg);
        if (w == nullptr) return 0;
        proc = w->dlgProc;
        w->msgResult = 0;
    }
    if (proc != nullptr) {
        const INT_PTR handled = proc(hDlg, Msg, wParam, lParam);
        if (handled != 0) {
            switch (Msg) {
            case WM_INITDIALOG:
            case WM_CTLCOLORSTATIC:
            case WM_CTLCOLORDLG:
            case WM_CTLCOLORBTN:
            case WM_CTLCOLORLISTBOX:
            case WM_QUERYDRAGICON:
                return handled;
            default: {
                std::lock_guard<std::mutex> guard(Lock());
                Window* w = FindLocked(hDlg);
                return w != nullptr ? w->msgResult : 0;
            }
            }
        }
    }
    switch (Msg) {
    case WM_INITDIALOG: return TRUE;
    case WM_CLOSE:
        PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    case WM_ERASEBKGND: {
        RECT client{};
        GetClientRect(hDlg, &client);
        auto brush = reinterpret_cast<HBRUSH>(SendMessageW(hDlg, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(hDlg)));
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush != NULL ? brush : GetSysColorBrush(COLOR_3DFACE));
        return 1;
    }
    default: return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    return CreateFromTemplate(hInstance, lpTemplate, hWndParent, lpDialogFunc, dwInitParam, false);
}

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    LPCDLGTEMPLATEW t = FindTemplate(hInstance, lpTemplateName);
    if (t == nullptr) return NULL;
    return CreateFromTemplate(hInstance, t, hWndParent, lpDialogFunc, dwInitParam, false);
}

INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    const bool ownerEnabled = hWndParent != NULL && IsWindowEnabled(hWndParent);
    if (ownerEnabled) EnableWindow(hWndParent, FALSE);
    HWND dialog = CreateFromTemplate(hInstance, hDialogTemplate, hWndParent, lpDialogFunc, dwInitParam, true);
    if (dialog == NULL) {
        if (ownerEnabled) EnableWindow(hWndParent, TRUE);
        return -1;
    }
    INT_PTR result = 0;
    MSG msg;
    while (!Ended(dialog, &result)) {
        const BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == -1) break;
        if (got == 0) {   // WM_QUIT ends the dialog and stays for the caller's own loop
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    Ended(dialog, &result);
    if (ownerEnabled) EnableWindow(hWndParent, TRUE);
    if (IsWindow(dialog)) DestroyWindow(dialog);
    return result;
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    LPCDLGTEMPLATEW t = FindTemplate(hInstance, lpTemplateName);
    if (t == nullptr) return -1;
    return DialogBoxIndirectParamW(hInstance, t, hWndParent, lpDialogFunc, dwInitParam);
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hDlg);
        if (w == nullptr || !w->dialog) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
        w->ended = true;
        w->endResult = nResult;
    }
    ShowWindow(hDlg, SW_HIDE);
    PostMessageW(hDlg, WM_NULL, 0, 0);   // the modal loop looks at the flag again
    return TRUE;
}

BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (lpMsg == nullptr || lpMsg->hwnd == NULL) return FALSE;
    if (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd)) return FALSE;
    if (lpMsg->message == WM_KEYDOWN && (lpMsg->wParam == VK_ESCAPE || lpMsg->wParam == VK_RETURN)) {
        const WORD id = lpMsg->wParam == VK_ESCAPE ? IDCANCEL : IDOK;
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(id, 0), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, id)));
        return TRUE;
    }
    if (lpMsg->message == WM_KEYDOWN && lpMsg->wParam == VK_TAB) {
        HWND next = GetNextDlgTabItem(hDlg, GetFocus(), GetKeyState(VK_SHIFT) < 0);
        if (next != NULL) SetFocus(next);
        return TRUE;
    }
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    std::vector<HWND> stops;
    for (HWND child = GetWindow(hDlg, GW_CHILD); child != NULL; child = GetWindow(child, GW_HWNDNEXT)) {
        const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
        if ((style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0) stops.push_back(child);
    }
    if (stops.empty()) return NULL;
    const auto at = std::find(stops.begin(), stops.end(), hCtl);
    if (at == stops.end()) return bPrevious ? stops.back() : stops.front();
    const size_t i = static_cast<size_t>(at - stops.begin());
    return bPrevious ? stops[(i + stops.size() - 1) % stops.size()] : stops[(i + 1) % stops.size()];
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    if (lpRect == nullptr) return FALSE;
    int baseX = 0, baseY = 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hDlg);
        if (w == nullptr || !w->dialog) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
        baseX = w->baseX;
        baseY = w->baseY;
    }
    lpRect->left = MulDiv(lpRect->left, baseX, 4);
    lpRect->right = MulDiv(lpRect->right, baseX, 4);
    lpRect->top = MulDiv(lpRect->top, baseY, 8);
    lpRect->bottom = MulDiv(lpRect->bottom, baseY, 8);
    return TRUE;
}

LONG WINAPI GetDialogBaseUnits(void)
{
    // The system font's average width and height.
    return MAKELONG(8, 16);
}

}  // extern "C"
