// The control panel over the kernel driver on built-in simulated devices: the stored rate sent
// as the device's default rate, a rate the driver refuses falling back to the device's default,
// a failed DeviceAccessMutex wait leaving the dialog as it was (without asking again and again),
// and the recovery after a host died streaming DSD switching the device that streamed back to
// PCM (seen at the device), whichever row the user looks at.
#include <gtest/gtest.h>

// Built where the kernel driver module is (every build of the whole tree).
#ifdef TESSIVO_DRIVER_MODULE

#include <ksmedia.h>

#include <algorithm>

#include "DevInfo.h"
#include "PanelTestSupport.h"
#include "PnpMachine.h"
#include "UsbAudioPrivate.h"
#include "sim/process/UserFaultInjection.h"

namespace {

using paneltest::ReadDword;

constexpr uint8_t kRenderInterface = 1;

struct DriverMachine {
    devtest::PnpMachine machine_{TESSIVO_DRIVER_MODULE};
};

// The machine outlives the user's processes: its devices go after the panel has closed them.
class PanelOnTheDriver : public ::testing::Test, protected DriverMachine, public paneltest::PanelSession {
protected:
    void TearDown() override { sim::ResetUserFaults(); }

    // The default rate the driver reports for the device (the rate SET changes it), 0 when the
    // request fails.
    ULONG DriverDefaultRate(const std::wstring& id)
    {
        return user_.Run([&] {
            HRESULT hr = E_FAIL;
            CDevInfo devices(&hr);
            DeviceRateInfo info{};
            if (!devices.makeActiveDeviceList() || !devices.setCurrentSelectedByHwid(id.c_str())) return 0ul;
            if (FAILED(devices.getCurrentSelected()->GetPropertySimple(
                    KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE, &info, sizeof(info))))
                return 0ul;
            return static_cast<unsigned long>(info.DefaultRate);
        });
    }
};

struct StoredRateCase {
    const char* name;
    const char* device;
    ULONG stored;        // `sampling_rate` when the panel opens
    ULONG picked;        // a rate the user then picks, 0: none
    ULONG expected;      // `sampling_rate` afterwards, and the driver's default rate
    const wchar_t* shown;
};

class PanelStoredRates : public PanelOnTheDriver, public ::testing::WithParamInterface<StoredRateCase> {};

TEST_P(PanelStoredRates, ReachTheDeviceOrFallBackToItsDefault)
{
    const StoredRateCase& c = GetParam();
    const std::wstring id = machine_.PlugBuiltIn(c.device);
    ASSERT_FALSE(id.empty());
    StoreSettings(id, c.stored, 14);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND rates = GetDlgItem(panel, 1006);
    if (c.picked != 0) {
        const auto list = tessivo::ui::ReadControl(rates);
        const std::wstring name = std::to_wstring(c.picked) + L" Hz";
        const auto row = std::find(list.items.begin(), list.items.end(), name);
        ASSERT_NE(row, list.items.end()) << "offered for the device's range";
        ASSERT_TRUE(tessivo::ui::PickComboItem(rates, static_cast<int>(row - list.items.begin())));
        ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    }
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), c.expected);
    EXPECT_EQ(DriverDefaultRate(id), c.expected) << "what the driver took";
    const auto shown = tessivo::ui::ReadControl(rates);
    EXPECT_EQ(shown.text, c.shown);
    EXPECT_TRUE(shown.enabled);
    ClosePanel(panel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PanelStoredRates,
    ::testing::Values(
        // The driver's first default is 44100 Hz: the stored rate differs and is sent.
        StoredRateCase{"storedRateIsSent", "uac2-dac", 96000, 0, 96000, L"96000 Hz"},
        StoredRateCase{"pickedRateIsSent", "uac1-fs", 44100, 48000, 48000, L"48000 Hz"},
        // The device's capture side, which shares the clock, has no 96000 Hz that its render
        // range offers: the driver refuses the SET.
        StoredRateCase{"refusedStoredRateFallsBack", "uac1-fs", 96000, 0, 44100, L"44100 Hz"},
        StoredRateCase{"refusedPickedRateFallsBack", "uac1-fs", 48000, 96000, 48000, L"48000 Hz"}),
    [](const ::testing::TestParamInfo<StoredRateCase>& info) { return std::string(info.param.name); });

// The dialog takes DeviceAccessMutex to list the devices and to read the rates; every wait after
// those fails. The stored rate is not offered, so setting the first offered rate fails, and
// re-showing the rate that is not offered must not try again (without end, as it once did). The
// dialog's own first look at the settings then cannot read the rates either.
TEST_F(PanelOnTheDriver, AFailedDeviceMutexWaitLeavesTheRateAsItWas)
{
    const std::wstring id = machine_.PlugBuiltIn("uac2-dac");
    ASSERT_FALSE(id.empty());
    StoreSettings(id, 22050, 14);
    sim::FailUserWaitsOn(DeviceAccessMutexName, 2, 0xFFFFFFFF);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL) << "the dialog settled";
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 22050u) << "nothing was changed";
    EXPECT_EQ(DriverDefaultRate(id), 44100u) << "nothing was sent";
    EXPECT_EQ(tessivo::ui::ReadControl(GetDlgItem(panel, 1006)).selection, -1) << "no offered row is the rate";

    // Once the mutex can be had again, the next change of the settings (posted as the watcher
    // posts it) shows the rates again, and a rate the user picks goes through.
    sim::ResetUserFaults();
    PostMessageW(panel, WM_APP, 0, 0);
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    ASSERT_TRUE(tessivo::ui::PickComboItem(GetDlgItem(panel, 1006), 3));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 96000u);
    EXPECT_EQ(DriverDefaultRate(id), 96000u);
    ClosePanel(panel);
}

// The host streamed DSD on the active device; the user then looks at the other device (the
// busy driver keeps the first one active). After the host is killed, the panel stores the PCM
// rate, switches the device that streamed out of DSD mode, clears `active` and the busy event,
// and leaves the other device alone.
TEST_F(PanelOnTheDriver, RecoverySwitchesTheDeviceThatStreamedBackToPcm)
{
    const std::wstring streamed = machine_.PlugBuiltIn("uac2-dac", devtest::kOwnService, L"STREAMED");
    const std::wstring other = machine_.PlugBuiltIn("uac2-dac", devtest::kOwnService, L"OTHER");
    ASSERT_FALSE(streamed.empty());
    ASSERT_FALSE(other.empty());
    StoreSettings(streamed, 44100, 14);
    auto host = std::make_unique<paneltest::StreamingHost>();
    host->Start(5644800, [&] {
        // What the ASIO driver does before it streams DSD: the device into DSD mode.
        HRESULT hr = E_FAIL;
        CDevInfo devices(&hr);
        ASSERT_TRUE(devices.makeActiveDeviceList());
        ASSERT_TRUE(devices.setCurrentSelectedByHwid(streamed.c_str()));
        USHORT dsd = 1;
        ASSERT_TRUE(SUCCEEDED(devices.getCurrentSelected()->SetPropertySimple(
            KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE, &dsd, sizeof(dsd))));
    });
    ASSERT_EQ(machine_.VendorMode(streamed, kRenderInterface), 1) << "the device streams DSD";
    const int otherMode = machine_.VendorMode(other, kRenderInterface);
    HWND panel = StartPanel();
    ASSERT_NE(panel, (HWND)NULL);
    HWND list = GetDlgItem(panel, 1000);
    const auto rows = tessivo::ui::ReadControl(list);
    ASSERT_EQ(rows.items.size(), 2u);
    const int otherRow = rows.selection == 0 ? 1 : 0;
    ASSERT_TRUE(tessivo::ui::ClickListRow(list, otherRow));
    ASSERT_TRUE(tessivo::ui::WaitForIdle(panel));
    ASSERT_EQ(Selected(), streamed) << "the busy driver keeps its device active";

    host.reset();   // killed: the driver's mutex is abandoned
    ASSERT_TRUE(WaitForDword(StdRegIdActive, 0));
    EXPECT_EQ(ReadDword(user_, StdRegIdSamplingRate), 176400u) << "the PCM rate that carried the DSD rate";
    EXPECT_EQ(machine_.VendorMode(streamed, kRenderInterface), 0) << "the device that streamed is back in PCM";
    EXPECT_EQ(machine_.VendorMode(other, kRenderInterface), otherMode) << "the row looked at was left alone";
    EXPECT_FALSE(BusyEventSet()) << "the dead host's busy event is cleared";
    ClosePanel(panel);
}

}  // namespace

#endif  // TESSIVO_DRIVER_MODULE
