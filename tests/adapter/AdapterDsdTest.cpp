// DSD native mode switching and the return to D0: what reaches the device, in order.
#include "AdapterFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace adaptertest {
namespace {

constexpr uint8_t kSetInterface = 0x0B;

class AdapterDsdTest : public AdapterFixture {
protected:
    // "alt 1=0", "vendor 2=1": alternate selections and vendor mode requests since the last clear.
    std::vector<std::string> Traffic() {
        std::vector<std::string> out;
        for (const sim::usb::ControlRecord& r : Model->RequestLog()) {
            char line[48];
            if (r.Setup.Type() == 0 && r.Setup.bRequest == kSetInterface) {
                snprintf(line, sizeof(line), "alt %u=%u", r.Setup.wIndex & 0xFF, r.Setup.wValue);
            } else if (r.Setup.Type() == 2) {
                snprintf(line, sizeof(line), "vendor %u=%u", r.Setup.wIndex & 0xFF, r.Setup.wValue);
            } else {
                continue;
            }
            out.push_back(line);
        }
        return out;
    }
    void SelectRenderFormat() {
        Adapter->RenderClientFormat = {WAVE_FORMAT_PCM, 2, 16, 48000, 4};
        ASSERT_EQ(Adapter->SelectFormat(FALSE), STATUS_SUCCESS);
        ASSERT_NE(Adapter->Usb.GetCurrentAlternate(FALSE), 0u);
    }
};

using Lines = std::vector<std::string>;

TEST_F(AdapterDsdTest, MakersDeviceSwitchesWithTheAlternateInPlace) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Adapter->DsdSupported, 1u);
    SelectRenderFormat();
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"vendor 1=1", "vendor 2=1"}));
    EXPECT_EQ(Adapter->Usb.GetVendorMode(), 1);

    // The mode the device is in: nothing is sent.
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
    EXPECT_TRUE(Model->RequestLog().empty());
    Adapter->DeselectFormat(FALSE);
}

TEST_F(AdapterDsdTest, OtherMakersDeviceSwitchesAtZeroBandwidth) {
    usbaudiotest::FixtureSpec spec;
    spec.VendorId = 0x2345;
    PlugSpec(spec);
    WriteDeviceValue(L"DSDNativeModeSupported", REG_DWORD, Dword(1));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Adapter->DsdSupported, 1u);

    // At alternate 0 only the vendor request goes out.
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"vendor 1=1"}));

    SelectRenderFormat();
    const ULONG alternate = Adapter->Usb.GetCurrentAlternate(FALSE);
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(0), STATUS_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"alt 1=0", "vendor 1=0", "alt 1=" + std::to_string(alternate)}));
    EXPECT_EQ(Adapter->Usb.GetCurrentAlternate(FALSE), alternate);
    Adapter->DeselectFormat(FALSE);
}

TEST_F(AdapterDsdTest, RetryAfterPartialFailureSwitchesTheRest) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Model->SetVendorModeAccepted(2, false);
    EXPECT_FALSE(NT_SUCCESS(Interface->SetDsdNativeMode(1)));
    EXPECT_EQ(*Model->VendorMode(1), 1);
    EXPECT_EQ(*Model->VendorMode(2), 0);
    // The first interface has the mode already; the second does not, so the retry is sent.
    Model->SetVendorModeAccepted(2, true);
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
    EXPECT_EQ(Traffic(), (Lines{"vendor 1=1", "vendor 2=1"}));
    EXPECT_EQ(*Model->VendorMode(2), 1);
}

TEST_F(AdapterDsdTest, WithoutSupportNothingIsSent) {
    Plug("uac2-dac");
    WriteDeviceValue(L"DSDNativeModeSupported", REG_DWORD, Dword(0));
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Model->ClearRequestLog();
    EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Model->RequestLog().empty());
}

TEST_F(AdapterDsdTest, ReturnToD0RestoresTheModeOnce) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
    IAdapterPowerManagement* power = Adapter;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    power->PowerChangeState(state);
    EXPECT_EQ(Adapter->AdapterPowerState, (ULONG)PowerDeviceD3);
    Model->ClearRequestLog();
    state.DeviceState = PowerDeviceD0;
    power->PowerChangeState(state);
    EXPECT_EQ(Traffic(), (Lines{"vendor 1=1", "vendor 2=1"}));
    Model->ClearRequestLog();
    power->PowerChangeState(state);
    EXPECT_TRUE(Model->RequestLog().empty());
    // Unknown states change nothing.
    state.DeviceState = (DEVICE_POWER_STATE)7;
    power->PowerChangeState(state);
    EXPECT_EQ(Adapter->AdapterPowerState, (ULONG)PowerDeviceD0);

    DEVICE_CAPABILITIES caps;
    memset(&caps, 0, sizeof(caps));
    EXPECT_EQ(power->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(power->QueryPowerChangeState(state), STATUS_SUCCESS);
}

// A switch from another program (the control panel putting right what a killed ASIO host left)
// waits while a stream's start, stop or close is under way, which holds the format mutex: a close
// deselects the format, freeing the pipes, once it has stopped its thread, and must never find
// that thread already being stopped by the switch and go on before it has ended.
TEST_F(AdapterDsdTest, ASwitchWaitsForAStreamCloseUnderWay) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    SelectRenderFormat();
    Model->ClearRequestLog();
    ASSERT_EQ(KeWaitForSingleObject(&Adapter->FormatMutex, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    std::atomic<bool> switched{false};
    std::thread panel([&] {
        EXPECT_EQ(Interface->SetDsdNativeMode(1), STATUS_SUCCESS);
        switched = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(switched.load()) << "the switch waits for the close";
    EXPECT_TRUE(Model->RequestLog().empty()) << "nothing reaches the device meanwhile";
    KeReleaseMutex(&Adapter->FormatMutex, FALSE);
    panel.join();
    EXPECT_TRUE(switched.load());
    EXPECT_EQ(Traffic(), (Lines{"vendor 1=1", "vendor 2=1"}));
    Adapter->DeselectFormat(FALSE);
}

}  // namespace
}  // namespace adaptertest
