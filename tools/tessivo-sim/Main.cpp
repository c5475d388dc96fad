// tessivo-sim's command line: which command runs and with what.
#include "Main.h"

#include <string>
#include <vector>

#include "Describe.h"
#include "Run.h"

namespace tessivo_sim {

namespace {

const char kUsage[] =
    "usage: tessivo-sim [run] [--registry FILE] | describe ... | --help\n"
    "  run       start the simulated computer with the built-in device (default);\n"
    "            --registry FILE keeps the machine's registry in FILE between runs\n"
    "  describe  plug in a device and print what the driver found (describe --help)\n";

int UsageError(std::FILE* err, const std::string& reason) {
    std::fprintf(err, "tessivo-sim: %s\n%s", reason.c_str(), kUsage);
    return kExitUsage;
}

int RunCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    std::string registryFile;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--registry") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return UsageError(err, "run: --registry needs a file name");
            registryFile = args[++i];
        } else {
            return UsageError(err, "run: unexpected argument '" + args[i] + "'");
        }
    }
    return RunMainJob(registryFile, out, err);
}

}  // namespace

int Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Everything after the program name (argc may even be 0); no arguments at all is the
    // default command, run.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    if (words.empty()) return RunCommand({}, out, err);
    const std::string& command = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (command == "run") return RunCommand(rest, out, err);
    // run's options may stand without the command word.
    if (command == "--registry") return RunCommand(words, out, err);
    if (command == "describe") return DescribeCommand(rest, out, err);
    if (command == "-h" || command == "--help" || command == "help") {
        std::fprintf(out, "%s", kUsage);
        return kExitOk;
    }
    return UsageError(err, "unknown command '" + command + "'");
}

}  // namespace tessivo_sim
