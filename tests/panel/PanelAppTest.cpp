// The control panel program: its dialog as it opens, and the second-start rule: a second
// start brings the first panel forward, a foreign program with the same title is left alone,
// and a renamed copy of the panel activates nothing and ends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "UiTestSupport.h"
#include "sim/kernel/OsProfile.h"
#include "sim/process/ProgramFiles.h"

namespace {

const wchar_t kPanelPath[] = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";
const wchar_t kCopyPath[] = L"C:\\Temp\\PanelCopy.exe";
const wchar_t kTitle[] = L"Aurvik Tessivo Driver";

class PanelPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::MapProgramFile(kPanelPath, TESSIVO_PANEL_MODULE);
        sim::MapProgramFile(kCopyPath, TESSIVO_PANEL_MODULE);
    }
    void TearDown() override
    {
        sim::UnmapProgramFile(kPanelPath);
        sim::UnmapProgramFile(kCopyPath);
    }
    // Starts a panel from `path` inside `launcher`; the process information, or none.
    PROCESS_INFORMATION Start(umtest::TestProcess& launcher, const wchar_t* path)
    {
        return launcher.Run([&] {
            PROCESS_INFORMATION pi{};
            std::wstring line = std::wstring(L"\"") + path + L"\"";
            STARTUPINFOW si{};
            si.cb = sizeof(si);
            if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return PROCESS_INFORMATION{};
            return pi;
        });
    }
    // Waits for a started process to end; its exit code, or -1 when it did not end.
    static int Ended(umtest::TestProcess& launcher, PROCESS_INFORMATION& pi)
    {
        return launcher.Run([&] {
            int code = -1;
            if (WaitForSingleObject(pi.hProcess, 5000) == WAIT_OBJECT_0) {
                DWORD exit = 0;
                GetExitCodeProcess(pi.hProcess, &exit);
                code = static_cast<int>(exit);
            }
            umtest::CloseProcessInfo(pi);
            return code;
        });
    }
};

TEST_F(PanelPrograms, DialogOpensWithItsTitleTextsAndSlider)
{
    umtest::TestProcess launcher(L"explorer.exe");
    PROCESS_INFORMATION first = Start(launcher, kPanelPath);
    ASSERT_NE(first.hProcess, (HANDLE)NULL);
    HWND panel = tessivo::ui::FindTopLevelWindow(first.dwProcessId, kTitle);
    ASSERT_NE(panel, (HWND)NULL) << "the dialog shows with the product name as its title";
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1009)).text,
              L"Aurvik Tessivo Driver\r\nVersion 1.0.0.4663  built 08/08/2016\r\n"
              L"ASIO Technology by Steinberg Media Technologies GmbH\r\n");
    const auto slider = tessivo::ui::ReadControl(GetDlgItem(panel, 1001));
    EXPECT_EQ(slider.rangeMin, 0);
    EXPECT_EQ(slider.rangeMax, 62);
    EXPECT_FALSE(tessivo::ui::ReadControl(GetDlgItem(panel, 1014)).visible) << "the bit-depth list stays hidden";
    EXPECT_FALSE(tessivo::ui::ReadControl(GetDlgItem(panel, 1006)).enabled);
    EXPECT_NE(SendMessageW(panel, WM_GETICON, ICON_BIG, 0), 0) << "the program icon";
    // No device: an empty list, the plain group title, no buffer size, nothing to move.
    EXPECT_TRUE(tessivo::ui::ReadControl(GetDlgItem(panel, 1000)).items.empty());
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text, L"Setting");
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"----");
    EXPECT_FALSE(slider.enabled);
    // The logo, alpha-blended in the middle of the logo frame: its blue tile left of the middle
    // (the letter is white), the dialog's face at the frame's corner where the logo is transparent.
    tessivo::ui::Picture picture;
    ASSERT_TRUE(tessivo::ui::CaptureWindow(panel, &picture));
    RECT frame{}, window{};
    GetWindowRect(GetDlgItem(panel, 1008), &frame);
    GetWindowRect(panel, &window);
    const uint32_t middle = picture.At((frame.left + frame.right) / 2 - 25 - window.left, (frame.top + frame.bottom) / 2 - 12 - window.top);
    EXPECT_GT(middle & 0xFF, (middle >> 16) & 0xFF) << std::hex << middle;
    EXPECT_EQ(picture.At(frame.left - window.left, frame.top - window.top) & 0xFFFFFF, GetSysColor(COLOR_3DFACE) & 0xFFFFFF);
    if (const char* keep = std::getenv("TESSIVO_KEEP_PNG")) tessivo::ui::SaveWindowPng(panel, std::string(keep) + "/panel.png");
    ASSERT_TRUE(tessivo::ui::SysCommand(panel, SC_CLOSE));
    EXPECT_EQ(Ended(launcher, first), 0);
}

// On Windows XP too, which reads another program's image name with other rights.
class PanelSecondStart : public PanelPrograms, public ::testing::WithParamInterface<sim::OsVersion> {};

TEST_P(PanelSecondStart, BringsTheFirstPanelForward)
{
    sim::ScopedOsProfile os(GetParam());
    umtest::TestProcess launcher(L"explorer.exe");
    umtest::TestProcess foreign(L"other.exe");
    PROCESS_INFORMATION first = Start(launcher, kPanelPath);
    ASSERT_NE(first.hProcess, (HANDLE)NULL);
    HWND panel = tessivo::ui::FindTopLevelWindow(first.dwProcessId, kTitle);
    ASSERT_NE(panel, (HWND)NULL);
    // A foreign program with the same title, started later (so it is listed first).
    auto t = uitest::TestTemplate(kTitle);
    uitest::DialogThread impostor;
    HWND other = foreign.Run([&] { return impostor.Start(t); });
    ASSERT_NE(other, (HWND)NULL);
    for (HWND w : {panel, other}) {
        ASSERT_TRUE(tessivo::ui::SysCommand(w, SC_MINIMIZE));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(w));
        ASSERT_TRUE(IsIconic(w));
    }

    // A renamed copy: the mutex says a panel runs, but the running one is another program.
    PROCESS_INFORMATION copy = Start(launcher, kCopyPath);
    ASSERT_NE(copy.hProcess, (HANDLE)NULL);
    EXPECT_EQ(Ended(launcher, copy), 0);
    EXPECT_TRUE(IsIconic(panel)) << "nothing was activated";
    EXPECT_TRUE(IsIconic(other));

    PROCESS_INFORMATION second = Start(launcher, kPanelPath);
    ASSERT_NE(second.hProcess, (HANDLE)NULL);
    EXPECT_EQ(Ended(launcher, second), 0) << "the second panel ends at once";
    EXPECT_FALSE(IsIconic(panel)) << "the first panel was restored";
    EXPECT_EQ(GetForegroundWindow(), panel);
    EXPECT_TRUE(IsIconic(other)) << "the foreign program's window was left alone";

    ASSERT_TRUE(tessivo::ui::SysCommand(panel, SC_CLOSE));
    EXPECT_EQ(Ended(launcher, first), 0);
    foreign.Run([&] { impostor.Close(); });
}

INSTANTIATE_TEST_SUITE_P(Systems, PanelSecondStart, ::testing::Values(sim::OsVersion::Win10, sim::OsVersion::WinXP),
                         [](const ::testing::TestParamInfo<sim::OsVersion>& info) {
                             return std::string(info.param == sim::OsVersion::WinXP ? "WindowsXP" : "Windows10");
                         });

}  // namespace
