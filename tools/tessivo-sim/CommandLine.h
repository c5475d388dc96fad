// What every command shares in reading its command line: options as "--name value" or
// "--name=value", numbers, and its start (a command line that cannot be understood answered with
// the reason and the usage, kExitUsage; --help with the usage alone) and its failure report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Describe.h"

namespace tessivo_sim {

// One argument read as an option: "--name=value" gives its name and an inline value; any other
// argument is its own name.
struct OptionArgument {
    std::string Name;
    std::string Value;
    bool InlineValue = false;
};
OptionArgument SplitOption(const std::string& arg);

// The value of an option that needs one: its inline value, else the next argument (*i moves on
// to it). False with "NAME needs a value" when there is none.
bool TakeOptionValue(const std::vector<std::string>& args, size_t* i, OptionArgument* option, std::string* error);

// A whole finite decimal number, nothing before or after it.
bool ParseNumber(const std::string& text, double* value);

// The limits of the options every play road reads the same way.
constexpr uint32_t kMaxRate = 768000;
constexpr double kMaxSeconds = 100.0;

// --rate HZ: a whole number of Hz from 1 to kMaxRate. False with the reason (*rate unchanged).
bool ParseRateOption(const std::string& value, std::optional<uint32_t>* rate, std::string* error);

// --seconds S: a length above 0 and up to kMaxSeconds. False with the reason (*seconds unchanged).
bool ParseSecondsOption(const std::string& value, double* seconds, std::string* error);
bool ParseSecondsOption(const std::string& value, std::optional<double>* seconds, std::string* error);

// --speed X: the paced machine clock's factor, above 0 and up to kMaxSpeed. False with the reason.
constexpr double kMaxSpeed = 100.0;
bool ParseSpeedOption(const std::string& value, double* speed, std::string* error);

// A file option's value (--in, --out, --record): any name but an empty one. False with the reason.
bool ParseFileOption(const std::string& name, const std::string& value, std::string* file, std::string* error);

// The options one command reads itself: `Flags` stand alone, `Valued` take a value ("--name
// value" or "--name=value"), `Refused` belong to another road and are turned down with "NAME is
// not offered with <Road>". Whatever else the command line holds is the device choice.
struct OptionSet {
    std::vector<std::string> Flags;
    std::vector<std::string> Valued;
    std::vector<std::string> Refused;
    const char* Road = "";
};

// Reads the command's own options through `take(name, value, error)` (value empty for a flag),
// in their order, then every other argument as describe reads them into *device. False with the
// reason at the first option refused, missing its value or not taken, or a bad device choice.
using TakeOption = std::function<bool(const std::string& name, const std::string& value, std::string* error)>;
bool ReadOptions(const std::vector<std::string>& args, const OptionSet& set, const TakeOption& take,
                 DescribeOptions* device, std::string* error);

// The usage of the device choice every command that plugs one device in takes, and one option's
// usage line, its text at the column all commands share.
constexpr const char* kDeviceUsage = "[DEVICE | --descriptors FILE [--rates LIST]]";
std::string OptionUsage(const std::string& option, const std::string& text);

// True when the command goes on with *options; otherwise *exitCode is what it returns.
// `parse(args, options, error)` reads the arguments, `help(options)` tells whether --help was asked.
template <typename Options, typename Parse, typename Help>
bool StartCommand(const char* name, const std::vector<std::string>& args, Options* options, Parse parse,
                  const std::string& usage, Help help, std::FILE* out, std::FILE* err, int* exitCode) {
    std::string error;
    if (!parse(args, options, &error)) {
        std::fprintf(err, "tessivo-sim %s: %s\n%s", name, error.c_str(), usage.c_str());
        *exitCode = kExitUsage;
        return false;
    }
    if (help(*options)) {
        std::fprintf(out, "%s", usage.c_str());
        *exitCode = kExitOk;
        return false;
    }
    return true;
}

// A command's failure: its one line to the error stream, its exit status returned.
struct CommandFailure {
    const char* Name;
    std::FILE* Err;
    int operator()(int code, const std::string& reason) const {
        std::fprintf(Err, "tessivo-sim %s: %s\n", Name, reason.c_str());
        return code;
    }
};

}  // namespace tessivo_sim
