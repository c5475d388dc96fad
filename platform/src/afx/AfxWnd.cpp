// Window objects of the framework: the window-to-object map (per process: the framework is
// compiled into each program), subclassing, message maps, and the control wrappers.
#include <afxcmn.h>
#include <afxwin.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

// Ties window handles to CWnd objects and routes window messages to them. Attach enters an object
// in the permanent map, and SubclassWindow also puts AfxWndProc in front of the window's own
// procedure, kept in m_pfnSuper. A message then passes through AfxWndProc, WindowProc and
// OnWndMsg, which searches the message maps; an unhandled one goes on to the saved procedure.
// WM_NCDESTROY undoes the binding. Both maps share one non-recursive lock, so code holding it must
// not call FromHandlePermanent, Attach or Detach.
struct WindowMap {
    // Declared before the maps so that it is destroyed after them: a temporary object that still
    // has a handle calls Detach from ~CWnd, which takes this lock and searches permanent.
    std::mutex lock;
    std::map<HWND, CWnd*> permanent;
    std::map<HWND, std::unique_ptr<CWnd>> temporary;   // made by FromHandle, kept while the window lives
};

WindowMap& Map()
{
    // Lives as long as the program's image: each process loads its own copy of a program, and
    // the copy goes (its statics destroyed) only after the last thread of the process left, so
    // nothing of the process can reach the map after that. A map made with new would be left
    // behind by every process that ran the program.
    static WindowMap map;
    return map;
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The lookup releases the map lock before the handler runs, so a handler can itself attach,
    // detach or look up windows without a deadlock.
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (wnd == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    const LRESULT result = wnd->WindowProc(message, wParam, lParam);
    // WM_NCDESTROY is the last message of a window, so the object is unbound after its handler has
    // run. PostNcDestroy is the final use of wnd, since an override may delete the object.
    if (message == WM_NCDESTROY) {
        WNDPROC super = wnd->m_pfnSuper;
        wnd->Detach();
        if (super != nullptr) SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(super));
        wnd->PostNcDestroy();
    }
    return result;
}

}  // namespace

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    // The null pfn ends the entry table, and the null base pointer ends the chain of maps that
    // OnWndMsg walks.
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

const AFX_MSGMAP* PASCAL CWnd::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

CWnd::~CWnd()
{
    // Without this the map would keep a pointer to a dead object and AfxWndProc would call into
    // it. The window itself is not destroyed.
    if (m_hWnd != NULL) Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Map().lock);
    auto it = Map().permanent.find(hWnd);
    return it != Map().permanent.end() ? it->second : nullptr;
}

CWnd* CWnd::FromHandle(HWND hWnd)
{
    if (hWnd == NULL) return nullptr;
    // The program's own object wins over a temporary one. The call stands before the guard because
    // it takes the same lock.
    if (CWnd* wnd = FromHandlePermanent(hWnd)) return wnd;
    std::lock_guard<std::mutex> guard(Map().lock);
    // A window that went away leaves its temporary object behind for the next one of its
    // handle value; the object holds nothing but the handle.
    auto& slot = Map().temporary[hWnd];
    if (!slot) slot = std::make_unique<CWnd>();
    slot->m_hWnd = hWnd;
    return slot.get();
}

BOOL CWnd::Attach(HWND hWnd)
{
    // An object holds at most one window and a window has at most one permanent object; a conflict
    // on either side returns FALSE and changes nothing.
    if (hWnd == NULL || m_hWnd != NULL) return FALSE;
    std::lock_guard<std::mutex> guard(Map().lock);
    if (Map().permanent.count(hWnd) != 0) return FALSE;
    Map().permanent[hWnd] = this;
    m_hWnd = hWnd;
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND hwnd = m_hWnd;
    std::lock_guard<std::mutex> guard(Map().lock);
    auto it = Map().permanent.find(hwnd);
    // The comparison protects another object's entry. If FromHandle made a temporary object for a
    // window and a list box object was attached to it later, destroying the temporary one must not
    // remove the list box.
    if (it != Map().permanent.end() && it->second == this) Map().permanent.erase(it);
    m_hWnd = NULL;
    return hwnd;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    // Attach comes first so that the map already leads to this object when AfxWndProc gets its
    // first message. If it fails, the window keeps its procedure.
    if (!Attach(hWnd)) return FALSE;
    m_pfnSuper = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    HWND item = pParent != nullptr ? ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)) : NULL;
    return item != NULL ? SubclassWindow(item) : FALSE;
}

// A window without an object of its own gets a temporary one that belongs to the map, so callers
// must not delete the result. A missing item gives nullptr.
CWnd* CWnd::GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
void CWnd::SetWindowTextW(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
int CWnd::GetWindowTextW(LPWSTR lpszStringBuf, int nMaxCount) const { return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount); }
BOOL CWnd::EnableWindow(BOOL bEnable) { return ::EnableWindow(m_hWnd, bEnable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }
void CWnd::Invalidate(BOOL bErase) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT lpRectUpdate, HRGN hrgnUpdate, UINT flags) { return ::RedrawWindow(m_hWnd, lpRectUpdate, hrgnUpdate, flags); }
void CWnd::GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
void CWnd::GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
// A RECT has the layout of two POINTs, so a count of 2 converts both corners. With the client area
// starting at screen position (100, 50), a left/top of (130, 70) becomes (30, 20).
void CWnd::ScreenToClient(LPRECT lpRect) const { ::MapWindowPoints(NULL, m_hWnd, reinterpret_cast<LPPOINT>(lpRect), 2); }
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon)
{
    return reinterpret_cast<HICON>(SendMessageW(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}
LRESULT CWnd::SendMessageW(UINT message, WPARAM wParam, LPARAM lParam) { return ::SendMessageW(m_hWnd, message, wParam, lParam); }
BOOL CWnd::PostMessageW(UINT message, WPARAM wParam, LPARAM lParam) { return ::PostMessageW(m_hWnd, message, wParam, lParam); }
BOOL CWnd::DestroyWindow() { return ::DestroyWindow(m_hWnd); }

// These base handlers ignore their decoded parameters and pass on the original message through
// Default, so an override that calls its base gets the normal treatment.
void CWnd::OnPaint() { Default(); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnSysCommand(UINT nID, LPARAM lParam) { Default(); }
HCURSOR CWnd::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
void CWnd::OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar) { Default(); }
BOOL CWnd::OnDeviceChange(UINT nEventType, DWORD_PTR dwData) { return static_cast<BOOL>(Default()); }

LRESULT CWnd::Default()
{
    // Outside OnWndMsg no message is current, and the result is 0.
    if (m_pCurrentMsg == nullptr) return 0;
    return DefWindowProcW(m_pCurrentMsg->message, m_pCurrentMsg->wParam, m_pCurrentMsg->lParam);
}

LRESULT CWnd::DefWindowProcW(UINT message, WPARAM wParam, LPARAM lParam)
{
    // CallWindowProcW is needed because the value SetWindowLongPtrW returned may be a handle to a
    // procedure and not an address that can be called directly.
    if (m_pfnSuper != nullptr) return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    MSG current{};
    current.hwnd = m_hWnd;
    current.message = message;
    current.wParam = wParam;
    current.lParam = lParam;
    // A handler can cause another message to this same object before it returns. The outer message
    // is saved here and put back at the end, so a Default call after a nested SendMessageW still
    // forwards the outer one. The pointer refers to this stack frame and must not stay behind.
    const MSG* previous = m_pCurrentMsg;
    m_pCurrentMsg = &current;
    BOOL handled = FALSE;
    if (message == WM_DRAWITEM || message == WM_MEASUREITEM) {
        // Owner-draw items go back to the control object that owns them.
        HWND item = NULL;
        if (message == WM_DRAWITEM) item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)->hwndItem;
        else item = ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<const MEASUREITEMSTRUCT*>(lParam)->CtlID));
        CWnd* control = FromHandlePermanent(item);
        if (control != nullptr && control->OnChildNotify(message, wParam, lParam, result)) handled = TRUE;
    }
    // The search starts with the map of the most derived class and steps to each base, and the
    // first match ends it, so a derived handler hides a base one. It is skipped when a control has
    // already taken the message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr && !handled;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            if (e->nMessage != message) continue;
            // A command has to match in both code and id: a click on the OK button has 0 in the
            // high word and 1 in the low word, so it needs an entry with nCode 0 and nID 1.
            if (message == WM_COMMAND && (e->nCode != HIWORD(wParam) || e->nID != LOWORD(wParam))) continue;
            *result = e->pfn(this, wParam, lParam);
            handled = TRUE;
            break;
        }
    }
    // OnCommand sees only commands without a map entry, so an entry for IDOK takes the place of
    // the handling in CDialog::OnCommand.
    if (!handled && message == WM_COMMAND && OnCommand(wParam, lParam)) {
        *result = 0;
        handled = TRUE;
    }
    m_pCurrentMsg = previous;
    return handled;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    return FALSE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, &result)) return result;
    return DefWindowProcW(message, wParam, lParam);
}

// FALSE leaves an owner-draw message to the message maps of the window that received it.
BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    return FALSE;
}

// ---- CListBox ----
int CListBox::AddString(LPCWSTR lpszItem) { return static_cast<int>(SendMessageW(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszItem))); }
// An index of -1 appends the text at the end of the list.
int CListBox::InsertString(int nIndex, LPCWSTR lpszItem) { return static_cast<int>(SendMessageW(LB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszItem))); }
int CListBox::DeleteString(UINT nIndex) { return static_cast<int>(SendMessageW(LB_DELETESTRING, nIndex, 0)); }
void CListBox::ResetContent() { SendMessageW(LB_RESETCONTENT, 0, 0); }
// The const getters call the global function because the SendMessageW member is not const.
int CListBox::GetCount() const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0)); }
int CListBox::GetCurSel() const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0)); }
int CListBox::SetCurSel(int nSelect) { return static_cast<int>(SendMessageW(LB_SETCURSEL, static_cast<WPARAM>(nSelect), 0)); }
// The message carries no buffer size, so the caller must provide GetTextLen characters plus one
// for the terminating null.
int CListBox::GetText(int nIndex, LPWSTR lpszBuffer) const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszBuffer))); }
int CListBox::GetTextLen(int nIndex) const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETTEXTLEN, static_cast<WPARAM>(nIndex), 0)); }
// An error arrives as LB_ERR, which after the cast looks the same as an item that stores -1.
DWORD_PTR CListBox::GetItemData(int nIndex) const { return static_cast<DWORD_PTR>(::SendMessageW(m_hWnd, LB_GETITEMDATA, static_cast<WPARAM>(nIndex), 0)); }
int CListBox::SetItemData(int nIndex, DWORD_PTR dwItemData) { return static_cast<int>(SendMessageW(LB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData))); }

BOOL CListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (message == WM_DRAWITEM) DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    else if (message == WM_MEASUREITEM) MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
    else return FALSE;
    // The message's own result is TRUE as well, separate from the return value that tells OnWndMsg
    // to stop searching.
    if (pResult != nullptr) *pResult = TRUE;
    return TRUE;
}

// ---- CComboBox ----
int CComboBox::AddString(LPCWSTR lpszString) { return static_cast<int>(SendMessageW(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString))); }
void CComboBox::ResetContent() { SendMessageW(CB_RESETCONTENT, 0, 0); }
int CComboBox::GetCount() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0)); }
int CComboBox::GetCurSel() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0)); }
int CComboBox::SetCurSel(int nSelect) { return static_cast<int>(SendMessageW(CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0)); }
// As with the list box, the buffer size is not passed, and the caller must provide room for the
// whole text and its null.
int CComboBox::GetLBText(int nIndex, LPWSTR lpszText) const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszText))); }
DWORD_PTR CComboBox::GetItemData(int nIndex) const { return static_cast<DWORD_PTR>(::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(nIndex), 0)); }
int CComboBox::SetItemData(int nIndex, DWORD_PTR dwItemData) { return static_cast<int>(SendMessageW(CB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData))); }

// ---- CSliderCtrl ----
void CSliderCtrl::SetRange(int nMin, int nMax, BOOL bRedraw) { SendMessageW(TBM_SETRANGE, bRedraw, MAKELPARAM(nMin, nMax)); }
void CSliderCtrl::GetRange(int& nMin, int& nMax) const
{
    nMin = GetRangeMin();
    nMax = GetRangeMax();
}
int CSliderCtrl::GetRangeMin() const { return static_cast<int>(::SendMessageW(m_hWnd, TBM_GETRANGEMIN, 0, 0)); }
int CSliderCtrl::GetRangeMax() const { return static_cast<int>(::SendMessageW(m_hWnd, TBM_GETRANGEMAX, 0, 0)); }
void CSliderCtrl::SetPos(int nPos) { SendMessageW(TBM_SETPOS, TRUE, nPos); }
int CSliderCtrl::GetPos() const { return static_cast<int>(::SendMessageW(m_hWnd, TBM_GETPOS, 0, 0)); }
int CSliderCtrl::SetPageSize(int nSize) { return static_cast<int>(SendMessageW(TBM_SETPAGESIZE, 0, nSize)); }
int CSliderCtrl::SetLineSize(int nSize) { return static_cast<int>(SendMessageW(TBM_SETLINESIZE, 0, nSize)); }
