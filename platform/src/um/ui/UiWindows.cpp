// Window records of the visible half: relations, geometry, text, visibility, enabling, focus,
// the foreground window, window longs and the lookups the single-instance rule relies on.
#include "UiWindows.h"

#include <algorithm>
#include <utility>
#include <cwctype>
#include <map>
#include <set>

#include "../UmHandles.h"
#include "../UmWindows.h"
#include "Gdi.h"
#include "sim/kernel/Process.h"

namespace um::ui {
namespace {

// Everything here is read and written only with Lock() held. A top-level window is in both windows
// and zOrder, a child is in windows and in its parent's children, and a message-only window is in
// windows alone. WindowDestroyed has to undo each of these links.
struct UiState {
    std::map<HWND, Window> windows;
    std::vector<HWND> zOrder;          // top-level windows, topmost first
    std::set<DWORD> processesWatched;  // processes whose end removes their windows
    std::map<DWORD, HWND> focus;       // per thread
    HWND foreground = NULL;
};

UiState& S()
{
    // The pointer is never deleted, so no destructor at exit can pull the state away from threads
    // that still use it.
    static UiState* state = new UiState;   // lives as long as the machine
    return *state;
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    // Unequal lengths can't match, and the check also keeps b[i] within range in the loop below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// Under Lock(): the window's top-left corner in screen coordinates.
POINT ScreenOriginLocked(const Window& w)
{
    // A child's rect is relative to its parent's client area, a top-level rect to the screen.
    // Example: a child at (10,20) in a parent at (100,100) with a thick frame and caption (insets
    // 4 left, 27 top) has its corner at (114,147). A parent that isn't found, such as
    // HWND_MESSAGE, ends the climb.
    if (w.parent == NULL) return POINT{w.rect.left, w.rect.top};
    Window* p = FindLocked(w.parent);
    if (p == nullptr) return POINT{w.rect.left, w.rect.top};
    POINT o = ScreenOriginLocked(*p);
    const RECT in = NonClientInsets(p->style, p->exStyle);
    return POINT{o.x + in.left + w.rect.left, o.y + in.top + w.rect.top};
}

// Under Lock(): the screen position of the client area's (0,0), which is the window's corner moved
// in by its own frame, caption and edges.
POINT ClientScreenOriginLocked(const Window& w)
{
    POINT o = ScreenOriginLocked(w);
    const RECT in = NonClientInsets(w.style, w.exStyle);
    return POINT{o.x + in.left, o.y + in.top};
}

// Under Lock(): true only if the window and every ancestor carry WS_VISIBLE, so a visible child of
// a hidden parent counts as hidden. A null window, or a parent that isn't found, gives false.
bool VisibleLocked(const Window* w)
{
    while (w != nullptr) {
        if ((w->style & WS_VISIBLE) == 0) return false;
        if (w->parent == NULL) return true;
        w = FindLocked(w->parent);
    }
    return false;
}

// Removes every window of an ended process, without messages (its threads are gone).
void ForgetProcess(DWORD process)
{
    // The handles are collected first because WindowDestroyed takes Lock() itself, which is not
    // recursive, and erases from the map this loop walks.
    std::vector<HWND> gone;
    {
        std::lock_guard<std::mutex> guard(Lock());
        for (auto& [hwnd, w] : S().windows)
            if (w.process == process) gone.push_back(hwnd);
    }
    for (HWND hwnd : gone) {
        um::ForgetDeviceNotifications(hwnd);
        um::ForgetWindowTimers(hwnd);
        um::ForgetPowerRecipient(hwnd);
        um::WindowDestroyed(hwnd);
        um::DropWindow(hwnd);
    }
}

// Adds (`sign` 1) or takes away (-1) the screen position of the window's client origin.
BOOL ShiftByClientOrigin(HWND hwnd, LPPOINT point, int sign)
{
    if (point == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return FALSE;
    // Both directions use the same origin, so ClientToScreen followed by ScreenToClient gives the
    // starting point back as long as no window has moved in between.
    const POINT o = ClientScreenOriginLocked(*w);
    point->x += sign * o.x;
    point->y += sign * o.y;
    return TRUE;
}

// Call this with Lock() released: a window procedure run by SendMessageW may call back into
// functions that take it. A window of another thread gets the message without this thread waiting
// for it to be handled.
void SendOrNotify(HWND hwnd, DWORD thread, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (thread == GetCurrentThreadId()) SendMessageW(hwnd, msg, wParam, lParam);
    else SendNotifyMessageW(hwnd, msg, wParam, lParam);
}

}  // namespace

const wchar_t kDialogClass[] = L"#32770";
const wchar_t kComboListClass[] = L"ComboLBox";

void Surface::Resize(int w, int h)
{
    // Larger than any screen here: the rest of such a window is never drawn.
    constexpr int kLargest = 4096;
    // WindowCreating and MoveWindow call this with Lock() held, so the order is Lock() first, then
    // the surface's lock. Code that holds a surface's lock must not ask for Lock().
    std::lock_guard<std::mutex> guard(lock);
    width = std::clamp(w, 0, kLargest);
    height = std::clamp(h, 0, kLargest);
    // The old picture is dropped, even when the size stays the same, so the window has to be
    // painted again after each call.
    pixels.assign(static_cast<size_t>(width) * height, 0x00F0F0F0);
}

// The one mutex for all window records. It is a plain std::mutex: taking it twice on one thread is
// an error, so code that holds it may use the functions ending in Locked but not the API functions
// below that lock for themselves.
std::mutex& Lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The pointer leads into the map. Adding other windows leaves it valid, but erasing this one does
// not, so it must not be used after Lock() is released.
Window* FindLocked(HWND hwnd)
{
    auto it = S().windows.find(hwnd);
    return it != S().windows.end() ? &it->second : nullptr;
}

// Copies the record so that the caller can send messages or read the text without the lock. The
// copy can be out of date at once, and changes to it don't reach the real window; the surface,
// though, is shared with it.
bool Snapshot(HWND hwnd, Window* out)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return false;
    *out = *w;
    return true;
}

// Widths of the parts around the client area, worked out from the style bits alone. It takes no
// lock, so it may be called with or without Lock() held.
RECT NonClientInsets(DWORD style, DWORD exStyle)
{
    RECT in{};
    // Only the strongest frame counts; the widths are not added up. A plain WS_CAPTION window
    // contains both WS_BORDER and WS_DLGFRAME and gets 3, and with WS_THICKFRAME as well it gets
    // 4.
    int frame = 0;
    if ((style & WS_THICKFRAME) != 0) frame = 4;
    else if ((style & WS_DLGFRAME) != 0 || (exStyle & WS_EX_DLGMODALFRAME) != 0) frame = 3;
    else if ((style & WS_BORDER) != 0) frame = 1;
    in.left = in.top = in.right = in.bottom = frame;
    // WS_CAPTION is two bits, so both must be set; a test for nonzero would give a caption to a
    // window that has just WS_BORDER. With WS_CAPTION alone the top inset is 3 + 23 = 26.
    if ((style & WS_CAPTION) == WS_CAPTION) in.top += GetSystemMetrics(SM_CYCAPTION);
    int edge = 0;
    // The two edges do add up, and they come on top of the frame: a WS_BORDER control with
    // WS_EX_CLIENTEDGE has 1 + 2 = 3 on each side.
    if (exStyle & WS_EX_CLIENTEDGE) edge += 2;
    if (exStyle & WS_EX_STATICEDGE) edge += 1;
    in.left += edge;
    in.top += edge;
    in.right += edge;
    in.bottom += edge;
    if (style & WS_VSCROLL) in.right += GetSystemMetrics(SM_CXVSCROLL);
    if (style & WS_HSCROLL) in.bottom += GetSystemMetrics(SM_CYHSCROLL);
    return in;
}

RECT ClientRectLocked(const Window& w)
{
    // The result starts at (0,0) because client coordinates do. Example: a 200 by 100 window with
    // WS_CAPTION leaves 200 - 3 - 3 = 194 by 100 - 26 - 3 = 71. A window smaller than its frame
    // gets an empty area, not a negative one.
    const RECT in = NonClientInsets(w.style, w.exStyle);
    const int width = w.rect.right - w.rect.left - in.left - in.right;
    const int height = w.rect.bottom - w.rect.top - in.top - in.bottom;
    return RECT{0, 0, std::max(width, 0), std::max(height, 0)};
}

Window* TopLevelLocked(Window* w, POINT* windowOrigin)
{
    // The sum is the window's corner relative to the top-level window's corner, not to the screen,
    // since the top-level window's own rect is never added. For a top-level window it is (0,0).
    POINT o{0, 0};
    while (w != nullptr && w->parent != NULL) {
        Window* p = FindLocked(w->parent);
        // The parent isn't in the map, as with a message-only window. The caller's windowOrigin is
        // left unwritten then, so callers should give it a value beforehand.
        if (p == nullptr) return nullptr;
        const RECT in = NonClientInsets(p->style, p->exStyle);
        o.x += w->rect.left + in.left;
        o.y += w->rect.top + in.top;
        w = p;
    }
    if (windowOrigin != nullptr) *windowOrigin = o;
    return w;
}

// Under Lock(): the part of the client area that no ancestor cuts off, in coordinates relative to
// the top-level window's corner. The window must not be null. clientOrigin gets the uncut client
// corner, which can lie outside the returned clip.
RECT ClientClipLocked(Window* w, POINT* clientOrigin)
{
    POINT origin{};
    TopLevelLocked(w, &origin);
    const RECT in = NonClientInsets(w->style, w->exStyle);
    const RECT client = ClientRectLocked(*w);
    const POINT co{origin.x + in.left, origin.y + in.top};
    if (clientOrigin != nullptr) *clientOrigin = co;
    RECT clip{co.x, co.y, co.x + client.right, co.y + client.bottom};
    Window* a = w->parent != NULL ? FindLocked(w->parent) : nullptr;
    while (a != nullptr) {
        POINT ao{};
        // The recursion works in the same top-level coordinates, so the two rectangles can be
        // intersected directly.
        RECT ac = ClientClipLocked(a, &ao);
        clip.left = std::max(clip.left, ac.left);
        clip.top = std::max(clip.top, ac.top);
        clip.right = std::min(clip.right, ac.right);
        clip.bottom = std::min(clip.bottom, ac.bottom);
        a = nullptr;   // the parent's clip already holds its own ancestors
    }
    // A child wholly outside its parent would give a right edge left of its left edge; this turns
    // it into a clip of zero size.
    if (clip.right < clip.left) clip.right = clip.left;
    if (clip.bottom < clip.top) clip.bottom = clip.top;
    return clip;
}

bool ThreadNeedsPaint(DWORD thread)
{
    std::lock_guard<std::mutex> guard(Lock());
    // Hidden windows are passed over even when marked invalid, so they give their thread nothing
    // to paint until they and all their ancestors are shown.
    for (auto& [hwnd, w] : S().windows)
        if (w.thread == thread && w.invalid && VisibleLocked(&w)) return true;
    return false;
}

std::vector<HWND> TopLevelWindowsLocked()
{
    // Returns a copy, which the caller can go on using after it has released Lock(). Hidden
    // top-level windows are in it too.
    return S().zOrder;
}

HWND FocusOfThread(DWORD thread)
{
    std::lock_guard<std::mutex> guard(Lock());
    auto it = S().focus.find(thread);
    return it != S().focus.end() ? it->second : NULL;
}

void NotifyParent(HWND control, WORD code)
{
    // Works on a copy so that the lock is free while the parent handles WM_COMMAND. The id travels
    // in the low word, so only its lower 16 bits arrive, and the code in the high word.
    Window w;
    if (!Snapshot(control, &w) || w.parent == NULL) return;
    SendMessageW(w.parent, WM_COMMAND, MAKEWPARAM(w.id, code), reinterpret_cast<LPARAM>(control));
}

HBRUSH ParentBrush(HWND control, HDC dc, UINT ctlColor, int fallback)
{
    // The parent gets the chance to set colours in the device context and choose the brush. If it
    // returns none, a system colour brush is used; the caller must not delete that one, as the
    // system owns it.
    auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(GetParent(control), ctlColor, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    return brush != NULL ? brush : GetSysColorBrush(fallback);
}

HFONT FontOf(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    return w != nullptr && w->font != NULL ? w->font : gdi::DefaultFont();
}

int LineHeight(HFONT font)
{
    return gdi::MetricsOf(font).height;
}

}  // namespace um::ui

using namespace um::ui;

namespace um {

// Set by the dialog manager for the dialog window it is about to create.
extern thread_local DLGPROC t_pendingDialogProc;
extern thread_local bool t_pendingDialog;

// Makes the record for a new window. It has to run on the creating thread, because the window's
// thread and process are taken from the caller, and so is the pending dialog flag.
void WindowCreating(HWND hwnd, const CREATESTRUCTW& create, HBRUSH classBackground)
{
    Window w;
    w.hwnd = hwnd;
    w.thread = GetCurrentThreadId();
    w.process = GetCurrentProcessId();
    // A class or title may be a small integer in place of a pointer; reading that as a string
    // would fault, so the record gets an empty text.
    w.className = create.lpszClass != nullptr && !IS_INTRESOURCE(create.lpszClass) ? create.lpszClass : L"";
    w.style = static_cast<DWORD>(create.style);
    w.exStyle = create.dwExStyle;
    w.instance = create.hInstance;
    w.text = create.lpszName != nullptr && !IS_INTRESOURCE(create.lpszName) ? create.lpszName : L"";
    w.background = classBackground;
    const bool messageOnly = create.hwndParent == HWND_MESSAGE;
    // WS_CHILD alone is not enough: without a parent the window is treated as top-level. Without
    // WS_CHILD, hwndParent becomes the owner, which affects lifetime and GetParent but not
    // position or clipping.
    const bool child = (w.style & WS_CHILD) != 0 && create.hwndParent != NULL && !messageOnly;
    if (child) {
        w.parent = create.hwndParent;
        // For child windows the hMenu argument carries the control id, not a menu.
        w.id = static_cast<int>(reinterpret_cast<intptr_t>(create.hMenu));
    } else if (!messageOnly) {
        w.owner = create.hwndParent;
    }
    w.rect = RECT{create.x, create.y, create.x + std::max(create.cx, 0), create.y + std::max(create.cy, 0)};
    // The flag works once: the first window created on this thread after it was set becomes the
    // dialog, and clearing it here keeps the dialog's controls from being marked as dialogs too.
    if (t_pendingDialog) {
        w.dialog = true;
        w.dlgProc = t_pendingDialogProc;
        t_pendingDialog = false;
    }
    bool watch = false;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (messageOnly) {
            w.style &= ~WS_VISIBLE;   // never shown, never listed
            w.parent = HWND_MESSAGE;
        } else if (!child) {
            // Only top-level windows own a surface; children have none. A new window goes to the
            // front of zOrder and so starts topmost.
            w.surface = std::make_shared<Surface>();
            w.surface->Resize(w.rect.right - w.rect.left, w.rect.bottom - w.rect.top);
            S().zOrder.insert(S().zOrder.begin(), hwnd);
        } else if (Window* p = FindLocked(w.parent)) {
            p->children.push_back(hwnd);
        }
        // second is true only when the process was not in the set yet, so each process registers
        // one end hook however many windows it creates. It must come before the move below, which
        // empties w.
        watch = S().processesWatched.insert(w.process).second;
        S().windows[hwnd] = std::move(w);
    }
    if (watch) {
        const DWORD process = GetCurrentProcessId();
        // The hook takes the lock itself, in ForgetProcess and again afterwards. Taking the
        // process out of the set lets a later process with the same id register a new hook.
        sim::Process::Current().AddEndHook([process] {
            ForgetProcess(process);
            std::lock_guard<std::mutex> guard(Lock());
            S().processesWatched.erase(process);
        });
    }
}

void WindowCreated(HWND hwnd)
{
    Invalidate(hwnd, nullptr, true, true);
}

void DestroyChildWindows(HWND hwnd)
{
    // The handles are copied and the lock released before anything is destroyed, since
    // WindowDestroyed takes the lock and edits the parent's children. Owned windows are included
    // only if they belong to the calling thread.
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hwnd);
        if (w != nullptr) children = w->children;
        // Owned top-level windows (a combo box's list) go with their owner.
        for (auto& [h, o] : S().windows)
            if (o.owner == hwnd && o.thread == GetCurrentThreadId()) children.push_back(h);
    }
    for (HWND child : children) DestroyWindow(child);
}

// Takes the handle out of every list that names it before the record is erased, so no lookup finds
// a dead window. It sends no messages, and a second call for the same handle does nothing.
void WindowDestroyed(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return;
    if (w->parent != NULL && w->parent != HWND_MESSAGE) {
        // The parent's record may already be gone, for instance when a whole process is being
        // cleaned up in map order.
        if (Window* p = FindLocked(w->parent)) {
            auto& c = p->children;
            c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
        }
    }
    auto& z = S().zOrder;
    z.erase(std::remove(z.begin(), z.end(), hwnd), z.end());
    for (auto it = S().focus.begin(); it != S().focus.end();) {
        if (it->second == hwnd) it = S().focus.erase(it);
        else ++it;
    }
    if (S().foreground == hwnd) S().foreground = NULL;
    S().windows.erase(hwnd);
}

}  // namespace um

extern "C" {

HWND WINAPI GetParent(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return NULL;
    }
    // HWND_MESSAGE is a marker in the record, not a real window, so callers see no parent.
    if (w->parent == HWND_MESSAGE) return NULL;
    return w->parent != NULL ? w->parent : w->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return NULL;
    // Children are appended as they are created, so the first child is the oldest one, while in
    // zOrder the first entry is the topmost window.
    if (uCmd == GW_CHILD) return w->children.empty() ? NULL : w->children.front();
    if (uCmd == GW_OWNER) return w->owner;
    const std::vector<HWND>* siblings = &S().zOrder;
    if (w->parent != NULL && w->parent != HWND_MESSAGE) {
        Window* p = FindLocked(w->parent);
        if (p == nullptr) return NULL;
        siblings = &p->children;
    }
    auto it = std::find(siblings->begin(), siblings->end(), hWnd);
    // Message-only windows are in no sibling list and end here. Past this point the list holds at
    // least hWnd, so front() and back() are valid.
    if (it == siblings->end()) return NULL;
    switch (uCmd) {
    case GW_HWNDFIRST: return siblings->front();
    case GW_HWNDLAST: return siblings->back();
    case GW_HWNDNEXT: return it + 1 != siblings->end() ? *(it + 1) : NULL;
    case GW_HWNDPREV: return it != siblings->begin() ? *(it - 1) : NULL;
    default: return NULL;
    }
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hDlg);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return NULL;
    }
    // Looks at direct children only, in creation order; if two share an id, the one created first
    // is found.
    for (HWND child : w->children) {
        Window* c = FindLocked(child);
        if (c != nullptr && c->id == nIDDlgItem) return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return NULL;
}

int WINAPI GetDlgCtrlID(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    return w != nullptr && w->parent != NULL ? w->id : 0;
}

BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    // Follows parents, never owners, so an owned popup is not a child of its owner. A window is
    // not its own child either.
    while (w != nullptr && w->parent != NULL && w->parent != HWND_MESSAGE) {
        if (w->parent == hWndParent) return TRUE;
        w = FindLocked(w->parent);
    }
    return FALSE;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    Window w;
    if (!Snapshot(hWnd, &w) || lpClassName == nullptr || nMaxCount <= 0) return 0;
    // One place is kept for the terminator, and the count returned leaves it out: "Button" with
    // nMaxCount 4 gives "But" and returns 3.
    const size_t n = std::min(w.className.size(), static_cast<size_t>(nMaxCount - 1));
    std::copy_n(w.className.begin(), n, lpClassName);
    lpClassName[n] = L'\0';
    return static_cast<int>(n);
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!IsWindow(hWnd)) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
    // A null text is sent as an empty one. The window procedure does the storing, so a subclassed
    // control can change or refuse the text, and the result is its answer.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString != nullptr ? lpString : L"")) != 0;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0) return 0;
    // Done before the lookup, so the caller has a valid empty string even when the handle is
    // unknown.
    lpString[0] = L'\0';
    Window w;
    if (!Snapshot(hWnd, &w)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Another process's window answers from its stored text, without a message.
    if (w.process == GetCurrentProcessId())
        return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
    const size_t n = std::min(w.text.size(), static_cast<size_t>(nMaxCount - 1));
    std::copy_n(w.text.begin(), n, lpString);
    lpString[n] = L'\0';
    return static_cast<int>(n);
}

int WINAPI GetWindowTextLengthW(HWND hWnd)
{
    Window w;
    if (!Snapshot(hWnd, &w)) return 0;
    // Same split as in GetWindowTextW: a window of this process is asked, so it can answer for
    // itself, and a foreign one is measured by its stored text.
    if (w.process == GetCurrentProcessId()) return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
    return static_cast<int>(w.text.size());
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != NULL ? SetWindowTextW(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (item == NULL) {
        // Empties the buffer here because GetWindowTextW, which otherwise does it, is not reached.
        if (lpString != nullptr && cchMax > 0) lpString[0] = L'\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(item, lpString, cchMax));
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item != NULL ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    // A null procedure makes ReplaceWindowProc serve as a read; SetWindowLongPtrW therefore turns
    // away zero before calling it.
    if (nIndex == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(um::ReplaceWindowProc(hWnd, nullptr));
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
    // The cast through LONG keeps the sign: a style with WS_POPUP, the top bit, comes back
    // negative, also where LONG_PTR has 64 bits.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent != NULL ? w->parent : w->owner);
    default: break;
    }
    // These slots exist only for windows marked as dialogs at creation; for others the same
    // indexes fail with ERROR_INVALID_INDEX.
    if (w->dialog) {
        if (nIndex == static_cast<int>(DWLP_MSGRESULT)) return w->msgResult;
        if (nIndex == static_cast<int>(DWLP_DLGPROC)) return reinterpret_cast<LONG_PTR>(w->dlgProc);
        if (nIndex == static_cast<int>(DWLP_USER)) return w->dlgUser;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    if (nIndex == GWLP_WNDPROC) {
        if (dwNewLong == 0) return 0;
        return reinterpret_cast<LONG_PTR>(um::ReplaceWindowProc(hWnd, reinterpret_cast<WNDPROC>(dwNewLong)));
    }
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
    // Each case returns the old value, and since that can be zero, a zero result alone doesn't
    // mean failure. Style changes are only stored: nothing is sent or repainted.
    case GWL_STYLE: return static_cast<LONG>(std::exchange(w->style, static_cast<DWORD>(dwNewLong)));
    case GWL_EXSTYLE: return static_cast<LONG>(std::exchange(w->exStyle, static_cast<DWORD>(dwNewLong)));
    case GWLP_ID: return std::exchange(w->id, static_cast<int>(dwNewLong));
    case GWLP_USERDATA: return std::exchange(w->userData, dwNewLong);
    default: break;
    }
    if (w->dialog) {
        if (nIndex == static_cast<int>(DWLP_MSGRESULT)) return std::exchange(w->msgResult, dwNewLong);
        if (nIndex == static_cast<int>(DWLP_DLGPROC))
            return reinterpret_cast<LONG_PTR>(std::exchange(w->dlgProc, reinterpret_cast<DLGPROC>(dwNewLong)));
        if (nIndex == static_cast<int>(DWLP_USER)) return std::exchange(w->dlgUser, dwNewLong);
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex)
{
    // Keeps only the low 32 bits, so pointers have to be read through GetWindowLongPtrW where they
    // are wider than that.
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong)
{
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    bool wasDisabled = false;
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hWnd);
        if (w == nullptr) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // Nothing changes, so no message is sent: disabling a disabled window compares true with
        // true and returns TRUE. The result always tells whether the window was disabled before,
        // not whether the call worked.
        if (wasDisabled == !bEnable) return wasDisabled ? TRUE : FALSE;
        if (bEnable) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
        thread = w->thread;
        if (!bEnable) {
            // A disabled window can't keep the focus. The entry is just removed, with no
            // WM_KILLFOCUS, and the thread has no focus until the next SetFocus.
            auto it = S().focus.find(thread);
            if (it != S().focus.end() && it->second == hWnd) S().focus.erase(it);
        }
    }
    SendOrNotify(hWnd, thread, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    Invalidate(hWnd, nullptr, true, true);
    return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    // Looks at the window's own bit only; a disabled parent doesn't make its children count as
    // disabled.
    return w != nullptr && (w->style & WS_DISABLED) == 0 ? TRUE : FALSE;
}

// Changes the style bits under the lock, then sends the messages without it. The result is the
// earlier visibility, so FALSE is normal for a window shown for the first time.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    bool wasVisible = false, nowVisible = false, sized = false;
    DWORD thread = 0;
    HWND parent = NULL;
    WPARAM sizeKind = 0;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hWnd);
        if (w == nullptr) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        const DWORD before = w->style;
        switch (nCmdShow) {
        case SW_HIDE: w->style &= ~WS_VISIBLE; break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            w->style |= WS_VISIBLE | WS_MINIMIZE;
            w->style &= ~WS_MAXIMIZE;
            sizeKind = 1;   // SIZE_MINIMIZED
            break;
        case SW_MAXIMIZE:
            w->style |= WS_VISIBLE | WS_MAXIMIZE;
            w->style &= ~WS_MINIMIZE;
            sizeKind = 2;   // SIZE_MAXIMIZED
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
            w->style |= WS_VISIBLE;
            w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
            break;
        // Other commands, such as SW_SHOW, make the window visible but leave it minimized or
        // maximized if it was.
        default: w->style |= WS_VISIBLE; break;
        }
        // XOR leaves the bits that changed: going from maximized to minimized counts, while
        // showing a maximized window as maximized again sends no WM_SIZE.
        sized = ((before ^ w->style) & (WS_MINIMIZE | WS_MAXIMIZE)) != 0;
        nowVisible = (w->style & WS_VISIBLE) != 0;
        thread = w->thread;
        parent = w->parent;
    }
    if (wasVisible != nowVisible) SendOrNotify(hWnd, thread, WM_SHOWWINDOW, nowVisible ? TRUE : FALSE, 0);
    if (sized) {
        RECT client{};
        GetClientRect(hWnd, &client);
        SendOrNotify(hWnd, thread, WM_SIZE, sizeKind, MAKELPARAM(client.right, client.bottom));
    }
    // A hidden child uncovers part of its parent, so the parent is the one to repaint.
    if (nowVisible) Invalidate(hWnd, nullptr, true, true);
    else if (parent != NULL && parent != HWND_MESSAGE) Invalidate(parent, nullptr, true, true);
    return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    return VisibleLocked(FindLocked(hWnd)) ? TRUE : FALSE;
}

BOOL WINAPI IsIconic(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    return w != nullptr && (w->style & WS_MINIMIZE) != 0 ? TRUE : FALSE;
}

BOOL WINAPI IsZoomed(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    return w != nullptr && (w->style & WS_MAXIMIZE) != 0 ? TRUE : FALSE;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    std::lock_guard<std::mutex> guard(Lock());
    // The walk goes from the topmost window down, so of several matches the upper one is returned.
    // Children and message-only windows are not in this list and can't be found. A null class or
    // title matches anything.
    for (HWND hwnd : S().zOrder) {
        Window* w = FindLocked(hwnd);
        if (w == nullptr) continue;   // an ended process's windows are gone already
        if (lpClassName != nullptr && !IS_INTRESOURCE(lpClassName) && !SameText(w->className, lpClassName)) continue;
        if (lpWindowName != nullptr && !SameText(w->text, lpWindowName)) continue;
        return hwnd;
    }
    return NULL;
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (lpEnumFunc == nullptr) return um::FailBool(ERROR_INVALID_PARAMETER);
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // The callback runs on a copy without the lock, so it may itself create, destroy or
        // reorder windows. Windows destroyed meanwhile are skipped by the IsWindow check, and new
        // ones are not reported.
        windows = S().zOrder;
    }
    for (HWND hwnd : windows) {
        if (!IsWindow(hwnd)) continue;
        if (!lpEnumFunc(hwnd, lParam)) break;
    }
    return TRUE;
}

BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (lpEnumFunc == nullptr) return FALSE;
    std::vector<HWND> all;
    {
        std::lock_guard<std::mutex> guard(Lock());
        // Goes level by level: if A has children B and C, and B has child D, the order is B, C, D.
        // The parent itself is not reported, and an unknown parent gives an empty list.
        std::vector<HWND> pending{hWndParent};
        while (!pending.empty()) {
            HWND h = pending.front();
            pending.erase(pending.begin());
            Window* w = FindLocked(h);
            if (w == nullptr) continue;
            for (HWND c : w->children) {
                all.push_back(c);
                pending.push_back(c);
            }
        }
    }
    for (HWND hwnd : all) {
        if (!IsWindow(hwnd)) continue;
        if (!lpEnumFunc(hwnd, lParam)) break;
    }
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return FALSE;
    // A child can't be in front by itself, so its top-level window is raised instead; hWnd is
    // changed along the way and names that window from here on.
    while (w->parent != NULL && w->parent != HWND_MESSAGE) {
        hWnd = w->parent;
        w = FindLocked(hWnd);
        if (w == nullptr) return FALSE;
    }
    if (w->parent == HWND_MESSAGE) return FALSE;
    auto& z = S().zOrder;
    // Removing the handle before inserting it at the front keeps it in the list once.
    z.erase(std::remove(z.begin(), z.end(), hWnd), z.end());
    z.insert(z.begin(), hWnd);
    S().foreground = hWnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void)
{
    std::lock_guard<std::mutex> guard(Lock());
    return S().foreground;
}

HWND WINAPI GetActiveWindow(void)
{
    std::lock_guard<std::mutex> guard(Lock());
    HWND fg = S().foreground;
    Window* w = FindLocked(fg);
    // The foreground window counts as active only for the thread that owns it; other threads get
    // NULL.
    return w != nullptr && w->thread == GetCurrentThreadId() ? fg : NULL;
}

HWND WINAPI SetFocus(HWND hWnd)
{
    HWND previous = NULL;
    {
        std::lock_guard<std::mutex> guard(Lock());
        const DWORD thread = GetCurrentThreadId();
        auto it = S().focus.find(thread);
        previous = it != S().focus.end() ? it->second : NULL;
        if (hWnd != NULL) {
            Window* w = FindLocked(hWnd);
            // Focus can go only to an enabled window of the calling thread. The NULL returned here
            // looks the same as having had no earlier focus, so GetFocus is needed to tell them
            // apart.
            if (w == nullptr || w->thread != thread || (w->style & WS_DISABLED) != 0) return NULL;
        }
        if (previous == hWnd) return previous;
        // Stored before the messages go out, so a handler of WM_KILLFOCUS or WM_SETFOCUS that
        // calls GetFocus already sees the new window.
        if (hWnd != NULL) S().focus[thread] = hWnd;
        else S().focus.erase(thread);
    }
    if (previous != NULL && IsWindow(previous)) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd != NULL) SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND WINAPI GetFocus(void)
{
    return um::ui::FocusOfThread(GetCurrentThreadId());
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
    *lpRect = ClientRectLocked(*w);
    return TRUE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) return FALSE;
    std::lock_guard<std::mutex> guard(Lock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return um::FailBool(ERROR_INVALID_WINDOW_HANDLE);
    // Only the corner depends on the ancestors; width and height come straight from the window's
    // own rect.
    const POINT o = ScreenOriginLocked(*w);
    *lpRect = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    return ShiftByClientOrigin(hWnd, lpPoint, 1);
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    return ShiftByClientOrigin(hWnd, lpPoint, -1);
}

int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    // NULL stands for the screen, whose origin is (0,0). Example: from a client origin of
    // (104,127) to one of (204,227) the shift is (-100,-100), so point (10,10) becomes (-90,-90).
    // The result packs the horizontal shift into the low word and the vertical one into the high
    // word.
    POINT from{0, 0}, to{0, 0};
    if (hWndFrom != NULL) ClientToScreen(hWndFrom, &from);
    if (hWndTo != NULL) ClientToScreen(hWndTo, &to);
    const int dx = from.x - to.x, dy = from.y - to.y;
    for (UINT i = 0; i < cPoints && lpPoints != nullptr; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    DWORD thread = 0;
    HWND parent = NULL;
    {
        std::lock_guard<std::mutex> guard(Lock());
        Window* w = FindLocked(hWnd);
        if (w == nullptr) return FALSE;
        w->rect = RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)};
        // Only top-level windows have a surface. Resizing wipes it, also when the window merely
        // moves, which is why the whole window is invalidated below.
        if (w->surface) w->surface->Resize(std::max(nWidth, 0), std::max(nHeight, 0));
        thread = w->thread;
        parent = w->parent;
    }
    // The lock is released by now, as GetClientRect takes it again and the messages may run window
    // procedures.
    RECT client{};
    GetClientRect(hWnd, &client);
    SendOrNotify(hWnd, thread, WM_MOVE, 0, MAKELPARAM(X, Y));
    SendOrNotify(hWnd, thread, WM_SIZE, 0, MAKELPARAM(client.right, client.bottom));
    Invalidate(hWnd, nullptr, true, true);
    // The place a child has left belongs to its parent, which must paint it again.
    if (parent != NULL && parent != HWND_MESSAGE) Invalidate(parent, nullptr, true, true);
    return TRUE;
}

// Fixed values for the simulated screen; unknown indexes give 0. NonClientInsets calls this under
// Lock(), so it must not take that lock, and changing the caption or scroll bar sizes changes the
// client area of windows that have them.
int WINAPI GetSystemMetrics(int nIndex)
{
    switch (nIndex) {
    case SM_CXSCREEN: return 1280;
    case SM_CYSCREEN: return 1024;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CYCAPTION: return 23;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    default: return 0;
    }
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (lprc == nullptr) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT lprc)
{
    return SetRect(lprc, 0, 0, 0, 0);
}

BOOL WINAPI CopyRect(LPRECT lprcDst, const RECT* lprcSrc)
{
    if (lprcDst == nullptr || lprcSrc == nullptr) return FALSE;
    *lprcDst = *lprcSrc;
    return TRUE;
}

// Moves each side outward, so the width grows by twice dx; negative values shrink the rectangle
// and can turn it inside out, which IsRectEmpty then reports as empty.
BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy)
{
    if (lprc == nullptr) return FALSE;
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy)
{
    if (lprc == nullptr) return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI IsRectEmpty(const RECT* lprc)
{
    // Right and bottom are exclusive, so equal edges already mean an empty rectangle; a null
    // pointer counts as empty too.
    return lprc == nullptr || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

BOOL WINAPI IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2)
{
    if (lprcDst == nullptr || lprcSrc1 == nullptr || lprcSrc2 == nullptr) return FALSE;
    // Worked out in a local first, so lprcDst may be the same rectangle as one of the sources.
    // Rectangles that only touch don't intersect: 0 to 10 and 10 to 20 give left 10 and right 10,
    // which is empty.
    RECT r{std::max(lprcSrc1->left, lprcSrc2->left), std::max(lprcSrc1->top, lprcSrc2->top),
           std::min(lprcSrc1->right, lprcSrc2->right), std::min(lprcSrc1->bottom, lprcSrc2->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(lprcDst);
        return FALSE;
    }
    *lprcDst = r;
    return TRUE;
}

BOOL WINAPI UnionRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2)
{
    if (lprcDst == nullptr || lprcSrc1 == nullptr || lprcSrc2 == nullptr) return FALSE;
    // An empty rectangle must not stretch the result: (0,0,0,0) joined with (50,50,60,60) gives
    // the second one, not (0,0,60,60). If both are empty, the result is FALSE.
    if (IsRectEmpty(lprcSrc1)) return CopyRect(lprcDst, lprcSrc2) && !IsRectEmpty(lprcSrc2);
    if (IsRectEmpty(lprcSrc2)) return CopyRect(lprcDst, lprcSrc1);
    *lprcDst = RECT{std::min(lprcSrc1->left, lprcSrc2->left), std::min(lprcSrc1->top, lprcSrc2->top),
                    std::max(lprcSrc1->right, lprcSrc2->right), std::max(lprcSrc1->bottom, lprcSrc2->bottom)};
    return TRUE;
}

BOOL WINAPI PtInRect(const RECT* lprc, POINT pt)
{
    // The left and top edges belong to the rectangle, the right and bottom ones don't, so a point
    // on the border of two adjoining rectangles is in exactly one of them.
    return lprc != nullptr && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

BOOL WINAPI EqualRect(const RECT* lprc1, const RECT* lprc2)
{
    // Compares the coordinates only, so two empty rectangles at different places are not equal.
    return lprc1 != nullptr && lprc2 != nullptr && lprc1->left == lprc2->left && lprc1->top == lprc2->top &&
           lprc1->right == lprc2->right && lprc1->bottom == lprc2->bottom;
}

}  // extern "C"
