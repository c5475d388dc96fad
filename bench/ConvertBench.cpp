// ConvertSamples against memcpy of the same bytes: every source/destination container size
// pair (1..4 bytes) on PCM, two channels to two channels, a 10 ms block at 192 kHz. memcpy copies
// the larger of the two buffers, so the ratio is "conversion throughput per memcpy throughput
// on the bytes the conversion had to touch".
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "SampleConversion.h"

namespace {

constexpr ULONG kFrames = 1920;
constexpr ULONG kChannels = 2;
constexpr USHORT kPcm = 1;

std::vector<UCHAR> Pattern(size_t bytes) {
    std::vector<UCHAR> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<UCHAR>(i * 31 + (i >> 7));
    return v;
}

void BM_ConvertSamples(benchmark::State& state) {
    const SampleFormat src{kPcm, kChannels, static_cast<ULONG>(state.range(0) * 8)};
    const SampleFormat dst{kPcm, kChannels, static_cast<ULONG>(state.range(1) * 8)};
    const ULONG srcBytes = kFrames * SampleFrameBytes(src);
    const ULONG dstBytes = kFrames * SampleFrameBytes(dst);
    std::vector<UCHAR> in = Pattern(srcBytes);
    std::vector<UCHAR> out(dstBytes);
    for (auto _ : state) {
        ULONG frames = 0;
        NTSTATUS status = ConvertSamples(out.data(), dstBytes, in.data(), srcBytes, dst, src, &frames);
        if (status != STATUS_SUCCESS || frames != kFrames) {
            state.SkipWithError("ConvertSamples refused the block");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (srcBytes > dstBytes ? srcBytes : dstBytes));
}

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(kFrames) * kChannels *
                         static_cast<size_t>(state.range(0) > state.range(1) ? state.range(0) : state.range(1));
    std::vector<UCHAR> in = Pattern(bytes);
    std::vector<UCHAR> out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void ContainerPairs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"src", "dst"});
    for (int64_t s = 1; s <= 4; ++s)
        for (int64_t d = 1; d <= 4; ++d) b->Args({s, d});
}

BENCHMARK(BM_ConvertSamples)->Apply(ContainerPairs);
BENCHMARK(BM_Memcpy)->Apply(ContainerPairs);

}  // namespace

BENCHMARK_MAIN();
