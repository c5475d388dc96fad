// An adapter on one simulated USB audio device: the device plugged into a host controller, a
// device node for its PDO (instance id, hardware ids, container id, the Enum key), and a
// CAdapterUsbAudio created by its factory and started with Init the way StartDevice does.
// Helpers write the tuning key, the device key and the Windows endpoint store. Nothing of the
// tags "PcCr" and "USBA" may be left when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "UsbAudioTestFixture.h"
#include "adapter/AdapterRegistry.h"
#include "adapter/AdapterUsbAudio.h"
#include "adapter/EndpointStore.h"
#include "common/KernelHelpers.h"
#include "common/Trace.h"
#include "sim/io/DeviceNodes.h"
#include "sim/kernel/OsProfile.h"
#include "sim/registry/Registry.h"

namespace adaptertest {

// Counts the outstanding pool blocks under AdapterPoolTag. Tests compare the count with one taken
// earlier, so a check measures only what was allocated in between.
inline uint64_t PcCrBlocks() { return sim::PoolAccounting::Instance().OutstandingCount(AdapterPoolTag); }

// The bytes are in host order, so on a little-endian machine Dword(9) gives 09 00 00 00, the
// layout of REG_DWORD data.
inline std::vector<uint8_t> Dword(uint32_t v) {
    std::vector<uint8_t> out(sizeof(v));
    memcpy(out.data(), &v, sizeof(v));
    return out;
}

// The buffer starts as zeros and has room for one more character than the copy fills, so the
// stored string always ends in a terminator. With a two-byte wchar_t, L"7" gives four bytes.
inline std::vector<uint8_t> Text(const std::wstring& s) {
    std::vector<uint8_t> out((s.size() + 1) * sizeof(wchar_t), 0);
    memcpy(out.data(), s.c_str(), s.size() * sizeof(wchar_t));
    return out;
}

// A stored format value: the 8-byte header, then a WAVEFORMATEXTENSIBLE (cbSize 22).
inline std::vector<uint8_t> StoredFormat(uint32_t rate, uint16_t channels = 2, uint16_t bits = 24,
                                         uint8_t headerByte = 0xA5) {
    WAVEFORMATEXTENSIBLE f;
    // The members not set below, such as the channel mask and the subformat GUID, stay zero.
    memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    // Multiplying before dividing keeps the result whole: 2 channels of 24 bits give 48 / 8 = 6
    // bytes a frame, and 2 of 32 bits give 8. The average below follows from it, so 96000 Hz at 6
    // bytes is 576000 bytes a second.
    f.Format.nBlockAlign = (uint16_t)(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    // The header is filled with a recognisable non-zero byte, so a rewrite that touches it shows
    // up when the value is compared before and after.
    std::vector<uint8_t> out(StoredFormatHeaderBytes + sizeof(f), headerByte);
    memcpy(out.data() + StoredFormatHeaderBytes, &f, sizeof(f));
    return out;
}

inline const wchar_t kContainerId[] = L"{5b3c1e2a-7d4f-4a61-9c2e-0f1a2b3c4d5e}";

// A test calls Plug, writes whatever registry values it needs, then Start and Destroy, and may
// repeat that sequence. Values under the device key can be written only after Plug, because their
// path is built from InstanceId, which RegisterNode sets.
class AdapterFixture : public usbaudiotest::UsbAudioTestFixture {
protected:
    void SetUp() override {
        sim::Registry::Instance().Reset();
        sim::OsProfile::ResetForTest();
        UsbAudioTestFixture::SetUp();
        // Taken after the base setup, so blocks that exist by then are not counted as leaks of the
        // test.
        pccrBaseline_ = PcCrBlocks();
        if (std::getenv("TESSIVO_TRACE") != nullptr) DriverTraceFlags = 0xFFFFFFFF;
        // The four transfer settings are globals that a start overwrites. They are saved here and
        // restored in TearDown, so one test's tuning does not reach the next.
        savedRender_[0] = RenderMsPerTransfer;
        savedRender_[1] = RenderTransfersInFlight;
        savedCapture_[0] = CaptureMsPerTransfer;
        savedCapture_[1] = CaptureTransfersInFlight;
    }

    void TearDown() override {
        UsbAudioTestFixture::TearDown();
        // Checked after the base teardown, so blocks freed there no longer count. A failed EXPECT
        // does not return, which lets the restoring lines below run in any case.
        EXPECT_EQ(PcCrBlocks(), pccrBaseline_) << "PcCr blocks left behind";
        RenderMsPerTransfer = savedRender_[0];
        RenderTransfersInFlight = savedRender_[1];
        CaptureMsPerTransfer = savedCapture_[0];
        CaptureTransfersInFlight = savedCapture_[1];
        sim::OsProfile::ResetForTest();
        sim::Registry::Instance().Reset();
    }

    void Destroy() override {
        // The adapter goes first, while the device node and the PDO it was started on still exist.
        // The node goes next, because its removal needs Hc. Hc may be null when nothing was
        // attached.
        ReleaseAdapter();
        if (Hc) sim::io::UnregisterDeviceNode(Hc->Pdo());
        UsbAudioTestFixture::Destroy();
    }

    // A built-in device with its device node.
    void Plug(const std::string& name) {
        AttachBuiltIn(name);
        // A failed ASSERT inside a helper leaves only that helper. Without this test RegisterNode
        // would go on to use Hc and Model after a failed attach.
        if (HasFatalFailure()) return;
        RegisterNode();
    }

    // A built-in device whose behaviour the test changes first.
    void PlugWith(const std::string& name, const std::function<void(sim::usb::audio::AudioBehaviour&)>& change) {
        auto definition = sim::usb::audio::FindAudioDeviceDefinition(name);
        ASSERT_TRUE(definition.has_value()) << name;
        // The behaviour has to change before Create, which builds the model from this local
        // definition.
        change(definition->Behaviour);
        Attach(definition->Create());
        if (HasFatalFailure()) return;
        RegisterNode();
    }
    // A device described in code.
    void PlugSpec(const usbaudiotest::FixtureSpec& spec, const sim::usb::audio::AudioBehaviour& behaviour = {}) {
        Attach(std::make_shared<sim::usb::audio::AudioDeviceModel>(usbaudiotest::BuildFixture(spec),
                                                                   usbaudiotest::SpeedOf(spec.Version), behaviour));
        if (HasFatalFailure()) return;
        RegisterNode();
    }

    // Builds the ids from the device's own descriptor, so it needs an attached model. Vendor
    // 0x1209 and product 0x7E51 give USB\VID_1209&PID_7E51, and the instance id adds \SN0001.
    void RegisterNode() {
        const USB_DEVICE_DESCRIPTOR& d = DeviceDescriptor();
        wchar_t id[64];
        swprintf(id, 64, L"USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
        HardwareId = id;
        InstanceId = HardwareId + L"\\SN0001";
        sim::io::DeviceNodeInfo info;
        info.InstanceId = InstanceId;
        info.HardwareIds = {HardwareId + L"&REV_0100", HardwareId};
        info.ContainerId = kContainerId;
        info.Service = L"Aurvik_Tessivo";
        info.Enumerator = L"USB";
        sim::io::RegisterDeviceNode(Hc->Pdo(), info);
        // The container id is now both in the node and in the Enum key, and the two agree. A test
        // that needs a mismatch overwrites the key after Plug.
        WriteContainerId(InstanceId, kContainerId);
    }

    static void WriteContainerId(const std::wstring& instanceId, const std::wstring& containerId) {
        ASSERT_EQ(sim::Registry::Instance().WriteValue(sim::io::EnumKeyPath(instanceId), L"ContainerID", REG_SZ,
                                                      Text(containerId)),
                  sim::regstatus::Success);
    }

    USB_DEVICE_DESCRIPTOR DeviceDescriptor() {
        USB_DEVICE_DESCRIPTOR d;
        memset(&d, 0, sizeof(d));
        const auto& bytes = Model->Descriptors().Device;
        // Copies no more than the shorter of the two sizes. A descriptor with fewer bytes than the
        // structure leaves the remaining fields zero.
        memcpy(&d, bytes.data(), bytes.size() < sizeof(d) ? bytes.size() : sizeof(d));
        return d;
    }

    // Creates the adapter through its factory and runs Init as StartDevice does.
    NTSTATUS Start() {
        PUNKNOWN unknown = NULL;
        NTSTATUS status = NewAdapterUsbAudio(&unknown, IID_IAdapterUsbAudio, NULL, DriverPoolType);
        if (!NT_SUCCESS(status)) return status;
        status = unknown->QueryInterface(IID_IAdapterUsbAudio, (PVOID*)&Interface);
        // Interface now holds its own reference, so the one from the factory is dropped. This
        // comes before the status check so that a failed query does not keep the object alive.
        unknown->Release();
        if (!NT_SUCCESS(status)) return status;
        // Gives tests access to the fields of the class. It carries no reference of its own and is
        // valid only as long as Interface is.
        Adapter = static_cast<CAdapterUsbAudio*>(Interface);
        // When Init fails, Interface stays set and the caller still has to release the adapter,
        // through ReleaseAdapter or Destroy.
        return Interface->Init(Hc->Pdo(), &fdo_);
    }

    // Clearing both pointers makes a second call harmless, so a test may release early and still
    // call Destroy.
    void ReleaseAdapter() {
        if (Interface != NULL) Interface->Release();
        Interface = NULL;
        Adapter = NULL;
    }

    // ---- registry -----------------------------------------------------------------------
    static std::wstring DeviceKeyPath(const std::wstring& instanceId) {
        return sim::io::EnumKeyPath(instanceId) + L"\\Device Parameters";
    }
    void WriteDeviceValue(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) {
        ASSERT_EQ(sim::Registry::Instance().WriteValue(DeviceKeyPath(InstanceId), name, type, data),
                  sim::regstatus::Success);
    }
    bool ReadDeviceValue(const std::wstring& name, sim::RegValue* value) {
        return sim::Registry::Instance().ReadValue(DeviceKeyPath(InstanceId), name, value) == sim::regstatus::Success;
    }
    // Static because the tuning key is one path for the whole driver, unlike the device key, which
    // depends on InstanceId.
    static void WriteTuning(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) {
        ASSERT_EQ(sim::Registry::Instance().WriteValue(PERFORMANCE_PARAMS_KEY, name, type, data),
                  sim::regstatus::Success);
    }

    static std::wstring EndpointPath(bool capture, const std::wstring& key) {
        return std::wstring(ENDPOINT_ROOT_PATH) + (capture ? L"\\Capture\\" : L"\\Render\\") + key;
    }
    // An endpoint of the store whose device value names `device`.
    static void AddEndpoint(bool capture, const std::wstring& key, const std::wstring& device) {
        ASSERT_EQ(sim::Registry::Instance().WriteValue(EndpointPath(capture, key) + L"\\Properties",
                                                      ENDPOINT_DEVICE_VALUE, REG_SZ, Text(device)),
                  sim::regstatus::Success);
    }
    static void WriteEndpointValue(bool capture, const std::wstring& key, const std::wstring& name, uint32_t type,
                                   const std::vector<uint8_t>& data) {
        ASSERT_EQ(sim::Registry::Instance().WriteValue(EndpointPath(capture, key) + L"\\Properties", name, type,
                                                      data),
                  sim::regstatus::Success);
    }
    // An absent value and a value without data both come back as an empty vector.
    static std::vector<uint8_t> ReadEndpointValue(bool capture, const std::wstring& key, const std::wstring& name) {
        sim::RegValue value;
        if (sim::Registry::Instance().ReadValue(EndpointPath(capture, key) + L"\\Properties", name, &value) !=
            sim::regstatus::Success) {
            return {};
        }
        return value.data;
    }
    // The device value Windows writes: "{1}." and the instance id.
    std::wstring DeviceValue() const { return L"{1}." + InstanceId; }

    std::wstring HardwareId;
    std::wstring InstanceId;
    IAdapterUsbAudio* Interface = NULL;
    CAdapterUsbAudio* Adapter = NULL;

private:
    DEVICE_OBJECT fdo_{};
    uint64_t pccrBaseline_ = 0;
    ULONG savedRender_[2] = {};
    ULONG savedCapture_[2] = {};
};

}  // namespace adaptertest
