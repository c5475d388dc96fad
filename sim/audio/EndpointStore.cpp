// The Windows audio endpoint store (see EndpointStore.h).
#include "EndpointStore.h"

#include <cstdio>
#include <cstring>

#include <ksmedia.h>
#include <mmreg.h>

#include "sim/io/DeviceNodes.h"
#include "sim/io/IoManager.h"
#include "sim/kernel/OsProfile.h"
#include "sim/registry/Registry.h"
#include "sim/registry/RegistryPath.h"

namespace sim::audio {

namespace {

// Keeps registry endpoint keys in step with "Wave" filter interfaces. The interface listener set
// up by the constructor passes each matching arrival or removal to OnWaveFilter, which looks the
// device up in the registry and then creates a key or changes its state. Creation stores the
// default format at once and queues the endpoint; SettleNewEndpoints later drains that queue and
// asks each filter, through KS property requests, for a format it takes. The mutex guards the
// default format, the counter and the queue, while the endpoints themselves live only in the
// registry.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint16_t kVtBlob = 0x41;

// REG_SZ data has to carry its terminating null, so the buffer is one character longer than the
// text: "ab" becomes 6 bytes with the 2-byte wchar_t of Windows.
std::vector<uint8_t> Text(const std::wstring& text) {
    std::vector<uint8_t> out((text.size() + 1) * sizeof(wchar_t), 0);
    memcpy(out.data(), text.c_str(), text.size() * sizeof(wchar_t));
    return out;
}

std::vector<uint8_t> Dword(uint32_t v) {
    std::vector<uint8_t> out(sizeof(v));
    memcpy(out.data(), &v, sizeof(v));
    return out;
}

// The instance id a device value names: "{n}." in front is dropped (no dot: no id at all).
bool DeviceValueNames(const std::vector<uint8_t>& data, const std::wstring& instanceId) {
    // Built from the byte count because registry data need not end in a null; the division drops
    // an odd trailing byte.
    std::wstring value(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // The stored terminator would otherwise count as a character and make the comparison fail.
    size_t end = value.find(L'\0');
    if (end != std::wstring::npos) value.resize(end);
    if (!value.empty() && value[0] == L'{') {
        size_t dot = value.find(L'.');
        if (dot == std::wstring::npos) return false;
        // Only the first dot splits, so "{1}.USB\X\a.b" yields "USB\X\a.b". A value without a
        // leading brace is compared whole.
        value = value.substr(dot + 1);
    }
    return regpath::EqualNames(value, instanceId);
}

// Hashes upper-cased characters, so an instance id spelled in another case gives the same endpoint
// name. Any change to the steps or constants changes the names of endpoints created from then on.
uint64_t Fnv(const std::wstring& text) {
    uint64_t h = 1469598103934665603ULL;
    for (wchar_t c : text) {
        h ^= (uint64_t)(uint32_t)towupper(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// A fixed endpoint name per device and direction, as the audio service keeps one per endpoint.
std::wstring EndpointName(const std::wstring& instanceId, bool capture) {
    // Two hashes with different suffixes supply the bits of one GUID, and the direction in the
    // suffix keeps a device's render and capture names apart.
    const uint64_t a = Fnv(instanceId + (capture ? L"#capture" : L"#render"));
    const uint64_t b = Fnv(instanceId + (capture ? L"#capture#2" : L"#render#2"));
    wchar_t buffer[40];
    // The fixed bits give the text the shape of a random (version 4) GUID: low bits 0x0abc of a
    // print as "4abc", and the masked top of b lands between 8000 and bfff. The result is 38
    // characters plus the null, which fits the buffer of 40.
    swprintf(buffer, 40, L"{%08x-%04x-%04x-%04x-%012llx}", (unsigned)(a >> 32), (unsigned)((a >> 16) & 0xFFFF),
             (unsigned)(0x4000 | (a & 0x0FFF)), (unsigned)(0x8000 | ((b >> 48) & 0x3FFF)),
             (unsigned long long)(b & 0xFFFFFFFFFFFFULL));
    return buffer;
}

constexpr uint32_t kGenericReadWrite = 0xC0000000u;

// One KSPROPERTY request on the filter; the status, *returned the bytes written.
int32_t FilterProperty(_FILE_OBJECT* filter, std::vector<uint8_t> request, void* value, uint32_t valueBytes,
                       uint64_t* returned = nullptr) {
    // Starts at zero so that the caller gets a defined count even if the request fails before one
    // is written.
    uint64_t got = 0;
    int32_t status = io::DeviceControlSync(filter, IOCTL_KS_PROPERTY, request.data(), (uint32_t)request.size(), value,
                                          valueBytes, false, &got);
    if (returned != nullptr) *returned = got;
    return status;
}

// Returned as bytes rather than as a KSP_PIN so that PinTakes can append its data ranges directly
// behind the structure.
std::vector<uint8_t> PinRequest(ULONG id, ULONG pin) {
    KSP_PIN p = {};
    p.Property.Set = KSPROPSETID_Pin;
    p.Property.Id = id;
    p.Property.Flags = KSPROPERTY_TYPE_GET;
    p.PinId = pin;
    std::vector<uint8_t> out(sizeof(p));
    memcpy(out.data(), &p, sizeof(p));
    return out;
}

// Whether the pin's data-range intersection takes exactly this format at this rate.
bool PinTakes(_FILE_OBJECT* filter, ULONG pin, const EndpointFormat& f, uint32_t rate) {
    std::vector<uint8_t> request = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, pin);
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = f.Float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = f.Channels;
    // Equal minimum and maximum narrow the range to one container size and, on the next line, to
    // one rate. The channel count has only an upper bound, so the answer still has to be checked.
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = f.ContainerBits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = rate;
    // The intersection request is the KSP_PIN, then this header, then the ranges. The size counts
    // the header itself as well as the single range behind it.
    KSMULTIPLE_ITEM list = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(range)), 1};
    const size_t at = request.size();
    request.resize(at + sizeof(list) + sizeof(range));
    memcpy(request.data() + at, &list, sizeof(list));
    memcpy(request.data() + at + sizeof(list), &range, sizeof(range));
    std::vector<uint8_t> result(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE), 0);
    uint64_t returned = 0;
    if (FilterProperty(filter, request, result.data(), (uint32_t)result.size(), &returned) < 0) return false;
    // A plain WAVEFORMATEX is enough, since only its fields are compared below; the buffer has
    // room for the extensible form a driver may return instead.
    if (returned < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return false;
    WAVEFORMATEX wave;
    memcpy(&wave, result.data() + sizeof(KSDATAFORMAT), sizeof(wave));
    // Success alone does not mean a match: a pin may answer a two-channel maximum with a mono
    // format, which is refused here.
    return wave.nSamplesPerSec == rate && wave.nChannels == f.Channels && wave.wBitsPerSample == f.ContainerBits;
}

// The default format at the first rate the filter's streaming pin of the direction takes: the
// default format's own, then common ones; in the default's container size first, then (integer
// formats) in the others a pin may take, as the Windows audio service settles on a format the
// device accepts. False when the filter or its pin cannot be asked or takes none of them.
bool ChooseFormat(const std::wstring& link, bool capture, EndpointFormat* format) {
    _FILE_OBJECT* filter = nullptr;
    if (io::CreateFile(link, kGenericReadWrite, &filter) < 0 || filter == nullptr) return false;
    ULONG pins = 0;
    KSPROPERTY count = {KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    std::vector<uint8_t> countRequest(sizeof(count));
    memcpy(countRequest.data(), &count, sizeof(count));
    bool chosen = false;
    if (FilterProperty(filter, countRequest, &pins, sizeof(pins)) >= 0) {
        for (ULONG p = 0; p < pins && !chosen; ++p) {
            ULONG flow = 0, communication = 0;
            if (FilterProperty(filter, PinRequest(KSPROPERTY_PIN_DATAFLOW, p), &flow, sizeof(flow)) < 0 ||
                FilterProperty(filter, PinRequest(KSPROPERTY_PIN_COMMUNICATION, p), &communication,
                               sizeof(communication)) < 0) {
                // A pin that cannot answer is passed over, and the search goes on with the next
                // one.
                continue;
            }
            const bool sink = communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
            // Direction is seen from the filter: a render pin takes data in, a capture pin gives
            // data out. Pins that are not sinks, such as bridge pins, are not ones a client can
            // stream through.
            if (!sink || flow != (ULONG)(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) continue;
            // The default's rate leads and may occur again later in the list, which costs one
            // repeated request when it was refused.
            const uint32_t rates[] = {format->SampleRate, 44100, 48000, 88200, 96000, 176400, 192000,
                                      352800, 384000, 705600, 768000, 32000};
            const uint16_t containers[] = {format->ContainerBits, 16, 24, 32};
            for (uint16_t bits : containers) {
                // The inner break leaves only the rate loop, so the choice is tested again here,
                // before *format, by then overwritten, is read. A float format ends at the first
                // different size: with 32 bits, 16 stops the loop.
                if (chosen || (format->Float && bits != format->ContainerBits)) break;
                EndpointFormat candidate = *format;
                // The default's own container keeps its valid bits, for example 24 in 32; any
                // other container is taken as fully used.
                if (bits != format->ContainerBits) candidate.ContainerBits = candidate.ValidBits = bits;
                // All rates are tried before the next container, so 16 bits at 44100 wins over 24
                // bits at 48000 when 16 is the default.
                for (uint32_t rate : rates) {
                    if (PinTakes(filter, p, candidate, rate)) {
                        *format = candidate;
                        format->SampleRate = rate;
                        chosen = true;
                        break;
                    }
                }
            }
        }
    }
    io::CloseFile(filter);
    return chosen;
}

}  // namespace

EndpointStore::EndpointStore() {
    // The callback holds a bare pointer to this store, so its id is kept for the destructor to
    // unregister it.
    listener_ = io::AddInterfaceListener([this](io::InterfaceChange change, const io::DeviceInterface& iface) {
        if (!regpath::EqualNames(iface.ReferenceString, L"Wave")) return;
        const bool render = IsEqualGUID(iface.ClassGuid, KSCATEGORY_RENDER);
        const bool capture = IsEqualGUID(iface.ClassGuid, KSCATEGORY_CAPTURE);
        if (!render && !capture) return;
        OnWaveFilter(iface.InstanceId, iface.SymbolicLink, capture, change == io::InterfaceChange::Arrival);
    });
}

EndpointStore::~EndpointStore() { io::RemoveInterfaceListener(listener_); }

void EndpointStore::SetDefaultFormat(const EndpointFormat& format) {
    std::lock_guard<std::mutex> guard(lock_);
    format_ = format;
}

EndpointFormat EndpointStore::DefaultFormat() const {
    std::lock_guard<std::mutex> guard(lock_);
    return format_;
}

uint32_t EndpointStore::CreatedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return created_;
}

std::wstring EndpointStore::EndpointPath(bool capture, const std::wstring& keyName) {
    return std::wstring(kEndpointRoot) + (capture ? L"\\Capture\\" : L"\\Render\\") + keyName;
}

// Reads the registry on every call and uses no member state, so it also finds keys that this
// object did not write. The first match in enumeration order wins.
std::wstring EndpointStore::FindEndpoint(const std::wstring& instanceId, bool capture) {
    Registry& registry = Registry::Instance();
    KeyRef direction;
    const std::wstring root = std::wstring(kEndpointRoot) + (capture ? L"\\Capture" : L"\\Render");
    if (!registry.Open(nullptr, root, RegView::Native64, &direction).Ok()) return L"";
    for (uint32_t i = 0;; ++i) {
        std::wstring name;
        if (!registry.EnumKey(*direction, i, &name, nullptr).Ok()) break;
        RegValue value;
        // A stray key without a readable device value is skipped and does not end the search.
        if (!registry.ReadValue(root + L"\\" + name + L"\\Properties", kDeviceValueName, &value).Ok()) continue;
        // The type is tested first so that data of another type is never read as text.
        if (value.type == kRegSz && DeviceValueNames(value.data, instanceId)) return name;
    }
    return L"";
}

std::vector<uint8_t> EndpointStore::FormatValue(const EndpointFormat& f) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = f.Channels;
    w.Format.nSamplesPerSec = f.SampleRate;
    // For 2 channels of 16 bits this is 4 bytes, and at 48000 Hz the next line gives 192000 bytes
    // per second.
    w.Format.nBlockAlign = (USHORT)(f.Channels * f.ContainerBits / 8);
    w.Format.nAvgBytesPerSec = f.SampleRate * w.Format.nBlockAlign;
    w.Format.wBitsPerSample = f.ContainerBits;
    w.Format.cbSize = (USHORT)(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    w.Samples.wValidBitsPerSample = f.ValidBits;
    w.dwChannelMask = f.ChannelMask;
    w.SubFormat = f.Float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    // The type tag takes bytes 0 and 1, bytes 2 and 3 stay zero, the blob size sits at 4 and the
    // format at 8: 48 bytes in all.
    std::vector<uint8_t> out(8 + sizeof(w), 0);
    const uint32_t blobBytes = sizeof(w);
    memcpy(out.data(), &kVtBlob, sizeof(kVtBlob));
    memcpy(out.data() + 4, &blobBytes, sizeof(blobBytes));
    memcpy(out.data() + 8, &w, sizeof(w));
    return out;
}

// The device value and format bytes are stored unchecked, so the caller supplies any "{1}." prefix
// and may pass malformed data on purpose.
void EndpointStore::WriteEndpoint(bool capture, const std::wstring& keyName, const std::wstring& deviceValue,
                                  const std::vector<uint8_t>& format, const std::vector<std::wstring>& valueNames) {
    Registry& registry = Registry::Instance();
    const std::wstring key = EndpointPath(capture, keyName);
    const std::wstring properties = key + L"\\Properties";
    registry.WriteValue(key, L"DeviceState", kRegDword, Dword(kDeviceStateActive));
    registry.WriteValue(properties, kDeviceValueName, kRegSz, Text(deviceValue));
    if (valueNames.empty()) {
        for (const wchar_t* name : kStoredFormatValues) registry.WriteValue(properties, name, kRegBinary, format);
    } else {
        for (const std::wstring& name : valueNames) registry.WriteValue(properties, name, kRegBinary, format);
    }
}

void EndpointStore::OnWaveFilter(const std::wstring& instanceId, const std::wstring& link, bool capture,
                                 bool arrived) {
    // The endpoint store came with the Windows Vista audio stack.
    if (OsProfile::Current().version < OsVersion::Vista) return;
    Registry& registry = Registry::Instance();
    // Held from the lookup to the queueing, so two arrivals for one device cannot both find
    // nothing and create it twice. The sim::io calls below take that module's lock inside this
    // one, which works because listeners are called with it released.
    std::lock_guard<std::mutex> guard(lock_);
    std::wstring name = FindEndpoint(instanceId, capture);
    if (!arrived) {
        if (!name.empty()) {
            registry.WriteValue(EndpointPath(capture, name), L"DeviceState", kRegDword, Dword(kDeviceStateNotPresent));
        }
        return;
    }
    if (!name.empty()) {
        registry.WriteValue(EndpointPath(capture, name), L"DeviceState", kRegDword, Dword(kDeviceStateActive));
        // A known endpoint is not queued, which is what keeps SettleNewEndpoints from overwriting
        // its stored formats.
        return;
    }
    name = EndpointName(instanceId, capture);
    // DeviceValueNames drops the "{1}." again, so the next lookup finds this key by the bare
    // instance id.
    WriteEndpoint(capture, name, L"{1}." + instanceId, FormatValue(format_));
    io::DeviceNodeInfo node;
    std::wstring description = L"USB Audio Device";
    if (_DEVICE_OBJECT* pdo = io::FindPdoByInstanceId(instanceId)) {
        if (io::FindDeviceNode(pdo, &node) && !node.Description.empty()) description = node.Description;
    }
    registry.WriteValue(EndpointPath(capture, name) + L"\\Properties", kFriendlyNameValue, kRegSz,
                        Text((capture ? L"Line (" : L"Speakers (") + description + L")"));
    ++created_;
    // The link is kept because the filter is opened by it later, outside this callback.
    unsettled_.push_back(NewEndpoint{name, link, capture});
}

void EndpointStore::SettleNewEndpoints() {
    std::vector<NewEndpoint> pending;
    EndpointFormat preferred;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taking the whole queue gives each endpoint one attempt; one whose filter cannot be asked
        // is not queued again.
        pending.swap(unsettled_);
        preferred = format_;
    }
    // Runs without the lock, since opening a filter enters driver code, and an interface change
    // made there on this thread would come back into OnWaveFilter and block on the same mutex.
    for (const NewEndpoint& e : pending) {
        EndpointFormat taken = preferred;
        if (!ChooseFormat(e.FilterLink, e.Capture, &taken)) continue;
        // Only rate and container size can differ after ChooseFormat, apart from valid bits, which
        // change only along with the container.
        if (taken.SampleRate == preferred.SampleRate && taken.ContainerBits == preferred.ContainerBits) continue;
        const std::wstring properties = EndpointPath(e.Capture, e.KeyName) + L"\\Properties";
        for (const wchar_t* value : kStoredFormatValues) {
            Registry::Instance().WriteValue(properties, value, kRegBinary, FormatValue(taken));
        }
    }
}

}  // namespace sim::audio
