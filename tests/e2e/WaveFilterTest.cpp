// The "Wave" filter end to end: the kernel driver's entry, AddDevice and the start request
// through the PortCls stand-in on a simulated USB audio device; the filter opened by its
// interface path the way CreateFileW opens it; its pins, data ranges, component id, rates and a
// data intersection read with IOCTL_KS_PROPERTY as a user-mode caller sends them. The pins and
// their ranges must be what `tessivo-sim describe` shows for the same device.
#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>
#include <UsbAudioPrivate.h>

#include <string>
#include <vector>

#include "client/PinReader.h"
#include "WaveDevice.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/Clock.h"
#include "sim/registry/Registry.h"

namespace {

using namespace e2ewave;
using namespace tessivo_client;

class WaveFilterTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        sim::MachineClock::Instance().SetStepped();
        sim::Registry::Instance().Reset();
        sim::io::ResetInterfacesForTest();
        for (const char* tag : kTags) baseline_.push_back(PoolBlocks(tag));
    }

    void TearDown() override {
        for (PFILE_OBJECT f : files_) sim::io::CloseFile(f);
        files_.clear();
        StopDevice();
        for (size_t i = 0; i < baseline_.size(); ++i) {
            EXPECT_EQ(PoolBlocks(kTags[i]), baseline_[i]) << kTags[i] << " blocks left behind";
        }
        sim::io::ResetInterfacesForTest();
        sim::Registry::Instance().Reset();
    }

    void Start() { ASSERT_EQ(StartDevice(GetParam()), ""); }

    // The filter, opened by its KSCATEGORY_AUDIO interface path.
    PFILE_OBJECT OpenFilter() {
        const std::wstring link = FilterLink();
        EXPECT_FALSE(link.empty());
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::io::CreateFile(link, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
        if (file != nullptr) files_.push_back(file);
        return file;
    }

    // IOCTL_KS_PROPERTY from a user-mode caller; size 0 asks for the size first.
    static Getter GetterFor(PFILE_OBJECT file) {
        return [file](const std::vector<UCHAR>& request, std::vector<UCHAR>* value, ULONG size) -> NTSTATUS {
            std::vector<UCHAR> in = request;
            uint64_t info = 0;
            if (size == 0) {
                NTSTATUS status = sim::io::DeviceControlSync(file, IOCTL_KS_PROPERTY, in.data(), (uint32_t)in.size(),
                                                             nullptr, 0, true, &info);
                if (status != STATUS_BUFFER_OVERFLOW) return status;
                size = (ULONG)info;
            }
            value->assign(size, 0xEE);
            NTSTATUS status = sim::io::DeviceControlSync(file, IOCTL_KS_PROPERTY, in.data(), (uint32_t)in.size(),
                                                         value->data(), size, true, &info);
            value->resize(NT_SUCCESS(status) ? (size_t)info : 0);
            return status;
        };
    }

    static constexpr const char* kTags[] = {"PcCr", "USBA", "PcLs"};
    std::vector<PFILE_OBJECT> files_;
    std::vector<uint64_t> baseline_;
};

TEST_P(WaveFilterTest, PinsAndDataRangesReadThroughThePortAreWhatDescribeShows) {
    const std::vector<PinView> described = DescribedPins(GetParam());
    ASSERT_FALSE(described.empty());
    Start();
    if (HasFatalFailure()) return;
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    const Getter get = GetterFor(filter);

    const ULONG pins = ReadPinCount(get);
    ASSERT_EQ(pins, described.size());
    for (ULONG pin = 0; pin < pins; ++pin) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        EXPECT_EQ(ReadPin(get, pin), described[pin]);
    }
}

TEST_P(WaveFilterTest, TheFilterAnswersItsComponentIdAndProposesTheBestFormatOfEachStreamingPin) {
    Start();
    if (HasFatalFailure()) return;
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    const Getter get = GetterFor(filter);

    std::vector<UCHAR> v;
    // The component id has one size: a size query is refused, 72 bytes are answered.
    EXPECT_EQ(get(PropertyRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID), &v, 0),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(get(PropertyRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID), &v,
                  sizeof(KSCOMPONENTID)),
              STATUS_SUCCESS);
    ASSERT_EQ(v.size(), sizeof(KSCOMPONENTID));
    const KSCOMPONENTID id = Read<KSCOMPONENTID>(v, 0);
    EXPECT_EQ(id.Manufacturer.Data1, 0xD5A47FA8u);
    EXPECT_EQ(id.Product.Data1, 0x13076051u);
    EXPECT_EQ(id.Version, 1u);

    // The device's rates: with a default rate (a device whose directions share a clock) an
    // intersection only matches at that rate.
    ASSERT_EQ(get(PropertyRequest(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE), &v,
                  sizeof(DeviceRateInfo)),
              STATUS_SUCCESS);
    const DeviceRateInfo rates = Read<DeviceRateInfo>(v, 0);
    EXPECT_LE(rates.MinimumRate, rates.MaximumRate);
    // DSD native mode is offered exactly when its basic support is answered.
    const NTSTATUS dsd = get(
        PropertyRequest(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE, KSPROPERTY_TYPE_BASICSUPPORT), &v,
        sizeof(ULONG));
    EXPECT_EQ(dsd, rates.DsdNativeSupported ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);

    // Each streaming pin: a stereo client of any sample size gets the pin's first range.
    const ULONG pins = ReadPinCount(get);
    int streaming = 0;
    for (ULONG pin = 0; pin < pins; ++pin) {
        std::vector<KSDATARANGE_AUDIO> audioRanges;
        PinView view = ReadPin(get, pin, &audioRanges);
        if (view.Communication != "sink") continue;
        ++streaming;
        SCOPED_TRACE("pin " + std::to_string(pin));
        KSDATARANGE_AUDIO client{};
        client.DataRange.FormatSize = sizeof(client);
        client.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        client.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        client.MaximumChannels = 2;
        client.MinimumBitsPerSample = 8;
        client.MaximumBitsPerSample = 32;
        client.MinimumSampleFrequency = rates.DefaultRate != 0 ? rates.DefaultRate : 1;
        client.MaximumSampleFrequency = rates.DefaultRate != 0 ? rates.DefaultRate : 1000000;
        std::vector<UCHAR> request = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, pin);
        KSMULTIPLE_ITEM list = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(client)), 1};
        std::vector<UCHAR> tail = Bytes(list);
        std::vector<UCHAR> range = Bytes(client);
        tail.insert(tail.end(), range.begin(), range.end());
        request.insert(request.end(), tail.begin(), tail.end());
        ASSERT_EQ(get(request, &v, 128), STATUS_SUCCESS);
        ASSERT_EQ(v.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = Read<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>(v, 0);
        EXPECT_EQ(format.DataFormat.Flags, 0u);
        EXPECT_EQ(format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(format.WaveFormatExt.Format.nChannels, 2);
        EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign,
                  format.WaveFormatExt.Format.nChannels * format.WaveFormatExt.Format.wBitsPerSample / 8);
        // The port offers the pin's ranges in order; the first one proposes its own widest
        // sample and highest rate.
        ASSERT_FALSE(audioRanges.empty());
        const KSDATARANGE_AUDIO& first = audioRanges[0];
        EXPECT_EQ(format.WaveFormatExt.Format.wBitsPerSample, first.MaximumBitsPerSample);
        EXPECT_EQ(format.WaveFormatExt.Format.nSamplesPerSec,
                  rates.DefaultRate != 0 ? rates.DefaultRate : first.MaximumSampleFrequency);
        EXPECT_TRUE(IsEqualGUID(format.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    }
    EXPECT_GE(streaming, 1);
}

INSTANTIATE_TEST_SUITE_P(BuiltInDevices, WaveFilterTest,
                         ::testing::Values("uac2-dac", "uac2-dac-render", "uac2-selector", "uac1-fs",
                                           "quirk-0499-1504", "quirk-1686-00dd", "quirk-0644-8045",
                                           "quirk-20b1-0002"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
