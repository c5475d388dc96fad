/*
 * Opens a kernel-streaming filter, finds its streaming pin for one direction and creates that pin
 * with a format the filter itself proposed. PinClient's constructor does this in one pass and
 * stops at the first step that fails, leaving a text in the error string and the pin handle null.
 * Every property request passes through SendProperty, which packs header and instance into the
 * input buffer and hands back the driver's NTSTATUS. The destructor closes the pin before the
 * filter.
 */
#include "AsioPinClient.h"

namespace asioprops {

namespace {

// Copies the object's raw bytes, padding included, so T must be trivially copyable.
template <class T>
void Append(std::vector<uint8_t>* out, const T& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), p, p + sizeof(T));
}

std::wstring Win32Path(const std::wstring& link) {
    if (link.rfind(L"\\??\\", 0) == 0) return L"\\\\?\\" + link.substr(4);
    return link;
}

}  // namespace

Reply SendProperty(HANDLE handle, const GUID& set, ULONG id, ULONG verb, const std::vector<uint8_t>& instance,
                   ULONG valueBytes, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> in;
    KSPROPERTY header = {set, id, verb};
    Append(&in, header);
    in.insert(in.end(), instance.begin(), instance.end());
    Reply reply;
    // A byte the driver leaves alone still reads 0xCD afterwards, which tells it from a zero the
    // driver wrote.
    reply.value.assign(valueBytes, 0xCD);
    if (!value.empty()) std::memcpy(reply.value.data(), value.data(), std::min<size_t>(value.size(), valueBytes));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(),
                              valueBytes != 0 ? reply.value.data() : NULL, valueBytes, &returned, &overlapped);
    // The buffers and the OVERLAPPED are locals, so the call has to wait here until the request is
    // complete.
    if (!ok && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    // Internal holds the NTSTATUS itself; GetLastError would give only a Win32 code, into which
    // several statuses can fold.
    reply.status = (NTSTATUS)overlapped.Internal;
    reply.returned = (ULONG)overlapped.InternalHigh;
    CloseHandle(overlapped.hEvent);
    return reply;
}

// The count is written as given and not compared with the list, so a test can claim 2 channels and
// supply one entry: 8 + 8 = 16 bytes instead of 24.
std::vector<uint8_t> BuffersRequest(uint32_t channelCount, uint32_t bufferSamples,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& channels) {
    std::vector<uint8_t> out;
    Append(&out, channelCount);
    Append(&out, bufferSamples);
    for (const auto& [type, index] : channels) {
        Append(&out, type);
        Append(&out, index);
    }
    return out;
}

PinClient::PinClient(const std::wstring& filterLink, bool capture) {
    filter_ = CreateFileW(Win32Path(filterLink).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, NULL);
    if (filter_ == INVALID_HANDLE_VALUE) {
        filter_ = NULL;
        error_ = "filter not opened";
        return;
    }
    // The streaming sink pin of the direction.
    ULONG pins = 0;
    Reply r = SendProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, sizeof(ULONG));
    if (r.status == STATUS_SUCCESS) std::memcpy(&pins, r.value.data(), sizeof(pins));
    ULONG pinId = ~0u;
    for (ULONG p = 0; p < pins && pinId == ~0u; ++p) {
        // KSP_PIN carries a pin id and a reserved ULONG behind the header, hence 8 bytes.
        std::vector<uint8_t> pinInstance = U32(p);
        pinInstance.resize(8, 0);
        ULONG flow = 0, communication = 0;
        Reply f = SendProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, pinInstance, 4);
        Reply c =
            SendProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, KSPROPERTY_TYPE_GET, pinInstance, 4);
        if (f.status != STATUS_SUCCESS || c.status != STATUS_SUCCESS) continue;
        std::memcpy(&flow, f.value.data(), 4);
        std::memcpy(&communication, c.value.data(), 4);
        // Flow is named from the filter's side: captured data flows out of it, rendered data into
        // it.
        if (communication == KSPIN_COMMUNICATION_SINK &&
            flow == (ULONG)(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
            pinId = p;
        }
    }
    if (pinId == ~0u) {
        error_ = "no streaming pin";
        return;
    }
    // The format the filter proposes for a stereo client at the device's default rate.
    std::vector<uint8_t> intersection = U32(pinId);
    intersection.resize(8, 0);
    KSDATARANGE_AUDIO range = {};
    range.DataRange.FormatSize = sizeof(range);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = 44100;
    KSMULTIPLE_ITEM list = {(ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(range)), 1};
    Append(&intersection, list);
    Append(&intersection, range);
    Reply i = SendProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                           intersection, 256);
    if (i.status != STATUS_SUCCESS || i.returned < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        error_ = "no format";
        return;
    }
    std::memcpy(&format_, i.value.data() + sizeof(KSDATAFORMAT), sizeof(format_));

    std::vector<uint8_t> connect(sizeof(KSPIN_CONNECT), 0);
    KSPIN_CONNECT c = {};
    c.Interface.Set = KSINTERFACESETID_Standard;
    c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    c.Medium.Set = KSMEDIUMSETID_Standard;
    c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    c.PinId = pinId;
    c.Priority.PriorityClass = KSPRIORITY_NORMAL;
    c.Priority.PrioritySubClass = 1;
    std::memcpy(connect.data(), &c, sizeof(c));
    // KsCreatePin expects the data format directly behind KSPIN_CONNECT, so all returned bytes are
    // appended, including any beyond WAVEFORMATEX.
    connect.insert(connect.end(), i.value.begin(), i.value.begin() + i.returned);
    HANDLE pin = NULL;
    if (KsCreatePin(filter_, reinterpret_cast<PKSPIN_CONNECT>(connect.data()), GENERIC_READ | GENERIC_WRITE, &pin) !=
        0) {
        error_ = "pin not created";
        return;
    }
    pin_ = pin;
}

PinClient::~PinClient() {
    ClosePin();
    if (filter_ != NULL) CloseHandle(filter_);
}

void PinClient::ClosePin() {
    if (pin_ != NULL) CloseHandle(pin_);
    // Nulling the handle keeps the destructor from closing it again after an explicit ClosePin.
    pin_ = NULL;
}

NTSTATUS PinClient::SetState(KSSTATE state) {
    ULONG value = state;
    return SendProperty(pin_, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, {},
                        sizeof(value), BytesOf(value))
        .status;
}

}  // namespace asioprops
