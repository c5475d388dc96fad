// Buffer-switch delivery at the smallest ASIO buffer: tessivo-sim play --asio (in-process,
// through the same entry as the program) on the default device (or the one named) with buffer-size index 0
// (64 frames at 44.1 and 48 kHz), the machine clock in real time (or paced, --paced: never
// ahead of the simulated computer's work, so a loaded host slows it down instead of making its
// USB frames late), for a bounded time per rate.
// Prints per rate: switches delivered, missed switches, the switch interval's p50/p99/max and
// the jitter (distance of an interval from the 64-frame period) p50/p99/max, and whether the
// device received exactly what the host wrote. A small timed run, not a Google Benchmark: one
// session is one figure.
//   asio_switch_bench [SECONDS] [--device NAME] [--paced]   (default 60 s per rate, the default device)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ToolRunner.h"
#include "sim/kernel/Clock.h"

int main(int argc, char** argv) {
    double seconds = 60.0;
    std::string device;
    bool paced = false;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--paced") {
            paced = true;
        } else if (a == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (i == 1) {
            seconds = std::strtod(argv[i], nullptr);
        } else {
            usage = true;
        }
    }
    if (usage || !(seconds > 0 && seconds <= 100)) {
        std::fprintf(stderr, "usage: asio_switch_bench [SECONDS] [--device NAME] [--paced]  (0 < SECONDS <= 100)\n");
        return 2;
    }
    if (!paced) sim::MachineClock::Instance().SetRealTime();
    std::printf("| rate | seconds | period us | switches | missed | interval p50/p99/max us | jitter p50/p99/max us | verified |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const char* rate : {"44100", "48000"}) {
        const std::string length = std::to_string(seconds);
        std::vector<std::string> args = {"play", "--asio"};
        if (!device.empty()) args.push_back(device);
        for (const char* a : {"--buffer-index", "0", "--rate", rate, "--seconds", length.c_str(), "--json"})
            args.push_back(a);
        if (!paced) args.push_back("--real-time");
        const tooltest::ToolResult run = tooltest::RunTool(args);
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
