// The Windows audio endpoint store, as the audio service keeps it in the registry.
//
// When a device's "Wave" filter appears (its KSCATEGORY_RENDER or KSCATEGORY_CAPTURE interface
// with reference string "Wave" is enabled) and the store has no endpoint of that direction for
// the device yet, it creates one under
// "\Registry\Machine\Software\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render" (or
// "\Capture"): a key named by a GUID, with a value "DeviceState" (1 active, 4 not present) and a
// subkey "Properties" holding the device instance id as "{b3f8fa53-0004-438e-9003-51a46e139bfc},2"
// ("{1}." followed by the id) and the stored formats. Each stored format is REG_BINARY: an
// 8-byte property-variant header (VT_BLOB, then the blob size 40) followed by a
// WAVEFORMATEXTENSIBLE. An endpoint that exists is kept as it is on every later registration,
// formats included (the driver may have rewritten them); only its DeviceState follows the device.
//
// A new endpoint gets the default format (SetDefaultFormat) when the filter's streaming pin of
// its direction takes it; otherwise, as the audio service settles on a format the device
// accepts, the first of a list of common rates that the pin's data-range intersection takes at
// the default format's channels and bits. The pin is asked once the device has started
// (SettleNewEndpoints, called by the PnP manager): while "Wave" is being registered it cannot be
// opened yet. A filter that cannot be asked keeps the default format.
//
// Systems before Windows Vista have no endpoint store: nothing is written there.
//
// Tests may write stray or damaged endpoint keys themselves (WriteEndpoint, or the registry).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <guiddef.h>

namespace sim::audio {

struct EndpointFormat {
    uint32_t SampleRate = 48000;
    uint16_t Channels = 2;
    uint16_t ContainerBits = 16;   // wBitsPerSample
    uint16_t ValidBits = 16;
    uint32_t ChannelMask = 0x3;    // front left, front right
    bool Float = false;            // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT instead of PCM
};

inline constexpr const wchar_t* kEndpointRoot =
    L"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";
inline constexpr const wchar_t* kDeviceValueName = L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
inline constexpr const wchar_t* kFriendlyNameValue = L"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
// The stored formats, in the order the driver reads them.
inline constexpr const wchar_t* kStoredFormatValues[] = {
    L"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", L"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0",
    L"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},3", L"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},2",
    L"{3d6e1656-2e50-4c4c-8d85-d0acae3c6c68},3"};

inline constexpr uint32_t kDeviceStateActive = 1;
inline constexpr uint32_t kDeviceStateNotPresent = 4;

class EndpointStore {
public:
    EndpointStore();    // starts following device interfaces
    ~EndpointStore();
    EndpointStore(const EndpointStore&) = delete;
    EndpointStore& operator=(const EndpointStore&) = delete;

    // The format new endpoints get (every stored format value holds it).
    void SetDefaultFormat(const EndpointFormat& format);
    EndpointFormat DefaultFormat() const;

    // The endpoint key name of the device's endpoint of that direction, empty when none. The
    // device value is matched as the driver matches it: an optional "{...}." prefix dropped,
    // then compared without regard to case.
    static std::wstring FindEndpoint(const std::wstring& instanceId, bool capture);
    // The full path of an endpoint key ("...\Render\{guid}").
    static std::wstring EndpointPath(bool capture, const std::wstring& keyName);
    // The bytes of a stored format value.
    static std::vector<uint8_t> FormatValue(const EndpointFormat& format);
    // Writes an endpoint key as the service does: device value, friendly name, the given
    // format value under each of `valueNames` (all five when empty), DeviceState. For tests
    // that need stray endpoints of other devices or damaged ones.
    static void WriteEndpoint(bool capture, const std::wstring& keyName, const std::wstring& deviceValue,
                              const std::vector<uint8_t>& format, const std::vector<std::wstring>& valueNames = {});

    // Endpoints this store created (not counting ones it found).
    uint32_t CreatedCount() const;

    // Asks the filters of the endpoints created since the last call for a format they take and
    // stores it (see above).
    void SettleNewEndpoints();

private:
    struct NewEndpoint {
        std::wstring KeyName;
        std::wstring FilterLink;
        bool Capture = false;
    };
    void OnWaveFilter(const std::wstring& instanceId, const std::wstring& link, bool capture, bool arrived);

    uint64_t listener_ = 0;
    mutable std::mutex lock_;
    EndpointFormat format_;
    uint32_t created_ = 0;
    std::vector<NewEndpoint> unsettled_;
};

}  // namespace sim::audio
