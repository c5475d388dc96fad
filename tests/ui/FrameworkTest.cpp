// The application and dialog framework: a dialog class with data exchange and a message map,
// run modally; the scripted user's input reaches its handlers, owner-drawn rows reach the
// list object's DrawItem, and the base class's handling follows where a handler asks for it.
#include <afxcmn.h>
#include <afxwin.h>
#include <gtest/gtest.h>

#include <atomic>

#include "UiTestSupport.h"

namespace {

class CHeavyListBox : public CListBox {
public:
    std::atomic<int> drawn{0};
    std::atomic<int> heavyRow{-1};
    void DrawItem(LPDRAWITEMSTRUCT lpDIS) override
    {
        wchar_t text[64] = {};
        GetText(static_cast<int>(lpDIS->itemID), text);
        HGDIOBJ font = GetCurrentObject(lpDIS->hDC, OBJ_FONT);
        LOGFONTW lf{};
        GetObjectW(font, sizeof(lf), &lf);
        lf.lfWeight = static_cast<int>(lpDIS->itemID) == heavyRow ? FW_HEAVY : lf.lfWeight;
        HFONT heavy = CreateFontIndirectW(&lf);
        HGDIOBJ old = SelectObject(lpDIS->hDC, heavy);
        FillRect(lpDIS->hDC, &lpDIS->rcItem, GetSysColorBrush((lpDIS->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        SetBkMode(lpDIS->hDC, TRANSPARENT);
        DrawTextW(lpDIS->hDC, text, -1, &lpDIS->rcItem, DT_SINGLELINE | DT_VCENTER);
        SelectObject(lpDIS->hDC, old);
        DeleteObject(heavy);
        ++drawn;
    }
};

class CTestDlg : public CDialog {
public:
    explicit CTestDlg(const tessivo::DialogTemplateBuilder& t) { InitModalIndirect(t.Template()); }

    CHeavyListBox m_list;
    CComboBox m_rates;
    CSliderCtrl m_slider;
    HWND window = NULL;
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::atomic<int> listChanges{0}, rateChanges{0}, appNotes{0}, destroyed{0}, painted{0};
    std::atomic<int> lastScrollCode{-1}, lastScrollPos{-1};

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        window = m_hWnd;
        SetWindowTextW(L"Framework dialog");
        uitest::FillTestDialog(m_hWnd);
        m_list.heavyRow = 2;
        SetEvent(ready);
        return TRUE;
    }
    void DoDataExchange(CDataExchange* pDX) override
    {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, 1001, m_slider);
        DDX_Control(pDX, 1006, m_rates);
        DDX_Control(pDX, 1000, m_list);
    }

protected:
    void OnPaint()
    {
        CDialog::OnPaint();
        ++painted;
    }
    void OnHScroll(UINT nSBCode, UINT nPos, CScrollBar* pScrollBar)
    {
        lastScrollCode = static_cast<int>(nSBCode);
        lastScrollPos = nSBCode == TB_THUMBPOSITION ? static_cast<int>(nPos) : m_slider.GetPos();
        CDialog::OnHScroll(nSBCode, nPos, pScrollBar);
    }
    void OnSelchangeDeviceList() { listChanges = m_list.GetCurSel() + 1; }
    void OnSelchangeSampleRate() { rateChanges = m_rates.GetCurSel() + 1; }
    LRESULT OnAppNotify(WPARAM wParam, LPARAM lParam)
    {
        appNotes += static_cast<int>(wParam);
        return 0;
    }
    LRESULT OnDestroyMessage(WPARAM, LPARAM)
    {
        ++destroyed;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_WM_PAINT()
ON_WM_HSCROLL()
ON_LBN_SELCHANGE(1000, OnSelchangeDeviceList)
ON_CBN_SELCHANGE(1006, OnSelchangeSampleRate)
ON_MESSAGE(WM_APP, OnAppNotify)
ON_MESSAGE(WM_DESTROY, OnDestroyMessage)
END_MESSAGE_MAP()

struct ModalRun {
    CTestDlg* dialog;
    INT_PTR result = 0;
};

DWORD WINAPI RunModal(LPVOID p)
{
    auto* run = static_cast<ModalRun*>(p);
    run->result = run->dialog->DoModal();
    return 0;
}

TEST(UiFramework, DialogClassWithMessageMapAndDataExchange)
{
    umtest::TestProcess process(L"framework.exe");
    process.Run([] {
        auto t = uitest::TestTemplate();
        CTestDlg dlg(t);
        ModalRun run{&dlg};
        HANDLE thread = CreateThread(NULL, 0, RunModal, &run, 0, NULL);
        ASSERT_EQ(WaitForSingleObject(dlg.ready, 5000), WAIT_OBJECT_0);
        HWND window = dlg.window;
        ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
        EXPECT_EQ(CWnd::FromHandlePermanent(window), &dlg);
        EXPECT_EQ(CWnd::FromHandlePermanent(GetDlgItem(window, 1000)), &dlg.m_list) << "attached by data exchange";
        EXPECT_GE(dlg.m_list.drawn.load(), 3) << "owner-drawn rows reach the list object";
        EXPECT_GE(dlg.painted.load(), 1);
        wchar_t title[64] = {};
        GetWindowTextW(window, title, 64);
        EXPECT_STREQ(title, L"Framework dialog");

        ASSERT_TRUE(tessivo::ui::ClickListRow(GetDlgItem(window, 1000), 1));
        ASSERT_TRUE(tessivo::ui::PickComboItem(GetDlgItem(window, 1006), 1));
        ASSERT_TRUE(tessivo::ui::DragTrackbar(GetDlgItem(window, 1001), 30));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
        EXPECT_EQ(dlg.listChanges.load(), 2);
        EXPECT_EQ(dlg.rateChanges.load(), 2);
        EXPECT_EQ(dlg.lastScrollCode.load(), TB_ENDTRACK);
        EXPECT_EQ(dlg.lastScrollPos.load(), 30);
        PostMessageW(window, WM_APP, 3, 0);
        PostMessageW(window, WM_APP, 4, 0);
        ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
        EXPECT_EQ(dlg.appNotes.load(), 7);

        // The heavy row is drawn in a heavier face: more dark pixels than the same text plain.
        auto darkInRow = [&](int row) {
            tessivo::ui::Picture picture;
            EXPECT_TRUE(tessivo::ui::CaptureWindow(GetDlgItem(window, 1000), &picture));
            int dark = 0;
            for (int y = row * 16 + 2; y < row * 16 + 16; ++y)
                for (int x = 2; x < 60; ++x) dark += uitest::Luminance(picture.At(x, y)) < 110;
            return dark;
        };
        const int heavy = darkInRow(2);
        dlg.m_list.heavyRow = -1;
        InvalidateRect(GetDlgItem(window, 1000), nullptr, TRUE);
        ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
        EXPECT_GT(heavy, darkInRow(2));

        // Closing through the system menu reaches OnCancel through the framework's defaults.
        ASSERT_TRUE(tessivo::ui::SysCommand(window, SC_CLOSE));
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(run.result, IDCANCEL);
        EXPECT_EQ(dlg.destroyed.load(), 1);
        EXPECT_EQ(dlg.m_hWnd, (HWND)NULL);
        EXPECT_EQ(dlg.m_list.m_hWnd, (HWND)NULL) << "controls detach when their windows go";
        CloseHandle(thread);
        CloseHandle(dlg.ready);
    });
}

}  // namespace
