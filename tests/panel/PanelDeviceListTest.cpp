// The control panel's device list and buffer size over the device-list test machine: the rows
// and the active device, choosing another device (held back while the ASIO driver streams), the
// stored buffer-size index repaired and moved with the slider.
#include <gtest/gtest.h>

#include <cstdlib>

#include "DeviceListSupport.h"
#include "PanelTestSupport.h"
#include "UsbAudioPrivate.h"

namespace {

using paneltest::ReadDword;
using paneltest::StreamingHost;

class PanelDeviceList : public devtest::DeviceListFixture, public paneltest::PanelSession {
protected:
    ULONG BufferIndex() { return ReadDword(user_, StdRegIdBufferSizeIndex); }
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
    // How much of a row's text is drawn: its pixels away from the row's own fill (selected or
    // not), the edges a focus rectangle takes left out. The heavy face inks more.
    const int itemHeight = user_.Run([&] { return static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0)); });
    ASSERT_GT(itemHeight, 8);
    auto ink = [&](int row) {
        tessivo::ui::Picture p;
        if (!tessivo::ui::CaptureWindow(list, &p)) return -1;
        const int top = 1 + row * itemHeight;   // below the border
        const int fill = uitest::Luminance(p.At(p.width - 6, top + itemHeight / 2));
        int n = 0;
        for (int y = top + 2; y < top + itemHeight - 2; ++y)
            for (int x = 3; x < p.width - 8; ++x) n += std::abs(uitest::Luminance(p.At(x, y)) - fill) > 60;
        return n;
    };
    const int plainFirst = ink(0), heavySecond = ink(1);   // the second row is active and selected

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
    // The heavy entry stayed with the active device: the first row heavy, the second selected
    // but plain.
    EXPECT_GT(ink(0), plainFirst * 11 / 10) << "the active first row is drawn heavy";
    EXPECT_LT(ink(1), heavySecond * 10 / 11) << "the selected second row is drawn plain";
    user_.Run([&] { CloseHandle(busy); });
    ClosePanel(panel);
}

// Devices plugged in and pulled out while the panel is open: the device notification rebuilds
// the list; the active device gone, the first one left becomes active; none left, the dialog
// shows nothing to set.
TEST_F(PanelDeviceList, FollowsDevicesPluggedInAndPulledOut)
{
    const std::wstring first = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    StoreSettings(first, 0, 14);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND list = GetDlgItem(panel, 1000);
    // Until the list shows `rows` (the notification comes when the system has the change).
    auto showsRows = [&](const std::vector<std::wstring>& rows) {
        const ULONGLONG end = GetTickCount64() + 20000;   // for a loaded machine
        while (tessivo::ui::ReadControl(list).items != rows && GetTickCount64() < end) Sleep(1);
        return tessivo::ui::WaitForIdle(panel) && tessivo::ui::ReadControl(list).items == rows;
    };

    const std::wstring second = Plug(L"OWN2", devtest::WavePins(), devtest::kOwnService, L"Tessivo Two");
    ASSERT_TRUE(showsRows({L"Tessivo One", L"Tessivo Two"}));
    EXPECT_EQ(tessivo::ui::ReadControl(list).selection, 0);
    EXPECT_EQ(Selected(), first) << "the active device stays";

    ASSERT_TRUE(machine_.Unplug(first, false));
    ASSERT_TRUE(showsRows({L"Tessivo Two"}));
    EXPECT_EQ(Selected(), second) << "the device left is made active";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text, L"Tessivo Two");
    EXPECT_TRUE(tessivo::ui::ReadControl(GetDlgItem(panel, 1001)).enabled);

    ASSERT_TRUE(machine_.Unplug(second, false));
    ASSERT_TRUE(showsRows({}));
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1002)).text, L"Setting");
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"----");
    EXPECT_FALSE(tessivo::ui::ReadControl(GetDlgItem(panel, 1001)).enabled);
    EXPECT_FALSE(tessivo::ui::ReadControl(GetDlgItem(panel, 1006)).enabled);
    ClosePanel(panel);
    EXPECT_TRUE(machine_.WaitForRemoval(first));
    EXPECT_TRUE(machine_.WaitForRemoval(second));
}

// Every trackbar code the slider sends: line and page steps, top and bottom take the slider's
// position, the released thumb takes the position it carries, and tracking and the end of a
// move store nothing.
TEST_F(PanelDeviceList, SliderCodesStoreTheBufferSizeIndex)
{
    const std::wstring id = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    StoreSettings(id, 0, 14);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND slider = GetDlgItem(panel, 1001);
    struct Step {
        int code;
        int position;    // the position a scroll message carries (thumb codes only)
        bool keyboard;   // sent by the slider for a key, else by the test as the slider would
        ULONG stored;
    };
    const Step steps[] = {
        {TB_LINEDOWN, 0, true, 15},  {TB_LINEUP, 0, true, 14},        {TB_PAGEDOWN, 0, true, 26},
        {TB_PAGEUP, 0, true, 14},    {TB_BOTTOM, 0, true, 62},        {TB_TOP, 0, true, 0},
        {TB_THUMBTRACK, 30, false, 0}, {TB_ENDTRACK, 0, false, 0},    {TB_THUMBPOSITION, 30, false, 30},
    };
    for (const Step& step : steps) {
        if (step.keyboard) {
            ASSERT_TRUE(tessivo::ui::StepTrackbar(slider, step.code)) << step.code;
        } else {
            ASSERT_TRUE(PostMessageW(panel, WM_HSCROLL, MAKEWPARAM(step.code, step.position),
                                     reinterpret_cast<LPARAM>(slider)));
        }
        ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
        EXPECT_EQ(BufferIndex(), step.stored) << "code " << step.code;
        EXPECT_EQ(tessivo::ui::ReadControl(slider).position, static_cast<int>(step.stored)) << "code " << step.code;
    }
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"1024 Samples") << "index 30 at 44.1 kHz";
    ClosePanel(panel);
}

// The keyboard alone: the arrow keys choose the next device, Tab goes on to the slider, whose
// arrow keys store the buffer size.
TEST_F(PanelDeviceList, KeyboardChoosesTheDeviceAndTheBufferSize)
{
    const std::wstring first = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    const std::wstring second = Plug(L"OWN2", devtest::WavePins(), devtest::kOwnService, L"Tessivo Two");
    StoreSettings(first, 0, 14);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    ASSERT_EQ(tessivo::ui::FocusedControl(panel), GetDlgItem(panel, 1000));
    ASSERT_TRUE(tessivo::ui::PressKey(panel, VK_DOWN));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(Selected(), second);
    ASSERT_TRUE(tessivo::ui::PressKey(panel, VK_TAB));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(tessivo::ui::FocusedControl(panel), GetDlgItem(panel, 1001));
    ASSERT_TRUE(tessivo::ui::PressKey(panel, VK_RIGHT));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(BufferIndex(), 15u);
    ClosePanel(panel);
}

}  // namespace

namespace {

std::vector<uint8_t> RateInfoBytes(ULONG def, ULONG min, ULONG max, ULONG dsd)
{
    const DeviceRateInfo info{def, min, max, dsd};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(bytes, bytes + sizeof(info));
}

struct RateCase {
    const char* name;
    DeviceRateInfo device;
    ULONG stored;
    std::vector<std::wstring> rows;
    std::wstring shown;
    bool enabled;
    std::wstring buffer;
};

class PanelSampleRates : public PanelDeviceList, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PanelSampleRates, ListFollowsTheDeviceAndTheStoredRate)
{
    const RateCase& c = GetParam();
    const std::wstring id = devtest::PnpMachine::InstanceIdFor(L"RATES1");
    kspnp::SetProperty(id, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, ~0u,
                       RateInfoBytes(c.device.DefaultRate, c.device.MinimumRate, c.device.MaximumRate,
                                     c.device.DsdNativeSupported));
    ASSERT_EQ(Plug(L"RATES1", devtest::WavePins(), devtest::kOwnService, L"Rate Device"), id);
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, id.c_str(), static_cast<ULONG>(id.size() * sizeof(WCHAR)));
        if (c.stored != 0) {
            WriteStdRegValue(StdRegIdSamplingRate, &c.stored, sizeof(c.stored));
        } else {
            HKEY key = NULL;   // the key's creation stored a default: take it away
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
            RegDeleteValueW(key, FindStdRegRow(StdRegIdSamplingRate)->name);
            RegCloseKey(key);
        }
        const ULONG index = 14;
        WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
    });
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    const auto rates = tessivo::ui::ReadControl(GetDlgItem(panel, 1006));
    EXPECT_EQ(rates.items, c.rows);
    EXPECT_EQ(rates.text, c.shown);
    EXPECT_EQ(rates.enabled, c.enabled);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1010)).enabled, c.enabled);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, c.buffer);
    if (const char* keep = std::getenv("TESSIVO_KEEP_PNG"))
        tessivo::ui::SaveWindowPng(panel, std::string(keep) + "/panel-rates-" + c.name + ".png");
    ClosePanel(panel);
}

const std::vector<std::wstring> kPcmTo192 = {L"44100 Hz", L"48000 Hz", L"88200 Hz", L"96000 Hz", L"176400 Hz", L"192000 Hz"};
std::vector<std::wstring> WithDsd(std::vector<std::wstring> rows)
{
    for (const wchar_t* r : {L"2.8224MHz", L"5.6448MHz", L"11.2896MHz", L"22.5792MHz"}) rows.push_back(r);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanelSampleRates,
    ::testing::Values(RateCase{"pcm", {44100, 44100, 192000, 1}, 44100, kPcmTo192, L"44100 Hz", true, L"512 Samples"},
                      RateCase{"dsdRunning", {44100, 44100, 192000, 1}, 5644800, WithDsd(kPcmTo192), L"5.6448MHz",
                               false, L"65536 Samples"},
                      RateCase{"minimumNotInTable", {44100, 32768, 192000, 0}, 44100, {}, L"", false, L"512 Samples"},
                      RateCase{"noDefault", {0, 44100, 48000, 0}, 48000, {L"44100 Hz", L"48000 Hz"}, L"48000 Hz", false,
                               L"512 Samples"},
                      // No stored rate to read (0: none): the device's own rate is taken.
                      RateCase{"storedRateUnreadable", {48000, 44100, 96000, 0}, 0,
                               {L"44100 Hz", L"48000 Hz", L"88200 Hz", L"96000 Hz"}, L"48000 Hz", true, L"512 Samples"}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(PanelDeviceList, PickingARateStoresItAndSizesTheBufferForIt)
{
    const std::wstring id = devtest::PnpMachine::InstanceIdFor(L"RATES2");
    kspnp::SetProperty(id, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, ~0u,
                       RateInfoBytes(44100, 44100, 192000, 0));
    ASSERT_EQ(Plug(L"RATES2", devtest::WavePins(), devtest::kOwnService, L"Rate Device"), id);
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, id.c_str(), static_cast<ULONG>(id.size() * sizeof(WCHAR)));
        const ULONG rate = 44100;
        WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
    });
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    ASSERT_TRUE(tessivo::ui::PickComboItem(GetDlgItem(panel, 1006), 3));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    const ULONG stored = user_.Run([] {
        ULONG rate = 0;
        ReadStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
        return rate;
    });
    EXPECT_EQ(stored, 96000u);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1006)).text, L"96000 Hz");
    EXPECT_TRUE(tessivo::ui::ReadControl(GetDlgItem(panel, 1006)).enabled) << "enabled again after the change";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"1024 Samples") << "index 14 at 96 kHz";
    ClosePanel(panel);
}

// A selection change that names no row of the rate list (the list's selection cleared) is no
// rate: nothing is written to the settings (a rate of 0 would be), the shown rate stays and the
// list is usable again afterwards.
TEST_F(PanelDeviceList, ARateChangeWithoutARowStoresNothing)
{
    const std::wstring id = devtest::PnpMachine::InstanceIdFor(L"RATES3");
    kspnp::SetProperty(id, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, ~0u,
                       RateInfoBytes(44100, 44100, 192000, 0));
    ASSERT_EQ(Plug(L"RATES3", devtest::WavePins(), devtest::kOwnService, L"Rate Device"), id);
    StoreSettings(id, 44100, 14);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND rates = GetDlgItem(panel, 1006);
    ASSERT_TRUE(tessivo::ui::ReadControl(rates).enabled);
    // Any write under the settings key from now on sets the event.
    HKEY key = NULL;
    HANDLE written = NULL;
    user_.Run([&] {
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, StdRegKeyPath, 0, KEY_NOTIFY | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
        written = CreateEventW(NULL, TRUE, FALSE, NULL);
        ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, written, TRUE),
                  ERROR_SUCCESS);
        SendMessageW(rates, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    });
    ASSERT_TRUE(PostMessageW(panel, WM_COMMAND, MAKEWPARAM(1006, CBN_SELCHANGE), reinterpret_cast<LPARAM>(rates)));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    user_.Run([&] {
        EXPECT_EQ(WaitForSingleObject(written, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing was stored";
        RegCloseKey(key);
        CloseHandle(written);
    });
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 44100u);
    EXPECT_TRUE(tessivo::ui::ReadControl(rates).enabled) << "the list is enabled again";
    ASSERT_TRUE(tessivo::ui::PickComboItem(rates, 1));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 48000u);
    ClosePanel(panel);
}

}  // namespace

namespace {

TEST_F(PanelDeviceList, RecoversTheSettingsAfterAHostDiedStreamingDsd)
{
    const std::wstring id = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, id.c_str(), static_cast<ULONG>(id.size() * sizeof(WCHAR)));
    });
    auto host = std::make_unique<StreamingHost>();
    host->Start(5644800);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    EXPECT_EQ(ReadDword(user_, StdRegIdActive), 1u) << "nothing to repair while the host lives";
    host.reset();   // killed: the mutex is abandoned
    EXPECT_TRUE(WaitForDword(StdRegIdActive, 0));
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 176400u) << "the PCM rate that carried the DSD rate";
    const bool busy = user_.Run([] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, DriverBusyEventName);
        const bool set = event != NULL && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        if (event != NULL) CloseHandle(event);
        return set;
    });
    EXPECT_FALSE(busy) << "the dead host's busy event is cleared";
    ClosePanel(panel);
}

TEST_F(PanelDeviceList, LeavesTheSettingsOfAHostThatEndedNormally)
{
    Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    StreamingHost host;
    host.Start(5644800);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    host.process.Run([&] {
        SetEvent(host.release);
        EXPECT_EQ(WaitForSingleObject(host.thread, 5000), WAIT_OBJECT_0);
    });
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    Sleep(20);
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 5644800u) << "nothing to repair";
    ClosePanel(panel);
    host.process.Run([&] {
        for (HANDLE h : {host.mutex, host.busy, host.holding, host.release, host.thread}) CloseHandle(h);
    });
}

}  // namespace

namespace {

TEST_F(PanelDeviceList, FollowsSettingsWrittenByOthers)
{
    const std::wstring id = Plug(L"OWN1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, id.c_str(), static_cast<ULONG>(id.size() * sizeof(WCHAR)));
    });
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    // The ASIO driver (or another program) changes the buffer size: the watcher, listening
    // before the dialog went on, tells the dialog.
    HWND slider = GetDlgItem(panel, 1001);
    user_.Run([] {
        const ULONG index = 30;
        WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
    });
    const ULONGLONG end = GetTickCount64() + 20000;   // for a loaded machine
    while (tessivo::ui::ReadControl(slider).position != 30 && GetTickCount64() < end) Sleep(1);
    EXPECT_EQ(tessivo::ui::ReadControl(slider).position, 30);
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1005)).text, L"1024 Samples");
    ClosePanel(panel);
}

}  // namespace

namespace {

// The dialog with two devices, the second one active, against the picture a person approved
// (tests/panel/golden). Font rasterisation may differ a little; the layout may not: nearly
// every pixel matches within a small tolerance. TESSIVO_WRITE_GOLDEN=1 writes a new picture.
TEST_F(PanelDeviceList, TwoDevicesLookAsApproved)
{
    const std::wstring first = devtest::PnpMachine::InstanceIdFor(L"GOLD1");
    const std::wstring second = devtest::PnpMachine::InstanceIdFor(L"GOLD2");
    for (const std::wstring& id : {first, second})
        kspnp::SetProperty(id, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, ~0u,
                           RateInfoBytes(48000, 44100, 96000, 0));
    Plug(L"GOLD1", devtest::WavePins(), devtest::kOwnService, L"Tessivo One");
    Plug(L"GOLD2", devtest::WavePins(), devtest::kOwnService, L"Studio & Stage");
    user_.Run([&] {
        CreateStdRegKey();
        WriteStdRegValue(StdRegIdSelected, second.c_str(), static_cast<ULONG>(second.size() * sizeof(WCHAR)));
        const ULONG rate = 48000, index = 14;
        WriteStdRegValue(StdRegIdSamplingRate, &rate, sizeof(rate));
        WriteStdRegValue(StdRegIdBufferSizeIndex, &index, sizeof(index));
    });
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    tessivo::ui::Picture now;
    ASSERT_TRUE(tessivo::ui::CaptureWindow(panel, &now));
    ClosePanel(panel);
    const std::string golden = std::string(TESSIVO_PANEL_GOLDEN_DIR) + "/TwoDevices.png";
    if (std::getenv("TESSIVO_WRITE_GOLDEN") != nullptr) {
        ASSERT_TRUE(tessivo::ui::WritePng(golden, now));
    }
    tessivo::ui::Picture approved;
    ASSERT_TRUE(tessivo::ui::ReadPng(golden, &approved)) << golden;
    ASSERT_EQ(now.width, approved.width);
    ASSERT_EQ(now.height, approved.height);
    size_t off = 0;
    for (size_t i = 0; i < now.pixels.size(); ++i) {
        for (int shift = 0; shift <= 16; shift += 8) {
            const int a = (now.pixels[i] >> shift) & 0xFF, b = (approved.pixels[i] >> shift) & 0xFF;
            if (std::abs(a - b) > 48) {
                ++off;
                break;
            }
        }
    }
    EXPECT_LT(off, now.pixels.size() / 100) << off << " pixels differ";
}

}  // namespace
