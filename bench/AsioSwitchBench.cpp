// Buffer-switch delivery at the smallest ASIO buffer: tessivo-sim play --asio (in-process,
// through the same entry as the program) on the default device with buffer-size index 0
// (64 frames at 44.1 and 48 kHz), the machine clock in real time, for a bounded time per rate.
// Prints per rate: switches delivered, missed switches, the switch interval's p50/p99/max and
// the jitter (distance of an interval from the 64-frame period) p50/p99/max, and whether the
// device received exactly what the host wrote. A small timed run, not a Google Benchmark: one
// session is one figure.
//   asio_switch_bench [SECONDS]   (default 60 per rate)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "sim/kernel/Clock.h"

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 60.0;
    if (!(seconds > 0 && seconds <= 100)) {
        std::fprintf(stderr, "usage: asio_switch_bench [SECONDS]  (0 < SECONDS <= 100)\n");
        return 2;
    }
    sim::MachineClock::Instance().SetRealTime();
    std::printf("| rate | seconds | period us | switches | missed | interval p50/p99/max us | jitter p50/p99/max us | verified |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const char* rate : {"44100", "48000"}) {
        const std::string length = std::to_string(seconds);
        const tooltest::ToolResult run = tooltest::RunTool(
            {"play", "--asio", "--buffer-index", "0", "--rate", rate, "--seconds", length, "--real-time", "--json"});
        const int code = run.Status;
        const std::string& text = run.Out;
        const std::string& error = run.Err;
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) {
            std::printf("| %s | %s | | | | | | failed (exit %d): %s |\n", rate, length.c_str(), code, error.c_str());
            status = 1;
            continue;
        }
        const nlohmann::json& h = j["host"];
        std::printf("| %s | %.0f | %.1f | %llu | %llu | %llu / %llu / %llu | %llu / %llu / %llu | %s |\n", rate, seconds,
                    64e6 / std::atof(rate), h["switches"].get<unsigned long long>(),
                    h["missed_switches"].get<unsigned long long>(), h["interval_p50_us"].get<unsigned long long>(),
                    h["interval_p99_us"].get<unsigned long long>(), h["interval_max_us"].get<unsigned long long>(),
                    h["jitter_p50_us"].get<unsigned long long>(), h["jitter_p99_us"].get<unsigned long long>(),
                    h["jitter_max_us"].get<unsigned long long>(), code == 0 ? "yes" : "no");
        if (code != 0) status = 1;
    }
    return status;
}
