// The USB audio class layer on the simulated host controller with one simulated audio device
// whose streaming parts (device clock, OUT FIFO, feedback endpoint, IN source) are attached,
// and small stand-ins for the adapter's engines: a render loop that keeps transfers in flight
// and resubmits from their completions, a feedback loop that keeps feedback transfers in flight
// and hands accepted values to render sizing, and a capture loop that counts received frames.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UsbAudioTestFixture.h"
#include "sim/kernel/Clock.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/usb/UsbHostController.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"
#include "sim/usb/audio/StreamAttach.h"
#include "usb/UsbAudio.h"

namespace xfertest {

using sim::usb::UsbSpeed;
using sim::usb::audio::AudioDeviceModel;
using sim::usb::audio::StreamingOptions;
using sim::usb::audio::StreamingParts;

inline const ULONG kBouncePoolTag = POOL_TAG("BPMT");

inline constexpr ULONG Fixed(double samples) { return static_cast<ULONG>(samples * 65536.0); }

// The byte at position `index` of the test's render stream.
inline uint8_t StreamByte(uint64_t index) { return static_cast<uint8_t>(index * 7 + (index >> 8)); }

// One render transfer's completion, as the callback saw it.
struct RenderCompletion {
    NTSTATUS Status;
    ULONG Bytes;
    ULONG Frames;
    ULONG Submitted;   // the length the loop asked for
};

// Stands in for the render engine: keeps `inFlight` transfers of `ms` milliseconds queued,
// sizes each with BytesForFrames at the value it latches (or, with implicit feedback, from the
// captured frames handed to it), fills it with the next bytes of one continuous stream and
// resubmits from the completion at DISPATCH_LEVEL.
class RenderLoop {
public:
    enum class Sizing { BytesForFrames, CapturedFrames };

    RenderLoop(CUSBAudioCL& audio, ULONG ms, ULONG inFlight, Sizing sizing = Sizing::BytesForFrames,
               bool useMdl = true)
        : audio_(audio), ms_(ms), sizing_(sizing), useMdl_(useMdl) {
        for (ULONG i = 0; i < inFlight; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->Owner = this;
            slot->Buffer.resize(kSlotBytes);
            slot->Mdl = IoAllocateMdl(slot->Buffer.data(), kSlotBytes, FALSE, FALSE, NULL);
            MmBuildMdlForNonPagedPool(slot->Mdl);
            slots_.push_back(std::move(slot));
        }
    }
    ~RenderLoop() {
        Stop();
        for (auto& slot : slots_) IoFreeMdl(slot->Mdl);
    }

    // Implicit feedback: the first transfers before any frame was captured carry this many.
    void SetPrimeFrames(ULONG frames, ULONG transfers) {
        primeFrames_ = frames;
        primeTransfers_ = transfers;
    }

    // No more than `transfers` submissions from now on.
    void SetTransferLimit(uint64_t transfers) {
        std::lock_guard<std::mutex> guard(lock_);
        limit_ = transfers;
    }

    void Start() {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
        for (auto& slot : slots_) SubmitLocked(*slot);
    }
    void Stop() {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
    }

    // Implicit feedback: frames the capture side received in `ms` milliseconds.
    void AddCapturedFrames(ULONG frames, ULONG ms) {
        std::lock_guard<std::mutex> guard(lock_);
        pendingFrames_ += frames;
        pendingMs_ += ms;
        for (auto& slot : slots_) {
            if (!slot->Busy && pendingFrames_ != 0) SubmitLocked(*slot);
        }
    }

    std::vector<RenderCompletion> Completions() const {
        std::lock_guard<std::mutex> guard(lock_);
        return completions_;
    }
    uint64_t BytesSent() const {
        std::lock_guard<std::mutex> guard(lock_);
        return streamPosition_;
    }
    NTSTATUS LastSubmitStatus() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lastStatus_;
    }
    int InFlight() const {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (auto& slot : slots_) n += slot->Busy ? 1 : 0;
        return n;
    }
    // What a stream of `bytes` bytes from the start holds.
    static std::vector<uint8_t> ExpectedStream(uint64_t bytes) {
        std::vector<uint8_t> v(bytes);
        for (uint64_t i = 0; i < bytes; ++i) v[i] = StreamByte(i);
        return v;
    }

private:
    static constexpr ULONG kSlotBytes = 64 * 1024;

    struct Slot {
        RenderLoop* Owner = nullptr;
        std::vector<uint8_t> Buffer;
        PMDL Mdl = nullptr;
        ULONG Length = 0;
        bool Busy = false;
    };

    static VOID Completion(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames) {
        Slot* slot = static_cast<Slot*>(context);
        RenderLoop* self = slot->Owner;
        std::lock_guard<std::mutex> guard(self->lock_);
        self->completions_.push_back({status, bytes, frames, slot->Length});
        slot->Busy = false;
        if (self->running_) self->SubmitLocked(*slot);
    }

    void SubmitLocked(Slot& slot) {
        if (submitted_ >= limit_) return;
        ULONG length = 0;
        ULONG ms = ms_;
        if (sizing_ == Sizing::BytesForFrames) {
            audio_.LatchFeedbackValue();
            length = audio_.BytesForFrames(ms_, audio_.GetFeedbackValue());
        } else {
            const ULONG frameBytes = audio_.RenderStream->BytesPerFrame;
            if (primeTransfers_ != 0) {
                --primeTransfers_;
                length = primeFrames_ * frameBytes;
            } else {
                if (pendingFrames_ == 0) return;   // parked until the capture side counts frames
                length = pendingFrames_ * frameBytes;
                ms = pendingMs_;
                pendingFrames_ = 0;
                pendingMs_ = 0;
            }
        }
        if (length > kSlotBytes) length = kSlotBytes;
        for (ULONG i = 0; i < length; ++i) slot.Buffer[i] = StreamByte(streamPosition_ + i);
        slot.Length = length;
        slot.Busy = true;
        const NTSTATUS status = useMdl_ ? audio_.SubmitRender(NULL, slot.Mdl, length, ms, Completion, &slot)
                                        : audio_.SubmitRender(slot.Buffer.data(), NULL, length, ms, Completion, &slot);
        lastStatus_ = status;
        if (!NT_SUCCESS(status)) {
            slot.Busy = false;
            return;
        }
        streamPosition_ += length;
        ++submitted_;
    }

    CUSBAudioCL& audio_;
    const ULONG ms_;
    const Sizing sizing_;
    const bool useMdl_;
    mutable std::mutex lock_;   // the engine lock: submissions and their state
    std::vector<std::unique_ptr<Slot>> slots_;
    bool running_ = false;
    uint64_t streamPosition_ = 0;
    ULONG pendingFrames_ = 0;
    ULONG pendingMs_ = 0;
    ULONG primeFrames_ = 0;
    ULONG primeTransfers_ = 0;
    NTSTATUS lastStatus_ = STATUS_SUCCESS;
    uint64_t submitted_ = 0;
    uint64_t limit_ = UINT64_MAX;
    std::vector<RenderCompletion> completions_;
};

// What the feedback and capture stand-ins share: one buffer per transfer they keep in flight,
// each pointing back at its loop, and the running flag that decides about resubmission from a
// completion, both under the loop's lock.
class BufferLoop {
public:
    virtual ~BufferLoop() = default;

    void Start() {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = true;
        for (auto& slot : slots_) SubmitLocked(*slot);
    }
    void Stop() {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
    }

protected:
    struct Slot {
        BufferLoop* Owner = nullptr;
        std::vector<uint8_t> Buffer;
    };

    BufferLoop(ULONG inFlight, size_t bytes) {
        for (ULONG i = 0; i < inFlight; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->Owner = this;
            slot->Buffer.resize(bytes);
            slots_.push_back(std::move(slot));
        }
    }

    // Called with the lock held.
    virtual void SubmitLocked(Slot& slot) = 0;

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Slot>> slots_;
    bool running_ = false;
};

// Stands in for feedback pacing: keeps `inFlight` feedback transfers queued; a value below one
// sample or more than one sample from nominal (0 included) is replaced by the nominal value.
class FeedbackLoop : public BufferLoop {
public:
    FeedbackLoop(CUSBAudioCL& audio, ULONG inFlight)
        : BufferLoop(inFlight, audio.GetFeedbackTransferSize()), audio_(audio) {}

    std::vector<ULONG> Values() const {
        std::lock_guard<std::mutex> guard(lock_);
        return values_;
    }
    uint64_t Substituted() const {
        std::lock_guard<std::mutex> guard(lock_);
        return substituted_;
    }

private:
    static VOID Completion(NTSTATUS status, ULONG value, PVOID context, ULONG frames) {
        Slot* slot = static_cast<Slot*>(context);
        FeedbackLoop* self = static_cast<FeedbackLoop*>(slot->Owner);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->values_.push_back(value);
        const ULONG nominal = self->audio_.GetSamplesPerFrameFixed(FALSE);
        const bool plausible = value >= 0x10000 && value + 0x10000 >= nominal && value <= nominal + 0x10000;
        if (!plausible) ++self->substituted_;
        self->audio_.SetFeedbackValue(plausible ? value : nominal);
        if (self->running_) self->SubmitLocked(*slot);
    }

    void SubmitLocked(Slot& slot) override {
        audio_.RecvFeedback(slot.Buffer.data(), (ULONG)slot.Buffer.size(), Completion, &slot);
    }

    CUSBAudioCL& audio_;
    std::vector<ULONG> values_;
    uint64_t substituted_ = 0;
};

// Stands in for the capture engine: keeps capture transfers of one millisecond queued and hands
// the frames each one brought to a sink (the render loop with implicit feedback).
class CaptureLoop : public BufferLoop {
public:
    CaptureLoop(CUSBAudioCL& audio, ULONG inFlight, ULONG bytes) : BufferLoop(inFlight, bytes), audio_(audio) {}

    void OnFrames(std::function<void(ULONG frames, ULONG ms)> sink) { sink_ = std::move(sink); }
    uint64_t Frames() const {
        std::lock_guard<std::mutex> guard(lock_);
        return frames_;
    }
    uint64_t Failures() const {
        std::lock_guard<std::mutex> guard(lock_);
        return failures_;
    }

private:
    static VOID Completion(NTSTATUS status, ULONG bytes, PVOID context, ULONG ms) {
        Slot* slot = static_cast<Slot*>(context);
        CaptureLoop* self = static_cast<CaptureLoop*>(slot->Owner);
        ULONG frames = 0;
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            if (!NT_SUCCESS(status)) ++self->failures_;
            const ULONG frameBytes = self->audio_.CaptureStream->BytesPerFrame;
            frames = frameBytes == 0 ? 0 : bytes / frameBytes;
            self->frames_ += frames;
            if (self->running_) self->SubmitLocked(*slot);
        }
        if (self->sink_ && frames != 0) self->sink_(frames, ms);
    }

    void SubmitLocked(Slot& slot) override {
        audio_.SubmitCapture(slot.Buffer.data(), (ULONG)slot.Buffer.size(), 1, Completion, &slot, 0);
    }

    CUSBAudioCL& audio_;
    std::function<void(ULONG, ULONG)> sink_;
    uint64_t frames_ = 0;
    uint64_t failures_ = 0;
};

// The shared fixture with the model's streaming parts attached before it is plugged in, and the
// engine stand-ins, which go only once nothing of theirs is in flight. Bounce buffers are
// accounted for like the "USBA" blocks.
class TransfersFixture : public usbaudiotest::UsbAudioTestFixture {
protected:
    void SetUp() override {
        UsbAudioTestFixture::SetUp();
        bounce_ = sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag);
    }

    void TearDown() override {
        UsbAudioTestFixture::TearDown();
        EXPECT_EQ(sim::PoolAccounting::Instance().OutstandingCount(kBouncePoolTag), bounce_);
    }

    // A built-in device, optionally at another bus speed, with its streaming parts.
    void AttachBuiltIn(const std::string& name, const StreamingOptions& options = {},
                       std::optional<UsbSpeed> speed = std::nullopt) {
        streaming_ = options;
        UsbAudioTestFixture::AttachBuiltIn(name, speed);
    }

    void Attach(std::shared_ptr<AudioDeviceModel> model, const StreamingOptions& options = {}) {
        streaming_ = options;
        UsbAudioTestFixture::Attach(std::move(model));
    }

    void PrepareModel(AudioDeviceModel& model) override {
        Parts = sim::usb::audio::AttachStreaming(model, streaming_);
        streaming_ = {};
    }

    // The explicit-feedback / pattern form of format selection; PCM.
    NTSTATUS SelectFormat(BOOLEAN capture, ULONG rate, ULONG channels, ULONG bits, ULONG ms = 1) {
        ULONG channelsOut = 0, bitsOut = 0, maxBytes = 0;
        return Audio->SelectStreamingFormat(capture, 1, channels, bits, rate, ms, &channelsOut, &bitsOut, &maxBytes);
    }

    // Moves machine time on by `ms` milliseconds, one at a time, letting every completion due
    // by then be delivered (and every resubmission made from it reach the bus).
    void RunFor(uint64_t ms) {
        for (uint64_t i = 0; i < ms; ++i) {
            sim::MachineClock::Instance().Advance(10000);
            ASSERT_TRUE(Hc->WaitForIdle());
        }
    }
    uint64_t NowMicroframe() const { return Hc->CurrentMicroframe(); }

    LONG Requests() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Audio->RequestLock, &handle);
        const LONG count = Audio->RequestCount;
        KeReleaseInStackQueuedSpinLock(&handle);
        return count;
    }
    // Lets everything in flight finish (no loop may resubmit any more).
    void Drain() {
        for (int i = 0; i < 200 && Audio && Requests() != 0; ++i) RunFor(1);
        if (Audio) {
            EXPECT_EQ(Requests(), 0);
        }
    }

    void StopLoops() {
        if (Render) Render->Stop();
        if (Pacing) Pacing->Stop();
        if (Capture) Capture->Stop();
    }

    void Destroy() override {
        StopLoops();
        if (Audio && Hc) Drain();
        Render.reset();
        Pacing.reset();
        Capture.reset();
        Audio.reset();
        Hc.reset();
        Parts = {};
        UsbAudioTestFixture::Destroy();
    }

    StreamingParts Parts;
    std::unique_ptr<RenderLoop> Render;
    std::unique_ptr<FeedbackLoop> Pacing;
    std::unique_ptr<CaptureLoop> Capture;

private:
    StreamingOptions streaming_;
    uint64_t bounce_ = 0;
};

}  // namespace xfertest
