// The WaveCyclic stream against the fake adapter and port: creation through the miniport's
// NewStream, the format checks a pin creation goes through, failed creations leaving nothing,
// the state steps and what each asks of the adapter, format changes, the cyclic buffer and its
// sizes, positions over many wraps, the regions the engines get and the silence they write,
// the port's service after the subdevice is withdrawn, and the render pin's private items.
#include "WaveFixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adapter/AdapterRegistry.h"
#include "sim/kernel/Clock.h"
#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include <UsbAudioPrivate.h>

namespace wavetest {
namespace {

// Creates real stream objects through the miniport and plays the parts of the port and the USB
// engines around them. Control goes down through SetState, SetFormat and the DMA channel, and the
// fake adapter logs what reaches it in StreamCalls, Formats and the region lists. Data moves
// through the Usb face, where ConsumeBuffer, UpdatePosition and Silence stand for the engines'
// work. Tests clear the logs just before the step they judge, so the expected lists hold only that
// step's calls. Time is the simulated machine clock in 100 ns ticks, which moves when a test
// advances it.
constexpr uint64_t kTicksPerMs = 10000;

// A pin-creation format: the KS header and WAVEFORMATEXTENSIBLE (or a plain WAVEFORMATEX).
struct Format {
    // Storage is the larger extensible layout for both kinds. FormatSize alone tells the receiver
    // how much of it counts.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE Bytes{};

    // Fills in a consistent PCM format which tests then spoil one field at a time. For 2 channels
    // of 24 bits at 48000 Hz the block align is 2 x 3 = 6 and the byte rate 288000.
    Format(USHORT channels, USHORT bits, ULONG rate, bool extensible = false) {
        Bytes.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        Bytes.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        Bytes.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX& w = Bytes.WaveFormatExt.Format;
        w.nChannels = channels;
        w.wBitsPerSample = bits;
        w.nSamplesPerSec = rate;
        w.nBlockAlign = (USHORT)(channels * (bits / 8));
        w.nAvgBytesPerSec = w.nBlockAlign * rate;
        if (extensible) {
            w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
            // The extra bytes after WAVEFORMATEX: 2 for the valid bits, 4 for the channel mask and
            // 16 for the subtype, 22 together.
            w.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
            Bytes.WaveFormatExt.Samples.wValidBitsPerSample = bits;
            Bytes.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            Bytes.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
        } else {
            w.wFormatTag = WAVE_FORMAT_PCM;
            Bytes.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        }
    }
    WAVEFORMATEX& Wave() { return Bytes.WaveFormatExt.Format; }
    PKSDATAFORMAT Data() { return &Bytes.DataFormat; }
};

class StreamTest : public WaveFixture {
protected:
    void SetUp() override {
        WaveFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so tests can take an
        // initialised miniport for granted.
        ASSERT_EQ(InitMiniport(), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Streams go before the fixture is torn down, because their destruction still calls the
        // adapter.
        ReleaseStreams();
        WaveFixture::TearDown();
    }

    // Opens a stream and checks the out parameters for either outcome: all three set on success,
    // all three NULL on failure. Only successful streams are kept, so the index for StreamAt and
    // DmaAt is the order of successful creation. The format is a copy and its pointer lives only
    // for the call.
    NTSTATUS Create(BOOLEAN capture, Format format) {
        PMINIPORTWAVECYCLICSTREAM stream = NULL;
        PDMACHANNEL dma = NULL;
        PSERVICEGROUP group = NULL;
        NTSTATUS status = Wave->NewStream(&stream, NULL, NonPagedPoolNx, capture ? 1 : 0, capture, format.Data(),
                                          &dma, &group);
        if (NT_SUCCESS(status)) {
            EXPECT_NE(stream, nullptr);
            EXPECT_NE(dma, nullptr);
            EXPECT_NE(group, nullptr);
            Streams.push_back({stream, dma, group});
        } else {
            EXPECT_EQ(stream, nullptr);
            EXPECT_EQ(dma, nullptr);
            EXPECT_EQ(group, nullptr);
        }
        return status;
    }
    // Gives back the three references NewStream handed out per stream, in order of creation.
    // Clearing the list lets a test call this itself and have TearDown call it again without a
    // double release.
    void ReleaseStreams() {
        for (Held& h : Streams) {
            h.Group->Release();
            h.Dma->Release();
            h.Stream->Release();
        }
        Streams.clear();
    }
    PMINIPORTWAVECYCLICSTREAM StreamAt(size_t i = 0) { return Streams.at(i).Stream; }
    PDMACHANNEL DmaAt(size_t i = 0) { return Streams.at(i).Dma; }
    // Valid because the streams in the list come from this miniport's NewStream. It reaches
    // members the port's interface does not offer.
    CMiniportWaveCyclicStreamUsbAudio* Object(size_t i = 0) {
        return static_cast<CMiniportWaveCyclicStreamUsbAudio*>(StreamAt(i));
    }
    // Sets the states in turn and expects success from each. The assertion leaves only this
    // helper, not the calling test, so a failed step is reported while the test goes on.
    void Walk(std::initializer_list<KSSTATE> states, size_t i = 0) {
        for (KSSTATE s : states) ASSERT_EQ(StreamAt(i)->SetState(s), STATUS_SUCCESS) << s;
    }
    static void AdvanceMs(uint64_t ms) { sim::MachineClock::Instance().Advance(ms * kTicksPerMs); }

    struct Held {
        PMINIPORTWAVECYCLICSTREAM Stream;
        PDMACHANNEL Dma;
        PSERVICEGROUP Group;
    };
    std::vector<Held> Streams;
};

using Calls = std::vector<std::string>;

TEST_F(StreamTest, ARenderStreamLivesFromNewStreamToItsLastReleaseOnePerDirection) {
    // Set up before the stream exists, so the stream object and its buffer have to be gone again
    // by the time it is asked.
    sim::PoolLeakCheck leaks;
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    ASSERT_EQ(Adapter.Formats.size(), 1u);
    EXPECT_EQ(Adapter.Formats[0].Tag, WAVE_FORMAT_PCM);
    EXPECT_EQ(Adapter.Formats[0].Rate, 48000u);
    EXPECT_EQ(Adapter.OutputDelays, std::vector<ULONG>{4});   // a new render stream resets the delay
    // Three of the largest ASIO buffers outweigh 100 ms at 48 kHz.
    EXPECT_EQ(DmaAt()->AllocatedBufferSize(), 3u * 4 * 2048);
    EXPECT_EQ(DmaAt()->BufferSize(), DmaAt()->AllocatedBufferSize());
    EXPECT_EQ(DmaAt()->MaximumBufferSize(), DmaAt()->AllocatedBufferSize());
    EXPECT_EQ(DmaAt()->SystemAddress(), Object()->SystemAddress());
    EXPECT_EQ(DmaAt()->GetAdapterObject(), nullptr);

    // One stream per direction; the other direction is free.
    PMINIPORTWAVECYCLICSTREAM second = NULL;
    PDMACHANNEL dma = NULL;
    PSERVICEGROUP group = NULL;
    Format f(2, 16, 48000);
    // Called directly and not through Create, since the first stream must stay open while the
    // second is refused.
    EXPECT_EQ(Wave->NewStream(&second, NULL, NonPagedPoolNx, 0, FALSE, f.Data(), &dma, &group),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(Create(TRUE, Format(2, 24, 48000)), STATUS_SUCCESS);
    EXPECT_EQ(Adapter.OutputDelays.size(), 1u);   // capture leaves the delay alone

    Adapter.StreamCalls.clear();
    // Six steps give five adapter calls: going from STOP to ACQUIRE asks nothing of the adapter.
    // PAUSE starts the stream on the way up, and leaving PAUSE for ACQUIRE pauses it there.
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});
    EXPECT_EQ(Adapter.StreamCalls, (Calls{"StartStream render", "RunStream render", "HaltStream render",
                                          "PauseStream render", "StopStream render"}));

    Adapter.StreamCalls.clear();
    ReleaseStreams();
    // Both streams are in STOP by now, so only the closing is left, in the order ReleaseStreams
    // walks the list.
    EXPECT_EQ(Adapter.StreamCalls, (Calls{"CloseStream render", "CloseStream capture"}));
    EXPECT_TRUE(leaks.Clean()) << leaks.Report();
    // The miniport forgot both: each direction can be opened again.
    ASSERT_EQ(Create(FALSE, Format(2, 16, 44100)), STATUS_SUCCESS);
}

TEST_F(StreamTest, TheStreamAnswersItsThreeInterfaces) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniportWaveCyclicStream, &IID_IDmaChannel, &IID_IDrmAudioStream}) {
        PVOID face = NULL;
        ASSERT_EQ(StreamAt()->QueryInterface(*iid, &face), STATUS_SUCCESS);
        // Drops the query's reference at once. One left over would keep the stream alive after
        // ReleaseStreams.
        static_cast<PUNKNOWN>(face)->Release();
    }
    PVOID face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(StreamAt()->QueryInterface(IID_IMiniport, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
    PDRMAUDIOSTREAM drm = NULL;
    ASSERT_EQ(StreamAt()->QueryInterface(IID_IDrmAudioStream, (PVOID*)&drm), STATUS_SUCCESS);
    // The content id is accepted even with NULL in place of the rights.
    EXPECT_EQ(drm->SetContentId(7, NULL), STATUS_SUCCESS);
    drm->Release();
}

TEST_F(StreamTest, DestructionWalksARunningStreamDownOneStepAtATime) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    Adapter.StreamCalls.clear();
    // The last release happens in RUN. The stream has to make the same calls as a walk down to
    // STOP before it closes, so the adapter is not left with a running stream whose owner is gone.
    ReleaseStreams();
    EXPECT_EQ(Adapter.StreamCalls, (Calls{"HaltStream render", "PauseStream render", "StopStream render",
                                          "CloseStream render"}));
}

TEST_F(StreamTest, PinCreationFormatsAreCheckedBeforeAnythingIsTakenOrDivided) {
    struct Case {
        const char* Name;
        // A plain function pointer, so the changes in the table cannot capture anything and work
        // on the format they are given.
        void (*Change)(Format&);
        NTSTATUS Status;
        USHORT Tag;   // what the adapter is told when accepted
    };
    const Case cases[] = {
        {"plain PCM", [](Format&) {}, STATUS_SUCCESS, WAVE_FORMAT_PCM},
        {"extensible PCM", [](Format& f) { f = Format(2, 16, 48000, true); }, STATUS_SUCCESS, WAVE_FORMAT_PCM},
        {"extensible float gives tag 3",
         [](Format& f) {
             f = Format(2, 32, 48000, true);
             // Float has no tag of its own in an extensible format; the subtype decides, and the
             // adapter is told the resolved tag.
             f.Bytes.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
         },
         STATUS_SUCCESS, WAVE_FORMAT_IEEE_FLOAT},
        {"mu-law as it is", [](Format& f) { f.Wave().wFormatTag = WAVE_FORMAT_MULAW; }, STATUS_SUCCESS,
         WAVE_FORMAT_MULAW},
        {"extensible with another subtype",
         [](Format& f) {
             f = Format(2, 16, 48000, true);
             // Any GUID that is neither the PCM nor the float subtype would do here.
             f.Bytes.WaveFormatExt.SubFormat = KSDATAFORMAT_SPECIFIER_DSOUND;
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"ADPCM tag", [](Format& f) { f.Wave().wFormatTag = 2; }, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"not audio", [](Format& f) { f.Bytes.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown specifier", [](Format& f) { f.Bytes.DataFormat.Specifier = KSDATAFORMAT_SUBTYPE_PCM; },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"FormatSize shorter than the wave format",
         [](Format& f) { f.Bytes.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) - 1; },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"FormatSize shorter than the extra bytes claimed",
         [](Format& f) {
             f = Format(2, 16, 48000, true);
             // cbSize still claims the 22 extra bytes, but the size given covers just the plain
             // format, so reading the subtype would go past the stated end.
             f.Bytes.DataFormat.FormatSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"extensible whose extra bytes stop before the subtype",
         [](Format& f) {
             f = Format(2, 16, 48000, true);
             // Six bytes hold the valid bits and the channel mask and end exactly where the
             // subtype begins.
             f.Wave().cbSize = 6;
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"no channels", [](Format& f) { f.Wave().nChannels = 0; }, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"no bits",
         [](Format& f) {
             f.Wave().wBitsPerSample = 0;
             // With the block align at 0 too, the field still equals channels x bytes. The refusal
             // must then come from the zero itself, before anything divides by it.
             f.Wave().nBlockAlign = 0;
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"12 bits", [](Format& f) { f = Format(2, 12, 48000); }, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"no rate", [](Format& f) { f.Wave().nSamplesPerSec = 0; }, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"block align 0", [](Format& f) { f.Wave().nBlockAlign = 0; }, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"block align not channels x bytes", [](Format& f) { f.Wave().nBlockAlign = 6; },
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"a buffer beyond 32 bits",
         [](Format& f) {
             // A frame is 255 x 4 = 1020 bytes, so 100 ms are 400000000 frames or 408000000000
             // bytes, far above what a ULONG holds. A size cut to 32 bits would give a buffer much
             // smaller than the format needs.
             f = Format(255, 32, 4000000000u);
         },
         STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh valid format for each row, so one row's damage does not reach the next.
        Format format(2, 16, 48000);
        c.Change(format);
        Adapter.Formats.clear();
        sim::PoolLeakCheck leaks;
        ASSERT_EQ(Create(FALSE, format), c.Status);
        if (NT_SUCCESS(c.Status)) {
            ASSERT_EQ(Adapter.Formats.size(), 1u);
            EXPECT_EQ(Adapter.Formats[0].Tag, c.Tag);
            ReleaseStreams();
        } else {
            // A refused format must not reach the adapter at all, since nothing would undo it
            // there.
            EXPECT_TRUE(Adapter.Formats.empty());
        }
        EXPECT_TRUE(leaks.Clean()) << leaks.Report();
    }
}

TEST_F(StreamTest, AFailedCreationLeavesNothingBehind) {
    struct Case {
        const char* Name;
        // A std::function and not a pointer, because the first row captures the test object to
        // reach Adapter.
        std::function<void()> Arrange;
        NTSTATUS Status;
        // False for both pool failures: object and buffer are allocated before the adapter hears
        // of the format, so running out of pool leaves nothing to take back there.
        bool AdapterAsked;
    };
    const Case cases[] = {
        {"the adapter refuses the format", [this] { Adapter.StreamStatus["SetStreamFormat"] = STATUS_NOT_SUPPORTED; },
         STATUS_NOT_SUPPORTED, true},
        {"no pool for the stream object",
         [] { sim::PoolAccounting::Instance().FailAllocations(POOL_TAG("USBA"), 1); },
         STATUS_INSUFFICIENT_RESOURCES, false},
        {"no pool for the cyclic buffer",
         [] { sim::PoolAccounting::Instance().FailAllocations(POOL_TAG("USBA"), 2); },
         STATUS_INSUFFICIENT_RESOURCES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::PoolLeakCheck leaks;
        Adapter.StreamCalls.clear();
        Adapter.Formats.clear();
        c.Arrange();
        EXPECT_EQ(Create(FALSE, Format(2, 16, 48000)), c.Status);
        // Both kinds of failure are disarmed before the second Create below, which has to succeed.
        sim::PoolAccounting::Instance().ClearFailures();
        Adapter.StreamStatus.clear();
        EXPECT_EQ(Adapter.Formats.size(), c.AdapterAsked ? 1u : 0u);
        // The adapter holds no format of the stream, so nothing is closed there either.
        EXPECT_EQ(Adapter.StreamCalls, c.AdapterAsked ? Calls{"SetStreamFormat render"} : Calls{});
        EXPECT_TRUE(leaks.Clean()) << leaks.Report();
        // The direction is free again.
        ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
        ReleaseStreams();
    }
}

TEST_F(StreamTest, StateStepsAreOneAtATimeAndFailuresLeaveTheDocumentedState) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    // Steps that skip a state are refused and change nothing.
    struct Refused {
        std::initializer_list<KSSTATE> Before;
        KSSTATE To;
    };
    // The rows form a chain on one stream. The first two run in STOP, then Before moves on to
    // ACQUIRE, PAUSE and RUN, and in the last row RUN is set again, which is a successful step
    // that does nothing. Each Walk would fail if the refused step before it had changed the state.
    const Refused refused[] = {
        {{}, KSSTATE_PAUSE},
        {{}, KSSTATE_RUN},
        {{KSSTATE_ACQUIRE}, KSSTATE_RUN},
        {{KSSTATE_PAUSE}, KSSTATE_STOP},
        {{KSSTATE_RUN}, KSSTATE_ACQUIRE},
        {{KSSTATE_RUN}, KSSTATE_STOP},
    };
    for (const Refused& r : refused) {
        Walk(r.Before);
        Adapter.StreamCalls.clear();
        EXPECT_EQ(StreamAt()->SetState(r.To), STATUS_INVALID_PARAMETER) << r.To;
        EXPECT_TRUE(Adapter.StreamCalls.empty());
    }
    // Back to STOP from RUN.
    Walk({KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP});

    // A failed start leaves ACQUIRE: the next PAUSE asks the adapter again.
    Adapter.StreamStatus["StartStream"] = STATUS_UNSUCCESSFUL;
    Walk({KSSTATE_ACQUIRE});
    // Leaving the state at ACQUIRE matters because the adapter never started: a later step down
    // must not ask it to pause.
    EXPECT_EQ(StreamAt()->SetState(KSSTATE_PAUSE), STATUS_UNSUCCESSFUL);
    Adapter.StreamStatus.clear();
    Adapter.StreamCalls.clear();
    Walk({KSSTATE_ACQUIRE});   // still there: nothing to do
    EXPECT_TRUE(Adapter.StreamCalls.empty());
    Walk({KSSTATE_PAUSE});
    EXPECT_EQ(Adapter.StreamCalls, Calls{"StartStream render"});

    // A failed run still leaves RUN, so the next step down halts the adapter.
    Adapter.StreamStatus["RunStream"] = STATUS_DEVICE_NOT_CONNECTED;
    // Unlike a failed start, this one keeps the new state even though the status is an error. A
    // caller that sees the failure still has to step down through PAUSE.
    EXPECT_EQ(StreamAt()->SetState(KSSTATE_RUN), STATUS_DEVICE_NOT_CONNECTED);
    Adapter.StreamCalls.clear();
    Walk({KSSTATE_RUN});
    EXPECT_TRUE(Adapter.StreamCalls.empty());
    Walk({KSSTATE_PAUSE});
    EXPECT_EQ(Adapter.StreamCalls, Calls{"HaltStream render"});

    // A failed pause at the adapter still leaves ACQUIRE.
    Adapter.StreamStatus["PauseStream"] = STATUS_UNSUCCESSFUL;
    // The step down counts as done in spite of the error, so STOP is only one step away and the
    // stream can still be taken down.
    EXPECT_EQ(StreamAt()->SetState(KSSTATE_ACQUIRE), STATUS_UNSUCCESSFUL);
    Adapter.StreamStatus.clear();
    Adapter.StreamCalls.clear();
    Walk({KSSTATE_STOP});
    EXPECT_EQ(Adapter.StreamCalls, Calls{"StopStream render"});
}

TEST_F(StreamTest, FormatChangesAreRefusedInRunAndWrapAPausedStreamAtTheAdapter) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    Adapter.StreamCalls.clear();
    // Valid in itself, so the refusal in RUN is about the state alone. The same object is accepted
    // further down in PAUSE.
    Format next(2, 24, 176000);
    EXPECT_EQ(StreamAt()->SetFormat(next.Data()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(Adapter.StreamCalls.empty());

    Walk({KSSTATE_PAUSE});
    Adapter.StreamCalls.clear();
    Adapter.Formats.clear();
    // A refused format does not even take the stream out of PAUSE.
    Format bad(2, 24, 48000);
    // Two channels of 24 bits need 6 bytes, so 4 is a mismatch.
    bad.Wave().nBlockAlign = 4;
    EXPECT_EQ(StreamAt()->SetFormat(bad.Data()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(Adapter.StreamCalls.empty());

    ASSERT_EQ(StreamAt()->SetFormat(next.Data()), STATUS_SUCCESS);
    // The adapter's stream is paused around the change and started again afterwards, so the caller
    // finds its stream in PAUSE as before.
    EXPECT_EQ(Adapter.StreamCalls, (Calls{"PauseStream render", "ChangeStreamFormat render", "StartStream render"}));
    ASSERT_EQ(Adapter.Formats.size(), 1u);
    EXPECT_EQ(Adapter.Formats[0].Rate, 176400u);   // 176000 Hz is taken as 176400 Hz
    EXPECT_EQ(Adapter.Formats[0].Bits, 24u);
    // The size is worked out from the corrected rate and the new 6-byte frame. Both the rate told
    // to the adapter and the buffer have to use 176400.
    EXPECT_EQ(DmaAt()->AllocatedBufferSize(), GetMaximumDmaBufferSize(6, 176400));

    // A failing change still restarts the paused stream and reports the change's failure.
    Adapter.StreamCalls.clear();
    Adapter.StreamStatus["ChangeStreamFormat"] = STATUS_NOT_SUPPORTED;
    Format other(2, 16, 96000);
    // The later StartStream succeeds, but its status must not hide the refusal of the change.
    EXPECT_EQ(StreamAt()->SetFormat(other.Data()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Adapter.StreamCalls, (Calls{"PauseStream render", "ChangeStreamFormat render", "StartStream render"}));
    EXPECT_EQ(DmaAt()->AllocatedBufferSize(), GetMaximumDmaBufferSize(6, 176400));   // the old buffer stays
}

TEST_F(StreamTest, BufferSizesFollowTheFormatAndSetBufferSizeKeepsWholeFramesWithinItsBounds) {
    // 3 x 6 x 2048 is 36864, more than the 28800 bytes of 100 ms. At 192000 Hz the figure is four
    // times as large, in step with the rate.
    EXPECT_EQ(GetMaximumDmaBufferSize(6, 48000), 36864u);
    EXPECT_EQ(GetMaximumDmaBufferSize(6, 192000), 147456u);
    EXPECT_EQ(GetMaximumDmaBufferSize(8, 44100), 49152u);
    // 100 ms at 11025 Hz are 1102.5 frames, so a size in bytes has to be brought to a whole frame.
    EXPECT_EQ(GetMaximumDmaBufferSize(6, 11025) % 6, 0u);
    // A rate of neither family: 100 ms, in whole frames.
    EXPECT_EQ(GetMaximumDmaBufferSize(6, 50001), 30000u);

    ASSERT_EQ(Create(FALSE, Format(2, 24, 48000)), STATUS_SUCCESS);
    PDMACHANNEL dma = DmaAt();
    const ULONG allocated = dma->AllocatedBufferSize();
    // Bytes the engine may have under way at once: 288 per millisecond, times the length and
    // number of transfers. With 1 ms and 3 transfers that is 864, the smallest size SetBufferSize
    // accepts here.
    const ULONG inFlight = 6 * 48 * RenderMsPerTransfer * RenderTransfersInFlight;
    struct Case {
        ULONG Asked;
        ULONG Expected;
    };
    // Order matters: the ignored requests are recognised by the 9996 that the first row left in
    // place.
    const Case cases[] = {
        {10001, 9996},                  // rounded down to whole 6-byte frames
        {allocated + 6, 9996},          // more than was allocated: ignored
        {inFlight - 6, 9996},           // below the bytes in flight: ignored
        {inFlight + 5, inFlight},       // rounds onto the lower bound itself
        {allocated, allocated},
    };
    for (const Case& c : cases) {
        dma->SetBufferSize(c.Asked);
        // The port has no status to look at, so an ignored request shows only in the size it reads
        // back.
        EXPECT_EQ(dma->BufferSize(), c.Expected) << c.Asked;
        EXPECT_EQ(dma->TransferCount(), c.Expected);
        EXPECT_EQ(dma->AllocatedBufferSize(), allocated);
    }
}

TEST_F(StreamTest, RenderRegionsFollowTheReadPositionAcrossManyWraps) {
    ASSERT_EQ(Create(FALSE, Format(2, 24, 48000)), STATUS_SUCCESS);
    PDMACHANNEL dma = DmaAt();
    dma->SetBufferSize(9996);
    const ULONG size = dma->BufferSize();
    ASSERT_EQ(size, 9996u);
    PUCHAR base = (PUCHAR)dma->SystemAddress();
    // Kept in 64 bits and reduced only for the offset, so the expected place does not itself
    // depend on how the stream wraps.
    ULONGLONG expected = 0;   // bytes consumed so far
    // Counts of whole frames that do not divide the buffer, one larger than it.
    const ULONG counts[] = {288, 1734, 6, 4998, 9990, 9996, 20000, 594};
    for (int round = 0; round < 300; ++round) {
        for (ULONG count : counts) {
            Adapter.RenderRegions.clear();
            Usb->ConsumeBuffer(FALSE, count);
            ULONG handed = count < size ? count : size;   // never more than one buffer's worth
            ULONG offset = (ULONG)(expected % size);
            ULONG total = 0;
            ASSERT_FALSE(Adapter.RenderRegions.empty());
            // As no more than one buffer is handed out per call, it can cross the end once at
            // most, which makes two regions the limit.
            ASSERT_LE(Adapter.RenderRegions.size(), 2u);
            EXPECT_EQ(Adapter.RenderRegions[0].Start, base + offset);
            for (const auto& r : Adapter.RenderRegions) {
                ASSERT_GE(r.Start, base);
                ASSERT_LE(r.Start + r.Length, base + size);
                total += r.Length;
            }
            if (Adapter.RenderRegions.size() == 2) {
                // A split has no gap: the first piece runs to the last byte in use and the second
                // goes on at the first.
                EXPECT_EQ(Adapter.RenderRegions[0].Start + Adapter.RenderRegions[0].Length, base + size);
                EXPECT_EQ(Adapter.RenderRegions[1].Start, base);
            }
            ASSERT_EQ(total, handed);
            // Moves on by what was handed out and not by what was asked. For 20000 the read
            // position advances 9996, a full turn, and so lands where it was.
            expected += handed;
        }
    }
    // The capture side is not consumed by the engine.
    Adapter.RenderRegions.clear();
    Usb->ConsumeBuffer(TRUE, 100);
    EXPECT_TRUE(Adapter.RenderRegions.empty());
}

TEST_F(StreamTest, ConsumedRegionsAreSilencedWithTheStreamsSilenceAndNothingElse) {
    struct Case {
        USHORT Bits;
        UCHAR Silence;
    };
    // Unsigned 8-bit PCM has its zero level at 0x80; the signed 16-bit and 24-bit samples have it
    // at 0.
    for (Case c : {Case{16, 0x00}, Case{8, 0x80}, Case{24, 0x00}}) {
        SCOPED_TRACE(c.Bits);
        ASSERT_EQ(Create(FALSE, Format(2, c.Bits, 48000)), STATUS_SUCCESS);
        PUCHAR base = (PUCHAR)DmaAt()->SystemAddress();
        const ULONG size = DmaAt()->BufferSize();
        // 0x5A is neither silence value, so an untouched byte can be told from a silenced one.
        std::memset(base, 0x5A, size);
        // Brings the read position to 12 bytes before the end. 12 and 36 are whole frames for all
        // three formats, whose frames are 4, 2 and 6 bytes long.
        Usb->ConsumeBuffer(FALSE, size - 12);
        Adapter.RenderRegions.clear();
        Usb->ConsumeBuffer(FALSE, 36);   // wraps: the last 12 bytes and the first 24
        ASSERT_EQ(Adapter.RenderRegions.size(), 2u);
        // The fake adapter only records the regions, so the test silences them in the engine's
        // place, after the data would have been taken.
        for (const auto& r : Adapter.RenderRegions) Usb->Silence(FALSE, r.Start, r.Length);
        Adapter.RenderRegions.clear();
        for (ULONG i = 0; i < size; ++i) {
            UCHAR want = (i >= size - 12 || i < 24) ? c.Silence : 0x5A;
            if (base[i] != want) {
                ADD_FAILURE() << "byte " << i << " is " << int(base[i]);
                // Stops at the first wrong byte; the rest of the buffer would only repeat the
                // message.
                break;
            }
        }
        ReleaseStreams();
    }
}

TEST_F(StreamTest, ThePortsCopiesWrapAndCaptureRegionsGoBackToTheEngine) {
    ASSERT_EQ(Create(TRUE, Format(2, 16, 48000)), STATUS_SUCCESS);
    PDMACHANNEL dma = DmaAt();
    // 1000 frames, well below the allocated size, so the wrap must happen at the size in use and
    // not at the end of the allocation.
    dma->SetBufferSize(4000);
    PUCHAR base = (PUCHAR)dma->SystemAddress();
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE});
    // The capture start hands the whole buffer to the engine.
    ASSERT_EQ(Adapter.CaptureRegions.size(), 1u);
    EXPECT_EQ(Adapter.CaptureRegions[0].Start, base);
    EXPECT_EQ(Adapter.CaptureRegions[0].Length, 4000u);
    Adapter.CaptureRegions.clear();

    // Every byte tells its offset modulo 256, so a copy from the wrong place shows up in the
    // value.
    for (ULONG i = 0; i < 4000; ++i) base[i] = (UCHAR)i;
    std::vector<UCHAR> out(100);
    dma->CopyFrom(out.data(), base + 3960, 100);
    // The first 40 bytes are offsets 3960 to 3999, and from i = 40 on the expected value starts
    // again at offset 0.
    for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(out[i], (UCHAR)((3960 + i) % 4000)) << i;
    // Once the port has copied the data out, the space is free for the engine again and goes back
    // in the same two pieces, 40 and 60 bytes.
    ASSERT_EQ(Adapter.CaptureRegions.size(), 2u);
    EXPECT_EQ(Adapter.CaptureRegions[0].Start, base + 3960);
    EXPECT_EQ(Adapter.CaptureRegions[0].Length, 40u);
    EXPECT_EQ(Adapter.CaptureRegions[1].Start, base);
    EXPECT_EQ(Adapter.CaptureRegions[1].Length, 60u);

    // CopyTo of 100 bytes 40 before the end: 40 at the end, 60 at the start.
    std::vector<UCHAR> in(100, 0xC3);
    dma->CopyTo(base + 3960, in.data(), 100);
    // The neighbours on both sides of the written range, offsets 3959 and 60, must keep their old
    // values.
    EXPECT_EQ(base[3959], (UCHAR)3959);
    EXPECT_EQ(base[3960], 0xC3);
    EXPECT_EQ(base[59], 0xC3);
    EXPECT_EQ(base[60], (UCHAR)60);
    // A place outside the buffer in use is refused.
    Adapter.CaptureRegions.clear();
    // base + 4000 is the first byte past the size in use, although the allocation goes on behind
    // it. The limit is the size in use.
    dma->CopyFrom(out.data(), base + 4000, 10);
    dma->CopyTo(base - 1, in.data(), 10);
    EXPECT_TRUE(Adapter.CaptureRegions.empty());
    EXPECT_EQ(base[4000 - 1], 0xC3);
}

TEST_F(StreamTest, PositionsComeFromTheClockAndAreNormalisedTo100NanosecondUnits) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    ULONG framing = 0;
    EXPECT_EQ(StreamAt()->SetNotificationFreq(10, &framing), 10u);
    // 10 ms at 48000 Hz are 480 frames; the framing size is given in bytes, so 1920.
    EXPECT_EQ(framing, 480u * 4);
    // 96000 bytes at 192000 bytes per second are half a second, or 5000000 units of 100 ns.
    LONGLONG value = 96000;
    ASSERT_EQ(StreamAt()->NormalizePhysicalPosition(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 5000000);
    // A terabyte of audio: the plain product of bytes and 10^7 would overflow 64 bits.
    const LONGLONG terabyte = 1ll << 40;
    value = terabyte;
    ASSERT_EQ(StreamAt()->NormalizePhysicalPosition(&value), STATUS_SUCCESS);
    // The expected value is formed in 128 bits: 2^40 x 10^7 is about 1.1 x 10^19, above the signed
    // 64-bit limit of about 9.2 x 10^18.
    EXPECT_EQ(value, (LONGLONG)((__int128)terabyte * 10000000 / (4 * 48000)));

    const ULONG size = DmaAt()->BufferSize();
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    // Reports of 10 ms each over many buffer lengths: the position stays inside the buffer and
    // moves by exactly the bytes of each report, across every wrap.
    Usb->UpdatePosition(FALSE, 1920, 10);
    ULONG previous = 0;
    for (int i = 0; i < 2000; ++i) {
        AdvanceMs(10);
        Usb->UpdatePosition(FALSE, 1920, 10);
        ULONG position = 0;
        ASSERT_EQ(StreamAt()->GetPosition(&position), STATUS_SUCCESS);
        ASSERT_LT(position, size);
        // The first reports are left out of the comparison while the position settles; from the
        // fourth pass on the step has to be exact.
        if (i > 2) {
            // Adding size first keeps the unsigned difference from wrapping below zero. With 24576
            // bytes, going from 23040 to 384 gives 384 + 24576 - 23040 = 1920.
            ASSERT_EQ((position + size - previous) % size, 1920u) << i;
        }
        previous = position;
    }
}

TEST_F(StreamTest, TheRenderPositionHoldsInPauseAndGoesOnFromThereInRun) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    Usb->UpdatePosition(FALSE, 1920, 10);
    for (int i = 0; i < 5; ++i) {
        AdvanceMs(10);
        Usb->UpdatePosition(FALSE, 1920, 10);
    }
    // Half a report further, so the stream is paused between two reports and the held position
    // comes from the clock and not straight from a report.
    AdvanceMs(5);
    Walk({KSSTATE_PAUSE});
    ULONG held = 0, later = 0;
    ASSERT_EQ(StreamAt()->GetPosition(&held), STATUS_SUCCESS);
    EXPECT_NE(held, 0u);
    EXPECT_EQ(held % 4, 0u);   // on a whole frame
    // Time goes on during the pause, and a position still worked out from the clock would move
    // with it.
    AdvanceMs(50);
    ASSERT_EQ(StreamAt()->GetPosition(&later), STATUS_SUCCESS);
    EXPECT_EQ(later, held);
    // The adapter's time sink attachment and RUN start again from the held position.
    Usb->AttachTimeSink(FALSE);
    // No time passes between here and the reading below, so RUN has to give exactly the held
    // value. A jump would mean the 50 ms of pause were counted as played.
    Walk({KSSTATE_RUN});
    ASSERT_EQ(StreamAt()->GetPosition(&later), STATUS_SUCCESS);
    EXPECT_EQ(later, held);
}

TEST_F(StreamTest, TheCapturePositionIsTheEndOfWhatTheEngineDelivered) {
    ASSERT_EQ(Create(TRUE, Format(2, 16, 48000)), STATUS_SUCCESS);
    DmaAt()->SetBufferSize(4000);
    Walk({KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN});
    ULONGLONG delivered = 0;
    for (int i = 0; i < 500; ++i) {
        // Uneven packets add up to 536 bytes in three reports, so the end of the data meets the
        // end of the 4000-byte buffer at changing places.
        const ULONG bytes = (i % 3 == 0) ? 176 : 180;   // 44 and 45 frames
        Usb->UpdatePosition(TRUE, bytes, 1);
        delivered += bytes;
        // Time passes without a report: the position does not run ahead of the data.
        AdvanceMs(3);
        ULONG position = 0;
        ASSERT_EQ(StreamAt()->GetPosition(&position), STATUS_SUCCESS);
        ASSERT_EQ(position, (ULONG)(delivered % 4000)) << i;
    }
}

TEST_F(StreamTest, ThePositionHintWrapsWithATrueModulo) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    PDMACHANNEL dma = DmaAt();
    dma->SetBufferSize(1000);
    PUCHAR base = (PUCHAR)dma->SystemAddress();
    struct Case {
        ULONG Frames;
        ULONG Flags;
        ULONG Offset;   // the read position afterwards
    };
    // With 3 transfers in flight this is 12 bytes of distance for one frame of the hint.
    const ULONG back = 4 * RenderTransfersInFlight;   // bytes per frame of hint distance
    // A distance of 48 frames is 576 bytes back from the start, so offset 424. 1000 frames are
    // 12000 bytes, exactly twelve turns, and the outer modulo makes that 0 and not 1000. 12345
    // frames are 148140 bytes, leaving 140 and so offset 860.
    const Case cases[] = {
        {48, 0, 0},
        {48, 1, (1000 - (back * 48) % 1000) % 1000},
        {1000, 1, (1000 - (back * 1000) % 1000) % 1000},   // more than the buffer behind
        {12345, 1, (1000 - (back * 12345) % 1000) % 1000},
    };
    for (const Case& c : cases) {
        Usb->RenderPositionHint(FALSE, c.Frames, 0, c.Flags);
        Adapter.RenderRegions.clear();
        // The smallest consumption, one frame, makes the read position visible as the start of the
        // region handed out.
        Usb->ConsumeBuffer(FALSE, 4);
        ASSERT_EQ(Adapter.RenderRegions.size(), 1u);
        EXPECT_EQ(Adapter.RenderRegions[0].Start, base + c.Offset) << c.Frames;
        // Back to the start for the next case.
        Usb->RenderPositionHint(FALSE, 0, 0, 0);
    }
}

TEST_F(StreamTest, ServiceNotifiesThePortUntilTheSubdeviceIsWithdrawn) {
    ASSERT_EQ(Create(FALSE, Format(2, 16, 48000)), STATUS_SUCCESS);
    ASSERT_EQ(Create(TRUE, Format(2, 16, 48000)), STATUS_SUCCESS);
    Usb->ServiceStream(FALSE);
    Usb->ServiceStream(TRUE);
    ASSERT_EQ(Port.Notified.size(), 2u);
    // A direction's service names the group that its own NewStream returned, which is how the port
    // tells the two streams apart.
    EXPECT_EQ(Port.Notified[0], Streams[0].Group);
    EXPECT_EQ(Port.Notified[1], Streams[1].Group);

    ASSERT_EQ(Usb->UnregisterSubdevice(NULL), STATUS_SUCCESS);
    // The port is dropped while both streams are still open, so they must go through the
    // miniport's present state and not rely on the port being there.
    EXPECT_EQ(Port.References, 1u);
    Usb->ServiceStream(FALSE);
    Usb->ServiceStream(TRUE);
    EXPECT_EQ(Port.Notified.size(), 2u);   // the withdrawn port is not called
}

TEST_F(StreamTest, TheRenderPinsOutputDelayLowersTheBufferFloorAndTheAsioItemsAreRefused) {
    ASSERT_EQ(Create(FALSE, Format(2, 32, 48000)), STATUS_SUCCESS);
    const PCAUTOMATION_TABLE* render = MiniportAutomationTables.RenderPin;
    const PCAUTOMATION_TABLE* capture = MiniportAutomationTables.CapturePin;
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(render->PropertyCount, 5u);
    EXPECT_EQ(capture->PropertyCount, 3u);

    const PCPROPERTY_ITEM* delay = FindItem(render, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_OUTPUT_DELAY);
    ASSERT_NE(delay, nullptr);
    // A global, changed only around the request and set back straight after it, so that other
    // tests see the usual value. With 1 ms the bytes in flight would be 1152, less than the 1536
    // the delay takes off.
    RenderMsPerTransfer = 4;   // a floor above what the delay takes away
    ULONG ms = 8;
    PropertyCall set(Wave, delay, KSPROPERTY_TYPE_SET, NULL, 0, &ms, sizeof(ms));
    // The handler finds its stream through the request's targets, so the property acts on this pin
    // and not on the miniport as a whole.
    set.Request.MinorTarget = StreamAt();
    set.Request.MajorTarget = StreamAt();
    EXPECT_EQ(set.Send(), STATUS_SUCCESS);
    RenderMsPerTransfer = 1;
    EXPECT_EQ(Adapter.OutputDelays.back(), 8u);
    // 8 bytes x 48 x 4 ms x 3 transfers = 4608, less 192 frames x 8 = 1536: 3072.
    const ULONG floor = 8 * 48 * 4 * RenderTransfersInFlight - 1536;
    // One frame below the floor is ignored, which leaves the full allocated size in force; the
    // floor itself is then accepted.
    DmaAt()->SetBufferSize(floor - 8);
    EXPECT_EQ(DmaAt()->BufferSize(), DmaAt()->AllocatedBufferSize());
    DmaAt()->SetBufferSize(floor);
    EXPECT_EQ(DmaAt()->BufferSize(), floor);

    ULONG shortInstance = 0;
    // Passes 2 bytes where the property needs a whole ULONG.
    PropertyCall tooShort(Wave, delay, KSPROPERTY_TYPE_SET, NULL, 0, &shortInstance, 2);
    tooShort.Request.MinorTarget = StreamAt();
    EXPECT_EQ(tooShort.Send(), STATUS_INVALID_DEVICE_REQUEST);

    for (ULONG id : {KSPROPERTY_USBAUDIO_ASIO_BUFFERS, KSPROPERTY_USBAUDIO_ASIO_EVENT,
                     KSPROPERTY_USBAUDIO_ASIO_EVENT_RELEASE, KSPROPERTY_USBAUDIO_ASIO_START}) {
        const PCPROPERTY_ITEM* item = FindItem(render, KSPROPSETID_UsbAudioPrivate, id);
        ASSERT_NE(item, nullptr) << id;
        // Zeroed bytes serve as both instance and value for all four items.
        UCHAR value[64] = {};
        PropertyCall call(Wave, item, KSPROPERTY_TYPE_SET, value, sizeof(value), value, sizeof(value));
        call.Request.MinorTarget = StreamAt();
        EXPECT_EQ(call.Send(), STATUS_INVALID_DEVICE_REQUEST) << id;
    }
    // The refused requests, ASIO_START among them, must not have switched the render side to ASIO
    // mode.
    EXPECT_FALSE(Usb->IsAsioMode(FALSE));
}

}  // namespace
}  // namespace wavetest
