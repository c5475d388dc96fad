// The audio models behind the simulated host controller: class and vendor URBs sent to the PDO
// the way the driver sends them, and what comes back in the URB.
#include <gtest/gtest.h>

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <UsbAudioClass.h>

#include <memory>
#include <vector>

#include "AudioRequests.h"
#include "sim/kernel/Clock.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace sim::usb::audio::test {
namespace {

// Status is how the IRP ended and Usbd what the URB header says. Length is the transfer length
// after completion, and Bytes is filled for device-to-host requests only.
struct UrbResult {
    NTSTATUS Status = 0;
    USBD_STATUS Usbd = 0;
    ULONG Length = 0;
    std::vector<uint8_t> Bytes;
};

// Plug puts a model behind a new host controller, Request wraps one control request in a URB, and
// Ioctl sends it to the PDO and waits. Plug must come first, because the other two use the
// controller it creates. Tests keep the model pointer to compare what the device saw with what the
// URB returned.
class AudioBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is one instance shared by all tests, so it is reset before and after each.
        // Stepped mode lets a test move time itself with Advance.
        MachineClock::Instance().ResetForTest();
        MachineClock::Instance().SetStepped();
    }
    void TearDown() override {
        // The controller goes before the clock is reset, so it is never left running across the
        // reset.
        bus_.reset();
        MachineClock::Instance().ResetForTest();
    }

    // The model is shared between the controller and the caller, so a test can read its log and
    // state while it is plugged in.
    std::shared_ptr<AudioDeviceModel> Plug(std::shared_ptr<AudioDeviceModel> model) {
        bus_ = std::make_unique<UsbHostController>(model);
        return model;
    }

    NTSTATUS Ioctl(ULONG code, PVOID argument) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, bus_->Pdo(), nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Internal USB requests carry their argument, here the URB, in the next stack location and
        // not in the buffers of the IRP, which are null. It has to be set before IoCallDriver
        // hands the IRP over.
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
        NTSTATUS status = IoCallDriver(bus_->Pdo(), irp);
        // A pending IRP writes its final status to iosb and then signals the event. Both live on
        // this stack frame, so the function must not return before the wait ends.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // One vendor or class request; `out` is the data stage of a host-to-device request, `length`
    // the buffer of a device-to-host one.
    UrbResult Request(USHORT function, bool in, uint8_t request, uint16_t value, uint16_t index, ULONG length,
                      const std::vector<uint8_t>& out = {}) {
        // 64-bit elements give the URB the alignment its pointers need, and the extra element
        // covers the remainder of the division. The block starts zeroed.
        std::vector<uint64_t> block(sizeof(URB) / 8 + 1, 0);
        PURB urb = reinterpret_cast<PURB>(block.data());
        // Incoming buffers start as 0xEE, so a byte the device never wrote does not pass for a
        // zero it sent. For outgoing requests the length argument is ignored and the size of the
        // data counts.
        std::vector<uint8_t> buffer = in ? std::vector<uint8_t>(length, 0xEE) : out;
        // A request without data passes a null buffer and length 0, which becomes a setup packet
        // with wLength 0.
        UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                              buffer.empty() ? nullptr : buffer.data(), nullptr, static_cast<ULONG>(buffer.size()),
                              nullptr);
        UrbResult r;
        r.Status = Ioctl(IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
        r.Usbd = urb->UrbHeader.Status;
        // The length field held the buffer size on the way in and is read back as the count
        // transferred. The copy below is capped at the buffer size.
        r.Length = urb->UrbControlVendorClassRequest.TransferBufferLength;
        if (in) r.Bytes.assign(buffer.begin(), buffer.begin() + std::min<size_t>(r.Length, buffer.size()));
        return r;
    }

    std::unique_ptr<UsbHostController> bus_;
};

// Reads a rate list in two steps: two bytes for the count, then a request sized from it, 2 + 12 *
// 10 = 122 bytes.
TEST_F(AudioBusTest, RangeIsReadCountFirstThenWhole) {
    auto dac = Plug(CreateAudioDevice("uac2-dac"));
    const uint16_t value = Value(UAC2_CS_SAM_FREQ_CONTROL), index = Index(Uac2Dac::kClock);
    UrbResult count = Request(URB_FUNCTION_CLASS_INTERFACE, true, UAC2_REQUEST_RANGE, value, index, 2);
    ASSERT_EQ(count.Status, STATUS_SUCCESS);
    EXPECT_EQ(count.Length, 2u);
    EXPECT_EQ(count.Bytes, (std::vector<uint8_t>{10, 0}));

    UrbResult whole = Request(URB_FUNCTION_CLASS_INTERFACE, true, UAC2_REQUEST_RANGE, value, index, 2 + 12 * 10);
    ASSERT_EQ(whole.Status, STATUS_SUCCESS);
    ASSERT_EQ(whole.Length, 122u);
    for (size_t i = 0; i < 10; ++i) {
        uint32_t rate = DefaultRateFamily()[i];
        // Subrange i covers bytes 2 + 12 * i up to 14 + 12 * i, so subrange 1 is bytes 14 to 25.
        // Each holds one discrete rate as minimum and maximum, with resolution 0.
        EXPECT_EQ(std::vector<uint8_t>(whole.Bytes.begin() + 2 + 12 * i, whole.Bytes.begin() + 14 + 12 * i),
                  Concat({Le(rate, 4), Le(rate, 4), Le(0, 4)}))
            << "subrange " << i;
    }
    std::vector<ControlRecord> log = dac->RequestLog();
    ASSERT_EQ(log.size(), 2u);
    // The class interface function with the IN direction must reach the device as request type
    // 0xA1. 0x0500 is clock entity 5 on interface 0, and the last field is the buffer length of
    // the URB.
    EXPECT_EQ(log[0].Setup, (SetupPacket{0xA1, 0x02, 0x0100, 0x0500, 2}));
    EXPECT_EQ(log[1].Setup, (SetupPacket{0xA1, 0x02, 0x0100, 0x0500, 122}));
}

TEST_F(AudioBusTest, RateSetAndValidityReachTheDevice) {
    AudioDeviceDefinition d = Uac2Dac::Define();
    // Time is in units of 100 ns, so 10000 is 1 ms and the clock needs 50 ms to settle after a
    // rate change.
    d.Behaviour.ClockSettle100ns = 50 * 10000;
    auto dac = Plug(d.Create());
    const uint16_t index = Index(Uac2Dac::kClock);
    UrbResult set = Request(URB_FUNCTION_CLASS_INTERFACE, false, UAC2_REQUEST_CUR, Value(1), index, 0, Le(384000, 4));
    ASSERT_EQ(set.Status, STATUS_SUCCESS);
    EXPECT_EQ(dac->ClockRate(Uac2Dac::kClock), 384000u);
    EXPECT_EQ(dac->RequestLog().back().Out, Le(384000, 4));

    // Control selector 2 of a clock source is its validity, a single byte.
    auto valid = [&] { return Request(URB_FUNCTION_CLASS_INTERFACE, true, UAC2_REQUEST_CUR, Value(2), index, 1).Bytes; };
    // The new rate is already reported, yet the clock is not valid until the settling time has
    // passed. No time passes between the two reads except through Advance.
    EXPECT_EQ(valid(), std::vector<uint8_t>{0});
    MachineClock::Instance().Advance(50 * 10000);
    EXPECT_EQ(valid(), std::vector<uint8_t>{1});

    // 12345 is not a rate of this device. The stall shows up twice, as a failed IRP status and as
    // the stall code in the URB, and the clock keeps 384000.
    UrbResult refused = Request(URB_FUNCTION_CLASS_INTERFACE, false, UAC2_REQUEST_CUR, Value(1), index, 0, Le(12345, 4));
    EXPECT_EQ(refused.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.Usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dac->ClockRate(Uac2Dac::kClock), 384000u);
}

TEST_F(AudioBusTest, VendorModeAcrossInterfacesWhereOneStalls) {
    AudioDeviceDefinition d = Uac2Dac::Define();
    // The behaviour is changed in the definition before the model is created from it, so that it
    // is in force from the first request.
    d.Behaviour.VendorModeStalledInterfaces = {Uac2Dac::kCaptureInterface};
    auto dac = Plug(d.Create());
    UrbResult render = Request(URB_FUNCTION_VENDOR_INTERFACE, false, 0, UAC_VENDOR_MODE_DSD_NATIVE, 1, 0);
    EXPECT_EQ(render.Status, STATUS_SUCCESS);
    UrbResult capture = Request(URB_FUNCTION_VENDOR_INTERFACE, false, 0, UAC_VENDOR_MODE_DSD_NATIVE, 2, 0);
    EXPECT_EQ(capture.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(capture.Usbd, USBD_STATUS_STALL_PID);
    // Modes are held per interface: the stall on the second neither undoes the first nor leaves a
    // mode behind, and no mode set is an empty optional.
    EXPECT_EQ(dac->VendorMode(1), std::optional<uint16_t>(1));
    EXPECT_EQ(dac->VendorMode(2), std::nullopt);
    // 0x41 is host to device, vendor, interface. The mode travels in wValue and the interface in
    // wIndex, so there is no data stage.
    EXPECT_EQ(dac->RequestLog().front().Setup, (SetupPacket{0x41, 0, 1, 1, 0}));

    // A port cycle re-enumerates the device: its modes are gone.
    EXPECT_EQ(Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dac->VendorMode(1), std::nullopt);
}

// In UAC1 the rate belongs to the endpoint, so wIndex is the endpoint address, 0x82, with no
// entity or interface packed into it.
TEST_F(AudioBusTest, Uac1EndpointRateTravelsAsThreeBytes) {
    auto dev = Plug(CreateAudioDevice("uac1-fs"));
    const uint16_t freq = Value(UAC1_EP_SAMPLING_FREQ_CONTROL);
    UrbResult set = Request(URB_FUNCTION_CLASS_ENDPOINT, false, UAC1_SET_CUR, freq, Uac1FullSpeed::kCaptureEndpoint, 0,
                            Le(48000, 3));
    ASSERT_EQ(set.Status, STATUS_SUCCESS);
    EXPECT_EQ(dev->RequestLog().back().Setup, (SetupPacket{0x22, 0x01, 0x0100, 0x0082, 3}));
    UrbResult get = Request(URB_FUNCTION_CLASS_ENDPOINT, true, UAC1_GET_CUR, freq, Uac1FullSpeed::kCaptureEndpoint, 3);
    ASSERT_EQ(get.Status, STATUS_SUCCESS);
    // 48000 is 0xBB80, sent low byte first in three bytes.
    EXPECT_EQ(get.Bytes, (std::vector<uint8_t>{0x80, 0xBB, 0x00}));
    EXPECT_EQ(dev->RequestLog().back().Setup, (SetupPacket{0xA2, 0x81, 0x0100, 0x0082, 3}));

    UrbResult volume = Request(URB_FUNCTION_CLASS_INTERFACE, true, UAC1_GET_MIN, Value(UAC_FU_VOLUME_CONTROL, 1),
                               Index(Uac1FullSpeed::kFeatureUnit), 2);
    // Volume is a signed 16-bit number in steps of 1/256 dB: 0xC400 is -15360, which is -60 dB.
    EXPECT_EQ(volume.Bytes, Le(0xC400, 2));
}

}  // namespace
}  // namespace sim::usb::audio::test
