// The whole streaming road in steady state, through tessivo-sim play (the driver module loaded by
// the PnP manager, the simulated audio engine writing into the render pin, the capture pin
// recorded at the same time) on the default device at its default format, the machine's paced
// clock running at `clock_percent` % of real time (play --speed). Counters:
//   cpu_per_audio_s     CPU seconds of the whole simulated computer (driver, engine client, bus,
//                       device models) per second of audio, between a 1 s and a 3 s play
//   allocs_per_audio_s  pool allocations of the driver's, its bus layer's and PortCls's tags per
//                       second of audio in steady state (the same difference), and per tag
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Main.h"
#include "sim/kernel/PoolAccounting.h"

namespace {

const char* const kTags[] = {"PcCr", "USBA", "BPMT", "PcLs"};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t Allocations() {
    uint64_t n = 0;
    for (const char* t : kTags)
        n += sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName(t));
    return n;
}

struct Sample {
    double Cpu;
    uint64_t Allocs;
    int Status;
    uint64_t PerTag[sizeof(kTags) / sizeof(kTags[0])];
};

Sample Play(const std::string& seconds, const std::string& speed) {
    const std::string rec = "/tmp/tessivo_stream_bench_rec.wav";
    std::vector<std::string> args = {"tessivo-sim", "play",  "--seconds", seconds, "--speed",
                                     speed,         "--record", rec,     "--json"};
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const double cpu = CpuSeconds();
    const uint64_t allocs = Allocations();
    uint64_t before[sizeof(kTags) / sizeof(kTags[0])];
    for (size_t i = 0; i < sizeof(kTags) / sizeof(kTags[0]); ++i)
        before[i] = sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName(kTags[i]));
    const int status = tessivo_sim::Main(static_cast<int>(argv.size()), argv.data(), out, err);
    Sample s{CpuSeconds() - cpu, Allocations() - allocs, status, {}};
    for (size_t i = 0; i < sizeof(kTags) / sizeof(kTags[0]); ++i)
        s.PerTag[i] =
            sim::PoolAccounting::Instance().TotalAllocations(sim::PoolAccounting::TagFromName(kTags[i])) - before[i];
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    std::remove(rec.c_str());
    return s;
}

void BM_PlaySteadyState(benchmark::State& state) {
    const std::string speed = std::to_string(static_cast<double>(state.range(0)) / 100.0);
    for (auto _ : state) {
        const Sample shortRun = Play("1", speed);
        const Sample longRun = Play("3", speed);
        if (shortRun.Status != 0 || longRun.Status != 0) {
            state.SkipWithError("play did not verify");
            break;
        }
        state.counters["cpu_per_audio_s"] = (longRun.Cpu - shortRun.Cpu) / 2.0;
        state.counters["allocs_per_audio_s"] =
            (static_cast<double>(longRun.Allocs) - static_cast<double>(shortRun.Allocs)) / 2.0;
        for (size_t i = 0; i < sizeof(kTags) / sizeof(kTags[0]); ++i)
            state.counters[std::string("allocs_") + kTags[i]] =
                (static_cast<double>(longRun.PerTag[i]) - static_cast<double>(shortRun.PerTag[i])) / 2.0;
    }
}

BENCHMARK(BM_PlaySteadyState)->Arg(25)->Arg(100)->Arg(400)->Arg(2000)->ArgName("clock_percent")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
