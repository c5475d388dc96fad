// The "Wave" filter end to end: the kernel driver's entry, AddDevice and the start request
// through the PortCls stand-in on a simulated USB audio device; the filter opened by its
// interface path the way CreateFileW opens it; its pins, data ranges, component id and a data
// intersection read with IOCTL_KS_PROPERTY as a user-mode caller sends them. The pins and their
// ranges must be what `tessivo-sim describe` shows for the same device.
#include <gtest/gtest.h>

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>
#include <UsbAudioPrivate.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceDescription.h"
#include "UsbAudioTestFixture.h"
#include "adapter/DriverEntry.h"
#include "common/PoolTag.h"
#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/registry/Registry.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace {

std::vector<UCHAR> Bytes(const void* p, size_t n) {
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return std::vector<UCHAR>(b, b + n);
}

template <class T>
std::vector<UCHAR> Bytes(const T& v) {
    return Bytes(&v, sizeof(T));
}

std::vector<UCHAR> PropertyRequest(const GUID& set, ULONG id, ULONG flags = KSPROPERTY_TYPE_GET) {
    KSPROPERTY p = {set, id, flags};
    return Bytes(p);
}

std::vector<UCHAR> PinRequest(ULONG id, ULONG pin) {
    KSP_PIN p{};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    return Bytes(p);
}

template <class T>
T Read(const std::vector<UCHAR>& bytes, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

std::string SubFormatName(const GUID& g) {
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_PCM)) return "pcm";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) return "ieee_float";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_ALAW)) return "alaw";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_MULAW)) return "mulaw";
    if (IsEqualGUID(g, KSDATAFORMAT_SUBTYPE_ANALOG)) return "analog";
    if (IsEqualGUID(g, GUID_NULL)) return "none";
    return "other";
}

// The names describe prints for the categories the built-in devices' pins carry.
std::string CategoryName(const GUID& g) {
    const struct {
        const GUID* Guid;
        const char* Name;
    } names[] = {{&KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO"},
                 {&KSNODETYPE_SPEAKER, "KSNODETYPE_SPEAKER"},
                 {&KSNODETYPE_HEADPHONES, "KSNODETYPE_HEADPHONES"},
                 {&KSNODETYPE_LINE_CONNECTOR, "KSNODETYPE_LINE_CONNECTOR"},
                 {&KSNODETYPE_MICROPHONE, "KSNODETYPE_MICROPHONE"}};
    for (const auto& n : names) {
        if (IsEqualGUID(*n.Guid, g)) return n.Name;
    }
    return "a category this test does not name";
}

// One pin as a user-mode caller sees it, written the way describe prints a pin.
struct PinView {
    std::string DataFlow;
    std::string Communication;
    std::string Category;
    std::vector<std::string> Ranges;
    std::vector<KSDATARANGE_AUDIO> AudioRanges;   // as read, for the intersection checks
    bool operator==(const PinView& o) const {
        return DataFlow == o.DataFlow && Communication == o.Communication && Category == o.Category &&
               Ranges == o.Ranges;
    }
};

std::ostream& operator<<(std::ostream& os, const PinView& p) {
    os << p.DataFlow << ", " << p.Communication << ", " << p.Category << ":";
    for (const auto& r : p.Ranges) os << " [" << r << "]";
    return os;
}

std::string RangeText(bool audio, const std::string& subFormat, ULONG channels, ULONG minBits, ULONG maxBits,
                      ULONG minRate, ULONG maxRate, bool raw) {
    std::string s = subFormat;
    if (audio) {
        s += " " + std::to_string(channels) + " ch " + std::to_string(minBits) + ".." + std::to_string(maxBits) +
             " bits " + std::to_string(minRate) + ".." + std::to_string(maxRate) + " Hz";
    }
    if (raw) s += " raw";
    return s;
}

// What describe shows of a device's filter, from a class layer of its own on a fresh model.
std::vector<PinView> DescribedPins(const std::string& device) {
    std::vector<PinView> pins;
    auto model = sim::usb::audio::CreateAudioDevice(device);
    if (model == nullptr) return pins;
    sim::usb::UsbHostController hc(model);
    CUSBAudioCL audio;
    if (!NT_SUCCESS(audio.Init(hc.Pdo(), 13)) || !NT_SUCCESS(audio.SelectConfiguration())) return pins;
    const tessivo_sim::DeviceDescription description = tessivo_sim::DescribeDevice(audio);
    if (!description.Filter) return pins;
    for (const auto& p : description.Filter->Pins) {
        PinView view{p.DataFlow, p.Communication, p.Category, {}, {}};
        for (const auto& r : p.Ranges) {
            bool raw = false;
            for (const auto& m : r.SignalProcessingModes) raw = raw || m == "raw";
            view.Ranges.push_back(
                RangeText(r.Audio, r.SubFormat, r.MaxChannels, r.MinBits, r.MaxBits, r.MinRate, r.MaxRate, raw));
        }
        pins.push_back(view);
    }
    return pins;
}

class WaveFilterTest : public usbaudiotest::UsbAudioTestFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        sim::Registry::Instance().Reset();
        sim::io::ResetInterfacesForTest();
        UsbAudioTestFixture::SetUp();
        for (const char* tag : {"PcCr", "USBA", "PcLs"}) baseline_.push_back(Blocks(tag));
    }

    void TearDown() override {
        UsbAudioTestFixture::TearDown();
        const char* tags[] = {"PcCr", "USBA", "PcLs"};
        for (size_t i = 0; i < baseline_.size(); ++i) {
            EXPECT_EQ(Blocks(tags[i]), baseline_[i]) << tags[i] << " left: " << sim::PoolAccounting::Instance().Report();
        }
        sim::io::ResetInterfacesForTest();
        sim::Registry::Instance().Reset();
    }

    void Destroy() override {
        for (PFILE_OBJECT f : files_) sim::io::CloseFile(f);
        files_.clear();
        if (started_) {
            EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
            started_ = false;
        }
        if (driver_ != nullptr) {
            driver_->DriverUnload(driver_);
            sim::io::DeleteDriverObject(driver_);
            driver_ = nullptr;
        }
        if (Hc) sim::io::UnregisterDeviceNode(Hc->Pdo());
        UsbAudioTestFixture::Destroy();
    }

    static uint64_t Blocks(const char* tag) {
        return sim::PoolAccounting::Instance().OutstandingCount(sim::PoolAccounting::TagFromName(tag));
    }

    // The device plugged in with its device node, the driver loaded, added and started.
    void PlugAndStart(const std::string& device) {
        AttachBuiltIn(device);
        if (HasFatalFailure()) return;
        sim::io::DeviceNodeInfo info;
        info.InstanceId = L"USB\\VID_1209&PID_7E51\\SN0001";
        info.HardwareIds = {L"USB\\VID_1209&PID_7E51"};
        info.Service = L"Aurvik_Tessivo";
        info.Enumerator = L"USB";
        sim::io::RegisterDeviceNode(Hc->Pdo(), info);

        driver_ = sim::io::CreateDriverObject(L"\\Driver\\Aurvik_Tessivo");
        UNICODE_STRING path =
            RTL_CONSTANT_STRING(L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Aurvik_Tessivo");
        ASSERT_EQ(DriverEntry(driver_, &path), STATUS_SUCCESS);
        ASSERT_EQ(driver_->DriverExtension->AddDevice(driver_, Hc->Pdo()), STATUS_SUCCESS);
        started_ = true;
        ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }

    static NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // A PnP request to the top of the device's stack, as the PnP manager sends it.
    NTSTATUS Pnp(UCHAR minor) {
        PDEVICE_OBJECT top = IoGetAttachedDevice(Hc->Pdo());
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_PNP;
        sp->MinorFunction = minor;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    // The filter, opened by its KSCATEGORY_AUDIO interface path.
    PFILE_OBJECT OpenFilter() {
        auto interfaces = sim::io::ListInterfaces(&KSCATEGORY_AUDIO, true);
        EXPECT_EQ(interfaces.size(), 1u);
        if (interfaces.size() != 1) return nullptr;
        EXPECT_EQ(interfaces[0].ReferenceString, L"Wave");
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::io::CreateFile(interfaces[0].SymbolicLink, GENERIC_READ | GENERIC_WRITE, &file),
                  STATUS_SUCCESS);
        if (file != nullptr) files_.push_back(file);
        return file;
    }

    // IOCTL_KS_PROPERTY from a user-mode caller; a list is read after its size query.
    NTSTATUS Get(PFILE_OBJECT file, std::vector<UCHAR> request, std::vector<UCHAR>* value, ULONG size = 0) {
        uint64_t info = 0;
        if (size == 0) {
            NTSTATUS status = sim::io::DeviceControlSync(file, IOCTL_KS_PROPERTY, request.data(),
                                                         (uint32_t)request.size(), nullptr, 0, true, &info);
            if (status != STATUS_BUFFER_OVERFLOW) return status;
            size = (ULONG)info;
        }
        value->assign(size, 0xEE);
        NTSTATUS status = sim::io::DeviceControlSync(file, IOCTL_KS_PROPERTY, request.data(),
                                                     (uint32_t)request.size(), value->data(), size, true, &info);
        value->resize(NT_SUCCESS(status) ? (size_t)info : 0);
        return status;
    }

    PinView ReadPin(PFILE_OBJECT filter, ULONG pin) {
        PinView view;
        std::vector<UCHAR> v;
        EXPECT_EQ(Get(filter, PinRequest(KSPROPERTY_PIN_DATAFLOW, pin), &v, sizeof(ULONG)), STATUS_SUCCESS);
        view.DataFlow = Read<ULONG>(v, 0) == KSPIN_DATAFLOW_IN ? "in" : "out";
        EXPECT_EQ(Get(filter, PinRequest(KSPROPERTY_PIN_COMMUNICATION, pin), &v, sizeof(ULONG)), STATUS_SUCCESS);
        const ULONG communication = Read<ULONG>(v, 0);
        view.Communication = communication == KSPIN_COMMUNICATION_SINK     ? "sink"
                             : communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge"
                                                                           : std::to_string(communication);
        if (Get(filter, PinRequest(KSPROPERTY_PIN_CATEGORY, pin), &v, sizeof(GUID)) == STATUS_SUCCESS) {
            const GUID category = Read<GUID>(v, 0);
            view.Category = CategoryName(category);
        }
        EXPECT_EQ(Get(filter, PinRequest(KSPROPERTY_PIN_DATARANGES, pin), &v), STATUS_SUCCESS);
        const KSMULTIPLE_ITEM list = Read<KSMULTIPLE_ITEM>(v, 0);
        EXPECT_EQ(list.Size, v.size());
        size_t offset = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < list.Count && offset < v.size(); ++i) {
            const KSDATARANGE header = Read<KSDATARANGE>(v, offset);
            const bool audio = header.FormatSize >= sizeof(KSDATARANGE_AUDIO);
            const KSDATARANGE_AUDIO range = Read<KSDATARANGE_AUDIO>(v, offset);
            offset = Align8(offset + header.FormatSize);
            bool raw = false;
            if (header.Flags & KSDATARANGE_ATTRIBUTES) {
                const KSMULTIPLE_ITEM attributes = Read<KSMULTIPLE_ITEM>(v, offset);
                const KSATTRIBUTE first = Read<KSATTRIBUTE>(v, offset + sizeof(KSMULTIPLE_ITEM));
                raw = attributes.Count == 1 && IsEqualGUID(first.Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
                offset = Align8(offset + attributes.Size);
            }
            if (audio) view.AudioRanges.push_back(range);
            view.Ranges.push_back(RangeText(audio, SubFormatName(header.SubFormat), range.MaximumChannels,
                                            range.MinimumBitsPerSample, range.MaximumBitsPerSample,
                                            range.MinimumSampleFrequency, range.MaximumSampleFrequency, raw));
        }
        return view;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    bool started_ = false;
    std::vector<PFILE_OBJECT> files_;
    std::vector<uint64_t> baseline_;
};

TEST_P(WaveFilterTest, PinsAndDataRangesReadThroughThePortAreWhatDescribeShows) {
    const std::vector<PinView> described = DescribedPins(GetParam());
    ASSERT_FALSE(described.empty());
    PlugAndStart(GetParam());
    if (HasFatalFailure()) return;
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);

    std::vector<UCHAR> v;
    ASSERT_EQ(Get(filter, PropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &v, sizeof(ULONG)),
              STATUS_SUCCESS);
    const ULONG pins = Read<ULONG>(v, 0);
    ASSERT_EQ(pins, described.size());
    for (ULONG pin = 0; pin < pins; ++pin) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        EXPECT_EQ(ReadPin(filter, pin), described[pin]);
    }
}

TEST_P(WaveFilterTest, TheFilterAnswersItsComponentIdAndProposesTheBestFormatOfEachStreamingPin) {
    PlugAndStart(GetParam());
    if (HasFatalFailure()) return;
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);

    std::vector<UCHAR> v;
    // The component id has one size: a size query is refused, 72 bytes are answered.
    EXPECT_EQ(Get(filter, PropertyRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID), &v),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Get(filter, PropertyRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID), &v,
                  sizeof(KSCOMPONENTID)),
              STATUS_SUCCESS);
    ASSERT_EQ(v.size(), sizeof(KSCOMPONENTID));
    const KSCOMPONENTID id = Read<KSCOMPONENTID>(v, 0);
    EXPECT_EQ(id.Manufacturer.Data1, 0xD5A47FA8u);
    EXPECT_EQ(id.Product.Data1, 0x13076051u);
    EXPECT_EQ(id.Version, 1u);

    // The device's rates: with a default rate (a device whose directions share a clock) an
    // intersection only matches at that rate.
    ASSERT_EQ(Get(filter, PropertyRequest(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_SAMPLERATE), &v,
                  sizeof(DeviceRateInfo)),
              STATUS_SUCCESS);
    const DeviceRateInfo rates = Read<DeviceRateInfo>(v, 0);
    EXPECT_LE(rates.MinimumRate, rates.MaximumRate);
    // DSD native mode is offered exactly when its basic support is answered.
    const NTSTATUS dsd = Get(filter,
                             PropertyRequest(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_DSD_MODE,
                                             KSPROPERTY_TYPE_BASICSUPPORT),
                             &v, sizeof(ULONG));
    EXPECT_EQ(dsd, rates.DsdNativeSupported ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED);

    // Each streaming pin: a stereo client of any sample size gets the pin's first range.
    ASSERT_EQ(Get(filter, PropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES), &v, sizeof(ULONG)),
              STATUS_SUCCESS);
    const ULONG pins = Read<ULONG>(v, 0);
    int streaming = 0;
    for (ULONG pin = 0; pin < pins; ++pin) {
        PinView view = ReadPin(filter, pin);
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
        ASSERT_EQ(Get(filter, request, &v, 128), STATUS_SUCCESS);
        ASSERT_EQ(v.size(), sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE));
        const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = Read<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>(v, 0);
        EXPECT_EQ(format.DataFormat.Flags, 0u);
        EXPECT_EQ(format.WaveFormatExt.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(format.WaveFormatExt.Format.nChannels, 2);
        EXPECT_EQ(format.WaveFormatExt.Format.nBlockAlign,
                  format.WaveFormatExt.Format.nChannels * format.WaveFormatExt.Format.wBitsPerSample / 8);
        // The port offers the pin's ranges in order; the first one proposes its own widest
        // sample and highest rate.
        ASSERT_FALSE(view.AudioRanges.empty());
        const KSDATARANGE_AUDIO& first = view.AudioRanges[0];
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
