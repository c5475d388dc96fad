// The control panel's main dialog.
#include "AsioControlPanelDlg.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>

#include "AsioControlPanel.h"

namespace {

// The version text: three lines, each ending in CR LF.
void FormatVersionText(WCHAR* text, size_t capacity)
{
    swprintf(text, capacity, L"%ls\r\nVersion %ls  built %02d/%02d/%04d\r\n%ls\r\n", PanelWindowTitle, L"1.0.0.4663", 8, 8,
             2016, L"ASIO Technology by Steinberg Media Technologies GmbH");
}

}  // namespace

void CAsioListBox::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    if (GetCount() == 0 || static_cast<int>(lpDrawItemStruct->itemID) < 0) return;
    HDC dc = lpDrawItemStruct->hDC;
    const int row = static_cast<int>(lpDrawItemStruct->itemID);
    const int length = GetTextLen(row);
    if (length < 0) return;
    std::vector<WCHAR> text(static_cast<size_t>(length) + 1, L'\0');
    GetText(row, text.data());
    const COLORREF oldText = GetTextColor(dc);
    const COLORREF oldBack = GetBkColor(dc);
    if (lpDrawItemStruct->itemState & ODS_SELECTED) {
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        SetBkColor(dc, GetSysColor(COLOR_HIGHLIGHT));
        FillRect(dc, &lpDrawItemStruct->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
    } else {
        HBRUSH back = CreateSolidBrush(oldBack);
        FillRect(dc, &lpDrawItemStruct->rcItem, back);
        DeleteObject(back);
    }
    if (lpDrawItemStruct->itemState & ODS_FOCUS) DrawFocusRect(dc, &lpDrawItemStruct->rcItem);
    HFONT heavy = NULL;
    HGDIOBJ previous = NULL;
    if (m_pActiveIndex != nullptr && *m_pActiveIndex >= 0 && *m_pActiveIndex == row) {
        LOGFONTW lf{};
        GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof(lf), &lf);
        lf.lfWeight = FW_HEAVY;
        heavy = CreateFontIndirectW(&lf);
        previous = SelectObject(dc, heavy);
    }
    RECT rc = lpDrawItemStruct->rcItem;
    DrawTextW(dc, text.data(), -1, &rc, DT_SINGLELINE | DT_VCENTER);
    if (heavy != NULL) {
        SelectObject(dc, previous);
        DeleteObject(heavy);
    }
    SetTextColor(dc, oldText);
    SetBkColor(dc, oldBack);
}

BEGIN_MESSAGE_MAP(CAsioControlPanelDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

CAsioControlPanelDlg::CAsioControlPanelDlg(CWnd* pParent) : CDialog(IDD_ASIOCONTROLPANEL_DIALOG, pParent)
{
    m_hIcon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIconW(IDR_MAINFRAME) : NULL;
    m_deviceList.m_pActiveIndex = &m_activeIndex;
    LoadLogo();
}

void CAsioControlPanelDlg::LoadLogo()
{
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDB_LOGO), L"PNG");
    if (found == NULL) return;
    const DWORD size = SizeofResource(instance, found);
    const void* data = LockResource(LoadResource(instance, found));
    if (data == nullptr || size == 0) return;
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (copy == NULL) return;
    void* bytes = GlobalLock(copy);
    if (bytes != nullptr) {
        memcpy(bytes, data, size);
        GlobalUnlock(copy);
        IStream* stream = nullptr;
        if (SUCCEEDED(CreateStreamOnHGlobal(copy, FALSE, &stream))) {
            m_logo.Load(stream);
            stream->Release();
        }
    }
    GlobalFree(copy);
    if (m_logo.IsNull() || m_logo.GetBPP() != 32) return;
    // AlphaBlend takes premultiplied colours.
    for (int y = 0; y < m_logo.GetHeight(); ++y) {
        for (int x = 0; x < m_logo.GetWidth(); ++x) {
            BYTE* pixel = static_cast<BYTE*>(m_logo.GetPixelAddress(x, y));
            const UINT alpha = pixel[3];
            if (alpha == 255) continue;
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<BYTE>((pixel[c] * alpha + 127) / 255);
        }
    }
}

CAsioControlPanelDlg::~CAsioControlPanelDlg() = default;

void CAsioControlPanelDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BUFFER_SLIDER, m_slider);
    DDX_Control(pDX, IDC_SAMPLE_RATE, m_sampleRates);
    DDX_Control(pDX, IDC_BIT_DEPTH, m_bitDepths);
    DDX_Control(pDX, IDC_DEVICE_LIST, m_deviceList);
}

BOOL CAsioControlPanelDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    SetWindowTextW(PanelWindowTitle);
    WCHAR version[256] = {};
    FormatVersionText(version, sizeof(version) / sizeof(version[0]));
    SetDlgItemTextW(m_hWnd, IDC_VERSION_TEXT, version);
    m_slider.SetRange(0, 62, TRUE);
    return TRUE;
}

void CAsioControlPanelDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // Ids 16 to 31 would open an about box that the program does not have.
    if (nID >= 16 && nID <= 31) return;
    CDialog::OnSysCommand(nID, lParam);
}

void CAsioControlPanelDlg::OnPaint()
{
    if (IsIconic()) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hWnd, &ps);
        SendMessageW(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT rect{};
        GetClientRect(&rect);
        const int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        DrawIcon(dc, x, y, m_hIcon);
        EndPaint(m_hWnd, &ps);
        return;
    }
    CDialog::OnPaint();
    if (m_logo.IsNull()) return;
    HWND frame = ::GetDlgItem(m_hWnd, IDC_LOGO_FRAME);
    if (frame == NULL) return;
    RECT area{};
    ::GetWindowRect(frame, &area);
    ScreenToClient(&area);
    const int x = area.left + (area.right - area.left - m_logo.GetWidth()) / 2;
    const int y = area.top + (area.bottom - area.top - m_logo.GetHeight()) / 2;
    HDC dc = ::GetDC(m_hWnd);
    m_logo.AlphaBlend(dc, x, y, 255);
    ::ReleaseDC(m_hWnd, dc);
}

HCURSOR CAsioControlPanelDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}
