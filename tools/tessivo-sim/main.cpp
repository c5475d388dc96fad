// tessivo-sim: runs the simulated computer with the Tessivo driver package for a person.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/kernel/Trace.h"

namespace {

void PrintUsage() {
    std::printf(
        "usage: tessivo-sim [run]\n"
        "  run    start the simulated computer with the built-in device (default)\n");
}

int Run() {
    std::printf("Tessivo simulated computer %s\n", TESSIVO_VERSION);
    sim::TraceSink::Instance().Write("tessivo-sim", "simulated computer started");
    for (const auto& line : sim::TraceSink::Instance().Lines()) std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "run";
    if (command == "run") return Run();
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage();
        return 0;
    }
    std::fprintf(stderr, "tessivo-sim: unknown command '%s'\n", command.c_str());
    PrintUsage();
    return 2;
}
