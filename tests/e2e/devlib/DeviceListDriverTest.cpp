// The device list against the kernel driver: for every built-in device the driver module is
// loaded by the PnP manager, and a user process finds the device through SetupAPI, reads its
// name, instance id and render and capture summaries (which must combine exactly the data ranges
// the driver built, as describe shows them) and selects it; foreign devices are left out, and a
// device unplugged and plugged again is found again.
#include <windows.h>
#include <setupapi.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DevInfo.h"
#include "PnpMachine.h"
#include "WaveDevice.h"

namespace {

using devtest::PnpMachine;

struct Summary {
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    bool operator==(const Summary& o) const
    {
        return channels == o.channels && minBits == o.minBits && maxBits == o.maxBits && minRate == o.minRate &&
               maxRate == o.maxRate;
    }
};

std::ostream& operator<<(std::ostream& os, const Summary& s)
{
    return os << s.channels << " ch " << s.minBits << ".." << s.maxBits << " bits " << s.minRate << ".." << s.maxRate
              << " Hz";
}

Summary FromEntry(const DataRangeSummary& r)
{
    return Summary{r.MaximumChannels, r.MinimumBitsPerSample, r.MaximumBitsPerSample, r.MinimumSampleFrequency,
                   r.MaximumSampleFrequency};
}

// The summary of the streaming sink pins of one data flow, from describe's own reading of the
// device: every audio range combined.
Summary Described(const std::vector<e2ewave::PinView>& pins, const std::string& dataFlow)
{
    Summary s;
    bool any = false;
    ULONG minBits = 0xFFFFFFFF, minRate = 0xFFFFFFFF;
    for (const auto& pin : pins) {
        if (pin.DataFlow != dataFlow || pin.Communication != "sink") continue;
        for (const std::string& range : pin.Ranges) {
            const size_t at = range.find(' ');
            unsigned ch = 0, b0 = 0, b1 = 0, r0 = 0, r1 = 0;
            if (at == std::string::npos ||
                std::sscanf(range.c_str() + at, " %u ch %u..%u bits %u..%u Hz", &ch, &b0, &b1, &r0, &r1) != 5) {
                continue;
            }
            any = true;
            s.channels = std::max<ULONG>(s.channels, ch);
            s.maxBits = std::max<ULONG>(s.maxBits, b1);
            s.maxRate = std::max<ULONG>(s.maxRate, r1);
            minBits = std::min<ULONG>(minBits, b0);
            minRate = std::min<ULONG>(minRate, r0);
        }
    }
    if (any) {
        s.minBits = minBits;
        s.minRate = minRate;
    }
    return s;
}

// Opens a pin of one direction on the selected filter with the first format the driver takes:
// the summary's channel counts and bit depths, at the first start's 44100 Hz or the range's
// lowest rate. Returns the pin (still owned by its filter) or nullptr.
CKsAudPin* OpenPin(CKsAudFilter2* filter, const DataRangeSummary& range, bool capture)
{
    const ULONG channelsTried[] = {range.MaximumChannels, 2, 1};
    const ULONG bitsTried[] = {range.MaximumBitsPerSample, range.MinimumBitsPerSample};
    const ULONG ratesTried[] = {44100, 48000, range.MinimumSampleFrequency};
    for (ULONG rate : ratesTried) {
        for (ULONG bits : bitsTried) {
            for (ULONG channels : channelsTried) {
                if (channels == 0 || bits == 0 || channels > range.MaximumChannels) continue;
                WAVEFORMATEX format = {};
                format.wFormatTag = WAVE_FORMAT_PCM;
                format.nChannels = (WORD)channels;
                format.nSamplesPerSec = rate;
                format.wBitsPerSample = (WORD)bits;
                format.nBlockAlign = (WORD)(channels * bits / 8);
                format.nAvgBytesPerSec = rate * format.nBlockAlign;
                CKsAudPin* pin = capture ? filter->CreateCapturePin(&format) : filter->CreateRenderPin(&format);
                if (pin != nullptr) return pin;
            }
        }
    }
    return nullptr;
}

class DeviceListDriverTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DeviceListDriverTest, ListsTheDeviceWithTheDriversRanges)
{
    const std::vector<e2ewave::PinView> described = e2ewave::DescribedPins(GetParam());
    ASSERT_FALSE(described.empty());
    PnpMachine machine(TESSIVO_DRIVER_MODULE);
    const std::wstring id = machine.PlugBuiltIn(GetParam());
    ASSERT_FALSE(id.empty());
    // Another maker's audio device of another service, present at the same time.
    machine.PlugBuiltIn(GetParam(), devtest::kForeignService, L"FOREIGN0001");

    HRESULT hr = E_FAIL;
    {
        CDevInfo info(&hr);
        ASSERT_TRUE(info.makeActiveDeviceList());
        ASSERT_EQ(info.getActiveDeviceCount(), 1);
        const ActiveDevice* entry = info.getActiveDevice(0);
        EXPECT_EQ(std::wstring(entry->hwid), id);
        EXPECT_NE(entry->devName[0], L'\0');
        EXPECT_EQ(FromEntry(entry->renderRange), Described(described, "in"));
        EXPECT_EQ(FromEntry(entry->captureRange), Described(described, "out"));
        ASSERT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
        ASSERT_NE(info.getCurrentSelected(), nullptr);
        EXPECT_EQ(std::wstring(info.getCurrentSelected()->GetDeviceInstanceId()), id);
        // Unplugged: gone from the list once it is rebuilt; plugged again: found again.
        ASSERT_TRUE(machine.Unplug(id, false));
        info.makeActiveDeviceList();
        EXPECT_EQ(info.getActiveDeviceCount(), 0);
        ASSERT_TRUE(machine.WaitForRemoval(id));
        EXPECT_EQ(machine.PlugBuiltIn(GetParam()), id);
        info.makeActiveDeviceList();
        ASSERT_EQ(info.getActiveDeviceCount(), 1);
        EXPECT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
    }
}

// The library opens the selected device's render and capture pins through the driver, walks
// them to PAUSE and back, and closes them.
TEST_P(DeviceListDriverTest, OpensTheSelectedDevicesPins)
{
    const std::vector<e2ewave::PinView> described = e2ewave::DescribedPins(GetParam());
    PnpMachine machine(TESSIVO_DRIVER_MODULE);
    const std::wstring id = machine.PlugBuiltIn(GetParam());
    ASSERT_FALSE(id.empty());

    HRESULT hr = E_FAIL;
    CDevInfo info(&hr);
    ASSERT_TRUE(info.makeActiveDeviceList());
    ASSERT_EQ(info.getActiveDeviceCount(), 1);
    ASSERT_TRUE(info.setCurrentSelectedByHwid(id.c_str()));
    CKsAudFilter2* filter = info.getCurrentSelected();
    ASSERT_NE(filter, nullptr);
    const ActiveDevice* entry = info.getActiveDevice(0);
    const struct {
        bool capture;
        const DataRangeSummary* range;
        const char* dataFlow;
    } directions[] = {{false, &entry->renderRange, "in"}, {true, &entry->captureRange, "out"}};
    int opened = 0;
    for (const auto& d : directions) {
        SCOPED_TRACE(d.capture ? "capture" : "render");
        if (Described(described, d.dataFlow).channels == 0) continue;   // the device has no such pin
        CKsAudPin* pin = OpenPin(filter, *d.range, d.capture);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), S_OK);
        EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), S_OK);
        KSSTATE state = KSSTATE_STOP;
        EXPECT_EQ(pin->GetState(&state), S_OK);
        EXPECT_EQ(state, KSSTATE_PAUSE);
        EXPECT_EQ(pin->SetState(KSSTATE_STOP), S_OK);
        pin->ClosePin();
        ++opened;
    }
    EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(BuiltInDevices, DeviceListDriverTest, ::testing::ValuesIn(PnpMachine::BuiltInDevices()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (!isalnum((unsigned char)c)) c = '_';
                             }
                             return name;
                         });

}  // namespace
