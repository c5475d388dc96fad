// tessivo-sim's command line: which command runs and with what.
#include "Main.h"

#include <string>
#include <vector>

#include "Describe.h"
#include "Panel.h"
#include "Play.h"
#include "Run.h"
#include "Soak.h"
#include "sim/usb/audio/AudioDeviceCatalog.h"

namespace tessivo_sim {

namespace {

const char kUsage[] =
    "usage: tessivo-sim\n"
    "       tessivo-sim [run] [DEVICE | --descriptors FILE [--rates LIST]] [--registry FILE] [--json]\n"
    "       tessivo-sim describe ... | play ... | soak ... | --help\n"
    "  (none)    play a one-second test signal on the default device and print the verification\n"
    "            (tessivo-sim play)\n"
    "  run       plug the device in (default: the built-in default device), let the driver start,\n"
    "            print what Windows has, unplug it and check that nothing is left (run --help);\n"
    "            --registry FILE keeps the machine's registry in FILE between runs\n"
    "  describe  plug in a device and print what the driver found (describe --help)\n"
    "  play      play a WAV file or a test signal to a device and check what it received (play --help)\n"
    "  panel     open the control panel with devices plugged in and act on it (panel --help)\n"
    "  soak      run random scenario steps for a while and report what went wrong (soak --help)\n";

int UsageError(std::FILE* err, const std::string& reason) {
    std::fprintf(err, "tessivo-sim: %s\n%s", reason.c_str(), kUsage);
    return kExitUsage;
}

int RunCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    RunOptions options;
    std::string error;
    if (!ParseRunArguments(args, &options, &error)) return UsageError(err, "run: " + error);
    if (options.Device.Help) {
        std::fprintf(out, "%s", RunUsage().c_str());
        return kExitOk;
    }
    return RunMainJob(options, out, err);
}

}  // namespace

int Main(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Everything after the program name (argc may even be 0). No arguments at all plays the
    // test signal on the default device: the whole audio road, checked.
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    if (words.empty()) return PlayCommand({}, out, err);
    const std::string& command = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (command == "run") return RunCommand(rest, out, err);
    if (command == "describe") return DescribeCommand(rest, out, err);
    if (command == "play") return PlayCommand(rest, out, err);
    if (command == "panel") return PanelCommand(rest, out, err);
    if (command == "soak") return SoakCommand(rest, out, err);
    if (command == "-h" || command == "--help" || command == "help") {
        std::fprintf(out, "%s", kUsage);
        return kExitOk;
    }
    // run's options and its device may stand without the command word.
    if (command.rfind("--", 0) == 0 || sim::usb::audio::FindAudioDeviceDefinition(command)) {
        return RunCommand(words, out, err);
    }
    return UsageError(err, "unknown command '" + command + "'");
}

}  // namespace tessivo_sim
