// A low-latency client of the kernel driver, as the ASIO driver is one: it runs in a simulated
// user process, opens the "Wave" filter and its render and capture pins with a format, and
// speaks the private property set directly. Per pin it sends the buffer request, reads back the
// map of the shared block (32-bit addresses of the halves inside the calling process's view),
// hands one auto-reset event to the capture pin (duplex) or the render pin, sets the render
// lead and runs the pins. At every event it reads which half the kernel works on, lets the
// caller fill the other render half and read the other capture half, clears the switch counter
// and reports each filled output half to the render pin.
//
// Kept free of platform headers (like FilterClient) so that tests which include kernel headers
// can drive it too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessivo_client {

// ASIO sample types the client asks for (the published ASIO numbering).
inline constexpr uint32_t kAsioInt16LSB = 16;
inline constexpr uint32_t kAsioInt24LSB = 17;
inline constexpr uint32_t kAsioInt32LSB = 18;
inline constexpr uint32_t kAsioDSDInt8MSB1 = 33;

// Bytes per sample of an ASIO sample type the client streams with (0 for the others).
uint32_t AsioClientSampleBytes(uint32_t sampleType);

// The render lead the ASIO driver asks for, in ms: 1 for halves below 128 frames of the rate's
// family (or a rate without one), else 1 more for every halving that brings (frames / 64) to 3
// or below; frames counted at the family's base rate.
uint32_t AsioStartLeadMs(uint32_t halfSamples, uint32_t rate);

// The known signal the client plays, as 32-bit samples: the top 12 bits count frames from 1
// (wrapping), the next 4 hold the channel and the low 16 bits the frame number again, so that
// in any container from 2 to 4 bytes every frame differs from its neighbours and channels
// differ from each other; a lost, repeated or swapped frame or channel shows.
uint32_t AsioSignalSample(uint64_t frame, uint32_t channel);

struct AsioKernelSetup {
    bool Render = true;
    bool Capture = false;
    uint32_t Rate = 0;                // the pins' sample rate in Hz
    uint32_t RenderChannels = 0;      // 0: every channel the render pin offers
    uint32_t CaptureChannels = 0;     // 0: every channel the capture pin offers
    // The device container of the pin format in bits; 0 tries 32, 24 and 16 in that order.
    uint32_t ContainerBits = 0;
    uint32_t SampleType = kAsioInt32LSB;   // every channel's ASIO sample type
    uint32_t BufferSamples = 0;       // per channel, both halves together (twice the ASIO size)
    // The render lead sent with the output-delay request; 0: the lead the ASIO driver sends
    // for the half size and rate (AsioStartLeadMs).
    uint32_t OutputDelayMs = 0;
    // Only the pins, in STOP with the format: no private request is sent (for tests that send
    // their own).
    bool PinsOnly = false;
};

// One map entry as the kernel returned it.
struct AsioMapEntry {
    uint32_t DeviceChannelIndex = 0;
    uint32_t SampleType = 0;
    uint32_t HalfSamples = 0;
    uint32_t UserHalf0 = 0;           // addresses inside the calling process
    uint32_t UserHalf1 = 0;
};

// A pin the client streams through, as opened.
struct AsioPinSetup {
    bool Open = false;
    uint32_t Rate = 0;
    uint32_t Channels = 0;            // of the pin format
    uint32_t ContainerBytes = 0;      // of the pin format
    std::vector<AsioMapEntry> Map;    // one entry per channel, channel i at device channel i
    uint32_t StatusAddress = 0;       // the block's status words: UserHalf0 of entry 0 minus 16
};

// The status words of a shared block, as the client reads them.
struct AsioStatus {
    uint32_t CurrentHalf = 0;
    uint32_t SwitchCount = 0;
    uint32_t DeviceStatus = 0;
};

// One wake-up of the client.
struct AsioSwitch {
    uint64_t Index = 0;               // 0 for the first switch after Run
    uint32_t Half = 0;                // the half the client works on: the one the kernel does not
    AsioStatus Status;                // the event pin's block as read, before SwitchCount is cleared
};

struct AsioKernelCounters {
    uint64_t Switches = 0;            // events handled
    uint64_t MissedSwitches = 0;      // wake-ups after the first that found SwitchCount above 1
    uint64_t RepeatedHalves = 0;      // wake-ups that handed the same half twice in a row
    uint64_t Timeouts = 0;
    uint64_t StartsSent = 0;          // filled output halves reported
    uint64_t StartErrors = 0;
    uint32_t DeviceStatus = 0;        // the last non-zero DeviceStatus seen
    bool GoneOnEvent = false;         // the event was set when the DeviceStatus was found
};

class AsioKernelClient {
public:
    // filterPath: the "Wave" interface name as the I/O manager gives it ("\??\..." or "\\?\...").
    explicit AsioKernelClient(const std::wstring& filterPath);
    ~AsioKernelClient();              // Close()
    AsioKernelClient(const AsioKernelClient&) = delete;
    AsioKernelClient& operator=(const AsioKernelClient&) = delete;

    // Opens the filter and the pins (STOP), sends the buffer requests, reads the maps, creates
    // the event, hands it over and sets the render lead, in the ASIO driver's order. 0 or a
    // Win32 error (ERROR_GEN_FAILURE when a request failed); FailedStep() says which step.
    uint32_t Open(const AsioKernelSetup& setup);
    const std::string& FailedStep() const { return failedStep_; }

    // PAUSE (render first), then RUN (render first). 0 or ERROR_GEN_FAILURE.
    uint32_t Run();

    enum class Wake { Switch, Timeout, DeviceGone };
    // Caller's work at a switch: fill the render halves (RenderHalf(c, s.Half)), read the
    // capture halves (CaptureHalf(c, s.Half)).
    using Handler = std::function<void(const AsioSwitch& s)>;
    // Waits up to timeoutMs (machine time) for the event. On the event: reads the status block
    // of the event pin, runs the handler, clears SwitchCount and, with a render pin, reports
    // the filled output half. DeviceGone when a block shows a non-zero DeviceStatus after the
    // wait (the handler is not run then).
    Wake WaitSwitch(uint32_t timeoutMs, const Handler& handler);

    // The pins to STOP (render first). 0 or ERROR_GEN_FAILURE.
    uint32_t Stop();
    // Releases the event (when held), closes the pins, the event and the filter. Idempotent.
    void Close();

    const AsioPinSetup& Render() const { return render_; }
    const AsioPinSetup& Capture() const { return capture_; }
    uint32_t HalfSamples() const;     // samples per channel per half
    uint32_t HalfBytes() const;       // bytes per channel per half
    // A half of a channel inside this process's view of the block; nullptr when out of range.
    uint8_t* RenderHalf(uint32_t channel, uint32_t half) const;
    uint8_t* CaptureHalf(uint32_t channel, uint32_t half) const;
    AsioStatus RenderStatus() const;
    AsioStatus CaptureStatus() const;
    AsioKernelCounters Counters() const { return counters_; }

    // For requests of a test's own (raw HANDLE values; 0 when not open).
    uintptr_t FilterHandle() const;
    uintptr_t RenderPinHandle() const;
    uintptr_t CapturePinHandle() const;
    uint32_t EventHandle() const { return static_cast<uint32_t>(event_); }

private:
    struct Pins;
    bool OpenPin(bool capture, const AsioKernelSetup& setup);
    bool SetPinState(uint32_t state);

    std::wstring path_;
    std::unique_ptr<Pins> pins_;
    AsioPinSetup render_;
    AsioPinSetup capture_;
    uint32_t sampleType_ = 0;
    uintptr_t event_ = 0;             // HANDLE of the switch event
    bool eventOnCapture_ = false;
    bool eventHeld_ = false;          // the kernel holds the event
    bool running_ = false;
    uint64_t switchIndex_ = 0;
    uint32_t lastHalf_ = 2;
    std::string failedStep_;
    AsioKernelCounters counters_;
};

// An unnamed event of the calling process (CreateEventW), for requests of a test's own; 0 when
// it could not be made. CloseProcessHandle closes it.
uint32_t CreateProcessEvent(bool manualReset);
void CloseProcessHandle(uint32_t handle);

// A raw request of the private property set: the KSPROPERTY header with `id` and `flags`
// (KSPROPERTY_TYPE_GET 1, SET 2, BASICSUPPORT 0x200, or anything else), then the instance bytes.
std::vector<uint8_t> PrivatePropertyRequest(uint32_t id, uint32_t flags, const std::vector<uint8_t>& instance);
// Sends `request` on a filter or pin handle opened for overlapped I/O, with a value buffer of
// `value->size()` bytes (0: none). True when the driver succeeded.
bool SendPrivateRequest(uintptr_t handle, const std::vector<uint8_t>& request, std::vector<uint8_t>* value);

}  // namespace tessivo_client
