// Modal dialogs, dialog data exchange, the application object and the program entry.
#include <afxwin.h>

namespace {

// Runs modal dialogs and the program's main loop. DoModal passes the dialog object as the creation
// parameter, AfxDlgProc binds it to its window on WM_INITDIALOG, and later messages find it in the
// permanent map and go through OnWndMsg. OK and Cancel arrive there as WM_COMMAND and end the
// dialog through OnCommand. The CWinApp constructor records the application object in g_app, which
// has to happen before AfxWinMain runs, because that fills in the start parameters and calls
// InitInstance and Run on it.
CWinApp* g_app = nullptr;   // the program's one application object (per process: per module copy)

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        if (dialog == nullptr || !dialog->Attach(hwnd)) return FALSE;
        return dialog->OnInitDialog();
    }
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (wnd == nullptr) return FALSE;
    LRESULT result = 0;
    const BOOL handled = wnd->OnWndMsg(message, wParam, lParam, &result);
    // PostNcDestroy comes last because an override may delete the object; only locals are read
    // after it.
    if (message == WM_NCDESTROY) {
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    if (!handled) return FALSE;
    // For these messages the dialog procedure's return value is the result itself. For the others
    // it only says handled, and the result travels in DWLP_MSGRESULT.
    switch (message) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORLISTBOX:
    case WM_QUERYDRAGICON:
        return static_cast<INT_PTR>(result);
    default:
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
}

}  // namespace

const AFX_MSGMAP* PASCAL CDialog::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CDialog::GetMessageMap() const
{
    return GetThisMessageMap();
}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDHelp(nIDTemplate), m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)), m_pParentWnd(pParentWnd)
{
}

CDialog::CDialog() = default;

BOOL CDialog::InitModalIndirect(LPCDLGTEMPLATEW lpDialogTemplate, CWnd* pParentWnd)
{
    m_lpDialogTemplate = lpDialogTemplate;
    m_pParentWnd = pParentWnd;
    return lpDialogTemplate != nullptr;
}

INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : NULL;
    const auto param = reinterpret_cast<LPARAM>(this);
    // A template in memory wins over a resource name; with neither, the call returns -1 and no
    // window is made.
    if (m_lpDialogTemplate != nullptr)
        return DialogBoxIndirectParamW(AfxGetResourceHandle(), m_lpDialogTemplate, parent, AfxDlgProc, param);
    if (m_lpszTemplateName == nullptr) return -1;
    return DialogBoxParamW(AfxGetResourceHandle(), m_lpszTemplateName, parent, AfxDlgProc, param);
}

void CDialog::EndDialog(int nResult)
{
    ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // The high word is the notification code. Only code 0, a button click or menu choice, may
    // close the dialog.
    if (HIWORD(wParam) != 0) return FALSE;
    if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

LRESULT CDialog::DefWindowProcW(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A dialog's default is the window manager's, below the dialog manager (which called us).
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // The exchange runs again in OnOK, so a control attached by the first pass is left alone.
    if (pDX == nullptr || rControl.m_hWnd != NULL) return;
    rControl.SubclassDlgItem(static_cast<UINT>(nIDC), pDX->m_pDlgWnd);
}

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    // Destroying an object that is no longer the registered one leaves the pointer as it is.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    MSG msg;
    // GetMessageW returns -1 on error, so the test is > 0; a plain truth test would keep looping
    // on it.
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return 0;
}

HICON CWinApp::LoadIconW(UINT nIDResource) const
{
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

CWinApp* AfxGetApp()
{
    return g_app;
}

HINSTANCE AfxGetInstanceHandle()
{
    return g_app != nullptr && g_app->m_hInstance != NULL ? g_app->m_hInstance : GetModuleHandleW(NULL);
}

HINSTANCE AfxGetResourceHandle()
{
    return AfxGetInstanceHandle();
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return -1;
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    // A failed start skips the message loop but still goes through ExitInstance, whose value is
    // returned.
    if (!app->InitApplication() || !app->InitInstance()) return app->ExitInstance();
    return app->Run();
}
