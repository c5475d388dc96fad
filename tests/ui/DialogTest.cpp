// Dialogs from templates: the controls, their geometry in dialog units, the messages they send
// to the dialog, and the scripted user's input reaching the dialog procedure as a person's would.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "UiTestSupport.h"
#include "sim/process/ProgramFiles.h"

namespace {

using tessivo::ui::ReadControl;

std::vector<uitest::Seen> Only(const std::vector<uitest::Seen>& all, UINT message)
{
    std::vector<uitest::Seen> some;
    std::copy_if(all.begin(), all.end(), std::back_inserter(some), [&](const uitest::Seen& s) { return s.message == message; });
    return some;
}

std::vector<WORD> Notifications(const std::vector<uitest::Seen>& all, WORD id)
{
    std::vector<WORD> codes;
    for (const uitest::Seen& s : Only(all, WM_COMMAND))
        if (LOWORD(s.wParam) == id) codes.push_back(HIWORD(s.wParam));
    return codes;
}

// Runs `body` in a process of its own on the test dialog, filled as the panel fills it and
// settled; the dialog is closed afterwards (closing it again when `body` did changes nothing).
void WithFilledDialog(const wchar_t* processName, const std::function<void(uitest::DialogThread&, HWND)>& body)
{
    umtest::TestProcess process(processName);
    process.Run([&] {
        auto t = uitest::TestTemplate();
        uitest::DialogThread d;
        d.init = uitest::FillTestDialog;
        HWND dialog = d.Start(t);
        ASSERT_NE(dialog, (HWND)NULL);
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        body(d, dialog);
        d.Close();
    });
}

TEST(UiDialog, TemplateGivesControlsInDialogUnits)
{
    uitest::DialogThread::Early().clear();
    WithFilledDialog(L"dialogs.exe", [](uitest::DialogThread& d, HWND dialog) {
        EXPECT_EQ(uitest::DialogThread::Early(), std::vector<UINT>{WM_MEASUREITEM}) << "owner-drawn rows are measured at creation";

        // The base units are the dialog font's: its letters' average width and its height.
        HDC dc = GetDC(dialog);
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(dialog, WM_GETFONT, 0, 0)));
        SIZE letters{};
        GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        ReleaseDC(dialog, dc);
        RECT unit{0, 0, 4, 8};
        ASSERT_TRUE(MapDialogRect(dialog, &unit));
        EXPECT_EQ(unit.right, (letters.cx / 26 + 1) / 2);
        EXPECT_EQ(unit.bottom, tm.tmHeight);
        EXPECT_GT(tm.tmHeight, 10);

        RECT client{};
        GetClientRect(dialog, &client);
        RECT expected{0, 0, 334, 143};
        MapDialogRect(dialog, &expected);
        EXPECT_EQ(client.right, expected.right);
        EXPECT_EQ(client.bottom, expected.bottom);

        struct Case {
            int id;
            const wchar_t* cls;
            RECT dlu;
        };
        const Case cases[] = {
            {1000, L"ListBox", {6, 6, 120, 90}},     {1002, L"Button", {132, 6, 324, 90}},
            {1001, L"msctls_trackbar32", {138, 30, 318, 45}}, {1009, L"Static", {132, 96, 324, 138}},
        };
        for (const Case& c : cases) {
            HWND control = GetDlgItem(dialog, c.id);
            ASSERT_NE(control, (HWND)NULL) << c.id;
            wchar_t cls[64] = {};
            GetClassNameW(control, cls, 64);
            EXPECT_STREQ(cls, c.cls);
            RECT px = c.dlu;
            MapDialogRect(dialog, &px);
            RECT window{};
            GetWindowRect(control, &window);
            POINT topLeft{window.left, window.top};
            ScreenToClient(dialog, &topLeft);
            EXPECT_EQ(topLeft.x, px.left) << c.id;
            EXPECT_EQ(topLeft.y, px.top) << c.id;
            EXPECT_EQ(window.right - window.left, px.right - px.left) << c.id;
            EXPECT_EQ(window.bottom - window.top, px.bottom - px.top) << c.id;
        }
        // A drop-down list is as tall as its field; the template's height is the dropped list's.
        RECT combo{};
        GetWindowRect(GetDlgItem(dialog, 1006), &combo);
        EXPECT_LT(combo.bottom - combo.top, 30);

        const auto list = ReadControl(GetDlgItem(dialog, 1000));
        EXPECT_EQ(list.items, (std::vector<std::wstring>{L"Alpha", L"B&&eta", L"Gamma"}));
        EXPECT_EQ(SendDlgItemMessageW(dialog, 1000, LB_GETITEMHEIGHT, 0, 0), 16) << "the measured height";
        EXPECT_FALSE(ReadControl(GetDlgItem(dialog, 1010)).enabled);
        EXPECT_FALSE(ReadControl(GetDlgItem(dialog, 1008)).visible);
        EXPECT_EQ(ReadControl(GetDlgItem(dialog, 1008)).text, L"#129");
        EXPECT_EQ(ReadControl(GetDlgItem(dialog, 1006)).text, L"44.1kHz");
        const auto slider = ReadControl(GetDlgItem(dialog, 1001));
        EXPECT_EQ(slider.position, 14);
        EXPECT_EQ(slider.rangeMax, 62);
        // Sunken statics carry the static edge; bordered lists the client edge.
        EXPECT_NE(GetWindowLongPtrW(GetDlgItem(dialog, 1009), GWL_EXSTYLE) & WS_EX_STATICEDGE, 0);
        EXPECT_NE(GetWindowLongPtrW(GetDlgItem(dialog, 1000), GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
        EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, 1000), GWL_STYLE) & WS_VSCROLL, 0) << "three rows fit";

        // Every row was drawn by its owner.
        const auto drawn = Only(d.Take(), WM_DRAWITEM);
        std::vector<LPARAM> rows;
        for (const auto& s : drawn) rows.push_back(s.lParam);
        for (LPARAM r : {0, 1, 2}) EXPECT_NE(std::find(rows.begin(), rows.end(), r), rows.end()) << r;
        EXPECT_EQ(d.Close(), 7);
        EXPECT_FALSE(IsWindow(dialog));
    });
}

// The panel's labels were laid out in dialog units for the Windows dialog face: each fits its
// control on one line (a label that wraps loses its second line to the control's height), and
// the dialog face keeps the base units Windows gives it at 8 points.
TEST(UiDialog, LabelsFitTheirControlsOnOneLine)
{
    WithFilledDialog(L"labels.exe", [](uitest::DialogThread&, HWND dialog) {
        RECT unit{0, 0, 4, 8};
        ASSERT_TRUE(MapDialogRect(dialog, &unit));
        EXPECT_EQ(unit.right, 6);
        EXPECT_EQ(unit.bottom, 13);
        for (int id : {1004, 1005, 1010}) {
            HWND label = GetDlgItem(dialog, id);
            ASSERT_NE(label, (HWND)NULL) << id;
            const std::wstring text = ReadControl(label).text;
            RECT client{};
            GetClientRect(label, &client);
            HDC dc = GetDC(label);
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
            TEXTMETRICW tm{};
            GetTextMetricsW(dc, &tm);
            RECT needed{0, 0, client.right, 0};
            DrawTextW(dc, text.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
            ReleaseDC(label, dc);
            EXPECT_EQ(needed.bottom, tm.tmHeight) << "one line: " << sim::ToHostString(text);
            EXPECT_LE(needed.right, client.right) << sim::ToHostString(text);
            EXPECT_LE(tm.tmHeight, client.bottom) << sim::ToHostString(text);
        }
    });
}

TEST(UiDialog, ScriptedUserInputReachesTheDialog)
{
    WithFilledDialog(L"input.exe", [](uitest::DialogThread& d, HWND dialog) {
        HWND list = GetDlgItem(dialog, 1000), combo = GetDlgItem(dialog, 1006), slider = GetDlgItem(dialog, 1001);
        d.Take();

        // A click on a row selects it, notifies, and the row is drawn selected.
        ASSERT_TRUE(tessivo::ui::ClickListRow(list, 1));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        auto seen = d.Take();
        EXPECT_EQ(Notifications(seen, 1000), (std::vector<WORD>{LBN_SELCHANGE})) << "the list had the focus already";
        EXPECT_EQ(ReadControl(list).selection, 1);
        bool drawnSelected = false;
        for (const auto& s : Only(seen, WM_DRAWITEM)) drawnSelected |= s.lParam == 1 && (s.state & ODS_SELECTED) != 0;
        EXPECT_TRUE(drawnSelected);
        EXPECT_FALSE(tessivo::ui::ClickListRow(list, 3)) << "no such row";
        // A selection set by message does not notify.
        SendMessageW(list, LB_SETCURSEL, 2, 0);
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_TRUE(Notifications(d.Take(), 1000).empty());

        // Picking a rate: the list drops down, closes, and the change is announced once.
        ASSERT_TRUE(tessivo::ui::PickComboItem(combo, 2));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(Notifications(d.Take(), 1006),
                  (std::vector<WORD>{CBN_SETFOCUS, CBN_DROPDOWN, CBN_SELENDOK, CBN_CLOSEUP, CBN_SELCHANGE}));
        EXPECT_EQ(ReadControl(combo).text, L"96kHz");
        ASSERT_TRUE(tessivo::ui::PickComboItem(combo, 2));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(Notifications(d.Take(), 1006), (std::vector<WORD>{CBN_DROPDOWN, CBN_SELENDOK, CBN_CLOSEUP}))
            << "the same row again changes nothing";

        // The slider: dragged, then moved by keys; each step reports its code and position.
        ASSERT_TRUE(tessivo::ui::DragTrackbar(slider, 40));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        auto scrolls = Only(d.Take(), WM_HSCROLL);
        ASSERT_GE(scrolls.size(), 3u);
        EXPECT_EQ(LOWORD(scrolls[0].wParam), TB_THUMBTRACK);
        EXPECT_EQ(LOWORD(scrolls[scrolls.size() - 2].wParam), TB_THUMBPOSITION);
        EXPECT_EQ(HIWORD(scrolls[scrolls.size() - 2].wParam), 40);
        EXPECT_EQ(LOWORD(scrolls.back().wParam), TB_ENDTRACK);
        EXPECT_EQ(ReadControl(slider).position, 40);
        struct Step {
            int code;
            int position;
        };
        const Step steps[] = {{TB_LINEDOWN, 41}, {TB_LINEUP, 40}, {TB_PAGEDOWN, 52}, {TB_PAGEUP, 40},
                              {TB_BOTTOM, 62},   {TB_TOP, 0}};
        for (const Step& step : steps) {
            ASSERT_TRUE(tessivo::ui::StepTrackbar(slider, step.code));
            ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
            auto got = Only(d.Take(), WM_HSCROLL);
            ASSERT_EQ(got.size(), 2u) << step.code;
            EXPECT_EQ(LOWORD(got[0].wParam), step.code);
            EXPECT_EQ(HIWORD(got[0].wParam), 0) << "only thumb codes carry the position";
            EXPECT_EQ(got[0].lParam, step.position) << step.code;
            EXPECT_EQ(LOWORD(got[1].wParam), TB_ENDTRACK);
        }

        // Disabled and hidden controls take no input.
        EnableWindow(combo, FALSE);
        EXPECT_FALSE(tessivo::ui::PickComboItem(combo, 0));
        EXPECT_FALSE(IsWindowEnabled(combo));
        EXPECT_FALSE(tessivo::ui::ClickListRow(GetDlgItem(dialog, 1008), 0));
    });
}

// The keyboard: Tab and Shift+Tab walk the controls that take the focus (visible, enabled, tab
// stops), wrapping, and the arrow keys then act on the focused control as a click would.
TEST(UiDialog, TabMovesTheFocusAndKeysReachTheFocusedControl)
{
    WithFilledDialog(L"keys.exe", [](uitest::DialogThread& d, HWND dialog) {
        HWND list = GetDlgItem(dialog, 1000), slider = GetDlgItem(dialog, 1001), combo = GetDlgItem(dialog, 1006);
        EXPECT_EQ(tessivo::ui::FocusedControl(dialog), list) << "the first tab stop has the focus when the dialog opens";
        struct Press {
            BOOL shift;
            HWND focused;
        };
        const Press presses[] = {{FALSE, slider}, {FALSE, combo}, {FALSE, list}, {TRUE, combo}, {TRUE, slider}};
        for (const Press& p : presses) {
            ASSERT_TRUE(tessivo::ui::PressKey(dialog, VK_TAB, p.shift));
            ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
            EXPECT_EQ(tessivo::ui::FocusedControl(dialog), p.focused) << (p.shift ? "shift+tab" : "tab");
        }
        // A disabled control is passed over.
        EnableWindow(combo, FALSE);
        ASSERT_TRUE(tessivo::ui::PressKey(dialog, VK_TAB));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(tessivo::ui::FocusedControl(dialog), list);
        d.Take();
        // The arrow keys: the list's next row, notified; the slider one step on.
        ASSERT_TRUE(tessivo::ui::PressKey(dialog, VK_DOWN));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(Notifications(d.Take(), 1000), (std::vector<WORD>{LBN_SELCHANGE}));
        EXPECT_EQ(ReadControl(list).selection, 0);
        ASSERT_TRUE(tessivo::ui::PressKey(dialog, VK_TAB));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(tessivo::ui::FocusedControl(dialog), slider);
        ASSERT_TRUE(tessivo::ui::PressKey(dialog, VK_RIGHT));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        EXPECT_EQ(ReadControl(slider).position, 15);
    });
}

TEST(UiDialog, MessagesSentFromOtherThreadsAndDialogEnd)
{
    umtest::TestProcess process(L"sent.exe");
    process.Run([] {
        auto t = uitest::TestTemplate();
        uitest::DialogThread d;
        d.init = uitest::FillTestDialog;
        HWND dialog = d.Start(t);
        ASSERT_NE(dialog, (HWND)NULL);
        EXPECT_NE(GetWindowThreadProcessId(dialog, nullptr), GetCurrentThreadId());
        // Sent from this thread, answered on the dialog's.
        EXPECT_EQ(SendDlgItemMessageW(dialog, 1000, LB_GETCOUNT, 0, 0), 3);
        EXPECT_EQ(SendDlgItemMessageW(dialog, 1000, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Delta")), 3);
        EXPECT_TRUE(SetDlgItemTextW(dialog, 1005, L"512 Samples"));
        wchar_t text[32] = {};
        EXPECT_EQ(GetDlgItemTextW(dialog, 1005, text, 32), 11u);
        EXPECT_STREQ(text, L"512 Samples");
        EXPECT_EQ(SendDlgItemMessageW(dialog, 1006, CB_SETCURSEL, 5, 0), CB_ERR) << "refused";
        EXPECT_EQ(SendDlgItemMessageW(dialog, 1006, CB_GETCURSEL, 0, 0), 0) << "and nothing changed";
        // WM_APP posted by another thread arrives as any message.
        EXPECT_TRUE(PostMessageW(dialog, WM_APP, 1, 0));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(dialog));
        // Closing through the system menu: WM_CLOSE becomes IDCANCEL, which ends the dialog.
        ASSERT_TRUE(tessivo::ui::SysCommand(dialog, SC_CLOSE));
        for (int i = 0; i < 5000 && IsWindow(dialog); ++i) Sleep(1);
        EXPECT_FALSE(IsWindow(dialog));
        EXPECT_EQ(d.Close(), 7);
    });
}

}  // namespace
