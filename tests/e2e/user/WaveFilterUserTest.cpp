// A user process opens the "Wave" filter by its interface path with CreateFileW and reads its
// pins and data ranges with DeviceIoControl, as the device library will; what it reads is what
// `tessivo-sim describe` shows for the same device.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/PinReader.h"
#include "WaveDevice.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/Process.h"

namespace {

using namespace e2ewave;
using namespace tessivo_client;

// IOCTL_KS_PROPERTY through the Win32 stand-in; a size of 0 asks for the size first, which
// fails with ERROR_MORE_DATA and brings the size.
Getter Win32Getter(HANDLE filter) {
    // The handle is captured by value and not owned: the getter can be used only until the caller
    // closes the filter.
    return [filter](const std::vector<UCHAR>& request, std::vector<UCHAR>* value, ULONG size) -> NTSTATUS {
        std::vector<UCHAR> in = request;
        DWORD returned = 0;
        if (size == 0) {
            if (DeviceIoControl(filter, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), NULL, 0, &returned, NULL)) {
                // Success without an output buffer means that the value has no bytes, so there is
                // no second call.
                value->clear();
                return STATUS_SUCCESS;
            }
            if (GetLastError() != ERROR_MORE_DATA) return STATUS_UNSUCCESSFUL;
            size = returned;
        }
        // The filler is not zero, so bytes that the call counts as returned but never wrote do not
        // pass for zero fields.
        value->assign(size, 0xEE);
        if (!DeviceIoControl(filter, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(), value->data(), size, &returned,
                             NULL)) {
            value->clear();
            return STATUS_UNSUCCESSFUL;
        }
        // The value may be shorter than the buffer; cutting it here keeps filler away from the
        // caller.
        value->resize(returned);
        return STATUS_SUCCESS;
    };
}

class WaveFilterUserTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        for (const char* tag : kTags) baseline_.push_back(PoolBlocks(tag));
    }
    void TearDown() override {
        // The running driver holds pool blocks, so the counts are compared with the baseline only
        // after it has been removed and unloaded.
        StopDevice();
        for (size_t i = 0; i < baseline_.size(); ++i) {
            EXPECT_EQ(PoolBlocks(kTags[i]), baseline_[i]) << kTags[i] << " blocks left behind";
        }
    }
    static constexpr const char* kTags[] = {"PcCr", "USBA", "PcLs"};
    std::vector<uint64_t> baseline_;
};

TEST_P(WaveFilterUserTest, AUserProcessReadsThePinsAndDataRangesDescribeShows) {
    const std::vector<PinView> described = DescribedPins(GetParam());
    // With an empty list, a filter reporting zero pins would pass the checks below without one pin
    // compared.
    ASSERT_FALSE(described.empty());
    ASSERT_EQ(StartDevice(GetParam()), "");
    const std::wstring link = FilterLink();
    ASSERT_EQ(link.substr(0, 4), L"\\??\\");
    const std::wstring path = L"\\\\?\\" + link.substr(4);

    sim::Process* process = new sim::Process(L"e2e-client.exe");
    std::vector<PinView> read;
    ULONG pins = 0;
    sim::RunInProcess(*process, [&] {
        HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        // A failed ASSERT leaves only this lambda. The pin count then stays 0, and the size check
        // after the process has ended stops the test.
        ASSERT_NE(filter, INVALID_HANDLE_VALUE) << GetLastError();
        const Getter get = Win32Getter(filter);
        pins = ReadPinCount(get);
        for (ULONG pin = 0; pin < pins; ++pin) read.push_back(ReadPin(get, pin));
        EXPECT_TRUE(CloseHandle(filter));
    });
    process->Terminate(0);
    process->Release();

    ASSERT_EQ(pins, described.size());
    for (ULONG pin = 0; pin < pins; ++pin) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        EXPECT_EQ(read[pin], described[pin]);
    }
}

INSTANTIATE_TEST_SUITE_P(BuiltInDevices, WaveFilterUserTest,
                         ::testing::Values("uac2-dac", "uac1-fs", "quirk-0499-1504"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 // GoogleTest accepts only letters, digits and underscores in a
                                 // parameter name, so uac2-dac becomes uac2_dac.
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
