// One ASIO service pass of a WaveCyclic stream per half, against the half's own period, at
// 768 kHz with 1024-frame halves (the largest rate, a common ASIO size): the stream is made by
// the miniport's factory against the fake adapter and port of the wave tests, its shared block
// created and its event handed over through the pin's private items from a user process, and
// the stream put in RUN. Each timed pass moves exactly one half:
//   render   the client's start report and one outstanding signal, then ServiceOnce(TRUE): the
//            half flips and the half the client filled is converted into the cyclic buffer;
//   capture  one half of delivered bytes (UpdatePosition), then ServiceOnce(FALSE): the half is
//            converted into the current ASIO half, flipped and signalled.
// Counters:
//   share_of_half_period  the mean pass time over the half period (1024 / 768000 s); goal < 0.01
//   pool_allocs_per_pass  pool allocations of the driver's and PortCls's tags during the timed
//                         passes; goal 0
//   switches_per_pass     the block's switch count per pass (1: every pass moved one half)
#include <benchmark/benchmark.h>

#include "WaveFixture.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "client/AsioKernelClient.h"
#include "sim/kernel/PoolAccounting.h"
#include "sim/kernel/Process.h"
#include "wave/MiniportWaveCyclicStreamUsbAudio.h"

#include <UsbAudioPrivate.h>

namespace {

constexpr ULONG kRate = 768000;
constexpr ULONG kHalfFrames = 1024;
constexpr ULONG kBits = 32;

// The driver's tags, its bus layer's bounce tag and PortCls's own.
const char* const kTags[] = {"PcCr", "USBA", "PcLs", "BPMT"};

uint64_t AllAllocations() {
    uint64_t n = 0;
    for (const char* t : kTags) n += sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName(t));
    return n;
}

// The wave tests' fixture, driven by hand: a miniport bound to the fake adapter and port.
class Harness : public wavetest::WaveFixture {
public:
    void TestBody() override {}
    void Start() {
        SetUp();
        InitMiniport();
        process_ = new sim::Process(L"asio-service-bench.exe");
    }
    void Stop() {
        if (stream_ != NULL) {
            stream_->SetState(KSSTATE_STOP);
            sim::RunInProcess(*process_, [&] {
                stream_->Release();
                tessivo_client::CloseProcessHandle(event_);
            });
            dma_->Release();
            group_->Release();
            stream_ = NULL;
        }
        process_->Terminate(0);
        process_->Release();
        TearDown();
    }

    // A pin of `channels` 32-bit channels at 768 kHz with a block of type-18 channels, the
    // client's event handed over, in RUN. False when any step failed.
    bool OpenRunning(BOOLEAN capture, ULONG channels) {
        capture_ = capture;
        KSDATAFORMAT_WAVEFORMATEX format{};
        format.DataFormat.FormatSize = sizeof(format);
        format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
        format.WaveFormatEx.nChannels = (USHORT)channels;
        format.WaveFormatEx.wBitsPerSample = kBits;
        format.WaveFormatEx.nSamplesPerSec = kRate;
        format.WaveFormatEx.nBlockAlign = (USHORT)(channels * kBits / 8);
        format.WaveFormatEx.nAvgBytesPerSec = format.WaveFormatEx.nBlockAlign * kRate;
        halfBytes_ = kHalfFrames * format.WaveFormatEx.nBlockAlign;
        if (Wave->NewStream(&stream_, NULL, NonPagedPoolNx, capture ? 1 : 0, capture, &format.DataFormat, &dma_,
                            &group_) != STATUS_SUCCESS)
            return false;
        const PCAUTOMATION_TABLE* table = capture ? MiniportAutomationTables.CapturePin
                                                  : MiniportAutomationTables.RenderPin;
        std::vector<ULONG> request = {channels, 2 * kHalfFrames};
        for (ULONG c = 0; c < channels; ++c) {
            request.push_back(tessivo_client::kAsioInt32LSB);
            request.push_back(c);
        }
        std::vector<AsioBufferMapEntry> map(channels);
        bool ok = true;
        sim::RunInProcess(*process_, [&] {
            const PCPROPERTY_ITEM* buffers = wavetest::FindItem(table, KSPROPSETID_UsbAudioPrivate,
                                                                KSPROPERTY_USBAUDIO_ASIO_BUFFERS);
            const PCPROPERTY_ITEM* event = wavetest::FindItem(table, KSPROPSETID_UsbAudioPrivate,
                                                              KSPROPERTY_USBAUDIO_ASIO_EVENT);
            ok = buffers != NULL && event != NULL;
            if (!ok) return;
            wavetest::PropertyCall set(Wave, buffers, KSPROPERTY_TYPE_SET, NULL, 0, request.data(),
                                       (ULONG)(request.size() * sizeof(ULONG)));
            set.Request.MinorTarget = stream_;
            wavetest::PropertyCall get(Wave, buffers, KSPROPERTY_TYPE_GET, map.data(),
                                       (ULONG)(map.size() * sizeof(AsioBufferMapEntry)));
            get.Request.MinorTarget = stream_;
            event_ = tessivo_client::CreateProcessEvent(false);
            ULONG handle = event_;
            wavetest::PropertyCall hand(Wave, event, KSPROPERTY_TYPE_SET, NULL, 0, &handle, sizeof(handle));
            hand.Request.MinorTarget = stream_;
            ok = set.Send() == STATUS_SUCCESS && get.Send() == STATUS_SUCCESS && hand.Send() == STATUS_SUCCESS;
        });
        if (!ok || map[0].UserHalf0 < sizeof(AsioStatusBlock)) return false;
        status_ = reinterpret_cast<volatile AsioStatusBlock*>(uintptr_t(map[0].UserHalf0 - sizeof(AsioStatusBlock)));
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
            if (stream_->SetState(s) != STATUS_SUCCESS) return false;
        if (!capture) {
            start_ = wavetest::FindItem(table, KSPROPSETID_UsbAudioPrivate, KSPROPERTY_USBAUDIO_ASIO_START);
            if (start_ == NULL) return false;
        }
        return true;
    }

    // Everything a pass needs that is not the pass itself.
    void Prepare() {
        CMiniportWaveCyclicStreamUsbAudio* s = static_cast<CMiniportWaveCyclicStreamUsbAudio*>(stream_);
        if (capture_) {
            s->UpdatePosition(halfBytes_, 0);
        } else {
            s->SignalClientEvent();
            wavetest::PropertyCall report(Wave, start_, KSPROPERTY_TYPE_SET, NULL, 0);
            report.Request.MinorTarget = stream_;
            report.Send();
        }
    }
    void Pass() { static_cast<CMiniportWaveCyclicStreamUsbAudio*>(stream_)->ServiceOnce(capture_ ? FALSE : TRUE); }
    ULONG Switches() const { return status_ != NULL ? status_->SwitchCount : 0; }

private:
    BOOLEAN capture_ = FALSE;
    sim::Process* process_ = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream_ = NULL;
    PDMACHANNEL dma_ = NULL;
    PSERVICEGROUP group_ = NULL;
    uint32_t event_ = 0;
    ULONG halfBytes_ = 0;
    const PCPROPERTY_ITEM* start_ = NULL;
    volatile AsioStatusBlock* status_ = NULL;
};

void BM_AsioServicePass(benchmark::State& state) {
    const BOOLEAN capture = state.range(0) != 0;
    const ULONG channels = static_cast<ULONG>(state.range(1));
    Harness h;
    h.Start();
    if (!h.OpenRunning(capture, channels)) {
        state.SkipWithError("the stream with a shared block did not run");
        h.Stop();
        return;
    }
    double seconds = 0;
    uint64_t allocations = 0;
    const ULONG switchesBefore = h.Switches();
    for (auto _ : state) {
        h.Prepare();
        const uint64_t before = AllAllocations();
        const auto t0 = std::chrono::steady_clock::now();
        h.Pass();
        const auto t1 = std::chrono::steady_clock::now();
        allocations += AllAllocations() - before;
        const double pass = std::chrono::duration<double>(t1 - t0).count();
        seconds += pass;
        state.SetIterationTime(pass);
    }
    const double passes = static_cast<double>(state.iterations());
    const double period = static_cast<double>(kHalfFrames) / kRate;
    state.counters["share_of_half_period"] = passes > 0 ? seconds / passes / period : 0;
    state.counters["pool_allocs_per_pass"] = passes > 0 ? static_cast<double>(allocations) / passes : 0;
    // The client clears SwitchCount; here nobody does, so it counts every flip of the run.
    state.counters["switches_per_pass"] =
        passes > 0 ? static_cast<double>(h.Switches() - switchesBefore) / passes : 0;
    h.Stop();
}

}  // namespace

BENCHMARK(BM_AsioServicePass)
    ->ArgNames({"capture", "channels"})
    ->ArgsProduct({{0, 1}, {2, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
