// The application and dialog framework of the stand-in (what a program gets from <afxwin.h>):
// the application object (`CWinApp`, one per program, started by the framework's wWinMain),
// windows wrapped by objects (`CWnd`), modal dialogs (`CDialog`) with dialog data exchange
// (`DDX_Control` attaches a control object to a dialog item), message maps, and the control
// wrappers the programs here use. Written from the framework's documented behaviour, smaller.
//
// Message maps: BEGIN_MESSAGE_MAP(Class, Base) ... END_MESSAGE_MAP() in the source, with
// DECLARE_MESSAGE_MAP() in the class. A message no entry handles goes to the base class's map,
// then to the window's default handling. Owner-draw messages (WM_DRAWITEM) go back to the
// control object that owns the item (its DrawItem), as in the framework.
#pragma once

#include <windows.h>

class CWnd;
class CDialog;
class CDataExchange;
class CScrollBar;

// One entry of a message map: the message, the notification code and control id for
// WM_COMMAND entries, and the thunk that calls the handler with the message's parameters.
typedef LRESULT (*AFX_MSG_THUNK)(CWnd* target, WPARAM wParam, LPARAM lParam);
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    AFX_MSG_THUNK pfn;
};
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                 \
protected:                                                    \
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();      \
    const AFX_MSGMAP* GetMessageMap() const override;

#ifndef PASCAL
#define PASCAL
#endif

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                            \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }      \
    const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap()                                \
    {                                                                                     \
        typedef theClass ThisClass;                                                       \
        typedef baseClass TheBaseClass;                                                   \
        static_assert(sizeof(ThisClass) > 0, "complete class");                           \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                 \
            {0, 0, 0, nullptr}};                                                          \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
        return &messageMap;                                                               \
    }

#define AFX_THUNK(body) [](CWnd* _w, WPARAM wParam, LPARAM lParam) -> LRESULT { \
        auto* _t = static_cast<ThisClass*>(_w); (void)_t; (void)wParam; (void)lParam; body }

#define ON_WM_PAINT() {WM_PAINT, 0, 0, AFX_THUNK(_t->OnPaint(); return 0;)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, AFX_THUNK(_t->OnDestroy(); return 0;)},
#define ON_WM_SYSCOMMAND() {WM_SYSCOMMAND, 0, 0, AFX_THUNK(_t->OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;)},
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, AFX_THUNK(return reinterpret_cast<LRESULT>(_t->OnQueryDragIcon());)},
#define ON_WM_HSCROLL() {WM_HSCROLL, 0, 0, AFX_THUNK(                                          \
        CScrollBar* _bar = reinterpret_cast<CScrollBar*>(CWnd::FromHandle(reinterpret_cast<HWND>(lParam))); \
        _t->OnHScroll(LOWORD(wParam), HIWORD(wParam), _bar); return 0;)},
#define ON_WM_DEVICECHANGE() {WM_DEVICECHANGE, 0, 0, AFX_THUNK(return _t->OnDeviceChange(static_cast<UINT>(wParam), static_cast<DWORD_PTR>(lParam));)},
#define ON_MESSAGE(message, memberFxn) {message, 0, 0, AFX_THUNK(return _t->memberFxn(wParam, lParam);)},
#define ON_CONTROL(code, id, memberFxn) {WM_COMMAND, code, id, AFX_THUNK(_t->memberFxn(); return 0;)},
#define ON_COMMAND(id, memberFxn) ON_CONTROL(0, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(0, id, memberFxn)

class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = NULL;
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object of a window: the attached one, else one kept for the window's life.
    static CWnd* FromHandle(HWND hWnd);
    static CWnd* FromHandlePermanent(HWND hWnd);
    BOOL Attach(HWND hWnd);
    HWND Detach();
    // Routes the window's messages through this object (its procedure is replaced).
    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);

    CWnd* GetDlgItem(int nID) const;
    CWnd* GetParent() const;
    void SetWindowTextW(LPCWSTR lpszString);
    int GetWindowTextW(LPWSTR lpszStringBuf, int nMaxCount) const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int nCmdShow);
    BOOL IsIconic() const;
    void Invalidate(BOOL bErase = TRUE);
    void UpdateWindow();
    BOOL RedrawWindow(LPCRECT lpRectUpdate = nullptr, HRGN hrgnUpdate = NULL,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    void GetClientRect(LPRECT lpRect) const;
    void GetWindowRect(LPRECT lpRect) const;
    void ScreenToClient(LPRECT lpRect) const;
    CWnd* SetFocus();
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    LRESULT SendMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessageW(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL DestroyWindow();

    // Default handlers the message map entries of derived classes fall back on.
    void OnPaint();
    void OnDestroy();
    void OnSysCommand(UINT nID, LPARAM lParam);
    HCURSOR OnQueryDragIcon();
    void OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar);
    BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);

    // The message's default handling (the window's original procedure).
    LRESULT Default();
    virtual LRESULT DefWindowProcW(UINT message, WPARAM wParam, LPARAM lParam);
    // Every message of the window: the map first, then the default.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Owner-draw messages sent to the parent for this control; TRUE when handled.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy() {}

    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

    // Internal: looks the message up in the maps; TRUE and *result when an entry handled it.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    WNDPROC m_pfnSuper = nullptr;   // the original procedure of a subclassed window

protected:
    const MSG* m_pCurrentMsg = nullptr;
};

class CScrollBar : public CWnd {};

class CStatic : public CWnd {};

class CListBox : public CWnd {
public:
    int AddString(LPCWSTR lpszItem);
    int InsertString(int nIndex, LPCWSTR lpszItem);
    int DeleteString(UINT nIndex);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int nSelect);
    int GetText(int nIndex, LPWSTR lpszBuffer) const;
    int GetTextLen(int nIndex) const;
    DWORD_PTR GetItemData(int nIndex) const;
    int SetItemData(int nIndex, DWORD_PTR dwItemData);
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {}
    virtual void MeasureItem(LPMEASUREITEMSTRUCT lpMeasureItemStruct) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
};

class CComboBox : public CWnd {
public:
    int AddString(LPCWSTR lpszString);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int nSelect);
    int GetLBText(int nIndex, LPWSTR lpszText) const;
    DWORD_PTR GetItemData(int nIndex) const;
    int SetItemData(int nIndex, DWORD_PTR dwItemData);
};

// Dialog data exchange: the direction, and the dialog being exchanged with.
class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Attaches `rControl` to the dialog's item `nIDC` (once).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    CDialog();
    // A template held in memory instead of a resource.
    BOOL InitModalIndirect(LPCDLGTEMPLATEW lpDialogTemplate, CWnd* pParentWnd = nullptr);

    virtual INT_PTR DoModal();
    void EndDialog(int nResult);
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX) {}
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void OnOK();
    virtual void OnCancel();
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProcW(UINT message, WPARAM wParam, LPARAM lParam) override;

    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;

protected:
    UINT m_nIDHelp = 0;
    LPCWSTR m_lpszTemplateName = nullptr;
    LPCDLGTEMPLATEW m_lpDialogTemplate = nullptr;
    CWnd* m_pParentWnd = nullptr;
};

// The program: one global object of a class derived from this one.
class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    HINSTANCE m_hInstance = NULL;
    LPWSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    LPCWSTR m_pszAppName = nullptr;
    CWnd* m_pMainWnd = nullptr;

    // FALSE ends the program at once (ExitInstance gives the exit code); TRUE runs the loop.
    virtual BOOL InitInstance();
    virtual BOOL InitApplication() { return TRUE; }
    virtual int Run();
    virtual int ExitInstance();
    HICON LoadIconW(UINT nIDResource) const;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
