// The simulated Windows audio engine: a shared-mode client of a WaveCyclic "Wave" filter, as the
// audio engine service uses one. It runs in the simulated process that calls Open (its pin
// handle and its pump thread belong to that process) and reaches the driver only through the
// user-mode platform: CreateFileW on the filter's interface path, DeviceIoControl and KsCreatePin.
//
// Render: every period (10 ms of machine time by default) the pump reads KSAUDIO_POSITION and
// writes with IOCTL_KS_WRITE_STREAM until `leadMs` of audio is queued ahead of the play position;
// bytes the port did not take are kept and offered again, so nothing the source produced is
// lost or reordered. Capture: every period the pump reads what the pin has captured with
// IOCTL_KS_READ_STREAM and hands it to the sink. The machine clock may run in real time,
// scaled or stepped: the pump waits on it with timed waits.
//
// The header is free of platform headers, so a tool or test of either mode can include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim::audio {

struct EngineFormat {
    uint16_t channels = 2;
    uint16_t bitsPerSample = 16;      // container bits
    uint16_t validBits = 0;           // 0: the container's
    uint32_t sampleRate = 48000;
    bool floatingPoint = false;
    uint32_t BlockAlign() const { return channels * (bitsPerSample / 8u); }
    bool operator==(const EngineFormat&) const = default;
};

struct EngineCounters {
    uint64_t bytesWritten = 0;        // render: bytes the port took
    uint64_t bytesRead = 0;           // capture: bytes delivered to the sink
    uint64_t playPosition = 0;        // the last KSAUDIO_POSITION PlayOffset
    uint64_t writePosition = 0;       // the last WriteOffset
    uint64_t periods = 0;             // pump passes
    uint64_t starvations = 0;         // render passes that found nothing queued while the source had more
    uint32_t errors = 0;              // failed requests while running
    uint32_t lastError = 0;           // the Win32 error of the last one
};

class AudioEngine {
public:
    // Render: fill up to `bytes` (whole frames) at `out`; return the bytes produced, 0 at the end.
    using RenderSource = std::function<size_t(uint8_t* out, size_t bytes)>;
    // Capture: `bytes` captured bytes.
    using CaptureSink = std::function<void(const uint8_t* data, size_t bytes)>;

    struct Options {
        uint32_t periodMs = 10;       // the pump's period
        uint32_t leadMs = 30;         // render: audio kept queued ahead of the play position
    };

    AudioEngine();
    explicit AudioEngine(Options options);
    ~AudioEngine();                   // Close()
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Opens the filter (interface path as the I/O manager gives it, "\??\..." or "\\?\..."),
    // finds its streaming pin for the direction, intersects `wanted` with the pin's data ranges
    // (falling back to the pin's own container size and channel count at the wanted rate) and
    // creates the pin with the resulting format (the pin stays in STOP). Returns 0 or a
    // Win32 error. *chosen receives the format the pin runs with.
    uint32_t Open(const std::wstring& filterPath, bool capture, const EngineFormat& wanted,
                  EngineFormat* chosen = nullptr);
    // STOP -> ACQUIRE -> PAUSE (render: the lead is written before RUN) -> RUN, then the pump.
    // The counters start from zero.
    uint32_t StartRender(RenderSource source);
    uint32_t StartCapture(CaptureSink sink);
    // RUN -> PAUSE with the pump held; Resume goes back to RUN.
    uint32_t Pause();
    uint32_t Resume();
    // In STOP or PAUSE: KSPROPERTY_CONNECTION_DATAFORMAT; what is queued is dropped.
    uint32_t ChangeFormat(const EngineFormat& format);
    // The pump ends and the pin goes to STOP (the pin stays open).
    uint32_t Stop();
    // Stop and close the pin and the filter.
    void Close();

    // Render: whether the source has ended and the device played everything written.
    bool Drained() const;
    // Polls until `done()` or `timeoutMs` of machine time passed (in stepped mode the machine
    // time moves only when someone advances it).
    bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) const;

    EngineCounters Counters() const;
    EngineFormat Format() const { return format_; }
    bool IsOpen() const { return pin_ != 0; }
    uint32_t QueryState(uint32_t* state) const;                        // KSSTATE as a number
    uint32_t QueryPosition(uint64_t* play, uint64_t* write) const;

private:
    uint32_t Intersect(uint32_t pinId, const EngineFormat& wanted, uint32_t maxChannels, uint32_t minBits,
                       uint32_t maxBits, EngineFormat* result);
    uint32_t SetState(uint32_t state);
    uint32_t StartPump();
    void StopPump();
    friend struct AudioEnginePump;
    void Pump();
    void RenderPass();
    void CapturePass();
    void NoteError(uint32_t error);
    uint32_t WritePending();

    Options options_;
    bool capture_ = false;
    EngineFormat format_;
    uintptr_t filter_ = 0;            // HANDLE
    uintptr_t pin_ = 0;               // HANDLE
    uintptr_t thread_ = 0;            // HANDLE
    uintptr_t stopEvent_ = 0;         // HANDLE
    std::atomic<bool> held_{false};   // paused: the pump does nothing
    std::atomic<bool> sourceDone_{false};
    RenderSource source_;
    CaptureSink sink_;
    std::vector<uint8_t> pending_;    // produced, not yet taken by the port
    size_t pendingOffset_ = 0;
    std::vector<uint8_t> scratch_;
    mutable std::mutex lock_;         // counters_, and the pump against Pause/ChangeFormat
    EngineCounters counters_;
};

}  // namespace sim::audio
