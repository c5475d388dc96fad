// The control panel's device list and buffer size over the device-list test machine: the rows
// and the active device, choosing another device (held back while the ASIO driver streams), the
// stored buffer-size index repaired and moved with the slider.
#include <gtest/gtest.h>

#include <cstdlib>

#include "DeviceListSupport.h"
#include "NamedObjectNames.h"
#include "StdReg.h"
#include "UiTestSupport.h"
#include "sim/process/ProgramFiles.h"

namespace {

const wchar_t kPanelPath[] = L"C:\\Program Files\\Aurvik\\TessivoPanel.exe";
const wchar_t kTitle[] = L"Aurvik Tessivo Driver";

class PanelDeviceList : public devtest::DeviceListFixture {
protected:
    void SetUp() override { sim::MapProgramFile(kPanelPath, TESSIVO_PANEL_MODULE); }
    void TearDown() override { sim::UnmapProgramFile(kPanelPath); }

    HWND StartPanel()
    {
        pi_ = user_.Run([&] {
            PROCESS_INFORMATION pi{};
            std::wstring line = std::wstring(L"\"") + kPanelPath + L"\"";
            STARTUPINFOW si{};
            si.cb = sizeof(si);
            CreateProcessW(kPanelPath, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
            return pi;
        });
        if (pi_.hProcess == NULL) return NULL;
        HWND panel = tessivo::ui::FindTopLevelWindow(pi_.dwProcessId, kTitle);
        if (panel != NULL) tessivo::ui::WaitForIdle(panel);
        return panel;
    }
    void ClosePanel(HWND panel)
    {
        tessivo::ui::SysCommand(panel, SC_CLOSE);
        user_.Run([&] {
            EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 5000), WAIT_OBJECT_0);
            umtest::CloseProcessInfo(pi_);
        });
    }
    std::wstring Selected()
    {
        return user_.Run([] {
            WCHAR text[201] = {};
            ReadStdRegValue(StdRegIdSelected, text, 200 * sizeof(WCHAR));
            return std::wstring(text);
        });
    }
    ULONG BufferIndex()
    {
        return user_.Run([] {
            ULONG index = 0;
            ReadStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
            return index;
        });
    }

    umtest::TestProcess user_{L"explorer.exe"};
    PROCESS_INFORMATION pi_{};
};

TEST_F(PanelDeviceList, ShowsTheDevicesAndChoosesTheActiveOne)
{
    const std::wstring first = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    const std::wstring second = Plug(L"OWN2", devtest::WavePins(), devtest::kOwnService, L"Studio & Stage");
    Plug(L"FOREIGN1", devtest::WavePins(), devtest::kForeignService, L"Other Maker");
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, second.c_str(), static_cast<ULONG>(second.size() * sizeof(WCHAR)));
        const ULONG tooLarge = 70;
        WriteStdRegValue(StdRegIdBufferSizeIndex, &tooLarge, sizeof(tooLarge));
    });
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND list = GetDlgItem(panel, 1000);
    auto rows = tessivo::ui::ReadControl(list);
    EXPECT_EQ(rows.items, (std::vector<std::wstring>{L"Tessivo One", L"Studio && Stage"}))
        << "the ampersand is doubled so that it shows";
    EXPECT_EQ(rows.selection, 1) << "the stored device is the active one";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text, L"Studio && Stage");
    // A stored index beyond the slider is repaired to 14 and shown.
    EXPECT_EQ(BufferIndex(), 14u);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"512 Samples");
    const auto slider = tessivo::ui::ReadControl(GetDlgItem(panel, 1001));
    EXPECT_TRUE(slider.enabled);
    EXPECT_EQ(slider.position, 14);
    if (const char* keep = std::getenv("TESSIVO_KEEP_PNG")) tessivo::ui::SaveWindowPng(panel, std::string(keep) + "/panel-devices.png");

    // The slider stores its index when released.
    ASSERT_TRUE(tessivo::ui::DragTrackbar(GetDlgItem(panel, 1001), 20));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(BufferIndex(), 20u);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"704 Samples");

    // Another row becomes the active device.
    ASSERT_TRUE(tessivo::ui::ClickListRow(list, 0));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(Selected(), first);

    // While the ASIO driver streams, a click only shows the other device.
    // The panel made the event when it opened; a driver that starts streaming sets it.
    HANDLE busy = user_.Run([] {
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, DriverBusyEventName);
        if (event != NULL) SetEvent(event);
        return event;
    });
    ASSERT_NE(busy, (HANDLE)NULL);
    ASSERT_TRUE(tessivo::ui::ClickListRow(list, 1));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(Selected(), first) << "selected stays";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text, L"Studio && Stage") << "but the group shows it";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"----") << "not the active device";
    user_.Run([&] { CloseHandle(busy); });
    ClosePanel(panel);
}

}  // namespace
