// The private filter items through the real driver, from a simulated user process: the rate
// information and its size rule, a new default rate withdrawing and re-registering "Wave", and
// the DSD mode item, whose basic support only a device with DSD native mode answers (the
// user-mode side takes that as its test) and whose value must be exactly 0 or 1.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <UsbAudioPrivate.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AsioPinClient.h"
#include "WaveDevice.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/Process.h"

namespace asioprops {
namespace {

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

std::wstring Win32Path(const std::wstring& link) { return L"\\\\?\\" + link.substr(4); }

class AsioFilterPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override { process_ = new sim::Process(L"asio-panel.exe"); }
    void TearDown() override {
        process_->Terminate(0);
        process_->Release();
        e2ewave::StopDevice();
    }
    // The filter opened by the client process, `body` run with its handle.
    void WithFilter(const std::string& device, const std::function<void(HANDLE)>& body) {
        ASSERT_EQ(e2ewave::StartDevice(device), "");
        sim::RunInProcess(*process_, [&] {
            HANDLE filter = CreateFileW(Win32Path(e2ewave::FilterLink()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                        NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
            ASSERT_NE(filter, INVALID_HANDLE_VALUE);
            body(filter);
            CloseHandle(filter);
        });
    }
    static DeviceRateInfo RateInfo(HANDLE filter) {
        DeviceRateInfo info{};
        Reply r = Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kGet, {}, sizeof(info));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        if (r.value.size() >= sizeof(info)) std::memcpy(&info, r.value.data(), sizeof(info));
        return info;
    }
    static NTSTATUS SetDsd(HANDLE filter, const std::vector<uint8_t>& value) {
        return Private(filter, KSPROPERTY_USBAUDIO_DSD_MODE, kSet, {}, (ULONG)value.size(), value).status;
    }

    sim::Process* process_ = nullptr;
};

TEST_F(AsioFilterPropertiesTest, RateInformationAndANewDefaultThatReRegistersWave) {
    WithFilter("uac2-dac", [&](HANDLE filter) {
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kGet, {}, 12).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kGet, {}, 0).status, STATUS_INVALID_PARAMETER);
        const DeviceRateInfo info = RateInfo(filter);
        EXPECT_EQ(info.DefaultRate, 44100u);
        EXPECT_LE(info.MinimumRate, info.MaximumRate);
        EXPECT_EQ(info.DsdNativeSupported, 1u);
        // No basic support for the rate: the item does not offer it.
        EXPECT_NE(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kBasic, {}, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kSet, {0x80, 0xBB}).status,
                  STATUS_INVALID_DEVICE_REQUEST);
        // The current default changes nothing; a rate the clock cannot run is refused.
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kSet, U32(44100)).status, STATUS_SUCCESS);
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kSet, U32(12345)).status, STATUS_INVALID_PARAMETER);

        // A new default withdraws "Wave" and registers it again, whatever the endpoint store
        // said.
        std::mutex lock;
        std::vector<std::pair<sim::io::InterfaceChange, std::wstring>> changes;
        const uint64_t listener =
            sim::io::AddInterfaceListener([&](sim::io::InterfaceChange change, const sim::io::DeviceInterface& i) {
                std::lock_guard<std::mutex> guard(lock);
                if (i.ReferenceString == L"Wave" && IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO)) {
                    changes.push_back({change, i.SymbolicLink});
                }
            });
        Private(filter, KSPROPERTY_USBAUDIO_SAMPLERATE, kSet, U32(48000));
        sim::io::RemoveInterfaceListener(listener);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].first, sim::io::InterfaceChange::Removal);
        EXPECT_EQ(changes[1].first, sim::io::InterfaceChange::Arrival);
        EXPECT_EQ(changes[1].second, e2ewave::FilterLink());
    });
}

TEST_F(AsioFilterPropertiesTest, DsdModeTakesExactlyTwoBytesOfZeroOrOne) {
    WithFilter("uac2-dac", [&](HANDLE filter) {
        Reply basic = Private(filter, KSPROPERTY_USBAUDIO_DSD_MODE, kBasic, {}, 4);
        ASSERT_EQ(basic.status, STATUS_SUCCESS);
        ULONG access = 0;
        std::memcpy(&access, basic.value.data(), 4);
        EXPECT_EQ(access, kSet | kBasic);
        const struct {
            const char* name;
            std::vector<uint8_t> value;
            NTSTATUS expected;
        } rows[] = {
            {"no value", {}, STATUS_INVALID_PARAMETER},
            {"one byte", {1}, STATUS_INVALID_PARAMETER},
            {"four bytes", {1, 0, 0, 0}, STATUS_INVALID_PARAMETER},
            {"mode 2", {2, 0}, STATUS_INVALID_PARAMETER},
            {"mode 0x100", {0, 1}, STATUS_INVALID_PARAMETER},
            {"DSD", {1, 0}, STATUS_SUCCESS},
            {"DSD again", {1, 0}, STATUS_SUCCESS},
            {"PCM", {0, 0}, STATUS_SUCCESS},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(SetDsd(filter, row.value), row.expected);
        }
    });
}

TEST_F(AsioFilterPropertiesTest, ADeviceWithoutDsdNativeModeRefusesTheProbe) {
    WithFilter("quirk-0644-8045", [&](HANDLE filter) {
        ASSERT_EQ(RateInfo(filter).DsdNativeSupported, 0u);
        EXPECT_EQ(Private(filter, KSPROPERTY_USBAUDIO_DSD_MODE, kBasic, {}, 4).status, STATUS_NOT_IMPLEMENTED);
        EXPECT_NE(SetDsd(filter, {1, 0}), STATUS_SUCCESS);
        EXPECT_EQ(SetDsd(filter, {2, 0}), STATUS_INVALID_PARAMETER);
    });
}

}  // namespace
}  // namespace asioprops
