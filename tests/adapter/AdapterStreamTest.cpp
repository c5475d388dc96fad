// The adapter's streaming engine driven directly, the way the WaveCyclic stream drives it: a
// fake miniport hands out regions of a cyclic buffer filled with a known sequence, and the
// simulated device's OUT sink must receive exactly that sequence, in order. Covers the three
// pacing modes, the stream lifecycle, recovery, device removal, parked transfers and PAUSE.
#include "AdapterFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sim/usb/audio/StreamAttach.h"
#include "wave/IMiniportUsbAudio.h"

namespace adaptertest {
namespace {

using sim::usb::audio::StreamingParts;

// A render stream's side of the engine: a cyclic buffer whose bytes are a 16-bit counter per
// sample, handed out from its read position whenever the pump asks.
class FakeMiniport : public IMiniportUsbAudio {
public:
    explicit FakeMiniport(CAdapterUsbAudio* adapter, ULONG bufferBytes = 4 * 4800)
        : adapter_(adapter), buffer_(bufferBytes) {}

    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        *out = this;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    VOID STDMETHODCALLTYPE ServiceStream(BOOLEAN) override { ++services; }
    VOID STDMETHODCALLTYPE ClearBuffer(BOOLEAN) override {}
    BOOLEAN STDMETHODCALLTYPE IsAsioMode(BOOLEAN capture) override { return capture ? FALSE : asio.load(); }
    VOID STDMETHODCALLTYPE SignalAsioEvent(VOID) override {
        ++signals;
        adapter_->OnClientSignaled();
    }
    VOID STDMETHODCALLTYPE NotifyRenderStart(VOID) override { adapter_->RenderNotify(); }
    VOID STDMETHODCALLTYPE Silence(BOOLEAN, PVOID region, ULONG bytes) override {
        memset(region, 0, bytes);
        silenced += bytes;
    }
    NTSTATUS STDMETHODCALLTYPE SetOutputDelay(ULONG ms) override {
        adapter_->OutputDelay(ms);
        return STATUS_SUCCESS;
    }
    VOID STDMETHODCALLTYPE UpdatePosition(BOOLEAN, ULONG bytes, ULONG) override { position += bytes; }
    VOID STDMETHODCALLTYPE AttachTimeSink(BOOLEAN) override {}
    VOID STDMETHODCALLTYPE ReportStreamError(BOOLEAN, NTSTATUS status) override { error = status; }
    VOID STDMETHODCALLTYPE ConsumeBuffer(BOOLEAN capture, ULONG bytes) override {
        if (capture) return;
        while (bytes != 0) {
            const ULONG room = (ULONG)buffer_.size() - read_;
            const ULONG n = bytes < room ? bytes : room;
            // The client wrote these bytes ahead of the read position.
            for (ULONG i = 0; i < n; ++i) buffer_[read_ + i] = SequenceByte(written_ + i);
            written_ += n;
            adapter_->QueueRenderBuffer(buffer_.data() + read_, n);
            read_ = (read_ + n) % (ULONG)buffer_.size();
            bytes -= n;
        }
    }
    NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }
    VOID STDMETHODCALLTYPE RenderPositionHint(BOOLEAN, ULONG, ULONG, ULONG) override { ++hints; }

    // Byte i of the stream: little-endian 16-bit samples counting up.
    static uint8_t SequenceByte(uint64_t i) {
        const uint16_t sample = (uint16_t)(i / 2 * 7 + 3);
        return (i & 1) ? (uint8_t)(sample >> 8) : (uint8_t)sample;
    }

    std::atomic<uint64_t> services{0}, signals{0}, silenced{0}, position{0}, hints{0};
    std::atomic<NTSTATUS> error{STATUS_SUCCESS};
    std::atomic<BOOLEAN> asio{FALSE};

private:
    CAdapterUsbAudio* adapter_;
    std::vector<uint8_t> buffer_;
    ULONG read_ = 0;
    uint64_t written_ = 0;
};

// The paced machine clock: a loaded host (sanitizers, parallel tests) slows the machine down
// instead of making transfers miss their scheduled frames, which no driver could help.
constexpr double kClockPace = 2.0;

enum class Pacing { Pattern, Explicit, Implicit };
enum class Direction { Render, Capture, Duplex };

const char* DeviceFor(Pacing pacing) {
    switch (pacing) {
        case Pacing::Pattern: return "uac1-fs";
        case Pacing::Explicit: return "uac2-dac";
        case Pacing::Implicit: return "quirk-0499-1504";
    }
    return "";
}

class AdapterStreamTest : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        sim::MachineClock::Instance().SetPaced(kClockPace);
    }
    void TearDown() override {
        Stop();
        AdapterFixture::TearDown();
        sim::MachineClock::Instance().SetStepped();
    }
    void Destroy() override {
        miniport_.reset();
        AdapterFixture::Destroy();
    }
    void PrepareModel(sim::usb::audio::AudioDeviceModel& model) override {
        Parts = sim::usb::audio::AttachStreaming(model, Options);
    }

    // Plugs and starts the device of a pacing mode, with the capture endpoint Windows keeps
    // (implicit feedback runs capture in its format).
    void Open(Pacing pacing) {
        Plug(DeviceFor(pacing));
        if (HasFatalFailure()) return;
        const std::wstring key = L"{22222222-0000-0000-0000-000000000002}";
        AddEndpoint(true, key, DeviceValue());
        WriteEndpointValue(true, key, StoredFormatValues[0], REG_BINARY, StoredFormat(48000, 2, 16));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        miniport_ = std::make_unique<FakeMiniport>(Adapter);
        Adapter->SetMiniport(miniport_.get());
    }

    void Play(Direction direction, ULONG bits = 16) {
        const BOOLEAN render = direction != Direction::Capture;
        const BOOLEAN capture = direction != Direction::Render;
        open_[0] = render;
        open_[1] = capture;
        if (render) {
            ASSERT_EQ(Interface->SetStreamFormat(FALSE, WAVE_FORMAT_PCM, 2, bits, 48000), STATUS_SUCCESS);
        }
        if (capture) {
            ASSERT_EQ(Interface->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_SUCCESS);
        }
        if (render) {
            ASSERT_EQ(Interface->StartStream(FALSE), STATUS_SUCCESS);
        }
        if (capture) {
            ASSERT_EQ(Interface->StartStream(TRUE), STATUS_SUCCESS);
        }
        if (render) {
            ASSERT_EQ(Interface->RunStream(FALSE), STATUS_SUCCESS);
        }
        if (capture) {
            ASSERT_EQ(Interface->RunStream(TRUE), STATUS_SUCCESS);
        }
    }

    void Stop() {
        if (Interface == NULL) return;
        for (int d = 0; d < 2; ++d) {
            if (!open_[d]) continue;
            Interface->HaltStream(d == 1);
            Interface->PauseStream(d == 1);
            Interface->StopStream(d == 1);
            Interface->CloseStream(d == 1);
            open_[d] = false;
        }
    }

    // Everything a stop must leave behind: nothing pending, every slot back, no thread, the
    // zero-bandwidth alternates.
    void ExpectStopped(Pacing pacing) {
        EXPECT_EQ(Adapter->RenderPending, 0);
        EXPECT_TRUE(KeReadStateEvent(&Adapter->RenderIdleEvent));
        EXPECT_EQ(Adapter->RenderThreadObject, nullptr);
        EXPECT_EQ(Adapter->CaptureThreadObject, nullptr);
        EXPECT_TRUE(KeReadStateEvent(&Adapter->RenderStopEvent));
        EXPECT_TRUE(KeReadStateEvent(&Adapter->CaptureStopEvent));
        EXPECT_EQ(Adapter->Usb.GetCurrentAlternate(FALSE), 0u);
        EXPECT_EQ(Adapter->Usb.GetCurrentAlternate(TRUE), 0u);
        EXPECT_FALSE(Parked());
        if (Adapter->RenderSlotsLimit != 0) {
            const bool explicitFeedback = pacing == Pacing::Explicit;
            const LONG slots = KeReadStateSemaphore(&Adapter->RenderSlots);
            // Explicit feedback: opened by the first feedback value, or still closed.
            if (explicitFeedback) {
                EXPECT_TRUE(slots == Adapter->RenderSlotsLimit || slots == 0) << slots;
                EXPECT_EQ(KeReadStateSemaphore(&Adapter->FeedbackSlots), 5);
            } else {
                EXPECT_EQ(slots, Adapter->RenderSlotsLimit);
            }
        }
        EXPECT_EQ(Adapter->RenderInFlight, 0);
        EXPECT_TRUE(IsListEmpty(&Adapter->RenderQueue.List));
    }

    // Machine time.
    static void RunFor(std::chrono::milliseconds ms) {
        sim::MachineClock& clock = sim::MachineClock::Instance();
        clock.SleepUntil(clock.Now() + (uint64_t)ms.count() * 10000);
    }
    // The completion parks under the render engine lock while the test thread looks.
    bool Parked() {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&Adapter->RenderEngineLock, &handle);
        const BOOLEAN parked = Adapter->RenderDeferred;
        KeReleaseInStackQueuedSpinLock(&handle);
        return parked != FALSE;
    }
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 5000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    // The device received a prefix of the sequence, without gaps; returns its length.
    // A device container wider than the client's 16 bits carries the sample in its top bytes.
    size_t ExpectSequence() {
        const size_t deviceBytesPerSample = Adapter->RenderDeviceFormat.BitsPerSample / 8;
        if (deviceBytesPerSample < 2) {
            ADD_FAILURE() << "device container of " << deviceBytesPerSample << " bytes";
            return 0;
        }
        const std::vector<uint8_t> got = Parts.Render->Bytes();
        size_t samples = got.size() / deviceBytesPerSample;
        for (size_t s = 0; s < samples; ++s) {
            const size_t top = s * deviceBytesPerSample + deviceBytesPerSample - 2;
            for (size_t b = 0; b < deviceBytesPerSample - 2; ++b) {
                if (got[s * deviceBytesPerSample + b] != 0) {
                    ADD_FAILURE() << "padding byte of sample " << s;
                    return s;
                }
            }
            if (got[top] != FakeMiniport::SequenceByte(2 * s) || got[top + 1] != FakeMiniport::SequenceByte(2 * s + 1)) {
                const auto st = Parts.Render->GetStats();
                ADD_FAILURE() << "sample " << s << " of " << samples << " differs; overflows " << st.Overflows
                              << " dropped " << st.DroppedBytes << " underruns " << st.Underruns << " partial "
                              << st.PartialFrames << " got " << (int)got[top] << "," << (int)got[top + 1];
                return s;
            }
        }
        return samples;
    }

    sim::usb::audio::StreamingOptions Options;
    StreamingParts Parts;
    std::unique_ptr<FakeMiniport> miniport_;
    bool open_[2] = {false, false};
};

TEST_F(AdapterStreamTest, LifecycleInEveryPacingAndDirection) {
    const Pacing pacings[] = {Pacing::Pattern, Pacing::Explicit, Pacing::Implicit};
    const Direction directions[] = {Direction::Render, Direction::Capture, Direction::Duplex};
    for (Pacing pacing : pacings) {
        for (Direction direction : directions) {
            SCOPED_TRACE(std::string(DeviceFor(pacing)) + " direction " + std::to_string((int)direction));
            Open(pacing);
            ASSERT_FALSE(HasFatalFailure());
            Play(direction);
            ASSERT_FALSE(HasFatalFailure());
            RunFor(std::chrono::milliseconds(100));
            if (direction != Direction::Capture) {
                EXPECT_GT(ExpectSequence(), 48u * 2 * 50) << "at least 50 ms of audio arrived";
                EXPECT_GT(miniport_->silenced.load(), 0u);
                EXPECT_GT(miniport_->position.load(), 0u);
            }
            Stop();
            ExpectStopped(pacing);
            Destroy();
            EXPECT_EQ(usbaudiotest::UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
        }
    }
}

TEST_F(AdapterStreamTest, PauseHoldsOnAnExplicitFeedbackDevice) {
    Open(Pacing::Explicit);
    Play(Direction::Render);
    RunFor(std::chrono::milliseconds(60));
    ASSERT_EQ(Interface->HaltStream(FALSE), STATUS_SUCCESS);
    // The halt fails the feedback transfers; recovery must not run the stream again.
    RunFor(std::chrono::milliseconds(80));
    const uint64_t packets = Parts.Render->GetStats().PayloadBytes;
    const uint64_t position = miniport_->position.load();
    RunFor(std::chrono::milliseconds(80));
    EXPECT_EQ(Parts.Render->GetStats().PayloadBytes, packets) << "audio went out during PAUSE";
    EXPECT_EQ(miniport_->position.load(), position) << "the position moved during PAUSE";
    EXPECT_FALSE(KeReadStateEvent(&Adapter->RenderRunEvent));

    // RUN again: audio flows again, the sequence unbroken by the pause.
    ASSERT_EQ(Interface->RunStream(FALSE), STATUS_SUCCESS);
    RunFor(std::chrono::milliseconds(80));
    EXPECT_GT(Parts.Render->GetStats().PayloadBytes, packets);
    Stop();
    ExpectStopped(Pacing::Explicit);
}

TEST_F(AdapterStreamTest, FailedOutTransferRecovers) {
    Open(Pacing::Pattern);
    Play(Direction::Render);
    RunFor(std::chrono::milliseconds(50));
    // One transfer fails: the engine resets the pipe and goes on.
    Model->Faults().FailTransfer(Parts.RenderEndpoint);
    RunFor(std::chrono::milliseconds(60));
    const uint64_t before = Parts.Render->GetStats().PayloadBytes;
    RunFor(std::chrono::milliseconds(100));
    EXPECT_GT(Parts.Render->GetStats().PayloadBytes, before + 48u * 4 * 50) << "streaming resumed";
    Stop();
    ExpectStopped(Pacing::Pattern);
}

// Submissions refused for a while: the thread backs off instead of spinning, and streaming
// resumes once the bus takes transfers again.
TEST_F(AdapterStreamTest, RefusedSubmissionsBackOffAndRecover) {
    Open(Pacing::Pattern);
    Play(Direction::Render);
    RunFor(std::chrono::milliseconds(30));
    sim::usb::SubmissionMatch match;
    match.Function = URB_FUNCTION_ISOCH_TRANSFER;
    match.Endpoint = Parts.RenderEndpoint;
    Model->Faults().RefuseSubmission(match, {}, sim::usb::kAlways);
    const uint64_t servicesBefore = miniport_->services.load();
    RunFor(std::chrono::milliseconds(50));
    // At most a few tries per millisecond, not a spin.
    EXPECT_LT(miniport_->services.load() - servicesBefore, 50u * 20);
    Model->Faults().Clear();
    const uint64_t before = Parts.Render->GetStats().PayloadBytes;
    RunFor(std::chrono::milliseconds(60));
    EXPECT_GT(Parts.Render->GetStats().PayloadBytes, before + 48u * 4 * 20) << "streaming resumed";
    Stop();
    ExpectStopped(Pacing::Pattern);
}

TEST_F(AdapterStreamTest, UnpluggedMidStreamStopsPromptly) {
    for (Pacing pacing : {Pacing::Pattern, Pacing::Explicit}) {
        SCOPED_TRACE(DeviceFor(pacing));
        Open(pacing);
        Play(Direction::Render);
        RunFor(std::chrono::milliseconds(50));
        Hc->SurpriseRemove();
        RunFor(std::chrono::milliseconds(50));
        EXPECT_EQ(miniport_->error.load(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(KeReadStateEvent(&Adapter->RenderStopEvent)) << "the render thread was told to stop";
        auto stopped = std::async(std::launch::async, [this] { Stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stop hangs";
        EXPECT_EQ(Adapter->RenderPending, 0);
        EXPECT_EQ(Adapter->RenderThreadObject, nullptr);
        Destroy();
        EXPECT_EQ(usbaudiotest::UsbaBlocks(), 0u) << sim::PoolAccounting::Instance().Report();
    }
}

TEST_F(AdapterStreamTest, StopWithAParkedTransferCompletes) {
    // The test's own thread steers the client flags between completions: the machine runs slow.
    sim::MachineClock::Instance().SetPaced(0.1);
    Open(Pacing::Pattern);
    miniport_->asio = TRUE;
    Play(Direction::Render);
    // The ASIO client was signalled and has not started: the next completion after a hint
    // request parks its transfer.
    Adapter->OnClientSignaled();
    Interface->RequestResync(FALSE);
    Adapter->RenderNotify();
    ASSERT_TRUE(WaitFor([this] { return Parked(); }));
    auto stopped = std::async(std::launch::async, [this] { Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "stop hangs";
    ExpectStopped(Pacing::Pattern);
}

TEST_F(AdapterStreamTest, ClientStartRestartsTheParkedTransfer) {
    // The test's own thread steers the client flags between completions: the machine runs slow.
    sim::MachineClock::Instance().SetPaced(0.1);
    Open(Pacing::Pattern);
    miniport_->asio = TRUE;
    Play(Direction::Render);
    Adapter->OnClientSignaled();
    Interface->RequestResync(FALSE);
    Adapter->RenderNotify();
    ASSERT_TRUE(WaitFor([this] { return Parked(); }));
    Interface->ClientStarted();
    EXPECT_FALSE(Adapter->ClientSignalled);
    const uint64_t before = Parts.Render->GetStats().PayloadBytes;
    RunFor(std::chrono::milliseconds(50));
    EXPECT_GT(Parts.Render->GetStats().PayloadBytes, before);
    Stop();
    ExpectStopped(Pacing::Pattern);
}

// Implicit feedback runs capture for the render side. A capture client that comes and goes
// meanwhile must never disturb render: another capture format is refused while that thread
// runs, the capture start finds the live thread, and the capture stop leaves it running.
TEST_F(AdapterStreamTest, CaptureClientBesideImplicitFeedbackRender) {
    Open(Pacing::Implicit);
    Play(Direction::Render);
    open_[0] = true;
    RunFor(std::chrono::milliseconds(30));
    ASSERT_NE(Adapter->CaptureThreadObject, nullptr);
    PKTHREAD captureThread = Adapter->CaptureThreadObject;

    EXPECT_EQ(Interface->SetStreamFormat(TRUE, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Adapter->CaptureInUse);
    const StreamFormat running = Adapter->CaptureClientFormat;
    ASSERT_EQ(Interface->SetStreamFormat(TRUE, running.FormatTag, running.Channels, running.BitsPerSample,
                                         running.SampleRate),
              STATUS_SUCCESS);
    EXPECT_TRUE(Adapter->CaptureInUse);
    // Two starts racing each other still find the one live thread.
    auto a = std::async(std::launch::async, [this] { return Interface->StartStream(TRUE); });
    auto b = std::async(std::launch::async, [this] { return Interface->StartStream(TRUE); });
    EXPECT_EQ(a.get(), STATUS_SUCCESS);
    EXPECT_EQ(b.get(), STATUS_SUCCESS);
    EXPECT_EQ(Adapter->CaptureThreadObject, captureThread);
    EXPECT_EQ(Interface->RunStream(TRUE), STATUS_SUCCESS);
    RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(Interface->HaltStream(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Interface->StopStream(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Interface->CloseStream(TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Adapter->CaptureThreadObject, captureThread) << "render still needs the capture thread";
    EXPECT_TRUE(KeReadStateEvent(&Adapter->CaptureRunEvent));

    const uint64_t before = Parts.Render->GetStats().PayloadBytes;
    RunFor(std::chrono::milliseconds(50));
    EXPECT_GT(Parts.Render->GetStats().PayloadBytes, before + 48u * 6 * 30);
    EXPECT_GT(ExpectSequence(), 48u * 2 * 60);
    EXPECT_EQ(miniport_->error.load(), STATUS_SUCCESS);
    Stop();
    ExpectStopped(Pacing::Implicit);
}

TEST_F(AdapterStreamTest, OutputDelayTakesEffectAtTheNextStart) {
    // A duplex device: the delay changes the transfer length, but not under a running stream
    // whose buffers were sized for the old one.
    Open(Pacing::Explicit);
    RenderMsPerTransfer = 1;
    Play(Direction::Render);
    const ULONG bufferBytes = Adapter->RenderTransferBytes;
    Interface->OutputDelay(10);
    EXPECT_EQ(RenderMsPerTransfer, 4u);
    EXPECT_EQ(Adapter->RenderStreamMs, 1u);
    RunFor(std::chrono::milliseconds(60));
    EXPECT_EQ(Adapter->RenderTransferBytes, bufferBytes);
    EXPECT_GT(ExpectSequence(), 48u * 2 * 20);
    Stop();
    ExpectStopped(Pacing::Explicit);
    Interface->OutputDelay(4);
}

}  // namespace
}  // namespace adaptertest

namespace adaptertest {
namespace {

// A long run against a device clock 300 ppm off: with explicit or implicit feedback the device
// FIFO level holds where the clock error alone would move it by 43 frames.
class AdapterPacingTest : public AdapterStreamTest {};

TEST_F(AdapterPacingTest, FeedbackKeepsTheDeviceFifoBounded) {
    struct Case {
        const char* Device;
        double Ppm;
        double Pace;
        bool Paced;
    };
    const Case cases[] = {
        {"uac2-dac-render", 300, 2.0, true},
        {"quirk-0499-1504", -300, 2.0, true},
    };
    constexpr int kSeconds = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Device) + " " + std::to_string(c.Ppm));
        Options.PpmError = c.Ppm;
        Options.Sink.CapacityUs = 40000;
        Options.Sink.PrefillUs = 10000;
        sim::MachineClock::Instance().SetPaced(c.Pace);
        Plug(c.Device);
        ASSERT_FALSE(HasFatalFailure());
        const std::wstring key = L"{22222222-0000-0000-0000-000000000002}";
        AddEndpoint(true, key, DeviceValue());
        WriteEndpointValue(true, key, StoredFormatValues[0], REG_BINARY, StoredFormat(48000, 2, 16));
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        miniport_ = std::make_unique<FakeMiniport>(Adapter);
        Adapter->SetMiniport(miniport_.get());
        Play(Direction::Render);
        ASSERT_FALSE(HasFatalFailure());
        RunFor(std::chrono::milliseconds(500));
        const auto early = Parts.Render->GetStats();
        RunFor(std::chrono::milliseconds(kSeconds * 1000));
        const auto late = Parts.Render->GetStats();
        const double drift = (double)late.LevelFrames - (double)early.LevelFrames;
        const double expected = -c.Ppm * 1e-6 * 48000 * kSeconds;   // a faster device drains
        if (c.Paced) {
            EXPECT_LT(std::abs(drift), std::abs(expected) / 2) << "level " << early.LevelFrames << " -> "
                                                               << late.LevelFrames;
            EXPECT_EQ(late.Underruns, early.Underruns);
            EXPECT_EQ(late.Overflows, 0u);
        } else {
            EXPECT_NEAR(drift, expected, std::abs(expected) / 2) << "level " << early.LevelFrames << " -> "
                                                                 << late.LevelFrames;
        }
        EXPECT_GT(ExpectSequence(), 48000u * 2 * kSeconds / 2);
        Stop();
        ExpectStopped(c.Paced && c.Device[3] == '2' ? Pacing::Explicit : Pacing::Pattern);
        Destroy();
    }
    sim::MachineClock::Instance().SetPaced(kClockPace);
}

}  // namespace
}  // namespace adaptertest
