// The ASIO converters as the stream uses them, against memcpy of the same bytes. One copy is one
// half of `frames` device frames of `channels` channels, every channel of the frame in the
// client's request in order and of one type, the ASIO halves laid out as in the shared block (a
// channel's two halves, then the next channel's): the stream's block copy of a whole half.
//
// - BM_AsioBlock: the block's copy, as CAsioDeviceBuffer makes it: the whole-frame form of the
//   table's routine when there is one, else one call of the routine per channel.
// - BM_AsioChannels: one call of the table's routine per channel, `stride` bytes apart in the
//   frame (the block's copy before the whole-frame forms, and its fallback).
// - BM_Memcpy: memcpy of the device-side bytes of the copy (frames x channels x container).
//
// All three report bytes per second over the device-side bytes, so a ratio to BM_Memcpy is the
// copy's throughput as a share of a plain copy of the device frames it fills or empties.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wave/AsioBuffer.h"

namespace {

std::vector<UCHAR> Pattern(size_t bytes) {
    std::vector<UCHAR> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<UCHAR>(i * 31 + (i >> 7));
    return v;
}

struct Copy {
    BOOLEAN capture;
    ULONG container;
    ULONG type;
    ULONG channels;
    ULONG frames;
    size_t stride;
    size_t step;          // from one channel's halves to the next one's
    size_t deviceBytes;

    explicit Copy(const benchmark::State& state)
        : capture(state.range(0) != 0),
          container(static_cast<ULONG>(state.range(1))),
          type(static_cast<ULONG>(state.range(2))),
          channels(static_cast<ULONG>(state.range(3))),
          frames(static_cast<ULONG>(state.range(4))) {
        // A DSD device word carries 4 bytes of the channel.
        const size_t asioFrame = IsAsioDsdType(type) ? sizeof(ULONG) : AsioSampleSize(type);
        stride = static_cast<size_t>(channels) * container;
        step = 2 * asioFrame * frames;
        deviceBytes = stride * frames;
    }
};

void RunCopy(benchmark::State& state, bool wholeFrames) {
    const Copy copy(state);
    AsioConverter* routine = AsioConverterFor(copy.capture, copy.container, copy.type);
    if (routine == NULL) {
        state.SkipWithError("no routine for the cell");
        return;
    }
    AsioFrameConverter* whole = wholeFrames ? AsioFrameConverterFor(routine, copy.channels) : NULL;
    std::vector<UCHAR> asio = Pattern(copy.step * copy.channels);
    std::vector<UCHAR> device = Pattern(copy.deviceBytes);
    for (auto _ : state) {
        if (whole != NULL) {
            whole(asio.data(), copy.step, copy.channels, device.data(), copy.frames);
        } else {
            for (ULONG c = 0; c < copy.channels; ++c) {
                PUCHAR a = asio.data() + c * copy.step;
                PUCHAR d = device.data() + static_cast<size_t>(c) * copy.container;
                if (copy.capture) {
                    routine(d, a, copy.frames, static_cast<ULONG>(copy.stride));
                } else {
                    routine(a, d, copy.frames, static_cast<ULONG>(copy.stride));
                }
            }
        }
        benchmark::DoNotOptimize(asio.data());
        benchmark::DoNotOptimize(device.data());
        benchmark::ClobberMemory();
    }
    state.counters["whole_frames"] = whole != NULL ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(copy.deviceBytes));
}

void BM_AsioBlock(benchmark::State& state) { RunCopy(state, true); }
void BM_AsioChannels(benchmark::State& state) { RunCopy(state, false); }

void BM_Memcpy(benchmark::State& state) {
    const Copy copy(state);
    std::vector<UCHAR> in = Pattern(copy.deviceBytes);
    std::vector<UCHAR> out(copy.deviceBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), copy.deviceBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(copy.deviceBytes));
}

// capture 0/1, device container bytes, ASIO type, channels of the device frame, frames of the
// half: every converting cell of the table, mono, stereo and eight channels, halves of 512 and
// 1024 frames. The three measurements of a cell run one after the other, so that the ratios
// compare runs made under the same load of the machine.
void RegisterCells() {
    struct Variant {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Variant variants[] = {{"BM_AsioBlock", BM_AsioBlock}, {"BM_AsioChannels", BM_AsioChannels},
                                {"BM_Memcpy", BM_Memcpy}};
    for (int64_t frames : {512, 1024}) {
        for (int64_t channels : {1, 2, 8}) {
            for (int64_t capture = 0; capture <= 1; ++capture) {
                for (int64_t type : {16, 17, 18, static_cast<int>(ASIO_SAMPLE_DSD_INT8_MSB1)}) {
                    for (int64_t container = 2; container <= 4; ++container) {
                        if (IsAsioDsdType(static_cast<ULONG>(type)) && container != 4) continue;
                        for (const Variant& v : variants) {
                            benchmark::RegisterBenchmark(v.name, v.run)
                                ->ArgNames({"capture", "container", "type", "channels", "frames"})
                                ->Args({capture, container, type, channels, frames});
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    RegisterCells();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
