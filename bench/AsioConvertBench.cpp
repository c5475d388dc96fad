// The ASIO converters against memcpy of the same bytes: every converting cell of the table
// (Int16/Int24/Int32 LSB to and from 2-, 3- and 4-byte device containers, DSD type 33 as 32-bit
// words), render and capture, one channel of 4096 frames in a device frame of one channel (the
// device side dense, as memcpy's) and of two (the channel every other sample, as in a stereo
// stream). memcpy copies the bytes the channel's conversion has to touch, the larger of its ASIO
// half and its device samples; both report bytes per second over that amount.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wave/AsioBuffer.h"

namespace {

constexpr ULONG kFrames = 4096;

std::vector<UCHAR> Pattern(size_t bytes) {
    std::vector<UCHAR> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<UCHAR>(i * 31 + (i >> 7));
    return v;
}

// Bytes per frame on the ASIO side of a cell (a DSD device word carries 4 bytes of the channel).
size_t AsioFrameBytes(ULONG type) {
    return IsAsioDsdType(type) ? sizeof(ULONG) : AsioSampleSize(type);
}

size_t LargerSide(ULONG container, ULONG type) {
    size_t asio = AsioFrameBytes(type);
    return kFrames * (asio > container ? asio : container);
}

void BM_AsioConvert(benchmark::State& state) {
    const BOOLEAN capture = state.range(0) != 0;
    const ULONG container = static_cast<ULONG>(state.range(1));
    const ULONG type = static_cast<ULONG>(state.range(2));
    const ULONG stride = container * static_cast<ULONG>(state.range(3));
    AsioConverter* routine = AsioConverterFor(capture, container, type);
    if (routine == NULL) {
        state.SkipWithError("no routine for the cell");
        return;
    }
    std::vector<UCHAR> asio = Pattern(kFrames * AsioFrameBytes(type));
    std::vector<UCHAR> device = Pattern(static_cast<size_t>(kFrames) * stride);
    for (auto _ : state) {
        if (capture) {
            routine(device.data(), asio.data(), kFrames, stride);
        } else {
            routine(asio.data(), device.data(), kFrames, stride);
        }
        benchmark::DoNotOptimize(asio.data());
        benchmark::DoNotOptimize(device.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(LargerSide(container, type)));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = LargerSide(static_cast<ULONG>(state.range(1)), static_cast<ULONG>(state.range(2)));
    std::vector<UCHAR> in = Pattern(bytes);
    std::vector<UCHAR> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// capture 0/1, device container bytes, ASIO type, channels of the device frame: every
// converting cell of the table.
void ConvertingCells(benchmark::internal::Benchmark* b) {
    b->ArgNames({"capture", "container", "type", "channels"});
    for (int64_t channels = 1; channels <= 2; ++channels) {
        for (int64_t capture = 0; capture <= 1; ++capture) {
            for (int64_t type : {16, 17, 18})
                for (int64_t container = 2; container <= 4; ++container) b->Args({capture, container, type, channels});
            b->Args({capture, 4, ASIO_SAMPLE_DSD_INT8_MSB1, channels});
        }
    }
}

BENCHMARK(BM_AsioConvert)->Apply(ConvertingCells);
BENCHMARK(BM_Memcpy)->Apply(ConvertingCells);

}  // namespace

BENCHMARK_MAIN();
