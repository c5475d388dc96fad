// tessivo-sim: runs the simulated computer with the Tessivo driver package for a person.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Describe.h"
#include "sim/kernel/Trace.h"
#include "sim/registry/Registry.h"

namespace {

void PrintUsage() {
    std::printf(
        "usage: tessivo-sim [run [--registry FILE] | describe ...]\n"
        "  run       start the simulated computer with the built-in device (default);\n"
        "            --registry FILE keeps the machine's registry in FILE between runs\n"
        "  describe  plug in a device and print what the driver found (describe --help)\n");
}

// Until streaming runs, the main job is the driver's start on the default device.
int Run(const std::string& registryFile) {
    std::printf("Tessivo simulated computer %s\n", TESSIVO_VERSION);
    std::string registryError;
    if (!registryFile.empty()) {
        // Opening for reading only tests whether the file is there. One that cannot be opened is
        // skipped without an error, so a first run may name a new file, which Save then writes at
        // the end. Loading has to come before RunDescribe, so that the stored values are in place
        // when the driver starts.
        std::FILE* existing = std::fopen(registryFile.c_str(), "r");
        if (existing != nullptr) {
            std::fclose(existing);
            if (!sim::Registry::Instance().Load(registryFile, &registryError)) {
                std::fprintf(stderr, "tessivo-sim: registry %s: %s\n", registryFile.c_str(), registryError.c_str());
                // Leaving here also skips the Save below, so a file that failed to load is not
                // overwritten.
                return 1;
            }
        }
    }
    sim::TraceSink::Instance().Write("tessivo-sim", "simulated computer started");
    std::string description, error;
    // The result is held until the end: after a failed start the trace is still printed and the
    // registry still saved.
    const int code = tessivo_sim::RunDescribe(tessivo_sim::DescribeOptions(), &description, &error);
    if (code == tessivo_sim::kDescribeOk) {
        std::fwrite(description.data(), 1, description.size(), stdout);
    } else {
        std::fprintf(stderr, "tessivo-sim: %s\n", error.c_str());
    }
    for (const auto& line : sim::TraceSink::Instance().Lines()) std::printf("%s\n", line.c_str());
    // A failed save returns 1 in place of the describe result, even if that was a success.
    if (!registryFile.empty() && !sim::Registry::Instance().Save(registryFile, &registryError)) {
        std::fprintf(stderr, "tessivo-sim: registry %s: %s\n", registryFile.c_str(), registryError.c_str());
        return 1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "run";
    if (command == "run" || command == "--registry") {
        std::vector<std::string> args(argv + (command == "run" ? 2 : 1), argv + argc);
        std::string registryFile;
        for (size_t i = 0; i < args.size(); ++i) {
            // The bound check sends a trailing --registry without a value to the error branch. ++i
            // consumes the value, so it is not taken for an option itself; if the option is
            // repeated, the last file wins.
            if (args[i] == "--registry" && i + 1 < args.size()) {
                registryFile = args[++i];
            } else {
                std::fprintf(stderr, "tessivo-sim: run: unexpected argument '%s'\n", args[i].c_str());
                PrintUsage();
                return 2;
            }
        }
        return Run(registryFile);
    }
    // Here argv[1] exists, so argv + 2 is at most argv + argc; a bare "describe" passes an empty
    // list.
    if (command == "describe") return tessivo_sim::DescribeCommand(std::vector<std::string>(argv + 2, argv + argc));
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage();
        return 0;
    }
    std::fprintf(stderr, "tessivo-sim: unknown command '%s'\n", command.c_str());
    PrintUsage();
    return 2;
}
