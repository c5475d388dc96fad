// What a second start of a program needs from the window manager: finding the first one's
// window by its title, its process, restoring it when minimised and bringing it to the front;
// and the windows of an ended process being gone.
#include <gtest/gtest.h>

#include "UiTestSupport.h"

namespace {

const wchar_t kTitle[] = L"Aurvik Tessivo Driver";

struct Found {
    DWORD process;
    HWND window;
};

BOOL CALLBACK FindTitled(HWND hwnd, LPARAM parameter)
{
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    if (lstrcmpW(title, kTitle) != 0) return TRUE;
    reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(hwnd);
    return TRUE;
}

TEST(UiSingleInstance, SecondProgramFindsRestoresAndActivatesTheFirst)
{
    auto first = std::make_unique<umtest::TestProcess>(L"C:\\Program Files\\Aurvik\\panel.exe");
    umtest::TestProcess second(L"C:\\Program Files\\Aurvik\\panel.exe");
    umtest::TestProcess foreign(L"C:\\Tools\\other.exe");
    auto t = uitest::TestTemplate(kTitle);
    uitest::DialogThread panel, impostor;
    HWND window = first->Run([&] { return panel.Start(t); });
    HWND other = foreign.Run([&] { return impostor.Start(t); });
    ASSERT_NE(window, (HWND)NULL);
    ASSERT_NE(other, (HWND)NULL);
    const DWORD firstId = first->Run([] { return GetCurrentProcessId(); });

    // Minimised through its system menu, as a person would.
    ASSERT_TRUE(tessivo::ui::SysCommand(window, SC_MINIMIZE));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
    EXPECT_TRUE(IsIconic(window));

    second.Run([&] {
        std::vector<HWND> titled;
        EnumWindows(FindTitled, reinterpret_cast<LPARAM>(&titled));
        ASSERT_EQ(titled.size(), 2u) << "the panel and the foreign program share the title";
        EXPECT_NE(FindWindowW(NULL, L"aurvik tessivo driver"), (HWND)NULL) << "FindWindowW ignores case";
        EXPECT_EQ(FindWindowW(L"#32770", L"No such window"), (HWND)NULL);
        DWORD owner = 0;
        EXPECT_NE(GetWindowThreadProcessId(window, &owner), 0u);
        EXPECT_EQ(owner, firstId);
        DWORD foreignOwner = 0;
        GetWindowThreadProcessId(other, &foreignOwner);
        EXPECT_NE(foreignOwner, owner);
        wchar_t title[64] = {};
        EXPECT_EQ(GetWindowTextW(window, title, 64), lstrlenW(kTitle)) << "read without a message to the other process";

        ShowWindow(window, SW_SHOWNORMAL);
        EXPECT_FALSE(IsIconic(window));
        EXPECT_TRUE(IsWindowVisible(window));
        EXPECT_TRUE(SetForegroundWindow(window));
        EXPECT_EQ(GetForegroundWindow(), window);
    });
    ASSERT_TRUE(tessivo::ui::WaitForIdle(window));
    EXPECT_EQ(tessivo::ui::FindTopLevelWindow(firstId, kTitle, 0), window);

    // The first program ends without closing its dialog: its window goes with it.
    first.reset();
    EXPECT_FALSE(IsWindow(window));
    second.Run([&] { EXPECT_EQ(FindWindowW(NULL, kTitle), other); });
    foreign.Run([&] { impostor.Close(); });
}

}  // namespace
