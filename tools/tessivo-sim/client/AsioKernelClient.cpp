/*
 * Streams audio through a kernel filter's pins by way of memory shared with the driver, using
 * private KS properties to set it up and to report progress. Open fills one AsioPinSetup per pin
 * through OpenPin, and the addresses kept there are what the status reads and half accessors later
 * turn into pointers. Run needs a successful Open before it, and WaitSwitch is then called
 * repeatedly, once per wake-up. Close undoes whatever part of Open succeeded, so failed pin setup
 * and the destructor both rely on it. The functions at the end handle single raw requests without
 * a client object.
 */
#include "AsioKernelClient.h"

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <new>

#include "BufferSizeRule.h"
#include "KsAudFilter.h"
#include "UsbAudioPrivate.h"

namespace tessivo_client {

namespace {

// The block's status words and halves as this process sees them: the kernel maps the block
// below 4 GB, so a 32-bit address of the map is a pointer of the calling process.
uint8_t* ViewAt(uint32_t address) {
    return address == 0 ? nullptr : reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// Address 0, as in a pin that is closed or opened with PinsOnly, gives all zeros, which callers
// read as no device error. The pointer is volatile because the words change outside this process;
// they are read one after another, not as one snapshot.
AsioStatus ReadStatus(uint32_t address) {
    AsioStatus s;
    const volatile ULONG* words = reinterpret_cast<const volatile ULONG*>(ViewAt(address));
    if (words == nullptr) return s;
    s.CurrentHalf = words[offsetof(AsioStatusBlock, CurrentHalf) / sizeof(ULONG)];
    s.SwitchCount = words[offsetof(AsioStatusBlock, SwitchCount) / sizeof(ULONG)];
    s.DeviceStatus = words[offsetof(AsioStatusBlock, DeviceStatus) / sizeof(ULONG)];
    return s;
}

void ClearSwitchCount(uint32_t address) {
    volatile ULONG* words = reinterpret_cast<volatile ULONG*>(ViewAt(address));
    if (words != nullptr) words[offsetof(AsioStatusBlock, SwitchCount) / sizeof(ULONG)] = 0;
}

// The pin format as the ASIO driver builds it: WAVE_FORMAT_EXTENSIBLE, PCM, all valid bits.
WAVEFORMATEXTENSIBLE WaveFormat(uint32_t channels, uint32_t rate, uint32_t bits) {
    WAVEFORMATEXTENSIBLE f;
    memset(&f, 0, sizeof(f));
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
    // Uses nBlockAlign from the line before: 2 channels of 24 bits at 48000 Hz give 6 bytes per
    // frame and 288000 bytes per second.
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = static_cast<WORD>(bits);
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    // Mono is front centre (4) and stereo is front left plus front right (1 + 2 = 3). Other counts
    // get mask 0, which assigns no speaker positions.
    f.dwChannelMask = channels == 1 ? 4 : channels == 2 ? 3 : 0;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

}  // namespace

uint32_t AsioClientSampleBytes(uint32_t sampleType) {
    switch (sampleType) {
        case kAsioInt16LSB: return 2;
        case kAsioInt24LSB: return 3;
        case kAsioInt32LSB: return 4;
        case kAsioDSDInt8MSB1: return 1;
        default: return 0;
    }
}

uint32_t AsioStartLeadMs(uint32_t halfSamples, uint32_t rate) {
    const ULONG multiplier = RateMultiplier(rate, 0);
    // A multiplier of 0 means the rate has no family; testing it first also keeps the divisions
    // from dividing by zero.
    if (multiplier == 0 || halfSamples / multiplier < 128) return 1;
    uint32_t r = halfSamples / multiplier / 64;
    uint32_t lead = 1;
    // With multiplier 1, a half of 512 frames starts at r = 8, which goes to 4 and then 2, so the
    // lead is 3 ms. A half of 128 starts at r = 2 and stays at 1 ms.
    while (r > 3) {
        r /= 2;
        ++lead;
    }
    return lead;
}

uint32_t AsioSignalSample(uint64_t frame, uint32_t channel) {
    // Counting from 1 keeps the first frame from looking like silence: frame 0 on channel 1 gives
    // 0x00110000. The shift drops all but the low 12 bits of n, so frame 4095 has 0 in the top
    // bits, and channel 16 looks like channel 0.
    const uint32_t n = static_cast<uint32_t>(frame + 1);
    return (n << 20) | ((channel & 0xF) << 16) | (static_cast<uint32_t>(frame) & 0xFFFF);
}

// Owns the filter and, through it, the pins. The pins are closed before the filter is deleted,
// because the filter owns the pin objects and their pointers are dead after that.
struct AsioKernelClient::Pins {
    CKsAudFilter2* filter = nullptr;
    CKsAudPin* render = nullptr;     // owned by the filter
    CKsAudPin* capture = nullptr;
    ~Pins() {
        if (render != nullptr) render->ClosePin();
        if (capture != nullptr) capture->ClosePin();
        delete filter;
    }
};

AsioKernelClient::AsioKernelClient(const std::wstring& filterPath) : path_(filterPath) {
    // Swaps the native prefix for the Win32 one, which user-mode file calls accept. Both are four
    // characters long, so the rest of the name is kept whole.
    if (path_.rfind(L"\\??\\", 0) == 0) path_ = L"\\\\?\\" + path_.substr(4);
}

AsioKernelClient::~AsioKernelClient() { Close(); }

// Opens one pin and, unless PinsOnly is set, negotiates its shared block. It cleans up nothing on
// failure: it sets failedStep_ and leaves the half-made state to Open, which calls Close.
bool AsioKernelClient::OpenPin(bool capture, const AsioKernelSetup& setup) {
    AsioPinSetup& pin = capture ? capture_ : render_;
    KSDATARANGE_AUDIO summary;
    if (!pins_->filter->GetDataRangeSummary(capture ? 1 : 0, &summary) || summary.MaximumChannels == 0) {
        failedStep_ = capture ? "the filter has no capture pin" : "the filter has no render pin";
        return false;
    }
    const uint32_t wanted = capture ? setup.CaptureChannels : setup.RenderChannels;
    const uint32_t channels = wanted != 0 ? wanted : summary.MaximumChannels;
    const uint32_t tried[] = {32, 24, 16};
    CKsAudPin* opened = nullptr;
    uint32_t bits = 0;
    for (uint32_t b : tried) {
        // A fixed ContainerBits leaves one candidate. A value outside the list leaves none, so the
        // call ends in the "did not open" failure below.
        if (setup.ContainerBits != 0 && b != setup.ContainerBits) continue;
        WAVEFORMATEXTENSIBLE format = WaveFormat(channels, setup.Rate, b);
        const WAVEFORMATEX* f = &format.Format;
        opened = capture ? pins_->filter->CreateCapturePin(f) : pins_->filter->CreateRenderPin(f);
        if (opened != nullptr) {
            bits = b;
            break;
        }
    }
    if (opened == nullptr) {
        failedStep_ = std::string(capture ? "the capture pin" : "the render pin") + " did not open for " +
                      std::to_string(channels) + " channels at " + std::to_string(setup.Rate) + " Hz";
        return false;
    }
    (capture ? pins_->capture : pins_->render) = opened;
    // Marked open before the private requests, so a failure further down leaves Open true until
    // Close resets the setup. With PinsOnly the map stays empty and StatusAddress stays 0.
    pin.Open = true;
    pin.Rate = setup.Rate;
    pin.Channels = channels;
    pin.ContainerBytes = bits / 8;
    if (setup.PinsOnly) return true;

    // The request as the ASIO driver sends it: 16 bytes per channel, the record's 8 + 8n bytes
    // first and zeros behind it; channel i at device channel i.
    std::vector<uint8_t> request(16u * channels, 0);
    // For 2 channels the request is 32 bytes: 8 of header, 16 of entries and 8 zeros. Only the
    // header bytes are copied from this struct; the entries are written behind them one by one.
    AsioBufferRequest header;
    header.ChannelCount = channels;
    header.BufferSamples = setup.BufferSamples;
    memcpy(request.data(), &header, ASIO_BUFFER_REQUEST_HEADER_BYTES);
    for (uint32_t c = 0; c < channels; ++c) {
        const AsioBufferChannel entry = {setup.SampleType, c};
        memcpy(request.data() + ASIO_BUFFER_REQUEST_HEADER_BYTES + c * sizeof(entry), &entry, sizeof(entry));
    }
    if (FAILED(opened->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, NULL, 0,
                                         request.data(), static_cast<ULONG>(request.size())))) {
        failedStep_ = "SET KSPROPERTY_USBAUDIO_ASIO_BUFFERS";
        return false;
    }
    std::vector<AsioBufferMapEntry> map(channels);
    if (FAILED(opened->GetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS, map.data(),
                                         static_cast<ULONG>(map.size() * sizeof(AsioBufferMapEntry))))) {
        failedStep_ = "GET KSPROPERTY_USBAUDIO_ASIO_BUFFERS";
        return false;
    }
    for (const AsioBufferMapEntry& e : map)
        pin.Map.push_back({e.DeviceChannelIndex, e.AsioSampleType, e.HalfSamples, e.UserHalf0, e.UserHalf1});
    // The status block lies directly in front of the first half of entry 0. An address smaller
    // than the block, 0 included, would make the subtraction below wrap around to a huge address.
    if (pin.Map.empty() || pin.Map[0].UserHalf0 < sizeof(AsioStatusBlock)) {
        failedStep_ = "the map names no block";
        return false;
    }
    pin.StatusAddress = pin.Map[0].UserHalf0 - static_cast<uint32_t>(sizeof(AsioStatusBlock));
    return true;
}

uint32_t AsioKernelClient::Open(const AsioKernelSetup& setup) {
    // A second Open starts from nothing: the earlier pins and event go first, and the counters
    // begin again at zero.
    Close();
    failedStep_.clear();
    counters_ = AsioKernelCounters();
    sampleType_ = setup.SampleType;
    if ((!setup.Render && !setup.Capture) || setup.Rate == 0) {
        failedStep_ = "nothing to open";
        return ERROR_INVALID_PARAMETER;
    }
    pins_ = std::make_unique<Pins>();
    HRESULT hr = S_OK;
    pins_->filter = new (std::nothrow) CKsAudFilter2(path_.c_str(), &hr);
    // The order matters: each step is tried only if the one before succeeded, and the pointer is
    // tested before it is used. No pin exists yet, so dropping pins_ is all the cleanup needed
    // here.
    if (pins_->filter == nullptr || FAILED(hr) || FAILED(pins_->filter->Instantiate()) ||
        FAILED(pins_->filter->EnumeratePins())) {
        failedStep_ = "the filter did not open";
        pins_.reset();
        return ERROR_FILE_NOT_FOUND;
    }
    auto fail = [this]() -> uint32_t {
        Close();
        return ERROR_GEN_FAILURE;
    };
    // Creates the auto-reset event and gives it to one pin. event_ is stored before the request,
    // so Close closes the handle even if the driver refuses it; eventHeld_ is set only after
    // success, so Close never asks for the release of an event that was not taken.
    auto handOver = [&](CKsAudPin* pin) {
        HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (event == NULL) {
            failedStep_ = "CreateEventW";
            return false;
        }
        event_ = reinterpret_cast<uintptr_t>(event);
        // The request carries the handle as 32 bits, which loses nothing because Windows handles
        // have only 32 significant bits.
        ULONG handle = static_cast<ULONG>(event_);
        if (FAILED(pin->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT, NULL, 0, &handle,
                                          sizeof(handle)))) {
            failedStep_ = "SET KSPROPERTY_USBAUDIO_ASIO_EVENT";
            return false;
        }
        eventHeld_ = true;
        return true;
    };
    // Capture first, as the ASIO driver does: its pin gets the event when there is one.
    if (setup.Capture) {
        if (!OpenPin(true, setup)) return fail();
        if (setup.PinsOnly) return setup.Render && !OpenPin(false, setup) ? fail() : 0;
        // Set before the handover, since Close and WaitSwitch use this flag to choose the pin that
        // holds the event and the status block to read.
        eventOnCapture_ = true;
        if (!handOver(pins_->capture)) return fail();
    }
    if (setup.Render) {
        if (!OpenPin(false, setup)) return fail();
        if (setup.PinsOnly) return 0;
        if (!setup.Capture && !handOver(pins_->render)) return fail();
        // BufferSamples covers both halves, so it is halved for the lead: 1024 samples are
        // computed as a half of 512.
        ULONG ms = setup.OutputDelayMs != 0 ? setup.OutputDelayMs : AsioStartLeadMs(setup.BufferSamples / 2, setup.Rate);
        if (FAILED(pins_->render->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_DELAY, NULL,
                                                    0, &ms, sizeof(ms)))) {
            failedStep_ = "SET KSPROPERTY_USBAUDIO_OUTPUT_DELAY";
            return fail();
        }
    }
    return 0;
}

// Needs pins_ to be set; the callers check that. A failure on the render pin does not skip the
// capture pin, so a stop reaches both.
bool AsioKernelClient::SetPinState(uint32_t state) {
    bool ok = true;
    for (CKsAudPin* pin : {pins_->render, pins_->capture}) {
        if (pin != nullptr && FAILED(pin->SetState(static_cast<KSSTATE>(state)))) ok = false;
    }
    return ok;
}

uint32_t AsioKernelClient::Run() {
    if (!pins_) return ERROR_INVALID_HANDLE;
    switchIndex_ = 0;
    // 2 is neither half, so the first switch of a run cannot count as a repeat.
    lastHalf_ = 2;
    // Drops a signal left over from setup or an earlier run, which would otherwise count as this
    // run's first switch.
    if (event_ != 0) ResetEvent(reinterpret_cast<HANDLE>(event_));
    // Every open pin reaches PAUSE before any goes to RUN. If either step fails, Stop brings back
    // the pins that did change state.
    if (!SetPinState(KSSTATE_PAUSE) || !SetPinState(KSSTATE_RUN)) {
        failedStep_ = "KSPROPERTY_CONNECTION_STATE";
        Stop();
        return ERROR_GEN_FAILURE;
    }
    running_ = true;
    return 0;
}

AsioKernelClient::Wake AsioKernelClient::WaitSwitch(uint32_t timeoutMs, const Handler& handler) {
    // A successful wait also resets the event. Without an event, after Close or with PinsOnly,
    // this counts as a timeout at once and does not wait.
    const DWORD wait = event_ != 0 ? WaitForSingleObject(reinterpret_cast<HANDLE>(event_), timeoutMs) : WAIT_TIMEOUT;
    // Looked at before the wait result, so a device error wins over both a switch and a timeout.
    // Render is checked first, and the first non-zero status ends the search.
    for (const AsioPinSetup* pin : {&render_, &capture_}) {
        if (!pin->Open) continue;
        const uint32_t status = ReadStatus(pin->StatusAddress).DeviceStatus;
        if (status != 0) {
            counters_.DeviceStatus = status;
            counters_.GoneOnEvent = wait == WAIT_OBJECT_0;
            return Wake::DeviceGone;
        }
    }
    if (wait != WAIT_OBJECT_0) {
        ++counters_.Timeouts;
        return Wake::Timeout;
    }
    const AsioPinSetup& eventPin = eventOnCapture_ ? capture_ : render_;
    AsioSwitch s;
    s.Index = switchIndex_++;
    s.Status = ReadStatus(eventPin.StatusAddress);
    // The client gets the opposite half: CurrentHalf 0 gives 1, and anything else gives 0.
    s.Half = s.Status.CurrentHalf == 0 ? 1 : 0;
    if (s.Half == lastHalf_) ++counters_.RepeatedHalves;
    lastHalf_ = s.Half;
    // The first wake-up may also count the 1 that the buffer request published.
    if (s.Index > 0 && s.Status.SwitchCount > 1) ++counters_.MissedSwitches;
    // Cleared before the handler runs, so switches counted during a slow handler show up at the
    // next wake-up. The handler still sees the old count in s.Status. In duplex only the capture
    // block's counter is cleared.
    ClearSwitchCount(eventPin.StatusAddress);
    ++counters_.Switches;
    if (handler) handler(s);
    if (render_.Open) {
        // Sent after the handler, because it tells the driver that the half is filled. It carries
        // no data, and a failure is only counted: the call still returns Switch.
        if (SUCCEEDED(pins_->render->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_START, NULL,
                                                       0))) {
            ++counters_.StartsSent;
        } else {
            ++counters_.StartErrors;
        }
    }
    return Wake::Switch;
}

uint32_t AsioKernelClient::Stop() {
    if (!pins_) return 0;
    running_ = false;
    return SetPinState(KSSTATE_STOP) ? 0 : ERROR_GEN_FAILURE;
}

// The order matters: stop the pins, release the event through the pin that holds it while that pin
// is still open, close pins and filter, and close the event handle last. Resetting the setups
// makes RenderHalf and CaptureHalf return nullptr afterwards, but pointers fetched earlier must no
// longer be used.
void AsioKernelClient::Close() {
    if (pins_) {
        if (running_) Stop();
        CKsAudPin* holder = eventOnCapture_ ? pins_->capture : pins_->render;
        if (eventHeld_ && holder != nullptr) {
            ULONG handle = static_cast<ULONG>(event_);
            holder->SetPropertySimple(KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, NULL, 0,
                                      &handle, sizeof(handle));
        }
        pins_.reset();
    }
    eventHeld_ = false;
    if (event_ != 0) CloseHandle(reinterpret_cast<HANDLE>(event_));
    event_ = 0;
    eventOnCapture_ = false;
    running_ = false;
    render_ = AsioPinSetup();
    capture_ = AsioPinSetup();
}

// Entry 0 of the render pin, or of the capture pin when render is closed, stands for every
// channel. Nothing mapped gives 0.
uint32_t AsioKernelClient::HalfSamples() const {
    const AsioPinSetup& pin = render_.Open ? render_ : capture_;
    return pin.Map.empty() ? 0 : pin.Map[0].HalfSamples;
}

// 256 samples of kAsioInt24LSB give 768 bytes. A sample type the client does not know gives 0.
uint32_t AsioKernelClient::HalfBytes() const { return HalfSamples() * AsioClientSampleBytes(sampleType_); }

namespace {

// The map size is the channel limit, so a pin without a map yields nullptr for every channel.
uint8_t* HalfOf(const AsioPinSetup& pin, uint32_t channel, uint32_t half) {
    if (!pin.Open || channel >= pin.Map.size() || half > 1) return nullptr;
    return ViewAt(half == 0 ? pin.Map[channel].UserHalf0 : pin.Map[channel].UserHalf1);
}

}  // namespace

uint8_t* AsioKernelClient::RenderHalf(uint32_t channel, uint32_t half) const { return HalfOf(render_, channel, half); }
uint8_t* AsioKernelClient::CaptureHalf(uint32_t channel, uint32_t half) const {
    return HalfOf(capture_, channel, half);
}
AsioStatus AsioKernelClient::RenderStatus() const { return ReadStatus(render_.StatusAddress); }
AsioStatus AsioKernelClient::CaptureStatus() const { return ReadStatus(capture_.StatusAddress); }

uintptr_t AsioKernelClient::FilterHandle() const {
    return pins_ && pins_->filter != nullptr ? reinterpret_cast<uintptr_t>(pins_->filter->GetHandle()) : 0;
}
uintptr_t AsioKernelClient::RenderPinHandle() const {
    return pins_ && pins_->render != nullptr ? reinterpret_cast<uintptr_t>(pins_->render->GetHandle()) : 0;
}
uintptr_t AsioKernelClient::CapturePinHandle() const {
    return pins_ && pins_->capture != nullptr ? reinterpret_cast<uintptr_t>(pins_->capture->GetHandle()) : 0;
}

uint32_t CreateProcessEvent(bool manualReset) {
    HANDLE e = CreateEventW(NULL, manualReset ? TRUE : FALSE, FALSE, NULL);
    return e == NULL ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e));
}

void CloseProcessHandle(uint32_t handle) {
    if (handle != 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)));
}

// The header is 24 bytes (a 16-byte set GUID, then id and flags), so an 8-byte instance makes a
// request of 32. The values are not checked, which lets a test send malformed requests on purpose.
std::vector<uint8_t> PrivatePropertyRequest(uint32_t id, uint32_t flags, const std::vector<uint8_t>& instance) {
    KSPROPERTY p;
    p.Set = KSPROPSETID_UsbAudioPrivate;
    p.Id = id;
    p.Flags = flags;
    std::vector<uint8_t> out(sizeof(p) + instance.size());
    memcpy(out.data(), &p, sizeof(p));
    if (!instance.empty()) memcpy(out.data() + sizeof(p), instance.data(), instance.size());
    return out;
}

// Sends a copy, so the caller's request stays unchanged. The value buffer is input for a SET and
// is overwritten by a GET; its size is never adjusted, and the number of bytes returned is not
// reported.
bool SendPrivateRequest(uintptr_t handle, const std::vector<uint8_t>& request, std::vector<uint8_t>* value) {
    std::vector<uint8_t> in = request;
    const ULONG valueBytes = value != nullptr ? static_cast<ULONG>(value->size()) : 0;
    return SUCCEEDED(CKsIrpTarget::SyncIoctl(reinterpret_cast<HANDLE>(handle), IOCTL_KS_PROPERTY, in.data(),
                                             static_cast<ULONG>(in.size()),
                                             valueBytes != 0 ? value->data() : NULL, valueBytes, NULL));
}

}  // namespace tessivo_client
