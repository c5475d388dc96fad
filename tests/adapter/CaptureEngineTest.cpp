// The capture engine against the simulated device's IN source: the adapter's capture thread and
// completions run for real on the simulated bus, and a stand-in for the capture stream hands
// the regions of a small cyclic buffer to the adapter and reads behind the write position the
// way the port does. Every sample the device sends carries its frame number and channel, so
// what reaches the buffer can be checked byte by byte.
#include "AdapterFixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/usb/audio/StreamAttach.h"
#include "wave/IMiniportUsbAudio.h"

namespace adaptertest {
namespace {

using sim::usb::audio::StreamSource;

// The capture stream's side: a cyclic buffer whose free regions go to the adapter, and a reader
// that, at every service, copies out what was delivered and hands those regions back.
class FakeCaptureStream : public IMiniportUsbAudio {
public:
    FakeCaptureStream(CAdapterUsbAudio* adapter, size_t bytes)
        : adapter_(adapter), buffer_(std::make_unique<uint8_t[]>(bytes)), size_(bytes) {
        memset(buffer_.get(), 0xEE, bytes);
    }

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID* out) override {
        *out = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    VOID STDMETHODCALLTYPE ServiceStream(BOOLEAN capture) override {
        if (!capture) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (stalled_ || buffer_ == nullptr) return;
        while (read_ < written_) {
            const size_t offset = read_ % size_;
            const size_t n = std::min<uint64_t>(written_ - read_, size_ - offset);
            out_.insert(out_.end(), buffer_.get() + offset, buffer_.get() + offset + n);
            read_ += n;
            adapter_->QueueCaptureBuffer(buffer_.get() + offset, ULONG(n));
        }
    }
    VOID STDMETHODCALLTYPE ClearBuffer(BOOLEAN) override {}
    BOOLEAN STDMETHODCALLTYPE IsAsioMode(BOOLEAN) override { return FALSE; }
    VOID STDMETHODCALLTYPE SignalAsioEvent(VOID) override {}
    VOID STDMETHODCALLTYPE NotifyRenderStart(VOID) override {}
    VOID STDMETHODCALLTYPE Silence(BOOLEAN, PVOID, ULONG) override {}
    NTSTATUS STDMETHODCALLTYPE SetOutputDelay(ULONG) override { return STATUS_SUCCESS; }
    VOID STDMETHODCALLTYPE UpdatePosition(BOOLEAN capture, ULONG bytes, ULONG) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!capture) return;
        if (buffer_ == nullptr) ++lateUpdates_;
        written_ += bytes;
        if (written_ - read_ > size_) overrunFaults_++;
    }
    VOID STDMETHODCALLTYPE AttachTimeSink(BOOLEAN) override {}
    VOID STDMETHODCALLTYPE ReportStreamError(BOOLEAN capture, NTSTATUS status) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (capture) errors_.push_back(status);
    }
    VOID STDMETHODCALLTYPE ConsumeBuffer(BOOLEAN, ULONG) override {}
    NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    VOID STDMETHODCALLTYPE RenderPositionHint(BOOLEAN, ULONG, ULONG, ULONG) override {}

    // The whole buffer is free at start.
    void HandOverBuffer() { adapter_->QueueCaptureBuffer(buffer_.get(), ULONG(size_)); }
    void Stall(bool on) {
        std::lock_guard<std::mutex> guard(lock_);
        stalled_ = on;
    }
    // The stream goes away: its buffer is freed (AddressSanitizer reports any later write).
    void FreeBuffer() {
        std::lock_guard<std::mutex> guard(lock_);
        buffer_.reset();
    }
    std::vector<uint8_t> Out() {
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }
    uint64_t Written() {
        std::lock_guard<std::mutex> guard(lock_);
        return written_;
    }
    uint64_t Read() {
        std::lock_guard<std::mutex> guard(lock_);
        return read_;
    }
    uint64_t LateUpdates() {
        std::lock_guard<std::mutex> guard(lock_);
        return lateUpdates_;
    }
    uint64_t OverrunFaults() {
        std::lock_guard<std::mutex> guard(lock_);
        return overrunFaults_;
    }
    std::vector<NTSTATUS> Errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }
    size_t Size() const { return size_; }

private:
    CAdapterUsbAudio* adapter_;
    std::mutex lock_;
    std::unique_ptr<uint8_t[]> buffer_;
    const size_t size_;
    uint64_t written_ = 0;   // the position: client bytes delivered
    uint64_t read_ = 0;
    bool stalled_ = false;
    uint64_t lateUpdates_ = 0;
    uint64_t overrunFaults_ = 0;
    std::vector<uint8_t> out_;
    std::vector<NTSTATUS> errors_;
};

// Passes the device's packets through, or answers with empty ones while `Empty` is set.
class EmptyWhenAsked : public sim::usb::InSource {
public:
    explicit EmptyWhenAsked(std::shared_ptr<sim::usb::InSource> inner) : inner_(std::move(inner)) {}
    sim::usb::InPacket Produce(const sim::usb::BusTime& time, uint8_t* buffer, uint32_t capacity) override {
        if (Empty) return {};
        return inner_->Produce(time, buffer, capacity);
    }
    std::atomic<bool> Empty{false};

private:
    std::shared_ptr<sim::usb::InSource> inner_;
};

struct Format {
    ULONG Channels;
    ULONG Bits;
};

class CaptureEngineTest : public AdapterFixture {
protected:
    void PrepareModel(sim::usb::audio::AudioDeviceModel& model) override {
        Parts = sim::usb::audio::AttachStreaming(model, streaming_);
    }

    // Plugs and starts the device, selects `device` on its capture interface, and starts the
    // capture thread with a stream of `client` format whose buffer holds `bufferFrames`.
    void Begin(const std::string& name, ULONG rate, Format device, Format client, ULONG bufferFrames,
               bool captureClient = true) {
        Plug(name);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ASSERT_NE(Parts.Capture, nullptr);
        Adapter->CaptureClientFormat = {WAVE_FORMAT_PCM, device.Channels, device.Bits, rate,
                                        device.Channels * device.Bits / 8};
        Adapter->CaptureStreamMs = CaptureMsPerTransfer;   // latched by a stream start
        ASSERT_EQ(Adapter->SelectFormat(TRUE), STATUS_SUCCESS);
        ASSERT_EQ(Adapter->CaptureDeviceFormat.Channels, device.Channels);
        ASSERT_EQ(Adapter->CaptureDeviceFormat.BitsPerSample, device.Bits);
        // The stream's format may differ from the alternate's: the engine converts.
        Adapter->CaptureClientFormat = {WAVE_FORMAT_PCM, client.Channels, client.Bits, rate,
                                        client.Channels * client.Bits / 8};
        Adapter->CaptureInUse = captureClient ? TRUE : FALSE;
        Stream = std::make_unique<FakeCaptureStream>(Adapter, size_t(bufferFrames) * client.Channels * client.Bits / 8);
        Adapter->SetMiniport(Stream.get());
        KeClearEvent(&Adapter->CaptureStopEvent);
        threadDone_ = false;
        thread_ = std::thread([this] {
            Adapter->CaptureThread();
            threadDone_ = true;
        });
        Stream->HandOverBuffer();
    }

    // What the stream's PAUSE -> RUN does, then wait until every slot is in flight.
    void Run(bool deliver = true) {
        Adapter->LastCaptureBytes = 0;
        Adapter->CaptureRestart = TRUE;
        if (deliver) Adapter->EnableCaptureDelivery();
        KeSetEvent(&Adapter->CaptureRunEvent, IO_NO_INCREMENT, FALSE);
        WaitInFlight();
    }

    void WaitInFlight() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Pending() != LONG(CaptureTransfersInFlight) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ASSERT_EQ(Pending(), LONG(CaptureTransfersInFlight));
    }

    LONG Pending() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Adapter->CapturePendingLock, &handle);
        const LONG pending = Adapter->CapturePending;
        KeReleaseInStackQueuedSpinLock(&handle);
        return pending;
    }

    void RunFor(uint64_t ms) {
        for (uint64_t i = 0; i < ms; ++i) {
            sim::MachineClock::Instance().Advance(10000);
            ASSERT_TRUE(Hc->WaitForIdle());
        }
    }

    // What a capture stop does; the thread ends once its transfers are back.
    void StopThread() {
        if (!thread_.joinable()) return;
        KeClearEvent(&Adapter->CaptureRunEvent);
        Adapter->DisableCaptureDelivery(TRUE);
        KeSetEvent(&Adapter->CaptureStopEvent, IO_NO_INCREMENT, FALSE);
        EXPECT_TRUE(sim::MachineClock::Instance().AdvanceUntil([this] { return threadDone_.load(); }, 10000,
                                                               20000000))
            << "the capture thread did not end";
        thread_.join();
    }

    // After a stop: nothing in flight, every slot back, no region left, alternate 0.
    void ExpectStopped() {
        EXPECT_EQ(Pending(), 0);
        EXPECT_NE(KeReadStateEvent(&Adapter->CaptureIdleEvent), 0);
        EXPECT_EQ(KeReadStateSemaphore(&Adapter->CaptureSlots), LONG(CaptureTransfersInFlight));
        KLOCK_QUEUE_HANDLE handle;
        LockRegionQueue(&Adapter->CaptureQueue, &handle);
        EXPECT_EQ(PeekRegionLocked(&Adapter->CaptureQueue), nullptr);
        UnlockRegionQueue(&handle);
        EXPECT_EQ(Adapter->Usb.GetCurrentAlternate(TRUE), 0u);
    }

    void Destroy() override {
        if (Adapter != NULL) {
            StopThread();
            Adapter->ClearMiniport(Stream.get());
        }
        AdapterFixture::Destroy();
        Stream.reset();
        Parts = {};
    }

    // The device's frames from `first` on, in the device format and converted to the client's.
    std::vector<uint8_t> Expected(uint64_t first, size_t frames) {
        const StreamFormat& d = Adapter->CaptureDeviceFormat;
        const ULONG subslot = d.BitsPerSample / 8;
        std::vector<uint8_t> device(frames * d.BytesPerFrame);
        const uint64_t modulus = StreamSource::FrameCounterModulus(subslot);
        for (size_t f = 0; f < frames; ++f) {
            for (ULONG ch = 0; ch < d.Channels; ++ch) {
                const uint32_t v = StreamSource::SampleValue((first + f) % modulus, ch, subslot);
                for (ULONG b = 0; b < subslot; ++b) device[(f * d.Channels + ch) * subslot + b] = uint8_t(v >> (8 * b));
            }
        }
        const SampleFormat from = ToSampleFormat(d);
        const SampleFormat to = ToSampleFormat(Adapter->CaptureClientFormat);
        std::vector<uint8_t> out(frames * SampleFrameBytes(to));
        ULONG converted = 0;
        EXPECT_EQ(ConvertSamples(out.data(), ULONG(out.size()), device.data(), ULONG(device.size()), to, from,
                                 &converted),
                  STATUS_SUCCESS);
        return out;
    }

    // Frame numbers of a 24-bit stereo identity capture (the counter sits below the channel).
    static std::vector<uint64_t> FrameNumbers(const std::vector<uint8_t>& out) {
        std::vector<uint64_t> frames;
        for (size_t i = 0; i + 6 <= out.size(); i += 6) {
            const uint32_t sample = out[i] | out[i + 1] << 8 | out[i + 2] << 16;
            frames.push_back(StreamSource::FrameOf(sample, 3));
        }
        return frames;
    }

    sim::usb::audio::StreamingOptions streaming_;
    sim::usb::audio::StreamingParts Parts;
    std::unique_ptr<FakeCaptureStream> Stream;

private:
    std::thread thread_;
    std::atomic<bool> threadDone_{false};
};

struct Conversion {
    const char* Name;
    Format Device;
    Format Client;
};

// The device's signal reaches the cyclic buffer in order and intact across many wraps of a
// buffer that is no multiple of a transfer, in the device's format and converted.
TEST_F(CaptureEngineTest, SignalArrivesByteExactAcrossWraps) {
    const Conversion cases[] = {
        {"24-bit stereo as is", {2, 24}, {2, 24}},
        {"24-bit to 16-bit", {2, 24}, {2, 16}},
        {"16-bit to 32-bit containers", {2, 16}, {2, 32}},
        {"16-bit stereo into four 24-bit channels", {2, 16}, {4, 24}},
        {"32-bit stereo to 8-bit mono", {2, 32}, {1, 8}},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(c.Name);
        Begin("uac2-dac", 48000, c.Device, c.Client, 441);
        ASSERT_FALSE(HasFatalFailure());
        Run();
        ASSERT_FALSE(HasFatalFailure());
        RunFor(50);
        // Steady state: buffers and contexts circulate, nothing is allocated per transfer.
        const uint64_t allocations = sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag);
        RunFor(250);
        EXPECT_EQ(sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag), allocations);
        StopThread();
        ExpectStopped();

        const std::vector<uint8_t> out = Stream->Out();
        const ULONG clientFrame = Adapter->CaptureClientFormat.BytesPerFrame;
        EXPECT_GT(out.size(), 48u * 250 * clientFrame) << "about 300 ms of frames";
        EXPECT_GT(out.size(), 30 * Stream->Size()) << "many wraps";
        EXPECT_EQ(out.size() % clientFrame, 0u);
        EXPECT_EQ(Parts.Capture->GetStats().LostFrames, 0u);
        const std::vector<uint8_t> want = Expected(Parts.Capture->GetStats().FirstFrame, out.size() / clientFrame);
        ASSERT_EQ(out.size(), want.size());
        size_t mismatch = 0;
        while (mismatch < out.size() && out[mismatch] == want[mismatch]) ++mismatch;
        EXPECT_EQ(mismatch, out.size()) << "first difference at byte " << mismatch;
        EXPECT_EQ(Stream->OverrunFaults(), 0u);
        Destroy();
    }
}

// A reader that stops reading lets the buffer fill: the position advances by exactly the
// buffer's free room, the frames beyond are dropped, and reading again picks up later frames.
TEST_F(CaptureEngineTest, OverrunDropsOnlyTheExcess) {
    Begin("uac2-dac", 48000, {2, 24}, {2, 24}, 441);
    ASSERT_FALSE(HasFatalFailure());
    Run();
    ASSERT_FALSE(HasFatalFailure());
    RunFor(40);
    Stream->Stall(true);
    const uint64_t readAtStall = Stream->Read();
    RunFor(60);
    EXPECT_EQ(Stream->Written() - readAtStall, Stream->Size()) << "only the free room was filled";
    Stream->Stall(false);
    RunFor(40);
    StopThread();
    ExpectStopped();
    EXPECT_EQ(Stream->OverrunFaults(), 0u);

    const std::vector<uint64_t> frames = FrameNumbers(Stream->Out());
    const size_t jumpAt = (readAtStall + Stream->Size()) / 6;
    ASSERT_GT(frames.size(), jumpAt + 48 * 20);
    for (size_t i = 1; i < frames.size(); ++i) {
        if (i == jumpAt) {
            EXPECT_GT(frames[i], frames[i - 1] + 48 * 50) << "the frames of the stall are missing";
        } else {
            ASSERT_EQ(frames[i], frames[i - 1] + 1) << "frame " << i;
        }
    }
}

// An empty completion is an error: the thread takes every transfer back, resets the pipe and
// starts a new schedule, with freshly allocated buffers; the signal then flows again.
TEST_F(CaptureEngineTest, EmptyCompletionIsAnErrorAndRecovers) {
    Begin("uac2-dac", 48000, {2, 24}, {2, 24}, 441);
    ASSERT_FALSE(HasFatalFailure());
    auto empty = std::make_shared<EmptyWhenAsked>(Model->Source(Parts.CaptureEndpoint));
    Model->SetInSource(Parts.CaptureEndpoint, empty);
    Run();
    ASSERT_FALSE(HasFatalFailure());
    RunFor(30);
    const uint64_t allocations = sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag);
    empty->Empty = true;
    RunFor(3);
    empty->Empty = false;
    RunFor(2);
    WaitInFlight();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(KeReadStateEvent(&Adapter->CaptureErrorEvent), 0) << "recovered";
    const uint64_t during = Stream->Written();
    RunFor(30);
    EXPECT_GT(Stream->Written() - during, 48u * 6 * 25) << "the signal flows again";
    // Counted only now: the thread counts a transfer as pending before it allocates its buffer,
    // so the last allocation may still be under way when the count is full.
    EXPECT_GE(sim::PoolAccounting::Instance().TotalAllocations(EnginePoolTag) - allocations,
              uint64_t(CaptureTransfersInFlight))
        << "the transfer loop started again";
    StopThread();
    ExpectStopped();
}

// A device that goes away mid-capture ends the thread at once, reports the status to the
// stream, and leaves nothing behind (the fixture checks the pool).
TEST_F(CaptureEngineTest, UnplugStopsPromptly) {
    Begin("uac2-dac", 48000, {2, 24}, {2, 24}, 441);
    ASSERT_FALSE(HasFatalFailure());
    Run();
    ASSERT_FALSE(HasFatalFailure());
    RunFor(20);
    Hc->SurpriseRemove();
    const uint64_t start = sim::MachineClock::Instance().Now();
    // No stop from outside: the completions stop the thread themselves.
    EXPECT_TRUE(sim::MachineClock::Instance().AdvanceUntil([this] { return Pending() == 0; }, 10000, 1000000));
    EXPECT_LE(sim::MachineClock::Instance().Now() - start, 200000u) << "within 20 ms";
    EXPECT_NE(KeReadStateEvent(&Adapter->CaptureStopEvent), 0);
    const std::vector<NTSTATUS> errors = Stream->Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors[0] == STATUS_DEVICE_NOT_CONNECTED || errors[0] == STATUS_NO_SUCH_DEVICE ||
                errors[0] == STATUS_DELETE_PENDING)
        << std::hex << errors[0];
    StopThread();
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(KeReadStateSemaphore(&Adapter->CaptureSlots), LONG(CaptureTransfersInFlight));
}

// A submission that cannot allocate gives everything back and the thread waits before the
// next try instead of spinning; once memory returns, the slots fill.
TEST_F(CaptureEngineTest, FailedAllocationsBackOff) {
    Begin("uac2-dac", 48000, {2, 24}, {2, 24}, 441);
    ASSERT_FALSE(HasFatalFailure());
    sim::PoolAccounting::Instance().FailAllAllocations(EnginePoolTag);
    const uint64_t failuresBefore = sim::PoolAccounting::Instance().InjectedFailures();
    Adapter->CaptureRestart = TRUE;
    Adapter->EnableCaptureDelivery();
    KeSetEvent(&Adapter->CaptureRunEvent, IO_NO_INCREMENT, FALSE);
    // Machine time stands still: a thread that backs off tries once and then sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(sim::PoolAccounting::Instance().InjectedFailures() - failuresBefore, 2u);
    EXPECT_EQ(Pending(), 0);
    RunFor(10);
    EXPECT_LE(sim::PoolAccounting::Instance().InjectedFailures() - failuresBefore, 24u) << "about one try per ms";
    sim::PoolAccounting::Instance().ClearFailures();
    // The thread may be asleep until a moment beyond the last step: keep the clock going.
    ASSERT_TRUE(sim::MachineClock::Instance().AdvanceUntil(
        [this] { return Pending() == LONG(CaptureTransfersInFlight); }, 10000, 10000000));
    RunFor(20);
    EXPECT_GT(Stream->Written(), 0u);
    StopThread();
    ExpectStopped();
}

// Implicit feedback: without a capture client, IN transfers run while the render side runs,
// nothing is delivered, and each transfer adds its deviation from the nominal to the count,
// which follows the device clock's error.
TEST_F(CaptureEngineTest, ImplicitFeedbackCountsTheDeviceClock) {
    struct Case {
        double Ppm;
        LONG Low;
        LONG High;
    };
    const Case cases[] = {{0, -1, 1}, {300, 26, 31}, {-300, -31, -26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ppm);
        streaming_.PpmError = c.Ppm;
        Begin("quirk-0499-1504", 48000, {2, 24}, {2, 24}, 441, false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Adapter->Usb.IsImplicitFeedback());
        ASSERT_EQ(Adapter->CaptureNominalBytes, 48u * 6);
        KeSetEvent(&Adapter->RenderRunEvent, IO_NO_INCREMENT, FALSE);
        Run(false);
        ASSERT_FALSE(HasFatalFailure());
        RunFor(2000);
        const LONG counted = Adapter->TakeImplicitFrames(-1000, 1000);
        EXPECT_GE(counted, c.Low);
        EXPECT_LE(counted, c.High);
        EXPECT_EQ(Stream->Written(), 0u) << "no client, nothing delivered";
        EXPECT_EQ(Stream->Out().size(), 0u);
        KeClearEvent(&Adapter->RenderRunEvent);
        StopThread();
        ExpectStopped();
        Destroy();
    }
}

TEST_F(CaptureEngineTest, RenderTakesImplicitFramesWithinItsWindow) {
    Plug("quirk-0499-1504");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Adapter->ImplicitFrames = 5;
    EXPECT_EQ(Adapter->TakeImplicitFrames(-1, 1), 1);
    EXPECT_EQ(Adapter->ImplicitFrames, 4);
    Adapter->ImplicitFrames = -3;
    EXPECT_EQ(Adapter->TakeImplicitFrames(-1, 1), -1);
    EXPECT_EQ(Adapter->ImplicitFrames, -2);
    Adapter->ImplicitFrames = 0;
    EXPECT_EQ(Adapter->TakeImplicitFrames(0, 2), 0);
    Adapter->ImplicitFrames = -4;
    EXPECT_EQ(Adapter->TakeImplicitFrames(0, 2), 0) << "a window above 0 takes nothing back";
    Adapter->ResetImplicitFrames();
    EXPECT_EQ(Adapter->ImplicitFrames, 0);
}

// Implicit feedback keeps the engine running for the render side after the capture client
// stopped: from then on nothing is written into the client's buffer, which may be gone, not
// even a region the stream hands back late.
TEST_F(CaptureEngineTest, NothingReachesTheBufferAfterCaptureStops) {
    Begin("quirk-0499-1504", 48000, {2, 24}, {2, 24}, 441);
    ASSERT_FALSE(HasFatalFailure());
    KeSetEvent(&Adapter->RenderRunEvent, IO_NO_INCREMENT, FALSE);
    Run();
    ASSERT_FALSE(HasFatalFailure());
    RunFor(50);
    EXPECT_GT(Stream->Written(), 0u);
    // The capture stop while render runs: the thread stays, the client's regions go.
    Adapter->CaptureInUse = FALSE;
    Adapter->DisableCaptureDelivery(TRUE);
    Stream->FreeBuffer();
    std::vector<uint8_t> late(600, 0xEE);
    Interface->QueueCaptureBuffer(late.data(), ULONG(late.size()));
    RunFor(100);
    EXPECT_EQ(Pending(), LONG(CaptureTransfersInFlight)) << "still running for the render side";
    EXPECT_EQ(Stream->LateUpdates(), 0u);
    EXPECT_EQ(late, std::vector<uint8_t>(600, 0xEE));
    KeClearEvent(&Adapter->RenderRunEvent);
    StopThread();
    ExpectStopped();
}

// ---------------------------------------------------------------------------------------------
// Region queues

TEST_F(CaptureEngineTest, RegionQueuesKeepOrderAndDropWhatCannotBeQueued) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    uint8_t buffer[64];
    Interface->QueueRenderBuffer(buffer, 10);
    Interface->QueueRenderBuffer(buffer + 10, 20);
    Interface->QueueRenderBuffer(buffer + 30, 0);   // nothing to queue
    KLOCK_QUEUE_HANDLE handle;
    LockRegionQueue(&Adapter->RenderQueue, &handle);
    EXPECT_EQ(QueuedBytesLocked(&Adapter->RenderQueue), 30u);
    QueueEntry* head = PeekRegionLocked(&Adapter->RenderQueue);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Current, buffer);
    EXPECT_EQ(ConsumeRegionLocked(&Adapter->RenderQueue, head, 4), nullptr);
    EXPECT_EQ(head->Current, buffer + 4);
    EXPECT_EQ(head->Remaining, 6u);
    QueueEntry* done = ConsumeRegionLocked(&Adapter->RenderQueue, head, 6);
    EXPECT_EQ(done, head) << "an emptied entry leaves the queue";
    head = PeekRegionLocked(&Adapter->RenderQueue);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Current, buffer + 10);
    UnlockRegionQueue(&handle);
    Adapter->FreeQueueEntry(done);

    // Capture regions are taken only while a capture client has a format.
    Interface->QueueCaptureBuffer(buffer, 16);
    LockRegionQueue(&Adapter->CaptureQueue, &handle);
    EXPECT_EQ(QueuedBytesLocked(&Adapter->CaptureQueue), 0u);
    UnlockRegionQueue(&handle);
    Adapter->CaptureInUse = TRUE;
    Interface->QueueCaptureBuffer(buffer, 16);
    sim::PoolAccounting::Instance().FailAllAllocations(EnginePoolTag);
    Interface->QueueCaptureBuffer(buffer + 16, 16);   // no entry: dropped
    sim::PoolAccounting::Instance().ClearFailures();
    LockRegionQueue(&Adapter->CaptureQueue, &handle);
    EXPECT_EQ(QueuedBytesLocked(&Adapter->CaptureQueue), 16u);
    UnlockRegionQueue(&handle);

    Adapter->FlushRenderQueue(TRUE);
    Adapter->FlushCaptureQueue();
    LockRegionQueue(&Adapter->RenderQueue, &handle);
    EXPECT_EQ(PeekRegionLocked(&Adapter->RenderQueue), nullptr);
    UnlockRegionQueue(&handle);
    LockRegionQueue(&Adapter->CaptureQueue, &handle);
    EXPECT_EQ(PeekRegionLocked(&Adapter->CaptureQueue), nullptr);
    UnlockRegionQueue(&handle);
    Adapter->CaptureInUse = FALSE;
}

TEST_F(CaptureEngineTest, ByteCountsBetweenClientAndDevice) {
    Plug("uac2-dac");
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Adapter->RenderClientFormat = {WAVE_FORMAT_PCM, 2, 16, 48000, 4};
    Adapter->RenderDeviceFormat = {WAVE_FORMAT_PCM, 2, 24, 48000, 6};
    EXPECT_EQ(Adapter->RenderClientToDeviceBytes(10), 12u) << "the half frame is dropped";
    EXPECT_EQ(Adapter->RenderDeviceToClientBytes(12), 8u);
    Adapter->CaptureClientFormat = {WAVE_FORMAT_PCM, 1, 8, 48000, 1};
    Adapter->CaptureDeviceFormat = {WAVE_FORMAT_PCM, 4, 32, 48000, 16};
    EXPECT_EQ(Adapter->CaptureDeviceToClientBytes(33), 2u);
    EXPECT_EQ(Adapter->CaptureClientToDeviceBytes(3), 48u);
    Adapter->CaptureDeviceFormat = {};
    EXPECT_EQ(Adapter->CaptureDeviceToClientBytes(33), 0u) << "no device format";
}

TEST(CaptureFormats, SameFormatComparesTheTagAndStoredFormatUsesTheContainer) {
    const StreamFormat pcm32 = {WAVE_FORMAT_PCM, 2, 32, 48000, 8};
    EXPECT_TRUE(IsSameClientFormat(pcm32, WAVE_FORMAT_PCM, 2, 32, 48000));
    EXPECT_FALSE(IsSameClientFormat(pcm32, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000));
    EXPECT_FALSE(IsSameClientFormat(pcm32, WAVE_FORMAT_PCM, 2, 32, 44100));
    EXPECT_FALSE(IsSameClientFormat(pcm32, WAVE_FORMAT_PCM, 2, 24, 48000));

    WAVEFORMATEXTENSIBLE stored = {};
    stored.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    stored.Format.nChannels = 2;
    stored.Format.wBitsPerSample = 32;
    stored.Samples.wValidBitsPerSample = 24;
    const StreamFormat f = StoredCaptureFormat(stored, WAVE_FORMAT_PCM, 44100);
    EXPECT_EQ(f.BitsPerSample, 32u) << "the container travels on the bus";
    EXPECT_EQ(f.BytesPerFrame, 8u);
    EXPECT_EQ(f.Channels, 2u);
    EXPECT_EQ(f.SampleRate, 44100u);
    EXPECT_EQ(f.FormatTag, WAVE_FORMAT_PCM);
}

}  // namespace
}  // namespace adaptertest
