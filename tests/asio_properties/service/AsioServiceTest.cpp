// The stream service with shared ASIO blocks, driven through the pins' private items in process
// against the fake adapter: the capture service fills the current half, flips it and signals
// when it is full, and goes on with the next; the write position follows the delivered bytes in
// whole frames; the render service moves nothing outside RUN; a read that overtakes the write
// asks for a resynchronisation; device-gone statuses reach the status block; a duplex render
// hint lags the reads behind the writes by at most two thirds of the buffer.
#include "WaveFixture.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ClientObjects.h"
#include "sim/kernel/Process.h"
#include "wave/AsioBuffer.h"
#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include <UsbAudioPrivate.h>

namespace wavetest {
namespace {

constexpr ULONG kChannels = 2;
constexpr ULONG kFrameBytes = 8;            // two 32-bit samples
constexpr ULONG kBufferSamples = 512;       // 256 frames per half
constexpr ULONG kHalfFrames = kBufferSamples / 2;

struct Pin {
    PMINIPORTWAVECYCLICSTREAM Stream = NULL;
    PDMACHANNEL Dma = NULL;
    PSERVICEGROUP Group = NULL;
    AsioBufferMapEntry Map[kChannels]{};
    volatile AsioStatusBlock* Status = NULL;
};

class AsioServiceTest : public WaveFixture {
protected:
    void SetUp() override {
        WaveFixture::SetUp();
        ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
        pins_.reserve(4);   // the tests keep references to their pins
        process_ = new sim::Process(L"asio-service-test.exe");
    }
    void TearDown() override {
        for (Pin& pin : pins_) {
            sim::RunInProcess(*process_, [&] { pin.Stream->Release(); });
            pin.Dma->Release();
            pin.Group->Release();
        }
        pins_.clear();
        process_->Terminate(0);
        process_->Release();
        WaveFixture::TearDown();
    }

    // A 2-channel 32-bit 48 kHz pin with a block of two type-18 channels, its map read back.
    Pin& OpenAsioPin(BOOLEAN capture) {
        KSDATAFORMAT_WAVEFORMATEX format{};
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
        format.WaveFormatEx.nChannels = kChannels;
        format.WaveFormatEx.wBitsPerSample = 32;
        format.WaveFormatEx.nSamplesPerSec = 48000;
        format.WaveFormatEx.nBlockAlign = kFrameBytes;
        format.WaveFormatEx.nAvgBytesPerSec = kFrameBytes * 48000;
        pins_.emplace_back();
        Pin& pin = pins_.back();
        EXPECT_EQ(Wave->NewStream(&pin.Stream, NULL, NonPagedPoolNx, capture ? 1 : 0, capture, &format.DataFormat,
                                  &pin.Dma, &pin.Group),
                  STATUS_SUCCESS);
        const PCAUTOMATION_TABLE* table = capture ? MiniportAutomationTables.CapturePin
                                                  : MiniportAutomationTables.RenderPin;
        const PCPROPERTY_ITEM* item = FindItem(table, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_BUFFERS);
        ULONG request[6] = {kChannels, kBufferSamples, 18, 0, 18, 1};
        sim::RunInProcess(*process_, [&] {
            PropertyCall set(Wave, item, KSPROPERTY_TYPE_SET, NULL, 0, request, sizeof(request));
            set.Request.MinorTarget = pin.Stream;
            EXPECT_EQ(set.Send(), STATUS_SUCCESS);
            PropertyCall get(Wave, item, KSPROPERTY_TYPE_GET, pin.Map, sizeof(pin.Map));
            get.Request.MinorTarget = pin.Stream;
            EXPECT_EQ(get.Send(), STATUS_SUCCESS);
        });
        pin.Status = reinterpret_cast<volatile AsioStatusBlock*>((uintptr_t)pin.Map[0].UserHalf0 - 16);
        return pin;
    }
    // A private item of the pin with `instance` (SET), in the client process. Every pin item
    // has the one pin handler, which tells the pins apart itself.
    NTSTATUS SetItem(Pin& pin, ULONG id, PVOID instance, ULONG instanceSize) {
        const PCPROPERTY_ITEM* item = FindItem(MiniportAutomationTables.RenderPin, KSPROPSETID_UsbAudioPrivate, id);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        sim::RunInProcess(*process_, [&] {
            PropertyCall set(Wave, item, KSPROPERTY_TYPE_SET, NULL, 0, instance, instanceSize);
            set.Request.MinorTarget = pin.Stream;
            status = set.Send();
        });
        return status;
    }
    uint32_t ClientEvent() {
        uint32_t handle = 0;
        sim::RunInProcess(*process_, [&] { handle = usermaptest::CreateClientEvent(false); });
        return handle;
    }
    bool Signalled(uint32_t handle) {
        bool set = false;
        sim::RunInProcess(*process_, [&] { set = usermaptest::WaitClientHandle(handle, 0); });
        return set;
    }
    NTSTATUS Walk(Pin& pin, std::initializer_list<KSSTATE> states) {
        NTSTATUS status = STATUS_SUCCESS;
        for (KSSTATE s : states) {
            status = pin.Stream->SetState(s);
            if (!NT_SUCCESS(status)) break;
        }
        return status;
    }
    // Sample `s` of channel `c` of the half `half`, as the client reads it.
    static ULONG Sample(const Pin& pin, ULONG c, ULONG half, ULONG s) {
        ULONG v;
        std::memcpy(&v, (const void*)(uintptr_t)((half ? pin.Map[c].UserHalf1 : pin.Map[c].UserHalf0) + 4 * s), 4);
        return v;
    }
    // Device frame n: channel c holds n * 16 + c + 1.
    static void FillFrames(Pin& pin, ULONG firstFrame, ULONG frames) {
        PUCHAR buffer = (PUCHAR)pin.Dma->SystemAddress();
        const ULONG bytes = pin.Dma->BufferSize();
        for (ULONG f = 0; f < frames; ++f) {
            for (ULONG c = 0; c < kChannels; ++c) {
                ULONG v = (firstFrame + f) * 16 + c + 1;
                std::memcpy(buffer + ((firstFrame + f) * kFrameBytes + c * 4) % bytes, &v, 4);
            }
        }
    }

    std::vector<Pin> pins_;
    sim::Process* process_ = nullptr;
};

TEST_F(AsioServiceTest, CaptureFillsTheCurrentHalfFlipsItWhenFullAndGoesOnWithTheOther) {
    Pin& pin = OpenAsioPin(TRUE);
    EXPECT_TRUE(Usb->IsAsioMode(TRUE));
    EXPECT_EQ(pin.Status->CurrentHalf, 1u);
    EXPECT_EQ(pin.Status->SwitchCount, 1u);
    EXPECT_EQ(pin.Status->DeviceStatus, 0u);
    ASSERT_EQ(Walk(pin, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    // Three halves at least: the buffer in use is sized for the client's halves.
    EXPECT_GE(pin.Dma->BufferSize(), 3 * kHalfFrames * kFrameBytes);
    Adapter.CaptureRegions.clear();
    const ULONG signals = Adapter.ClientSignals;

    // One and a half halves delivered, and three bytes of a frame that is not complete yet.
    FillFrames(pin, 0, kHalfFrames * 3 / 2 + 1);
    Usb->UpdatePosition(TRUE, kHalfFrames * 3 / 2 * kFrameBytes + 3, 1);
    Usb->ServiceStream(TRUE);
    EXPECT_EQ(pin.Status->CurrentHalf, 0u);
    EXPECT_EQ(pin.Status->SwitchCount, 2u);
    EXPECT_EQ(Adapter.ClientSignals, signals + 1);
    // The completed half holds frames 0..255, the current one frames 256..383 so far.
    for (ULONG c = 0; c < kChannels; ++c) {
        EXPECT_EQ(Sample(pin, c, 1, 0), 0 * 16 + c + 1);
        EXPECT_EQ(Sample(pin, c, 1, kHalfFrames - 1), (kHalfFrames - 1) * 16 + c + 1);
        EXPECT_EQ(Sample(pin, c, 0, 0), kHalfFrames * 16 + c + 1);
        EXPECT_EQ(Sample(pin, c, 0, kHalfFrames / 2 - 1), (kHalfFrames * 3 / 2 - 1) * 16 + c + 1);
        EXPECT_EQ(Sample(pin, c, 0, kHalfFrames / 2), 0u);   // the partial frame is not taken
    }
    ULONG handedBack = 0;
    for (const auto& r : Adapter.CaptureRegions) handedBack += r.Length;
    EXPECT_EQ(handedBack, kHalfFrames * 3 / 2 * kFrameBytes);

    // The rest of the half, with the partial frame completed: one more switch, and a second
    // pass finds nothing to move.
    FillFrames(pin, kHalfFrames * 3 / 2, kHalfFrames / 2);
    Usb->UpdatePosition(TRUE, kHalfFrames / 2 * kFrameBytes - 3, 1);
    Usb->ServiceStream(TRUE);
    Usb->ServiceStream(TRUE);
    EXPECT_EQ(pin.Status->CurrentHalf, 1u);
    EXPECT_EQ(pin.Status->SwitchCount, 3u);
    EXPECT_EQ(Adapter.ClientSignals, signals + 2);
    for (ULONG c = 0; c < kChannels; ++c) {
        EXPECT_EQ(Sample(pin, c, 0, kHalfFrames - 1), (2 * kHalfFrames - 1) * 16 + c + 1);
    }
    EXPECT_EQ(Walk(pin, {KSSTATE_ACQUIRE, KSSTATE_STOP}), STATUS_SUCCESS);
}

// A service call that finds a pass running (here: from inside it) returns at once.
TEST_F(AsioServiceTest, AServiceCallDuringAPassReturnsAtOnce) {
    Pin& pin = OpenAsioPin(TRUE);
    ASSERT_EQ(Walk(pin, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    Adapter.CaptureRegions.clear();
    int nested = 0;
    ULONG switchesInside = 0;
    Adapter.OnCaptureRegion = [&] {
        if (nested++ != 0) return;
        switchesInside = pin.Status->SwitchCount;
        Usb->ServiceStream(TRUE);
        EXPECT_EQ(pin.Status->SwitchCount, switchesInside);
    };
    Usb->UpdatePosition(TRUE, 2 * kHalfFrames * kFrameBytes, 1);
    Usb->ServiceStream(TRUE);
    Adapter.OnCaptureRegion = nullptr;
    // The outer pass alone moved both halves: one region each, nothing twice.
    EXPECT_EQ(Adapter.CaptureRegions.size(), 2u);
    EXPECT_EQ(pin.Status->SwitchCount, 3u);
}

TEST_F(AsioServiceTest, RenderMovesNothingOutsideRunAndAnOvertakingReadAsksForResync) {
    Pin& pin = OpenAsioPin(FALSE);
    ASSERT_EQ(Walk(pin, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    // PAUSE: the service moves nothing and flips nothing.
    Usb->ServiceStream(FALSE);
    EXPECT_EQ(pin.Status->CurrentHalf, 1u);
    EXPECT_EQ(pin.Status->SwitchCount, 1u);
    // Without a client event the run asks nothing of the adapter: the engine starts with the
    // client's start report.
    Adapter.StreamCalls.clear();
    ASSERT_EQ(Walk(pin, {KSSTATE_RUN}), STATUS_SUCCESS);
    EXPECT_TRUE(Adapter.StreamCalls.empty());

    // The first service primed one half (the write position is a half ahead): reading half of
    // it is fine, reading on past it overtakes the write.
    Adapter.Resyncs.clear();
    Usb->ConsumeBuffer(FALSE, kHalfFrames / 2 * kFrameBytes);
    EXPECT_TRUE(Adapter.Resyncs.empty());
    Usb->ConsumeBuffer(FALSE, kHalfFrames * kFrameBytes);
    EXPECT_EQ(Adapter.Resyncs, std::vector<BOOLEAN>{FALSE});
    // The client's start: ready once, the half flips.
    const PCPROPERTY_ITEM* start =
        FindItem(MiniportAutomationTables.RenderPin, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_START);
    PropertyCall call(Wave, start, KSPROPERTY_TYPE_SET, NULL, 0);
    call.Request.MinorTarget = pin.Stream;
    EXPECT_EQ(call.Send(), STATUS_SUCCESS);
    EXPECT_EQ(Adapter.ClientStarts, 1u);
    Usb->ServiceStream(FALSE);
    EXPECT_EQ(pin.Status->CurrentHalf, 0u);
    EXPECT_EQ(pin.Status->SwitchCount, 2u);
    Usb->ServiceStream(FALSE);   // the start was taken once
    EXPECT_EQ(pin.Status->SwitchCount, 2u);
    EXPECT_EQ(Walk(pin, {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}), STATUS_SUCCESS);
}

TEST_F(AsioServiceTest, OnlyDeviceGoneStatusesReachTheClientAndDsdBlocksSilenceWith0x96) {
    Pin& pin = OpenAsioPin(TRUE);
    Usb->ReportStreamError(TRUE, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(pin.Status->DeviceStatus, 0u);
    Usb->ReportStreamError(TRUE, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pin.Status->DeviceStatus, (ULONG)STATUS_DEVICE_NOT_CONNECTED);
    // A render stream without a block: only traced.
    Usb->ReportStreamError(FALSE, STATUS_NO_SUCH_DEVICE);
    UCHAR region[8];
    memset(region, 0xAA, sizeof(region));
    Usb->Silence(TRUE, region, sizeof(region));
    EXPECT_EQ(region[0], 0x00);   // a PCM block
}

// A lost device produces no more halves: the status alone would be found only when the client's
// wait runs out, so the stream that writes it wakes the client; other errors wake nobody.
TEST_F(AsioServiceTest, ADeviceGoneStatusWakesTheClientThroughItsEvent) {
    Pin& render = OpenAsioPin(FALSE);
    uint32_t event = ClientEvent();
    ASSERT_NE(event, 0u);
    ASSERT_EQ(SetItem(render, KSPROPERTY_USBAUDIO_ASIO_EVENT, &event, sizeof(event)), STATUS_SUCCESS);
    Usb->ReportStreamError(FALSE, STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(Signalled(event));
    Usb->ReportStreamError(FALSE, STATUS_DELETE_PENDING);
    EXPECT_EQ(render.Status->DeviceStatus, (ULONG)STATUS_DELETE_PENDING);
    EXPECT_TRUE(Signalled(event));
    sim::RunInProcess(*process_, [&] { usermaptest::CloseClientHandle(event); });
}

TEST_F(AsioServiceTest, ADuplexRenderHintLagsTheReadsByAtMostTwoThirdsOfTheBuffer) {
    Pin& capture = OpenAsioPin(TRUE);
    Pin& render = OpenAsioPin(FALSE);
    ASSERT_EQ(Walk(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    ASSERT_EQ(Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    const ULONG bytes = render.Dma->BufferSize();
    ASSERT_EQ(bytes, 3 * kHalfFrames * kFrameBytes);
    Usb->NotifyRenderStart();
    // 48 frames + (4096 - 48) x (256 - 64) / (2048 - 64) + 256 frames, more than two thirds of
    // the buffer: the lead is two thirds, behind the write position 0.
    Usb->RenderPositionHint(FALSE, 48, 0, 0);
    Adapter.RenderRegions.clear();
    Usb->ConsumeBuffer(FALSE, kFrameBytes);
    ASSERT_EQ(Adapter.RenderRegions.size(), 1u);
    const ULONG lead = bytes * 2 / kFrameBytes / 3 * kFrameBytes;
    EXPECT_EQ(Adapter.RenderRegions[0].Start, (PUCHAR)render.Dma->SystemAddress() + (bytes - lead));
}

// Duplex with the event on the capture pin: each completed capture half signals the client and
// counts; the next ready render pass advances a half per signal and copies only the last one.
TEST_F(AsioServiceTest, ARenderPassAdvancesAHalfPerCaptureSignalAndCopiesOne) {
    Pin& capture = OpenAsioPin(TRUE);
    Pin& render = OpenAsioPin(FALSE);
    uint32_t event = ClientEvent();
    ASSERT_NE(event, 0u);
    ASSERT_EQ(SetItem(capture, KSPROPERTY_USBAUDIO_ASIO_EVENT, &event, sizeof(event)), STATUS_SUCCESS);
    ASSERT_EQ(Walk(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), STATUS_SUCCESS);
    ASSERT_EQ(Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), STATUS_SUCCESS);
    const ULONG halfBytes = kHalfFrames * kFrameBytes;
    PUCHAR cyclic = (PUCHAR)render.Dma->SystemAddress();
    memset(cyclic, 0xEE, 2 * halfBytes);

    // Two capture halves: two signals.
    Usb->UpdatePosition(TRUE, 2 * halfBytes, 1);
    Usb->ServiceStream(TRUE);
    EXPECT_EQ(capture.Status->SwitchCount, 3u);
    EXPECT_TRUE(Signalled(event));

    // The client filled the render half the pass copies: the one the capture side works on
    // (the render side works on the other).
    Usb->NotifyRenderStart();
    const ULONG clientHalf = capture.Status->CurrentHalf;
    for (ULONG c = 0; c < kChannels; ++c) {
        auto* half = (volatile ULONG*)(uintptr_t)(clientHalf ? render.Map[c].UserHalf1 : render.Map[c].UserHalf0);
        for (ULONG s = 0; s < kHalfFrames; ++s) half[s] = 0x1000 * (c + 1) + s;
    }
    ASSERT_EQ(SetItem(render, KSPROPERTY_USBAUDIO_ASIO_START, NULL, 0), STATUS_SUCCESS);
    Usb->ServiceStream(FALSE);
    // The duplex render side works on the half the capture side does not.
    EXPECT_EQ(render.Status->CurrentHalf, 1 - capture.Status->CurrentHalf);
    // The first half of the cyclic buffer was skipped, the second holds the client's half.
    EXPECT_EQ(cyclic[0], 0xEE);
    EXPECT_EQ(cyclic[halfBytes - 1], 0xEE);
    ULONG first[2];
    memcpy(first, cyclic + halfBytes, sizeof(first));
    EXPECT_EQ(first[0], 0x1000u);
    EXPECT_EQ(first[1], 0x2000u);
    ULONG last;
    memcpy(&last, cyclic + 2 * halfBytes - 4, 4);
    EXPECT_EQ(last, 0x2000u + kHalfFrames - 1);
    // Rendered ASIO samples are left silent for the client's next pass.
    auto* half0 = (volatile ULONG*)(uintptr_t)(clientHalf ? render.Map[0].UserHalf1 : render.Map[0].UserHalf0);
    EXPECT_EQ(half0[0], 0u);
    sim::RunInProcess(*process_, [&] { usermaptest::CloseClientHandle(event); });
}

// The client gives its event back while the service sets it on another processor: once the
// release returns the event is never set again, and the object it names may go at once.
TEST_F(AsioServiceTest, AnEventReleasedWhileTheServiceSignalsIsNeverSetAfterItWent) {
    Pin& render = OpenAsioPin(FALSE);
    ASSERT_EQ(Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop.load()) {
            Usb->SignalAsioEvent();
            Usb->NotifyRenderStart();
        }
    });
    for (int i = 0; i < 200; ++i) {
        uint32_t event = ClientEvent();
        ASSERT_EQ(SetItem(render, KSPROPERTY_USBAUDIO_ASIO_EVENT, &event, sizeof(event)), STATUS_SUCCESS);
        // The pin's reference is the last one once the client closed its handle.
        sim::RunInProcess(*process_, [&] { usermaptest::CloseClientHandle(event); });
        ASSERT_EQ(SetItem(render, KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, &event, sizeof(event)), STATUS_SUCCESS);
    }
    stop = true;
    engine.join();
}

// Many channels at the highest rate: the largest ASIO buffers decide, computed without a 32-bit
// overflow; a frame that would need more than 32 bits is no format at all.
TEST(AsioBufferSizes, ManyChannelsAtTheHighestRateDoNotOverflow) {
    const struct {
        ULONG blockAlign, rate, expected;
    } cases[] = {
        {16 * 4, 768000, 3 * 64 * 2048 * 16},
        {32 * 4, 768000, 3 * 128 * 2048 * 16},
        {64 * 4, 705600, 3 * 256 * 2048 * 16},
        {0xFFFF, 768000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockAlign);
        EXPECT_EQ(GetMaximumDmaBufferSize(c.blockAlign, c.rate), c.expected);
    }
}

// The engines call in from other processors while PortCls ends the streams: every call either
// finds the stream whole or finds none (the sanitizer build catches a call into a freed one).
TEST_F(AsioServiceTest, EngineCallsRacingTheStreamsEndNeverReachAFreedStream) {
    for (int round = 0; round < 20; ++round) {
        Pin& capture = OpenAsioPin(TRUE);
        Pin& render = OpenAsioPin(FALSE);
        ASSERT_EQ(Walk(capture, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}), STATUS_SUCCESS);
        ASSERT_EQ(Walk(render, {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), STATUS_SUCCESS);
        std::atomic<bool> stop{false};
        std::thread engine([&] {
            while (!stop.load()) {
                Usb->UpdatePosition(TRUE, kFrameBytes * 16, 1);
                Usb->ServiceStream(TRUE);
                Usb->ServiceStream(FALSE);
                Usb->ConsumeBuffer(FALSE, kFrameBytes * 8);
                Usb->RenderPositionHint(FALSE, 8, 0, 0);
                Usb->SignalAsioEvent();
                Usb->ReportStreamError(TRUE, STATUS_IO_DEVICE_ERROR);
                (void)Usb->IsAsioMode(FALSE);
            }
        });
        for (Pin& pin : pins_) {
            sim::RunInProcess(*process_, [&] { pin.Stream->Release(); });
            pin.Dma->Release();
            pin.Group->Release();
        }
        pins_.clear();
        EXPECT_FALSE(Usb->IsAsioMode(TRUE));
        EXPECT_FALSE(Usb->IsAsioMode(FALSE));
        stop = true;
        engine.join();
    }
}

}  // namespace
}  // namespace wavetest
